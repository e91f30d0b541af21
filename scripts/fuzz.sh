#!/usr/bin/env bash
# Builds the histogram-loading fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it.
#
#   bash scripts/fuzz.sh [SECONDS]        default 60
#
# Environment: VELORIN_FUZZ_DIR   build and corpus folder (default build/fuzz)
# New corpus entries go to $VELORIN_FUZZ_DIR/corpus; crashes, leaks and
# timeouts are written there as crash-*, leak-*, timeout-*. Exit status is
# non-zero when the fuzzer finds something. Not part of CI.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="${VELORIN_FUZZ_DIR:-$root/build/fuzz}"
mkdir -p "$out/corpus"

# The reading path only: the modules' other sources (writers, fitting) pull in the numerical core.
sources=(
  "$root"/src/common/format.cpp
  "$root"/src/common/paths.cpp
  "$root"/src/histogram_file_io/{curve_index,file_bytes,generic_ascii_reader,phd_reader,phu_reader,ptu_reader,thd_reader,text_rules}.cpp
  "$root"/src/laplace_fit_backend/{histogram_loading,marker_ascii}.cpp
)
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$root/fuzz/histogram_loading_fuzzer.cpp" "${sources[@]}" -lfmt \
  -o "$out/histogram_loading_fuzzer"

# One job; 10 s per input and 2 GB of memory are far beyond what any valid
# small file needs, so hitting either limit is a finding.
"$out/histogram_loading_fuzzer" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$out/" \
  "$out/corpus" "$root/fuzz/seeds"
