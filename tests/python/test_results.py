# SPDX-License-Identifier: MIT
# What a Result, a bootstrap and a simulation offer, checked against the
# command line's own tables and against the simulator's truth.
import csv
import math

import numpy as np
import pytest

import velorin
from conftest import EXAMPLES, FAST, run_cli


def test_example_populations_hold_the_truth(decay, irf):
    # examples/README.md: 0.4 ns and 3.2 ns, photon fractions 0.6 / 0.4.
    result = velorin.fit(decay, irf, include_rise_time=False, offset_irf=0.0)
    inside = [p for p in result.populations if not p.at_grid_end]
    assert [round(p.lifetime_ns, 1) for p in inside] == [0.4, 3.1]
    assert abs(inside[0].photon_fraction - 0.6) < 0.01 and abs(inside[1].photon_fraction - 0.4) < 0.01
    assert math.isclose(sum(result.photon_fractions), 1.0, rel_tol=1e-12)
    assert np.allclose(result.tau_ns * result.rates_per_ns, 1.0, rtol=1e-15)
    # The summary's numbers are the result's own.
    summary = result.summary
    assert summary["Fitted bins"] == len(result.time_ns) == 4096 - 100
    assert summary["Selected lambda"] == result.lambda_used and summary["Rise time"] is None
    assert summary["Fit method"] == "Poisson-weighted chi-square (poisson_wls)"
    assert len(summary) == 19 and summary["Poisson deviance / bin, rise"] > 0
    assert result.lcurve_lambda[result.lcurve_corner_index] == result.lambda_used
    assert "L-curve" in result.log
    # The example's IRF sits about half a bin from offset 0: the fit says its rise is not matched.
    assert len(result.warnings) == 1 and "the Poisson deviance around the rise is" in result.warnings[0]
    assert velorin.fit(decay, irf, auto=True).warnings == []  # the offset searched: no doubt left


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_bootstrap_equals_the_command_line(cli, tmp_path, decay, irf):
    fields = dict(FAST, n_lambda_test=1, lambda_start=1.0)
    table = tmp_path / "populations.csv"
    sets = [a for k, v in fields.items() for a in ("--set", f"{k}={str(v).lower() if isinstance(v, bool) else v}")]
    status, _, err = run_cli(cli, "fit", EXAMPLES / "decay.phu", "--irf", EXAMPLES / "irf.phu", *sets,
                             "--bootstrap", 20, "--seed", 3, "-j", 2, "--populations", table)
    assert status == 0, err
    boot = velorin.bootstrap(velorin.fit(decay, irf, **fields), samples=20, seed=3, threads=1)
    rows = read_csv(table)
    assert len(rows) == len(boot.populations) > 0
    for row, pop in zip(rows, boot.populations):
        iv = pop.intervals
        assert float(row["tau_geometric_ns"]) == pop.lifetime_ns
        assert (float(row["tau_geometric_low68_ns"]), float(row["tau_geometric_high68_ns"])) == iv["lifetime_ns"]
        assert (float(row["fwhm_low68_ns"]), float(row["fwhm_high68_ns"])) == iv["fwhm_ns"]
        assert (float(row["photon_fraction_low68"]), float(row["photon_fraction_high68"])) == iv["photon_fraction"]
        assert iv["lifetime_ns"][0] <= pop.lifetime_ns <= iv["lifetime_ns"][1]
    assert np.all(boot.photon_fraction_p16 <= boot.photon_fraction_p84)
    with pytest.raises(ValueError, match="samples"):
        velorin.bootstrap(velorin.fit(decay, irf, **fields), samples=1)


def test_simulate_equals_the_command_line(cli, tmp_path):
    options = dict(lifetimes_ns=[0.5, 2.0], bin_width_ns=0.05, bins=1024, peak_counts=2000.0, background=0.0,
                   irf_fwhm_ns=0.3, irf_position_ns=5.0, seed=7)
    sim = velorin.simulate(**options)
    status, _, err = run_cli(cli, "simulate", "--out-decay", tmp_path / "d.phu", "--out-irf", tmp_path / "i.phu",
                             "--lifetimes", "0.5,2.0", "--bin-width", 0.05, "--bins", 1024, "--peak-counts", 2000,
                             "--background", 0, "--irf-fwhm", 0.3, "--irf-position", 5.0, "--seed", 7)
    assert status == 0, err
    assert np.array_equal(sim.decay, velorin.load(tmp_path / "d.phu").counts)
    assert np.array_equal(sim.irf, velorin.load(tmp_path / "i.phu").counts)
    assert sim.truth["fractions"] == [0.5, 0.5]  # equal shares without fractions, as the command line
    # The model's components carry the truth's photon fractions (all of them lie inside the record).
    shares = np.array([c.sum() for c in sim.components])
    assert np.allclose(shares / shares.sum(), [0.5, 0.5], rtol=1e-6)
    with pytest.raises(ValueError, match="fractions"):
        velorin.simulate(lifetimes_ns=[1.0, 2.0], fractions=[0.5, 0.6])
