#!/usr/bin/env bash
# Builds Velorin and runs the whole test suite: once as released, once more for
# the Qt-free layers under AddressSanitizer + UndefinedBehaviorSanitizer (the
# Python module's pytest files too: CTest preloads the ASan runtime into the
# interpreter, tests/python/CMakeLists.txt), and the threaded tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# A test that hangs fails by name instead of stalling the run; the slowest one
# (the bootstrap coverage check under the sanitizers) takes under three minutes.
per_test_timeout=1200
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j"$jobs"
(cd build/release && ctest --output-on-failure --timeout "$per_test_timeout" -j"$jobs")

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Release -DVELORIN_GUI=OFF -DVELORIN_SANITIZE=ON
cmake --build build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --timeout "$per_test_timeout" -j"$jobs")

# The tests that run fits on several threads, under ThreadSanitizer; "program:filter"
# runs only the filter's tests of a program whose other tests are single-threaded
# and slow under the sanitizer.
threaded_tests=(common_parallel_test laplace_fit_backend_concurrent_fits_test laplace_fit_backend_bootstrap_test
                core_phasor_test core_pixel_fits_test
                "laplace_fit_backend_pixel_fits_test:PixelFits.ArchiveHoldsMapsGlobalFitAndDistributions")
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Release -DVELORIN_GUI=OFF -DVELORIN_SANITIZE_THREAD=ON
cmake --build build/tsan -j"$jobs" --target "${threaded_tests[@]%%:*}"
for t in "${threaded_tests[@]}"; do
    program=${t%%:*}
    filter='*'
    [[ "$t" == *:* ]] && filter=${t#*:}
    TSAN_OPTIONS="halt_on_error=1" timeout "$per_test_timeout" "build/tsan/tests/$program" --gtest_filter="$filter"
done

# The installed program checks itself on the bundled examples, as a user's copy would.
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build/release --prefix "$prefix" >/dev/null
examples="$prefix/share/velorin/examples"
if ! QT_QPA_PLATFORM=offscreen "$prefix/bin/velorin" --self-test \
        "$examples/decay.phu" "$examples/irf.phu" "$prefix/selftest" "$examples/decay.phd"; then
    echo "test.sh: the installed velorin --self-test failed" >&2
    cat "$prefix/selftest/selftest_error.txt" >&2 2>/dev/null || true
    exit 1
fi
echo "test.sh: the installed velorin --self-test passed on the bundled examples"
