#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints a result archive as JSON, as numpy reads it back: per member (in
archive order) its name, compression, NPY version and header size, dtype,
shape and values. Non-finite reals become the strings "nan", "inf", "-inf";
texts become lists of code points so that no decoding stands in between."""
import json
import math
import sys
import zipfile

import numpy as np


def plain(value):
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, str):
        return [ord(c) for c in value]
    return value


def main(path):
    members = []
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            raw = archive.read(info.filename)
            header_len = int.from_bytes(raw[8:10], "little")
            members.append({
                "name": info.filename,
                "deflated": info.compress_type == zipfile.ZIP_DEFLATED,
                "magic_ok": raw[:6] == b"\x93NUMPY",
                "version": [raw[6], raw[7]],
                "header_total": 10 + header_len,
                "header": raw[10:10 + header_len].decode("latin-1"),
            })
    with np.load(path, allow_pickle=False) as npz:
        for member in members:
            array = npz[member["name"][:-4]]
            member["descr"] = array.dtype.str
            member["shape"] = list(array.shape)
            member["value"] = plain(array.tolist())
    json.dump(members, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
