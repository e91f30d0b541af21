# SPDX-License-Identifier: MIT
# The module's fit gives the command line's archive, member by member and bit
# for bit (but for the time the fit took), and its archives read back whole.
import json
import zipfile

import numpy as np
import pytest

import velorin
from conftest import EXAMPLES, FAST, run_cli


def members(path):
    with zipfile.ZipFile(path) as z:
        return [(info.filename, z.read(info)) for info in z.infolist()]


def sets(fields):
    out = []
    for name, value in fields.items():
        out += ["--set", f"{name}={str(value).lower() if isinstance(value, bool) else value}"]
    return out


# (case name, settings fields, passed to the command line as --config instead of --set)
CASES = [
    ("poisson_wls L-curve", FAST, False),
    ("poisson_mle L-curve via --config", dict(FAST, fit_method="poisson_mle"), True),
    ("unweighted_nnls, offset search, fixed lambda",
     dict(FAST, fit_method="unweighted_nnls", auto_offset=True, n_lambda_test=1, lambda_start=5.0), False),
    ("defaults of the example's README", {"include_rise_time": False, "offset_irf": 0.0}, False),
]


@pytest.mark.parametrize("name,fields,as_config", CASES, ids=[c[0] for c in CASES])
def test_archive_equals_the_command_line(cli, tmp_path, decay, irf, name, fields, as_config):
    cli_out = tmp_path / "cli.npz"
    if as_config:
        config = tmp_path / "config.json"
        config.write_text(json.dumps(fields))
        options = ["--config", config]
        settings = velorin.Settings.from_json(config)
    else:
        options = sets(fields)
        settings = velorin.Settings(**fields)
    status, _, err = run_cli(cli, "fit", EXAMPLES / "decay.phu", "--irf", EXAMPLES / "irf.phu", *options,
                             "--out", cli_out)
    assert status == 0, err

    written = velorin.fit(decay, irf, settings).save_npz(tmp_path / "python")
    assert written == str(tmp_path / "python.npz")

    ours, theirs = members(written), members(cli_out)
    assert [n for n, _ in ours] == [n for n, _ in theirs]
    differing = [n for (n, a), (_, b) in zip(ours, theirs) if a != b]
    assert differing in ([], ["elapsed_seconds.npy"])


def test_loaded_archive_saves_the_same_bytes(tmp_path, decay, irf):
    # An L-curve, an offset search and a rise time: every optional member is present.
    result = velorin.fit(decay, irf, auto_offset=True, include_rise_time=True, tau_rise_fixed=0.05,
                         M=40, n_lambda_test=4)
    first = result.save_npz(tmp_path / "first.npz")
    loaded = velorin.Result.load_npz(first)
    second = loaded.save_npz(tmp_path / "second.npz")
    assert open(first, "rb").read() == open(second, "rb").read()
    # Without IRF file, L-curve or rise time the absent members come back absent.
    arrays = velorin.fit(decay.counts, None, bin_width_ns=decay.bin_width_ns, use_gaussian_irf=True,
                         include_rise_time=False, offset_irf=0.0, M=40, n_lambda_test=1)
    third = arrays.save_npz(tmp_path / "third.npz")
    again = velorin.Result.load_npz(third)
    assert again.irf_raw is None and again.lcurve_corner_index is None and again.rise_time_ns is None
    assert open(third, "rb").read() == open(again.save_npz(tmp_path / "fourth.npz"), "rb").read()
    # What a loaded result offers equals the original's.
    assert np.array_equal(loaded.photon_fractions, result.photon_fractions)
    assert loaded.summary == result.summary
    assert [p.to_dict() for p in loaded.populations] == [p.to_dict() for p in result.populations]


def test_not_an_archive(tmp_path):
    np.savez(tmp_path / "other.npz", t=np.arange(3.0))
    with pytest.raises(velorin.FormatError, match="the member 'fit_method' is missing"):
        velorin.Result.load_npz(tmp_path / "other.npz")
    with pytest.raises(FileNotFoundError):
        velorin.Result.load_npz(tmp_path / "absent.npz")


def test_suggested_settings_equal_the_command_lines_auto(cli, tmp_path, decay, irf):
    # --auto under one given field: the archive, the kept field and the suggestion's own settings agree.
    cli_out = tmp_path / "cli.npz"
    status, out, err = run_cli(cli, "fit", EXAMPLES / "decay.phu", "--irf", EXAMPLES / "irf.phu", "--auto",
                               "--set", "M=60", "--set", "n_lambda_test=6", "--out", cli_out)
    assert status == 0, err
    result = velorin.fit(decay, irf, velorin.Settings(M=60, n_lambda_test=6), auto=True)
    ours, theirs = members(result.save_npz(tmp_path / "auto")), members(cli_out)
    assert [n for n, _ in ours] == [n for n, _ in theirs]
    assert [n for (n, a), (_, b) in zip(ours, theirs) if a != b] in ([], ["elapsed_seconds.npy"])
    assert [l for l in result.log.splitlines() if l.startswith("Suggested ")] == \
        [l for l in out.splitlines() if l.startswith("Suggested ")]

    suggestion = velorin.suggest_settings(decay, irf, velorin.Settings(M=60, n_lambda_test=6, start_data=0))
    chosen = {c["field"]: c for c in suggestion["choices"]}
    assert chosen["start_data"]["kept"] and suggestion["settings"].start_data == 0
    assert not suggestion["settings"].include_rise_time and suggestion["settings"].auto_offset
    # The suggested window is taken as it is: from bin 0 to the chosen stop.
    again = velorin.fit(decay, irf, suggestion["settings"])
    s = suggestion["settings"]
    assert again.summary["Fitted bins"] == int(s.maxtime / s.dt)
