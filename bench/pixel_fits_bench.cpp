// SPDX-License-Identifier: MIT
// Per-pixel distributions of a simulated image (tests/support/simulated_image.h:
// two regions 1.0 / 3.0 ns, a 0.5 ns fraction gradient, a broad band; 80 MHz,
// 133 bins, about 1 000 photons per pixel) with M = 100 rates, per method.
//
// The global step (the L-curve fit of the summed decay) runs once per method
// in this process and is timed once; each repetition of the pixel step runs in
// a forked child, so its peak RSS (wait4's ru_maxrss) is the image, the maps
// and the solvers, nothing else. Reported: the median wall time of the whole
// image, ms per pixel per core (CPU seconds / pixels), pixels per second per
// core, and the peak RSS.
//
// Usage: pixel_fits_bench [--size 256] [--reps 5] [--threads 2]
//                         [--methods poisson_wls,unweighted_nnls,poisson_mle]
//                         [--photons 1000]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/format.h"
#include "common/parallel.h"
#include "core/pixel_fits.h"
#include "laplace_fit_backend/pixel_fits.h"
#include "support/image_fit_config.h"
#include "support/simulated_image.h"

namespace {

using namespace velorin;
using namespace velorin::bench;

}  // namespace

int main(int argc, char** argv) {
    std::size_t size = 256;
    int reps = 5;
    std::int64_t threads = 2;
    double photons = 1000.0;
    std::vector<std::string> methods{"poisson_wls", "unweighted_nnls", "poisson_mle"};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--size") size = static_cast<std::size_t>(std::stoul(value));
        else if (flag == "--reps") reps = std::stoi(value);
        else if (flag == "--threads") threads = std::stoll(value);
        else if (flag == "--photons") photons = std::stod(value);
        else if (flag == "--methods") methods = split(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }

    test::ImageScene scene;
    scene.width = size;
    scene.height = size;
    scene.photons = photons;
    const auto t0 = std::chrono::steady_clock::now();
    const test::SimulatedImage image = test::simulate_image(scene);
    const double pixels = static_cast<double>(image.cube.pixels());
    print(format("image {} x {} x {} bins, {:.0f} photons/pixel, simulated in {:.1f} s; {} threads, {} repetitions",
                 size, size, image.cube.bins(), photons, seconds_since(t0), thread_count(threads), reps));
    print("method            global s   image s (median)   ms/pixel/core   pixels/s/core   peak RSS MB   rank r");

    for (const std::string& method : methods) {
        const backend::FitConfig config = test::image_fit_config(image, method);
        // The global step alone: a threshold no pixel reaches skips the pixel step.
        backend::PixelFitOptions global_only;
        global_only.photon_threshold = 1e300;
        const auto g0 = std::chrono::steady_clock::now();
        const backend::PixelFitResult global =
            backend::fit_pixels(image.cube, 0, backend::CountView(image.irf), config, global_only, "bench");
        const double global_seconds = seconds_since(g0);

        backend::PixelFitOptions options;
        options.threads = threads;
        const core::PixelFitSetup setup =
            backend::pixel_fit_setup(config, global.global, global.populations, global.reference_photons, options);
        std::vector<double> walls, cpus, rss;
        std::string error;
        std::int64_t rank = 0;
        {
            const core::PixelProblem probe(setup);
            rank = probe.rank();
        }
        for (int r = 0; r < reps; ++r) {
            const Sample s = run_in_child([&] {
                return timed([&] {
                    const core::PixelProblem problem(setup);
                    const core::PixelMaps maps = core::fit_pixel_maps(image.cube, 0, problem, thread_count(threads));
                    if (maps.fitted_pixels == 0) throw std::runtime_error("no pixel fitted");
                });
            });
            if (!s.ok) {
                error = s.error;
                break;
            }
            walls.push_back(s.seconds);
            cpus.push_back(s.cpu_seconds);
            rss.push_back(static_cast<double>(s.peak_rss_kb) / 1024.0);
        }
        if (!error.empty()) {
            print(format("{:<16}  failed: {}", method, error));
            continue;
        }
        const double cpu = median(cpus);
        print(format("{:<16}  {:8.2f}   {:14.2f}   {:13.3f}   {:13.0f}   {:11.0f}   {:6d}", method, global_seconds,
                     median(walls), 1000.0 * cpu / pixels, pixels / cpu, median(rss), rank));
    }
    return 0;
}
