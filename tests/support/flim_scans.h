// SPDX-License-Identifier: MIT
// Small lifetime images with a known truth for the phasor, region and image
// output tests: each pixel belongs to a region of one lifetime and holds a
// Poisson draw of a decay under periodic excitation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "common/image_cube.h"
#include "core/decay_simulation.h"

namespace velorin::test {

// A 80 MHz laser sampled in 256 bins of an exact binary width.
inline constexpr double kScanPeriodNs = 12.5;
inline constexpr std::size_t kScanPeriodBins = 256;
inline constexpr double kScanBinNs = kScanPeriodNs / kScanPeriodBins;

// Noise-free decay and response of one period, the simulator's record over
// `periods` periods folded onto one, as a pulse train piles the tails up.
struct PeriodicRecord {
    std::vector<double> decay, irf;
};
inline PeriodicRecord periodic_record(std::vector<double> lifetimes, std::vector<double> fractions,
                                      double irf_position_ns, double background = 0.0, int periods = 8) {
    core::DecaySimulationSettings s;
    s.lifetimes_ns = std::move(lifetimes);
    s.fractions = std::move(fractions);
    s.bin_width_ns = kScanBinNs;
    s.bins = static_cast<std::int64_t>(kScanPeriodBins) * periods;
    s.irf_position_ns = irf_position_ns;
    s.irf_fwhm_ns = 0.15;
    s.background = background;
    s.peak_counts = 1e4;
    const core::DecayModel model = core::expected_counts(s);
    PeriodicRecord r{std::vector<double>(kScanPeriodBins, 0.0), std::vector<double>(kScanPeriodBins, 0.0)};
    for (std::size_t i = 0; i < model.decay.size(); ++i) {
        r.decay[i % kScanPeriodBins] += model.decay[i];
        r.irf[i % kScanPeriodBins] += model.irf[i];
    }
    return r;
}

// A scan whose pixel i belongs to region labels[i] of lifetime
// lifetimes_ns[labels[i]], each pixel a Poisson draw of `photons` expected
// photons; the response lies at `irf_position_ns`.
struct Scan {
    ImageCube cube;
    std::vector<double> irf;  // noise-free response of one period, for calibration
};
inline Scan make_scan(std::size_t width, std::size_t height, const std::vector<int>& labels,
                      const std::vector<double>& lifetimes_ns, double photons, double irf_position_ns = 2.5,
                      std::uint64_t seed = 5) {
    std::vector<std::vector<double>> shapes;
    Scan scan{ImageCube(width, height, kScanPeriodBins, 1, CountWidth::bits16), {}};
    for (const double tau : lifetimes_ns) {
        PeriodicRecord r = periodic_record({tau}, {1.0}, irf_position_ns);
        double total = 0.0;
        for (const double v : r.decay) total += v;
        for (double& v : r.decay) v *= photons / total;
        shapes.push_back(std::move(r.decay));
        scan.irf = std::move(r.irf);
    }
    std::mt19937_64 generator(seed);
    for (std::size_t i = 0; i < width * height; ++i)
        for (std::size_t b = 0; b < kScanPeriodBins; ++b)
            scan.cube.add(0, i, b,
                          static_cast<std::uint32_t>(core::internal::sample_poisson(generator, shapes[labels[i]][b])));
    return scan;
}

// Left half region 0, right half region 1.
inline std::vector<int> halves(std::size_t width, std::size_t height) {
    std::vector<int> labels(width * height);
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i % width < width / 2 ? 0 : 1;
    return labels;
}

}  // namespace velorin::test
