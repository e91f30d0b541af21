#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it.
#
#   bash scripts/fuzz.sh [TARGET] [SECONDS]     TARGET: loading (default) or config;
#                                               SECONDS: default 60
#
#   loading  arbitrary bytes through the histogram loading dispatch
#            (fuzz/histogram_loading_fuzzer.cpp, seeds in fuzz/seeds)
#   config   JSON text plus --set items through the fit command's configuration
#            assembly and validation (fuzz/fit_config_assembly_fuzzer.cpp,
#            seeds in fuzz/config_seeds)
#
# Environment: VELORIN_FUZZ_DIR   build and corpus folder (default build/fuzz)
# New corpus entries go to $VELORIN_FUZZ_DIR/corpus-TARGET; crashes, leaks and
# timeouts are written there as TARGET-crash-*, TARGET-leak-*, TARGET-timeout-*.
# Exit status is non-zero when the fuzzer finds something. Not part of CI; the
# seeds are replayed by CTest (fuzz_replay.*).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
target=loading
if [[ $# -gt 0 && ! "$1" =~ ^[0-9]+$ ]]; then
  target="$1"
  shift
fi
seconds="${1:-60}"
out="${VELORIN_FUZZ_DIR:-$root/build/fuzz}"

common=("$root"/src/common/{file_replacement,format,paths,quoting}.cpp)
case "$target" in
  loading)
    # The reading path only: the modules' other sources (writers, fitting) pull in the numerical core.
    sources=(
      "${common[@]}"
      "$root"/src/histogram_file_io/{curve_index,file_bytes,generic_ascii_reader,marker_ascii_reader,phd_reader,phu_reader,ptu_reader,thd_reader,text_rules}.cpp
      "$root"/src/laplace_fit_backend/histogram_loading.cpp
      "$root"/fuzz/histogram_loading_fuzzer.cpp
    )
    seeds="$root/fuzz/seeds"
    libs=(-lfmt)
    ;;
  config)
    sources=(
      "${common[@]}"
      "$root"/src/histogram_file_io/file_bytes.cpp
      "$root"/src/core/fit_methods.cpp
      "$root"/src/laplace_fit_backend/{fit_config,config_text,decay_settings,file_replacement}.cpp
      "$root"/src/cli/{config_assembly,number_text}.cpp
      "$root"/fuzz/fit_config_assembly_fuzzer.cpp
    )
    seeds="$root/fuzz/config_seeds"
    libs=(-lfmt)
    ;;
  *)
    echo "unknown fuzz target '$target' (loading or config)" >&2
    exit 2
    ;;
esac
mkdir -p "$out/corpus-$target"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "${sources[@]}" "${libs[@]}" \
  -o "$out/${target}_fuzzer"

# One job; 10 s per input and 2 GB of memory are far beyond what any valid
# small input needs, so hitting either limit is a finding.
"$out/${target}_fuzzer" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$out/$target-" \
  "$out/corpus-$target" "$seeds"
