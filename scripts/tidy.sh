#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Narrowing conversions and integer divisions in the numerical core and the
# backend, by clang-tidy on the compile commands of the release build.
#   bash scripts/tidy.sh              every .cpp of src/core and src/laplace_fit_backend
#   bash scripts/tidy.sh FILE.cpp...  only those files
# Exit status 1 when clang-tidy reports a finding.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELORIN_BUILD_DIR:-$root/build/release}"
command -v clang-tidy >/dev/null || { echo "clang-tidy is not installed (Debian package clang-tidy)" >&2; exit 2; }
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  files=("$root"/src/core/*.cpp "$root"/src/laplace_fit_backend/*.cpp)
fi

checks='-*,bugprone-narrowing-conversions,bugprone-integer-division'
out="$(clang-tidy -p "$build" --quiet --checks="$checks" \
  --header-filter="^$root/src/(core|laplace_fit_backend)/" "${files[@]}" 2>/dev/null || true)"
if grep -qE "(warning|error):" <<<"$out"; then
  printf '%s\n' "$out"
  exit 1
fi
echo "clang-tidy: no narrowing conversions or integer divisions in ${#files[@]} file(s)"
