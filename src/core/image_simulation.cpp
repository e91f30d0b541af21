// SPDX-License-Identifier: MIT
#include "core/image_simulation.h"

#include <cmath>
#include <numeric>
#include <random>
#include <string>

#include "common/errors.h"
#include "common/fixed_math.h"
#include "common/format.h"
#include "core/decay_simulation.h"

namespace velorin::core {

namespace {

// Turns the IRF's FWHM into the Gaussian σ that folded_shape uses; the default 0.15 ns FWHM gives
// σ ≈ 0.0637 ns.
constexpr double FWHM_PER_SIGMA = 2.3548200450309493;  // 2 sqrt(2 ln 2)
// Nodes of a log-normal distribution: ln τ from −4 to +4 standard deviations.
constexpr int DISTRIBUTION_NODES = 41;
// With 41 nodes over ±4, the nodes lie 0.2 standard deviations apart: u = 4·(2j/40 − 1) gives −4
// at j = 0, 0 at j = 20 and +4 at j = 40.
constexpr double DISTRIBUTION_SPAN = 4.0;

void require(bool condition, const std::string& message) {
    if (!condition) throw InvalidValueError(message);
}

// NaN and ±infinity fail isfinite, so they are rejected together with zero and negative values.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// A region's lifetimes as simulated: its components, each distribution
// resolved into nodes of equal spacing in ln τ with Gaussian weights.
std::vector<LifetimeComponent> resolved_lifetimes(const ImageRegion& region) {
    // A log width of 0 means single lifetimes, so the components pass through unchanged;
    // validation has already ruled out negative widths.
    if (region.log_width <= 0.0) return region.components;
    std::vector<LifetimeComponent> nodes;
    std::vector<double> weights(DISTRIBUTION_NODES);
    // Unnormalised Gaussian weights at each node; dividing by their total below makes them sum to
    // 1, so the nodes of a component share exactly that component's fraction.
    for (int j = 0; j < DISTRIBUTION_NODES; ++j) {
        const double u = DISTRIBUTION_SPAN * (2.0 * j / (DISTRIBUTION_NODES - 1) - 1.0);
        weights[j] = fixed_math::exp(-0.5 * u * u);
    }
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    for (const LifetimeComponent& c : region.components) {
        for (int j = 0; j < DISTRIBUTION_NODES; ++j) {
            const double u = DISTRIBUTION_SPAN * (2.0 * j / (DISTRIBUTION_NODES - 1) - 1.0);
            // Each node lifetime is the median scaled by e^{width·u}; for 2 ns with width 0.1,
            // node j = 40 (u = 4) gives 2·e^0.4 ≈ 2.98 ns. K components yield 41·K nodes.
            nodes.push_back({c.lifetime_ns * fixed_math::exp(region.log_width * u), c.fraction * weights[j] / total});
        }
    }
    return nodes;
}

// Expected share of each bin, folded over the period: the photons of every
// earlier pulse (and the left tail of the next one) that arrive in [a, b)
// of this period. `tau` 0 gives the IRF itself.
std::vector<double> folded_shape(const ImageSimulationSpec& s, double tau) {
    const double sigma = s.irf_fwhm_ns / FWHM_PER_SIGMA;
    const double period = s.sync_period_ns;
    // Pulses far enough back that their photons have all arrived (e^-50 left).
    const auto pulses = static_cast<long>(std::ceil((s.irf_position_ns + 12.0 * sigma + 50.0 * tau) / period)) + 1;
    std::vector<double> shape(s.bins, 0.0);
    for (std::size_t i = 0; i < s.bins; ++i) {
        const double a = static_cast<double>(i) * s.bin_width_ns;
        // The last bin is cut at the period end. Bins that start at or past the period stay 0
        // because of the break below, and validation guarantees the bins reach the period.
        const double b = std::min(a + s.bin_width_ns, period);
        if (a >= period) break;
        double mass = 0.0;
        // k = −1 is the next pulse, whose left Gaussian tail falls back into the end of this
        // period; k ≥ 0 is the pulse k periods earlier, its centre shifted left by k·T.
        for (long k = -1; k <= pulses; ++k) {
            const double mu = s.irf_position_ns - static_cast<double>(k) * period;
            // With τ = 0 only the Gaussian's bin mass is taken, which is the IRF alone.
            mass += tau > 0.0 ? internal::emg_bin_mass(mu, sigma, tau, a, b)
                              : internal::gaussian_bin_mass(mu, sigma, a, b);
        }
        shape[i] = mass;
    }
    const double total = std::accumulate(shape.begin(), shape.end(), 0.0);
    // Normalising makes the shape sum to 1 whatever mass the finite range of pulses leaves out.
    for (double& v : shape) v /= total;
    return shape;
}

// Scrambles the seed, the frame and the pixel before they are combined, so neighbouring frames and
// pixels get unrelated streams.
std::uint64_t mix(std::uint64_t z) {  // splitmix64 finaliser
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void validate_image_simulation(const ImageSimulationSpec& s) {
    require(s.width > 0 && s.height > 0 && s.width <= 65536 && s.height <= 65536,
            "image simulation: width and height must lie from 1 to 65536 pixels");
    require(s.bins >= 1 && s.bins <= 65536, "image simulation: bins must lie from 1 to 65536");
    require(positive(s.bin_width_ns), "image simulation: the bin width must be finite and > 0 ns");
    require(positive(s.sync_period_ns), "image simulation: the sync period must be finite and > 0 ns");
    // The relative tolerance of 1e-9 lets a product that falls short of the period only by
    // rounding still pass.
    require(static_cast<double>(s.bins) * s.bin_width_ns >= s.sync_period_ns * (1.0 - 1e-9),
            velorin::format("image simulation: {} bins of {} ns do not cover the sync period of {} ns", s.bins,
                            repr(s.bin_width_ns), repr(s.sync_period_ns)));
    require(std::isfinite(s.irf_position_ns) && s.irf_position_ns >= 0.0 && s.irf_position_ns < s.sync_period_ns,
            "image simulation: the IRF position must lie within the sync period");
    require(positive(s.irf_fwhm_ns), "image simulation: the IRF FWHM must be finite and > 0 ns");
    require(std::isfinite(s.background_per_pixel) && s.background_per_pixel >= 0.0,
            "image simulation: the background must be finite and ≥ 0 photons per pixel");
    require(s.frames >= 1, "image simulation: at least one frame");
    for (std::size_t r = 0; r < s.regions.size(); ++r) {
        const ImageRegion& region = s.regions[r];
        const std::string name = velorin::format("image simulation: region {}", r);
        // Regions are half-open, so x0 < x1 and y0 < y1 each mean at least one pixel, and x1 =
        // width is allowed.
        require(region.x0 < region.x1 && region.y0 < region.y1 && region.x1 <= s.width && region.y1 <= s.height,
                name + " must be a non-empty rectangle inside the image");
        require(!region.components.empty(), name + " needs at least one lifetime");
        double sum = 0.0;
        for (const LifetimeComponent& c : region.components) {
            require(positive(c.lifetime_ns), name + ": lifetimes must be finite and > 0 ns");
            require(std::isfinite(c.fraction) && c.fraction >= 0.0, name + ": fractions must be finite and ≥ 0");
            sum += c.fraction;
        }
        // The sum is only checked, not renormalised, so the truth's fractions keep exactly the
        // values given.
        require(std::fabs(sum - 1.0) <= 1e-6, name + ": the photon fractions must sum to 1");
        require(std::isfinite(region.log_width) && region.log_width >= 0.0, name + ": the log width must be ≥ 0");
        require(std::isfinite(region.photons_per_pixel) && region.photons_per_pixel >= 0.0,
                name + ": photons per pixel must be finite and ≥ 0");
    }
}

ImageTruth image_truth(const ImageSimulationSpec& s) {
    validate_image_simulation(s);
    ImageTruth truth;
    truth.region_of_pixel.assign(s.width * s.height, -1);
    // Regions are painted in order, so a later region overwrites an earlier one where they
    // overlap.
    for (std::size_t r = 0; r < s.regions.size(); ++r) {
        const ImageRegion& region = s.regions[r];
        for (std::size_t y = region.y0; y < region.y1; ++y)
            for (std::size_t x = region.x0; x < region.x1; ++x) truth.region_of_pixel[y * s.width + x] = static_cast<int>(r);
    }
    // One lifetime list and one decay per region, at the same index that region_of_pixel stores.
    for (const ImageRegion& region : s.regions) {
        std::vector<LifetimeComponent> lifetimes = resolved_lifetimes(region);
        std::vector<double> decay(s.bins, 0.0);
        for (const LifetimeComponent& c : lifetimes) {
            // A zero fraction adds nothing, so its folded_shape is skipped, but the component
            // still stays in region_lifetimes.
            if (c.fraction == 0.0) continue;
            const std::vector<double> shape = folded_shape(s, c.lifetime_ns);
            // Each shape sums to 1 and the fractions sum to 1 within 1e-6, so the mixed decay sums
            // to 1 as well.
            for (std::size_t i = 0; i < s.bins; ++i) decay[i] += c.fraction * shape[i];
        }
        truth.region_lifetimes.push_back(std::move(lifetimes));
        truth.region_decays.push_back(std::move(decay));
    }
    truth.irf = folded_shape(s, 0.0);
    // The 1e-9 shrink keeps an exact multiple from gaining a bin: if 12.5/0.05 comes out a hair
    // above 250, the ceiling would give 251, but the shrink gives 250. The min caps the count at
    // the number of bins.
    truth.bins_in_period = static_cast<std::size_t>(std::ceil(s.sync_period_ns / s.bin_width_ns * (1.0 - 1e-9)));
    truth.bins_in_period = std::min(truth.bins_in_period, s.bins);
    return truth;
}

void simulate_pixel(const ImageSimulationSpec& s, const ImageTruth& truth, std::size_t frame, std::size_t x,
                    std::size_t y, std::vector<std::uint32_t>& counts) {
    // Resets the caller's vector, which may be reused across pixels.
    counts.assign(s.bins, 0);
    const std::size_t pixel = y * s.width + x;
    // The frame and the pixel are mixed differently (an offset for one, a complement for the
    // other), so when frame equals pixel their mixed values do not cancel in the XOR. The result
    // depends only on (seed, frame, pixel), not on the order in which pixels are drawn.
    std::mt19937_64 generator(mix(s.seed ^ mix(0x5EED0000ull + frame) ^ mix(~static_cast<std::uint64_t>(pixel))));
    const double frames = static_cast<double>(s.frames);
    const int region = truth.region_of_pixel[pixel];
    // The signal is split evenly among frames: 1000 photons per pixel over 4 frames expects 250
    // per frame.
    const double signal = region >= 0 ? s.regions[static_cast<std::size_t>(region)].photons_per_pixel / frames : 0.0;
    // The background is spread flat over the bins within the period only; bins past it get none
    // (below).
    const double background = s.background_per_pixel / frames / static_cast<double>(truth.bins_in_period);
    for (std::size_t i = 0; i < s.bins; ++i) {
        double mean = i < truth.bins_in_period ? background : 0.0;
        if (region >= 0) mean += signal * truth.region_decays[static_cast<std::size_t>(region)][i];
        // One Poisson draw per bin; a mean of 0 contributes nothing.
        counts[i] = static_cast<std::uint32_t>(internal::sample_poisson(generator, mean));
    }
}

ImageCube simulate_image(const ImageSimulationSpec& s, const ImageTruth& truth, std::size_t first_frame,
                         std::size_t frame_count, CountWidth count_width) {
    ImageCube cube(s.width, s.height, s.bins, 1, count_width);
    std::vector<std::uint32_t> counts;
    // Every frame of the range is added into the same one-channel cube, skipping zero counts.
    for (std::size_t f = first_frame; f < first_frame + frame_count; ++f)
        for (std::size_t y = 0; y < s.height; ++y)
            for (std::size_t x = 0; x < s.width; ++x) {
                simulate_pixel(s, truth, f, x, y, counts);
                for (std::size_t i = 0; i < s.bins; ++i)
                    if (counts[i] != 0) cube.add(0, y * s.width + x, i, counts[i]);
            }
    return cube;
}

}  // namespace velorin::core
