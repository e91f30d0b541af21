// SPDX-License-Identifier: MIT
#include "core/phasor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/fixed_math.h"
#include "common/format.h"
#include "common/parallel.h"

namespace velorin::core {

namespace {

// NaN marks pixels and decays with no usable phasor.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 6.283185307179586476925;

// Validates the background against the decay length. A window is half-open, [first, last), with
// last ≤ bins. Example with 256 bins: [200, 256) passes, while [200, 257) and [10, 10) throw.
void check_background(const PhasorBackground& background, std::size_t bins) {
    if (!std::isfinite(background.counts_per_bin) || background.counts_per_bin < 0.0)
        throw InvalidValueError(format("the background must be a finite count ≥ 0 per bin, not {}",
                                       repr(background.counts_per_bin)));
    if (background.window_first.has_value() != background.window_last.has_value())
        throw InvalidValueError("a background window needs its first and its last bin");
    if (background.window_first &&
        (*background.window_first >= *background.window_last || *background.window_last > bins))
        throw InvalidValueError(format("the background window [{}, {}) must be non-empty and within the {} bins",
                                       *background.window_first, *background.window_last, bins));
}

// cos and sin of nω at every bin centre, divided by the bin's sinc, plus
// their sums (what a flat background of one count per bin contributes).
struct Weights {
    std::vector<double> cosine, sine;
    double cosine_sum = 0.0, sine_sum = 0.0;
};

Weights bin_weights(const PhasorAxis& axis, std::size_t bins) {
    const double omega = angular_frequency(axis);
    // half is half the phase step across one bin. Dividing each weight by sinc(half) corrects for
    // sampling at bin centres.
    const double half = 0.5 * omega * axis.bin_width_ns;
    const double sinc = half == 0.0 ? 1.0 : fixed_math::sin(half) / half;
    // Reduce each phase modulo the period's bins first so large bin indices
    // keep full accuracy.
    Weights w;
    w.cosine.resize(bins);
    w.sine.resize(bins);
    for (std::size_t b = 0; b < bins; ++b) {
        const double t = (static_cast<double>(b) + 0.5) * axis.bin_width_ns;
        // Reducing t modulo T/n changes the phase by whole turns only. Example: T = 12.5 ns, n =
        // 1, 0.01 ns bins: bin 2000 is centred at 20.005 ns, which reduces to 7.505 ns, giving the
        // same cos and sin with a smaller argument.
        const double phase = omega * std::fmod(t, axis.sync_period_ns / axis.harmonic);
        w.cosine[b] = fixed_math::cos(phase) / sinc;
        w.sine[b] = fixed_math::sin(phase) / sinc;
        // These sums are what a flat background of one count per bin adds to the cosine and sine
        // sums.
        w.cosine_sum += w.cosine[b];
        w.sine_sum += w.sine[b];
    }
    return w;
}

struct Sums {
    double total = 0.0, cosine = 0.0, sine = 0.0;
};

// Four interleaved partial sums in a fixed order: fast, and the same bits
// everywhere.
Sums weighted_sums(const double* decay, const Weights& w, std::size_t bins) {
    double t[4] = {}, c[4] = {}, s[4] = {};
    std::size_t b = 0;
    // Bins come in blocks of four, one accumulator per lane. Leftover bins go to lane 0, e.g. with
    // 10 bins, 0–7 are blocked and 8–9 are added to lane 0. The lanes are then combined in fixed
    // pairs.
    for (; b + 4 <= bins; b += 4) {
        for (int k = 0; k < 4; ++k) {
            t[k] += decay[b + k];
            c[k] += decay[b + k] * w.cosine[b + k];
            s[k] += decay[b + k] * w.sine[b + k];
        }
    }
    for (; b < bins; ++b) {
        t[0] += decay[b];
        c[0] += decay[b] * w.cosine[b];
        s[0] += decay[b] * w.sine[b];
    }
    return {(t[0] + t[1]) + (t[2] + t[3]), (c[0] + c[1]) + (c[2] + c[3]), (s[0] + s[1]) + (s[2] + s[3])};
}

double background_per_bin(const double* decay, const PhasorBackground& background) {
    // With a window, the background is the decay's own mean over [first, last). check_background
    // guarantees the window is non-empty, so the divisor is at least 1.
    if (!background.window_first) return background.counts_per_bin;
    double sum = 0.0;
    for (std::size_t b = *background.window_first; b < *background.window_last; ++b) sum += decay[b];
    return sum / static_cast<double>(*background.window_last - *background.window_first);
}

// The calibrated phasor from the sums, NaN when no net photons remain.
DecayPhasor net_phasor(const Sums& sums, double background, const Weights& w, std::size_t bins) {
    // Subtracting background × bins from the total, and background × the weight sums from the
    // cosine and sine sums, removes a flat background. The !(net > 0) test also catches NaN. net
    // is returned even when the phasor is NaN.
    const double net = sums.total - background * static_cast<double>(bins);
    if (!(net > 0.0)) return {{kNaN, kNaN}, net};
    return {{(sums.cosine - background * w.cosine_sum) / net, (sums.sine - background * w.sine_sum) / net}, net};
}

// At most nine values: an insertion sort.
double median_of(double* values, int n) {
    // Callers pass n ≥ 1. For even n the result is the mean of the middle two, e.g. a corner with
    // {1, 2, 5, 9} gives 3.5.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && values[j - 1] > values[j]; --j) std::swap(values[j - 1], values[j]);
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

Phasor multiply(Phasor a, Phasor b) { return {a.g * b.g - a.s * b.s, a.g * b.s + a.s * b.g}; }

// There is no zero check here; both calibration functions reject a zero or non-finite measured
// phasor before dividing.
Phasor divide(Phasor a, Phasor b) {
    const double d = b.g * b.g + b.s * b.s;
    return {(a.g * b.g + a.s * b.s) / d, (a.s * b.g - a.g * b.s) / d};
}

double modulation(Phasor p) { return std::sqrt(p.g * p.g + p.s * p.s); }

double angular_frequency(const PhasorAxis& axis) {
    if (!std::isfinite(axis.bin_width_ns) || axis.bin_width_ns <= 0.0)
        throw InvalidValueError(format("the bin width must be > 0 ns, not {}", repr(axis.bin_width_ns)));
    if (!std::isfinite(axis.sync_period_ns) || axis.sync_period_ns <= 0.0)
        throw InvalidValueError(format("the laser period must be > 0 ns, not {}", repr(axis.sync_period_ns)));
    if (axis.harmonic < 1) throw InvalidValueError(format("the harmonic must be ≥ 1, not {}", axis.harmonic));
    // Example: T = 12.5 ns, n = 2 gives about 1.005 rad/ns.
    return kTwoPi * axis.harmonic / axis.sync_period_ns;
}

DecayPhasor decay_phasor(std::span<const double> decay, const PhasorAxis& axis, const PhasorBackground& background) {
    check_background(background, decay.size());
    const Weights w = bin_weights(axis, decay.size());
    const Sums sums = weighted_sums(decay.data(), w, decay.size());
    return net_phasor(sums, background_per_bin(decay.data(), background), w, decay.size());
}

// Example: ω = 2π/12.5 ≈ 0.5027 rad/ns, τ = 2 ns: x ≈ 1.005, d ≈ 2.011, g ≈ 0.497, s ≈ 0.500, a
// point on the semicircle.
Phasor single_exponential_phasor(double lifetime_ns, double omega) {
    const double x = omega * lifetime_ns;
    const double d = 1.0 + x * x;
    return {1.0 / d, x / d};
}

Phasor gaussian_response_phasor(double sigma_ns, double centre_ns, double omega) {
    if (!std::isfinite(sigma_ns) || sigma_ns <= 0.0 || !std::isfinite(centre_ns))
        throw InvalidValueError(format("a Gaussian response needs σ > 0 and a finite centre, not σ = {}, centre = {}",
                                       repr(sigma_ns), repr(centre_ns)));
    const double m = fixed_math::exp(-0.5 * (omega * sigma_ns) * (omega * sigma_ns));
    // The phase is reduced to one turn before fixed_math evaluates cos and sin.
    const double phase = std::fmod(omega * centre_ns, kTwoPi);
    return {m * fixed_math::cos(phase), m * fixed_math::sin(phase)};
}

Phasor calibration_from_response(Phasor measured) {
    if (!std::isfinite(measured.g) || !std::isfinite(measured.s) || modulation(measured) == 0.0)
        throw InvalidValueError("the response's phasor is zero or not finite: no photons to calibrate with");
    return divide({1.0, 0.0}, measured);
}

Phasor calibration_from_reference(Phasor measured, double lifetime_ns, double omega) {
    if (!std::isfinite(lifetime_ns) || lifetime_ns < 0.0)
        throw InvalidValueError(format("the reference lifetime must be ≥ 0 ns, not {}", repr(lifetime_ns)));
    if (!std::isfinite(measured.g) || !std::isfinite(measured.s) || modulation(measured) == 0.0)
        throw InvalidValueError("the reference's phasor is zero or not finite: no photons to calibrate with");
    return divide(single_exponential_phasor(lifetime_ns, omega), measured);
}

double phase_lifetime_ns(Phasor p, double omega) {
    // !(g != 0) is true for g = 0 and for NaN g.
    if (!(p.g != 0.0) || std::isnan(p.s)) return kNaN;
    return p.s / (p.g * omega);
}

double modulation_lifetime_ns(Phasor p, double omega) {
    const double m2 = p.g * p.g + p.s * p.s;
    // m² > 1 would make the root's argument negative; NaN m² fails the > 0 test.
    if (!(m2 > 0.0) || m2 > 1.0) return kNaN;
    return std::sqrt(1.0 / m2 - 1.0) / omega;
}

void median_filter_3x3(std::span<double> map, std::size_t width, std::size_t height, int passes) {
    if (map.size() != width * height)
        throw InvalidValueError(format("a {}×{} map needs {} values, not {}", width, height, width * height,
                                       map.size()));
    std::vector<double> source(map.size());
    for (int pass = 0; pass < passes; ++pass) {
        // Each pass reads an unchanged copy, so pixels already filtered in this pass do not feed
        // their neighbours.
        std::copy(map.begin(), map.end(), source.begin());
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                // A NaN centre stays NaN. A finite centre is always in its own window, so n ≥ 1.
                if (std::isnan(source[y * width + x])) continue;
                double window[9];
                int n = 0;
                // Clamped at the borders: a corner pixel sees 4 pixels, an edge pixel 6 and an
                // interior pixel 9.
                for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, height - 1); ++yy)
                    for (std::size_t xx = x == 0 ? 0 : x - 1; xx <= std::min(x + 1, width - 1); ++xx)
                        if (!std::isnan(source[yy * width + xx])) window[n++] = source[yy * width + xx];
                map[y * width + x] = median_of(window, n);
            }
        }
    }
}

PhasorImage image_phasor(const ImageCube& cube, std::size_t channel, const PhasorImageSettings& settings) {
    if (channel >= cube.channels())
        throw InvalidValueError(format("channel {} is not in the image (it has {})", channel, cube.channels()));
    if (settings.median_passes < 0)
        throw InvalidValueError(format("the median filter passes must be ≥ 0, not {}", settings.median_passes));
    const Phasor calibration = settings.calibration;
    if (!std::isfinite(calibration.g) || !std::isfinite(calibration.s))
        throw InvalidValueError("the calibration factor is not finite");
    const std::size_t bins = cube.bins();
    check_background(settings.background, bins);
    // bin_weights also validates the axis through angular_frequency, before any pixel is read.
    const Weights w = bin_weights(settings.axis, bins);
    const double omega = angular_frequency(settings.axis);

    PhasorImage image;
    image.width = cube.width();
    image.height = cube.height();
    image.angular_frequency_rad_per_ns = omega;
    const std::size_t pixels = cube.pixels();
    // Pixels skipped below keep count 0, or their raw count, and NaN in g and s.
    image.counts.assign(pixels, 0);
    image.g.assign(pixels, kNaN);
    image.s.assign(pixels, kNaN);

    // One task per row; each writes only its own pixels.
    parallel_for(static_cast<std::int64_t>(image.height), thread_count(settings.threads), [&](std::int64_t row) {
        std::vector<double> decay(bins);
        for (std::size_t x = 0; x < image.width; ++x) {
            const std::size_t pixel = static_cast<std::size_t>(row) * image.width + x;
            cube.pixel_decay(channel, pixel, decay);
            const Sums sums = weighted_sums(decay.data(), w, bins);
            // The raw, not background-subtracted, sum is truncated to an integer count.
            image.counts[pixel] = static_cast<std::uint64_t>(sums.total);
            // A zero-count pixel is excluded even when min_photons is 0.
            if (image.counts[pixel] < settings.min_photons || image.counts[pixel] == 0) continue;
            const DecayPhasor p = net_phasor(sums, background_per_bin(decay.data(), settings.background), w, bins);
            if (std::isnan(p.phasor.g)) continue;
            // Calibration is applied before the median filter, so filtering works on calibrated
            // values.
            const Phasor calibrated = multiply(p.phasor, calibration);
            image.g[pixel] = calibrated.g;
            image.s[pixel] = calibrated.s;
        }
    });

    median_filter_3x3(image.g, image.width, image.height, settings.median_passes);
    // g and s are filtered independently of each other.
    median_filter_3x3(image.s, image.width, image.height, settings.median_passes);
    image.tau_phase_ns.resize(pixels);
    image.tau_modulation_ns.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        // Lifetimes come from the filtered phasors; a NaN pixel gives NaN lifetimes.
        image.tau_phase_ns[i] = phase_lifetime_ns({image.g[i], image.s[i]}, omega);
        image.tau_modulation_ns[i] = modulation_lifetime_ns({image.g[i], image.s[i]}, omega);
    }
    return image;
}

}  // namespace velorin::core
