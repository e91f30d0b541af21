# SPDX-License-Identifier: MIT
# Inputs: files as the readers see them, arrays of any real dtype and layout,
# and the backend's refusals raised as Python exceptions with its messages.
import numpy as np
import pytest

import velorin
from conftest import EXAMPLES, FAST, run_cli

FIXED = dict(FAST, n_lambda_test=1, lambda_start=2.0)


def distribution(result):
    return (result.tau_ns, result.amplitudes, result.photon_fractions, result.fit, result.residuals,
            result.time_ns, np.array([result.lambda_used, result.offset_bins, result.background]))


def test_load_and_load_all_agree(decay):
    assert decay.bin_width_ns == 0.016 and len(decay) == 4096 and decay.curve_index == 0
    assert decay.counts.dtype == np.float64 and not decay.counts.flags.writeable
    assert decay.path.endswith("examples/decay.phu") and decay.source_format.endswith("PHU")
    everything = velorin.load_all(EXAMPLES / "decay.phd")
    assert len(everything) == 1
    assert np.array_equal(everything[0].counts, decay.counts)  # the PHD and PHU examples hold the same counts
    assert everything[0].channel == velorin.load(EXAMPLES / "decay.phd", curve=0).channel


@pytest.mark.parametrize("form", ["float64", "int32", "uint16", "big-endian float32", "strided view", "list"])
def test_array_forms_fit_as_the_curve(decay, irf, form):
    reference = velorin.fit(decay, irf, **FIXED)
    counts = {
        "float64": lambda c: np.array(c, dtype=np.float64),
        "int32": lambda c: c.astype(np.int32),
        "uint16": lambda c: c.astype(np.uint16),
        "big-endian float32": lambda c: c.astype(">f4"),
        "strided view": lambda c: np.repeat(c, 2)[::2],  # not contiguous
        "list": lambda c: [int(v) for v in c],
    }[form]
    assert decay.counts.max() < 65536  # uint16 holds the example exactly
    result = velorin.fit(counts(decay.counts), counts(irf.counts), bin_width_ns=decay.bin_width_ns, **FIXED)
    for ours, theirs in zip(distribution(result), distribution(reference)):
        assert np.array_equal(ours, theirs)
    # An array carries no file: the summary says so.
    assert result.summary["IRF"] == "experimental array"
    assert result.settings.dt == decay.bin_width_ns  # adopted from bin_width_ns


def test_array_refusals(decay, irf):
    good = decay.counts
    with_nan = good.copy()
    with_nan[500] = np.nan
    negative = good.astype(np.int64)
    negative[700] = -1
    cases = [
        # (decay, method, exception, message)
        (good.astype(np.complex128), "poisson_wls", TypeError, "decay_counts must hold real numbers"),
        (good > 3, "poisson_wls", TypeError, "got dtype bool"),
        (good.astype(object), "poisson_wls", TypeError, "got dtype object"),
        (good.reshape(64, 64), "poisson_wls", ValueError, "decay_counts must be a non-empty one-dimensional array"),
        (with_nan, "poisson_wls", ValueError, "decay_counts contains non-finite values"),
        (with_nan, "unweighted_nnls", ValueError, "decay_counts contains non-finite values"),
        (negative, "poisson_mle", ValueError, "decay_counts contains negative counts"),
        (np.array([], dtype=np.float64), "poisson_wls", ValueError, "decay_counts must not be empty"),
    ]
    for counts, method, kind, message in cases:
        with pytest.raises(kind) as caught:
            velorin.fit(counts, irf, bin_width_ns=0.016, fit_method=method, **FIXED)
        assert message in str(caught.value), (method, str(caught.value))
    # Signed data are the unweighted method's to take.
    assert velorin.fit(negative, irf, bin_width_ns=0.016, fit_method="unweighted_nnls", **FIXED).populations
    with pytest.raises(TypeError, match="bin_width_ns= .* is required"):
        velorin.fit(good, irf, **FIXED)
    # A setting the backend refuses against this decay: its own message.
    with pytest.raises(ValueError, match=r"^fit stop bin 5000 exceeds the 4096 decay channels$"):
        velorin.fit(decay, irf, dt=0.016, maxtime=80.0, **FIXED)


def test_loading_errors_carry_the_readers_messages(cli, tmp_path):
    broken = tmp_path / "broken.phu"
    broken.write_bytes(b"PQHISTO\0" + b"\x01" * 40)
    with pytest.raises(velorin.FormatError) as caught:
        velorin.load(broken)
    assert isinstance(caught.value, ValueError)
    status, _, err = run_cli(cli, "inspect", broken)
    assert status == 1 and str(caught.value) == err.strip().splitlines()[-1]

    with pytest.raises(FileNotFoundError) as missing:
        velorin.load(tmp_path / "absent.phu")
    _, _, err = run_cli(cli, "inspect", tmp_path / "absent.phu")
    assert str(missing.value) == err.strip().splitlines()[-1]

    with pytest.raises(velorin.FormatError, match="curve"):
        velorin.load(EXAMPLES / "decay.phu", curve=3)
    with pytest.raises(OSError):
        velorin.load(tmp_path)  # a folder
