# SPDX-License-Identifier: MIT
"""Velorin from Python: the exact regularised inverse-Laplace fits of TCSPC
decays that the window and velorin-cli run, on files or numpy arrays.

    import velorin
    decay = velorin.load("examples/decay.phu")          # a Curve: counts, bin_width_ns, ...
    irf = velorin.load("examples/irf.phu")
    result = velorin.fit(decay, irf, include_rise_time=False, offset_irf=0)
    result.populations                                  # lifetimes (ns), FWHM, fractions
    result.tau_ns, result.photon_fractions              # the distribution
    result.save_npz("fit.npz")                          # the archive velorin-cli fit --out writes

Everything numerical runs in Velorin's C++ backend; this package converts.
Times are in ns, IRF offsets in bins, counts per bin.
"""

import os as _os

import numpy as _np

from ._velorin import (  # noqa: F401  (re-exported)
    Bootstrap,
    ConfigError,
    Curve,
    FormatError,
    Population,
    Result,
    Settings,
    Simulation,
    __version__,
    bootstrap,
    fit,
    load,
    load_all,
    simulate,
    suggest_settings,
)

# Later features (image cubes, phasors, per-pixel maps) are
# bound in src/python/<feature>.cpp and re-exported here in the same way.

__all__ = [
    "Bootstrap", "ConfigError", "Curve", "FormatError", "Population", "Result", "Settings", "Simulation",
    "bootstrap", "fit", "load", "load_all", "simulate", "suggest_settings",
]


def _settings_from_json(text_or_path):
    """Settings from the JSON object of a preset or of velorin-cli fit --config.

    text_or_path: the JSON text itself (a str starting with '{'), or a path
    (str or os.PathLike) of a file holding it. Fields the object names are set
    and count as given (Settings.given), the others keep their defaults,
    exactly as velorin-cli fit --config reads them. Raises velorin.ConfigError
    (a ValueError) for text that is not one flat JSON object of known fields of
    the right JSON types, with the backend's message naming the source and
    field; FileNotFoundError for a missing file.
    """
    if isinstance(text_or_path, str) and text_or_path.lstrip().startswith("{"):
        return Settings._from_json_text(text_or_path, "JSON text")
    path = _os.path.abspath(_os.path.expanduser(_os.fspath(text_or_path)))
    with open(path, "r", encoding="utf-8", errors="surrogateescape") as f:
        return Settings._from_json_text(f.read(), path)


def _load_npz(path):
    """Read a result archive (velorin-cli fit --out, Result.save_npz) back into a Result.

    path: str or os.PathLike. Every array and number of the fit comes back, so
    save_npz writes the same bytes again, and bootstrap() can run on it; the
    log and the warnings of the original run are not in the archive. Raises
    FileNotFoundError, or velorin.FormatError when a member is missing.
    """
    path = _os.fspath(path)
    with _np.load(path, allow_pickle=False) as archive:
        members = {name: archive[name] for name in archive.files}
    return Result._from_members(members, _os.path.abspath(path))


Settings.from_json = staticmethod(_settings_from_json)
Result.load_npz = staticmethod(_load_npz)

# Show the public classes as velorin.X rather than velorin._velorin.X.
for _cls in (Bootstrap, Curve, Population, Result, Settings, Simulation):
    _cls.__module__ = "velorin"
del _cls
