#!/usr/bin/env bash
# Installs what is missing, builds Velorin and starts its window with the
# bundled example decay and IRF loaded (or with the files given:
# scripts/run.sh DECAY [IRF]). Without a display it fits the example with
# velorin-cli instead and prints the summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
# velorin_python: the Python module, importable with PYTHONPATH=build/release/python.
cmake --build build/release -j"$(nproc)" --target velorin velorin-cli velorin_python

if [[ $# -eq 0 ]]; then set -- examples/decay.phu examples/irf.phu; fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run.sh: no display found (DISPLAY and WAYLAND_DISPLAY are unset), so the window cannot open." >&2
    echo "run.sh: fitting $1 with velorin-cli instead (rise time off, IRF offset 0, as the example needs)." >&2
    irf_args=()
    if [[ $# -ge 2 ]]; then irf_args=(--irf "$2"); fi
    exec build/release/src/cli/velorin-cli fit "$1" "${irf_args[@]}" \
        --set include_rise_time=false --set offset_irf=0
fi
exec build/release/src/entry/velorin "$@"
