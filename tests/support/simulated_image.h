// SPDX-License-Identifier: MIT
// A simulated lifetime image with a known truth in every pixel, for the pixel
// fits' tests and bench. Three bands of rows:
//   top:    two regions, 1.0 ns (left half) and 3.0 ns (right half);
//   middle: a 0.5 ns + 3.0 ns mixture whose 0.5 ns photon fraction runs
//           linearly from 0 (left column) to 1 (right column);
//   bottom: a broad log-normal distribution of lifetimes around 2 ns.
// Excitation is periodic: the record is one sync period, and each decay's
// tail beyond it arrives in the following periods, folded back as the
// instrument folds it. Every bin is an independent Poisson draw around the
// exact expected counts (core/decay_simulation.h), seeded per pixel.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/image_cube.h"
#include "core/decay_simulation.h"

namespace velorin::test {

struct ImageScene {
    std::size_t width = 48;
    std::size_t height = 48;
    std::int64_t bins = 133;        // bins of one sync period
    double period_ns = 12.5;        // 80 MHz
    double photons = 1000.0;        // expected signal photons per pixel
    double background = 0.02;       // expected counts per bin
    double irf_fwhm_ns = 0.25;
    double irf_position_ns = 1.5;
    std::uint64_t seed = 7;
};

struct SimulatedImage {
    ImageCube cube;                           // one channel, bins = scene.bins
    std::vector<double> irf;                  // noise-free measured IRF, peak 1e4 counts
    std::vector<double> truth_mean_ns;        // photon-weighted mean lifetime per pixel
    std::vector<double> truth_fast_fraction;  // 0.5 ns photon fraction (middle band; NaN elsewhere)
    std::vector<int> band;                    // 0 top, 1 middle, 2 bottom
    double dt = 0.0;                          // ns per bin
};

// The periodic response to one lifetime (or the IRF, lifetime ≤ 0): the
// single-pulse response over several periods folded onto one, summing to 1.
inline std::vector<double> folded_shape(const ImageScene& scene, double lifetime_ns) {
    constexpr int kPeriods = 6;
    core::DecaySimulationSettings s;
    s.lifetimes_ns = {lifetime_ns > 0.0 ? lifetime_ns : 1.0};
    s.fractions = {1.0};
    s.bin_width_ns = scene.period_ns / static_cast<double>(scene.bins);
    s.bins = kPeriods * scene.bins;
    s.peak_counts = 1.0;
    s.background = 0.0;
    s.irf_fwhm_ns = scene.irf_fwhm_ns;
    s.irf_position_ns = scene.irf_position_ns;
    const core::DecayModel model = core::expected_counts(s);
    const std::vector<double>& one_pulse = lifetime_ns > 0.0 ? model.decay : model.irf;
    std::vector<double> folded(static_cast<std::size_t>(scene.bins), 0.0);
    for (std::size_t i = 0; i < one_pulse.size(); ++i) folded[i % folded.size()] += one_pulse[i];
    double sum = 0.0;
    for (double v : folded) sum += v;
    for (double& v : folded) v /= sum;
    return folded;
}

inline SimulatedImage simulate_image(const ImageScene& scene) {
    SimulatedImage out;
    out.dt = scene.period_ns / static_cast<double>(scene.bins);
    const std::size_t n = static_cast<std::size_t>(scene.bins);
    out.cube = ImageCube(scene.width, scene.height, n, 1);

    out.irf = folded_shape(scene, 0.0);
    double irf_peak = 0.0;
    for (double v : out.irf) irf_peak = std::max(irf_peak, v);
    for (double& v : out.irf) v *= 1e4 / irf_peak;

    const std::vector<double> fast = folded_shape(scene, 0.5);
    const std::vector<double> one = folded_shape(scene, 1.0);
    const std::vector<double> three = folded_shape(scene, 3.0);
    // The broad band: 21 lifetimes, log-normal photon weights (σ of ln τ 0.3).
    std::vector<double> broad(n, 0.0);
    double broad_mean = 0.0, broad_weight = 0.0;
    for (int k = -10; k <= 10; ++k) {
        const double z = 0.25 * k;  // in σ units, ±2.5σ
        const double tau = 2.0 * std::exp(0.3 * z);
        const double w = std::exp(-0.5 * z * z);
        const std::vector<double> shape = folded_shape(scene, tau);
        for (std::size_t i = 0; i < n; ++i) broad[i] += w * shape[i];
        broad_mean += w * tau;
        broad_weight += w;
    }
    for (double& v : broad) v /= broad_weight;
    broad_mean /= broad_weight;

    const std::size_t pixels = scene.width * scene.height;
    out.truth_mean_ns.assign(pixels, 0.0);
    out.truth_fast_fraction.assign(pixels, std::numeric_limits<double>::quiet_NaN());
    out.band.assign(pixels, 0);
    std::vector<double> mean(n);
    for (std::size_t y = 0; y < scene.height; ++y) {
        for (std::size_t x = 0; x < scene.width; ++x) {
            const std::size_t px = y * scene.width + x;
            const int band = static_cast<int>(3 * y / scene.height);
            out.band[px] = band;
            if (band == 0) {
                const bool left = 2 * x < scene.width;
                for (std::size_t i = 0; i < n; ++i) mean[i] = (left ? one : three)[i];
                out.truth_mean_ns[px] = left ? 1.0 : 3.0;
            } else if (band == 1) {
                const double f = scene.width > 1 ? static_cast<double>(x) / static_cast<double>(scene.width - 1) : 0.5;
                for (std::size_t i = 0; i < n; ++i) mean[i] = f * fast[i] + (1.0 - f) * three[i];
                out.truth_mean_ns[px] = f * 0.5 + (1.0 - f) * 3.0;
                out.truth_fast_fraction[px] = f;
            } else {
                mean = broad;
                out.truth_mean_ns[px] = broad_mean;
            }
            std::mt19937_64 generator(scene.seed * 1000003u + px);
            for (std::size_t i = 0; i < n; ++i) {
                const double expected = scene.photons * mean[i] + scene.background;
                out.cube.add(0, px, i, static_cast<std::uint32_t>(core::internal::sample_poisson(generator, expected)));
            }
        }
    }
    return out;
}

}  // namespace velorin::test
