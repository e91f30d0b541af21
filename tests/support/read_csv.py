#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads a CSV table twice, as its users would: with the csv module (strict
parsing) and with numpy.loadtxt (quoted fields allowed). Prints JSON: the csv
module's rows (lists of texts) and, per column of numpy's reading, the column
converted by numpy to 64-bit reals (empty fields as missing: "nan"), or its
texts when it does not convert."""
import csv
import json
import math
import sys

import numpy as np


def plain(value):
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    return value


def main(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, strict=True))
    cells = np.loadtxt(path, delimiter=",", quotechar='"', dtype=str, skiprows=1, ndmin=2, encoding="utf-8")
    columns = {}
    for i, name in enumerate(rows[0]):
        texts = cells[:, i]
        try:
            values = [plain(v) for v in np.where(texts == "", "nan", texts).astype(np.float64).tolist()]
        except ValueError:
            values = texts.tolist()
        columns[name] = values
    json.dump({"rows": rows, "columns": columns}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
