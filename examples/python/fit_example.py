# SPDX-License-Identifier: MIT
"""Fit the bundled example decay from Python and show where the numbers are.

    PYTHONPATH=build/release/python python3 examples/python/fit_example.py [OUTDIR]

Loads examples/decay.phu and irf.phu (a simulated record: 0.4 ns and 3.2 ns,
photon fractions 0.6 / 0.4), fits them as examples/README.md says (no rise
time, IRF offset 0), prints the summary and the populations, writes the result
archive, and, when matplotlib is installed, a figure of the data, the fit, the
residuals and the lifetime distribution.
"""
import pathlib
import sys

import velorin

here = pathlib.Path(__file__).resolve().parent
examples = here.parent
out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path.cwd()
out.mkdir(parents=True, exist_ok=True)

decay = velorin.load(examples / "decay.phu")
irf = velorin.load(examples / "irf.phu")
print(decay)


def progress(stage, k, n):
    print(f"\r{stage}: {k}/{n or '?'}", end="", file=sys.stderr, flush=True)


result = velorin.fit(decay, irf, include_rise_time=False, offset_irf=0.0, progress=progress)
print(file=sys.stderr)

for quantity, value in result.summary.items():
    print(f"{quantity:40s} {value}")
print("\nPopulations (lifetime = photon-weighted geometric mean):")
for p in result.populations:
    note = "  (end of grid)" if p.at_grid_end else ""
    print(f"  {p.lifetime_ns:8.4f} ns  FWHM {p.fwhm_ns:7.4f} ns  photons {p.photon_fraction:6.4f}"
          f"  amplitudes {p.amplitude_fraction:6.4f}{note}")
for w in result.warnings:
    print("Warning:", w, file=sys.stderr)

archive = result.save_npz(out / "example_fit.npz")
print("\nArchive:", archive)

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed: no figure.")
    sys.exit(0)

fig, (top, middle, bottom) = plt.subplots(3, 1, figsize=(7, 8), gridspec_kw={"height_ratios": [3, 1, 2]})
top.semilogy(result.time_ns, result.raw_counts, ".", ms=2, label="data")
top.semilogy(result.time_ns, result.fit_raw_mean, "-", label="fit")
top.set_ylim(bottom=0.5)
top.set_ylabel("counts per bin")
top.legend()
middle.plot(result.time_ns, result.weighted_residuals, lw=0.5)
middle.set_xlabel("time (ns)")
middle.set_ylabel("weighted residual")
bottom.semilogx(result.tau_ns, result.photon_fractions)
bottom.set_xlabel("lifetime (ns)")
bottom.set_ylabel("photon fraction")
fig.tight_layout()
figure = out / "example_fit.png"
fig.savefig(figure, dpi=120)
print("Figure:", figure)
