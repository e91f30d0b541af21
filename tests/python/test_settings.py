# SPDX-License-Identifier: MIT
# Settings: the backend's table by name, misspellings caught with a
# suggestion, and the JSON of presets and --config both ways.
import json

import pytest

import velorin
from conftest import EXAMPLES, run_cli


def test_fields_defaults_and_docs():
    s = velorin.Settings()
    assert len(s.to_dict()) == 35 and s.given == frozenset()
    assert s.fit_method == "poisson_wls" and s.M == 500 and s.dt == 0.128 and s.back is True
    doc = velorin.Settings.__doc__
    assert "k_min (float: 1/ns, smallest grid rate" in doc and "offset_irf (float: bins;" in doc
    assert "(default 500)" in velorin.Settings.M.__doc__


def test_misspelt_and_mistyped_fields():
    cases = [
        (dict(lamda_start=1.0), "Settings: unknown field 'lamda_start'; did you mean 'lambda_start'?"),
        (dict(Include_Rise_Time=False), "did you mean 'include_rise_time'?"),
        (dict(kmin=0.1), "did you mean 'k_min'?"),
        (dict(colour="red"), "unknown field 'colour'; help(velorin.Settings) lists the 35 fields"),
        (dict(M=1.5), "Settings: field 'M' expects a 64-bit integer, got 1.5"),
        (dict(M=True), "field 'M' expects a 64-bit integer, got True"),
        (dict(back=1), "field 'back' expects a boolean (true or false), got 1"),
        (dict(dt="0.016"), "field 'dt' expects a real number, got '0.016'"),
        (dict(fit_method=3), "field 'fit_method' expects a text, got 3"),
        (dict(M=2**70), "field 'M' expects a 64-bit integer"),
    ]
    for fields, message in cases:
        with pytest.raises(TypeError) as caught:
            velorin.Settings(**fields)
        assert message in str(caught.value)
    with pytest.raises(TypeError, match="fit: unknown field 'n_lambda'; did you mean 'n_lambda_test'"):
        velorin.fit([1.0, 2.0], None, bin_width_ns=1.0, n_lambda=3)
    import numpy as np
    s = velorin.Settings(M=np.int32(40), dt=np.float32(0.5), back=np.bool_(False))
    assert (s.M, s.dt, s.back) == (40, 0.5, False)


def test_json_round_trip():
    s = velorin.Settings(fit_method="poisson_mle", M=40, k_min=0.05, lambda_start=0.1 + 0.2, include_rise_time=False)
    text = s.to_json()
    assert json.loads(text)["lambda_start"] == 0.1 + 0.2  # shortest round-trip reals
    back = velorin.Settings.from_json(text)
    assert back == s and back.given == frozenset(f for f in s.to_dict())
    assert s.replace(M=41) != s and s.replace(M=41).given == s.given


def test_json_reads_as_the_command_line_reads_it(cli, tmp_path, decay, irf):
    # The fields named in the file are the ones kept: dt is given, maxtime adopts the record.
    config = tmp_path / "config.json"
    config.write_text('{"fit_method": "unweighted_nnls", "M": 30, "n_lambda_test": 1, "dt": 0.016, '
                      '"include_rise_time": false, "offset_irf": 0, "lambda_start": 3}')
    s = velorin.Settings.from_json(config)
    assert s.given == {"fit_method", "M", "n_lambda_test", "dt", "include_rise_time", "offset_irf", "lambda_start"}
    out = tmp_path / "cli.npz"
    status, _, err = run_cli(cli, "fit", EXAMPLES / "decay.phu", "--irf", EXAMPLES / "irf.phu",
                             "--config", config, "--out", out)
    assert status == 0, err
    fitted = velorin.fit(decay, irf, s).settings
    import numpy as np
    with np.load(out) as archive:
        assert json.loads(str(archive["config_json"])) == json.loads(fitted.to_json())


def test_bad_json_is_a_config_error(cli, tmp_path):
    cases = [
        ('{"M": 1.5}', "field 'M' expects a 64-bit integer, got 1.5"),
        ('{"lamda_start": 1}', "lamda_start"),
        ('{"M": 3, "M": 4}', "M"),
        ('[1, 2]', ""),
        ('{"M": ', ""),
    ]
    for text, part in cases:
        path = tmp_path / "bad.json"
        path.write_text(text)
        with pytest.raises(velorin.ConfigError) as caught:
            velorin.Settings.from_json(path)
        assert isinstance(caught.value, ValueError) and part in str(caught.value)
        # The command line refuses the same file with the same reason.
        status, _, err = run_cli(cli, "fit", EXAMPLES / "decay.phu", "--config", path)
        assert status == 2 and str(caught.value) in err, (text, err)
