// SPDX-License-Identifier: MIT
// The per-pixel phasor of a 512 × 512 × 256 cube of 16-bit counts: the median
// wall time of a few runs, on 1 thread and on every hardware thread.
// Usage: phasor_bench [runs] [photons per pixel]
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_support.h"
#include "common/format.h"
#include "common/image_cube.h"
#include "common/parallel.h"
#include "core/phasor.h"

int main(int argc, char** argv) {
    using namespace velorin;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    const double photons = argc > 2 ? std::atof(argv[2]) : 500.0;
    const std::size_t side = 512, bins = 256;
    ImageCube cube(side, side, bins, 1, CountWidth::bits16);
    // A rough exponential per pixel, so the sums see realistic counts.
    std::mt19937_64 generator(1);
    std::vector<double> shape(bins);
    double total = 0.0;
    for (std::size_t b = 0; b < bins; ++b) total += shape[b] = std::exp(-static_cast<double>(b) / 60.0);
    for (std::size_t p = 0; p < cube.pixels(); ++p)
        for (std::size_t b = 0; b < bins; ++b) {
            std::poisson_distribution<int> draw(photons * shape[b] / total);
            cube.add(0, p, b, static_cast<std::uint32_t>(draw(generator)));
        }
    core::PhasorImageSettings settings;
    settings.axis = {12.5 / bins, 12.5, 1};
    settings.min_photons = 10;
    for (const std::int64_t threads : {std::int64_t{1}, std::int64_t{0}}) {
        settings.threads = threads;
        std::vector<double> seconds;
        for (int r = 0; r < runs; ++r)
            seconds.push_back(bench::timed([&] { (void)core::image_phasor(cube, 0, settings); }).first);
        bench::print(format("phasor {}x{}x{} (16-bit), {} thread(s): median {:.3f} s of {} runs", side, side, bins,
                            threads == 0 ? thread_count(0) : 1u, bench::median(seconds), runs));
    }
    return 0;
}
