// SPDX-License-Identifier: MIT
// Simulated lifetime images with a known truth: rectangular regions of known
// lifetimes (or broad lifetime distributions) on a scanned image, for the
// phasor, region and per-pixel fit tests.
//
// The excitation is periodic, so a photon is seen at its arrival time modulo
// the sync period: a lifetime comparable to the period leaves a tail that
// wraps into the next periods and raises the start of the decay. Both the
// photons and the truth are folded over the period exactly as a time-tagging
// instrument sees them: the expected decay of a lifetime τ in bin [a, b) is
// Σ_k P(a + kT ≤ t < b + kT) over every pulse k, with t the Gaussian IRF time
// plus the exponential delay.
//
// Each (frame, pixel) draws its own counts from a generator seeded by
// (seed, frame, pixel), so a scan written frame by frame and the cube summed
// here hold the same photons, and a seed always gives the same image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/image_cube.h"

namespace velorin::core {

struct LifetimeComponent {
    double lifetime_ns = 1.0;  // > 0
    double fraction = 1.0;     // photon fraction, ≥ 0; a region's fractions sum to 1
};

// Pixels [x0, x1) × [y0, y1). A later region covers an earlier one where they overlap.
struct ImageRegion {
    std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<LifetimeComponent> components{{2.0, 1.0}};
    // > 0: each component is a log-normal distribution of lifetimes (in photon
    // fractions) with median lifetime_ns and this standard deviation of ln τ.
    double log_width = 0.0;
    double photons_per_pixel = 1000.0;  // expected signal photons per pixel, all complete frames together
};

struct ImageSimulationSpec {
    std::size_t width = 64, height = 64;  // pixels
    std::size_t bins = 256;               // micro-time bins
    double bin_width_ns = 0.05;           // bins × bin width ≥ sync period
    double sync_period_ns = 12.5;         // the laser's period
    std::vector<ImageRegion> regions;
    double irf_position_ns = 1.0;         // centre of the Gaussian IRF within the period
    double irf_fwhm_ns = 0.15;
    double background_per_pixel = 0.0;    // expected photons per pixel, flat over the period, all complete frames
    std::size_t frames = 1;               // complete frames sharing the photons equally
    std::uint64_t seed = 1;
};

// What the image holds, noise-free.
struct ImageTruth {
    std::vector<int> region_of_pixel;  // row-major; the region covering the pixel, -1 for background only
    // Per region: its lifetimes as simulated (a distribution resolved into
    // nodes) with photon fractions summing to 1.
    std::vector<std::vector<LifetimeComponent>> region_lifetimes;
    // Per region: expected signal per bin, folded over the period, IRF
    // included, summing to 1 (bins past the period hold 0).
    std::vector<std::vector<double>> region_decays;
    std::vector<double> irf;           // the IRF per bin, folded, summing to 1
    std::size_t bins_in_period = 0;    // bins that start within the period; the background covers these
};

// Throws InvalidValueError naming the first bad setting: an empty image, a
// bin count outside 1..65536, a bin width or period that is not finite and
// > 0, bins that do not cover the period, a region outside the image or
// empty, lifetimes not > 0, fractions negative or not summing to 1 (1e-6),
// a log width or photon count negative or not finite, an IRF outside the
// period or a FWHM not > 0, no frame.
void validate_image_simulation(const ImageSimulationSpec& scene);

// Throws as validate_image_simulation.
ImageTruth image_truth(const ImageSimulationSpec& scene);

// Counts per bin (scene.bins) of pixel (x, y) in frame `frame`: independent
// Poisson draws around the truth's expectation divided among scene.frames.
// Any frame number can be drawn (an incomplete frame of a scan included).
void simulate_pixel(const ImageSimulationSpec& scene, const ImageTruth& truth, std::size_t frame, std::size_t x,
                    std::size_t y, std::vector<std::uint32_t>& counts);

// The one-channel cube of frames [first_frame, first_frame + frame_count) summed.
ImageCube simulate_image(const ImageSimulationSpec& scene, const ImageTruth& truth, std::size_t first_frame,
                         std::size_t frame_count, CountWidth count_width = CountWidth::bits32);

}  // namespace velorin::core
