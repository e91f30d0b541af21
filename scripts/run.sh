#!/usr/bin/env bash
# Installs what is missing, builds Velorin and starts its window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target velorin
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run.sh: no display found (DISPLAY and WAYLAND_DISPLAY are unset); the window cannot open." >&2
    echo "run.sh: built build/release/src/entry/velorin; start it from a desktop session." >&2
    exit 1
fi
exec build/release/src/entry/velorin "$@"
