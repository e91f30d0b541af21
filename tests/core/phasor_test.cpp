// SPDX-License-Identifier: MIT
#include "core/phasor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "common/errors.h"
#include "common/image_cube.h"
#include "core/decay_simulation.h"
#include "support/flim_scans.h"

namespace velorin::core {
namespace {

using test::PeriodicRecord;
constexpr double kPeriodNs = test::kScanPeriodNs;
constexpr std::size_t kPeriodBins = test::kScanPeriodBins;
constexpr double kBinNs = test::kScanBinNs;
constexpr int kPeriods = 8;

// The truth, written out independently of the code under test.
double true_g(double tau, double omega) { return 1.0 / (1.0 + omega * tau * omega * tau); }
double true_s(double tau, double omega) { return omega * tau / (1.0 + omega * tau * omega * tau); }

// Forwards to the shared scan helper with kPeriods, so every record here spans the same number of
// excitation periods and the background test can scale its flat level by kPeriods.
PeriodicRecord periodic(std::vector<double> lifetimes, std::vector<double> fractions, double irf_position_ns,
                        double background = 0.0) {
    return test::periodic_record(std::move(lifetimes), std::move(fractions), irf_position_ns, background, kPeriods);
}

// The axis is bin width, period and harmonic; harmonic n puts the angular frequency at n times the
// fundamental, so the harmonic-2 cases below check the same truth at twice the ω.
PhasorAxis axis(int harmonic = 1) { return {kBinNs, kPeriodNs, harmonic}; }

// A single exponential under periodic excitation should land at g = 1/(1+(ωτ)²), s = ωτ/(1+(ωτ)²);
// for ωτ = 1 that is (0.5, 0.5), the top of the semicircle.
TEST(Phasor, SingleExponentialLandsOnTheSemicircleAtItsLifetime) {
    for (const int harmonic : {1, 2}) {
        for (const double tau : {0.3, 1.0, 2.5, 4.0}) {
            const PeriodicRecord r = periodic({tau}, {1.0}, 3.0);
            const double omega = angular_frequency(axis(harmonic));
            const Phasor response = decay_phasor(r.irf, axis(harmonic)).phasor;
            // The decay's phasor is multiplied by the inverse of the IRF's phasor, which removes
            // the instrument's delay and broadening so that the point depends on τ alone.
            const Phasor p = multiply(decay_phasor(r.decay, axis(harmonic)).phasor, calibration_from_response(response));
            EXPECT_NEAR(p.g, true_g(tau, omega), 2e-5) << "τ " << tau << " n " << harmonic;
            EXPECT_NEAR(p.s, true_s(tau, omega), 2e-5) << "τ " << tau << " n " << harmonic;
            EXPECT_NEAR(phase_lifetime_ns(p, omega), tau, 1e-4 * tau);
            // The modulation lifetime gets a tolerance ten times looser than the phase lifetime.
            EXPECT_NEAR(modulation_lifetime_ns(p, omega), tau, 1e-3 * tau);
        }
    }
}

// Phasors add linearly with the photon fractions, so a two-lifetime mixture should sit on the
// chord between the two pure points, at f of the way from the 3.5 ns point towards the 0.4 ns
// point.
TEST(Phasor, MixtureLandsOnTheChordAtThePhotonFractions) {
    const double omega = angular_frequency(axis());
    for (const double f : {0.2, 0.5, 0.85}) {
        const PeriodicRecord r = periodic({0.4, 3.5}, {f, 1.0 - f}, 2.0);
        const Phasor p = multiply(decay_phasor(r.decay, axis()).phasor,
                                  calibration_from_response(decay_phasor(r.irf, axis()).phasor));
        EXPECT_NEAR(p.g, f * true_g(0.4, omega) + (1 - f) * true_g(3.5, omega), 2e-5) << f;
        EXPECT_NEAR(p.s, f * true_s(0.4, omega) + (1 - f) * true_s(3.5, omega), 2e-5) << f;
        // Inside the semicircle: a mixture has τ_φ < τ_m.
        EXPECT_LT(phase_lifetime_ns(p, omega), modulation_lifetime_ns(p, omega));
    }
}

// The same lifetime measured with the response at 1.5 ns and at 6.3 ns: only the instrument delay
// differs, by 4.8 ns.
TEST(Phasor, CalibrationRemovesTheInstrumentDelay) {
    const double omega = angular_frequency(axis());
    const double tau = 2.2;
    const PeriodicRecord early = periodic({tau}, {1.0}, 1.5);
    const PeriodicRecord late = periodic({tau}, {1.0}, 6.3);
    // Uncalibrated, the delay of 4.8 ns is a phase of ω·4.8 at equal modulation.
    const Phasor a = decay_phasor(early.decay, axis()).phasor;
    const Phasor b = decay_phasor(late.decay, axis()).phasor;
    // Dividing the two uncalibrated phasors cancels the shared lifetime term and leaves a pure
    // rotation of unit length.
    const Phasor turn = divide(b, a);
    EXPECT_NEAR(turn.g, std::cos(omega * 4.8), 1e-6);
    EXPECT_NEAR(turn.s, std::sin(omega * 4.8), 1e-6);

    // Each record is calibrated by its own IRF, so both must come out at the same true point
    // despite their different delays.
    for (const PeriodicRecord* r : {&early, &late}) {
        const Phasor by_response =
            multiply(decay_phasor(r->decay, axis()).phasor, calibration_from_response(decay_phasor(r->irf, axis()).phasor));
        EXPECT_NEAR(by_response.g, true_g(tau, omega), 2e-5);
        EXPECT_NEAR(by_response.s, true_s(tau, omega), 2e-5);
    }
    // A reference of known lifetime through the late instrument calibrates the late sample.
    const PeriodicRecord reference = periodic({0.9}, {1.0}, 6.3);
    const Phasor by_reference = multiply(
        b, calibration_from_reference(decay_phasor(reference.decay, axis()).phasor, 0.9, omega));
    EXPECT_NEAR(by_reference.g, true_g(tau, omega), 2e-5);
    EXPECT_NEAR(by_reference.s, true_s(tau, omega), 2e-5);
}

TEST(Phasor, BackgroundIsSubtractedBeforeTheSums) {
    const double omega = angular_frequency(axis());
    const double tau = 0.5;
    const PeriodicRecord r = periodic({tau}, {1.0}, 6.0, 3.0);
    // The record's background is 3 counts per bin per period, so the folded record carries
    // 3·kPeriods per bin; here that level is given directly, with no window.
    const PhasorBackground flat{.counts_per_bin = 3.0 * kPeriods, .window_first = {}, .window_last = {}};
    // The IRF's phasor is taken with the same flat correction as the decay before being turned
    // into the calibration.
    const Phasor calibration = calibration_from_response(decay_phasor(r.irf, axis(), flat).phasor);
    const DecayPhasor fixed = decay_phasor(r.decay, axis(), flat);
    // Bins 0..100 (0 to 4.9 ns) lie before the response at 6 ns, 13 lifetimes after the last pulse.
    const DecayPhasor window = decay_phasor(r.decay, axis(), {.counts_per_bin = 0.0, .window_first = 0, .window_last = 100});
    for (const DecayPhasor& d : {fixed, window}) {
        const Phasor p = multiply(d.phasor, calibration);
        EXPECT_NEAR(p.g, true_g(tau, omega), 2e-5);
        EXPECT_NEAR(p.s, true_s(tau, omega), 2e-5);
    }
    // Uncorrected, the flat background pulls the point towards the origin.
    const Phasor raw = multiply(decay_phasor(r.decay, axis()).phasor, calibration);
    // Without subtraction, unmodulated counts lower the modulation; the margin of 0.01 keeps the
    // check clear of round-off.
    EXPECT_LT(modulation(raw), modulation(multiply(fixed.phasor, calibration)) - 0.01);
}

// A Gaussian IRF sampled into bins and folded over the period must match the closed-form phasor of
// a Gaussian response of the same width and centre.
TEST(Phasor, GaussianResponseMatchesAFoldedGaussian) {
    const double omega = angular_frequency(axis());
    std::vector<double> folded(kPeriodBins, 0.0);
    const double sigma = 0.2, centre = 12.0;  // wraps across the period's end
    // Shifts of −2 to +2 periods cover the wrap: a Gaussian of σ = 0.2 ns leaves nothing beyond
    // two periods.
    for (int k = -2; k <= 2; ++k)
        for (std::size_t b = 0; b < kPeriodBins; ++b) {
            const double lo = b * kBinNs + k * kPeriodNs - centre, hi = lo + kBinNs;
            // Each bin gets the Gaussian's integral over [lo, hi), the difference of two error
            // functions, not a point sample.
            folded[b] += 0.5 * (std::erf(hi / (sigma * std::numbers::sqrt2)) - std::erf(lo / (sigma * std::numbers::sqrt2)));
        }
    const Phasor measured = decay_phasor(folded, axis()).phasor;
    const Phasor model = gaussian_response_phasor(sigma, centre, omega);
    EXPECT_NEAR(measured.g, model.g, 1e-6);
    EXPECT_NEAR(measured.s, model.s, 1e-6);
}

// The test expects NaN for a zero g (phase), for a zero point and for a point outside the unit
// circle (modulation), and for a NaN point.
TEST(Phasor, LifetimesAreNaNWhereUndefined) {
    const double omega = 0.5;
    EXPECT_TRUE(std::isnan(phase_lifetime_ns({0.0, 0.3}, omega)));
    EXPECT_TRUE(std::isnan(modulation_lifetime_ns({0.0, 0.0}, omega)));
    // Here the modulation √(1.2² + 0.1²) exceeds 1, which no positive lifetime can give.
    EXPECT_TRUE(std::isnan(modulation_lifetime_ns({1.2, 0.1}, omega)));
    EXPECT_TRUE(std::isnan(phase_lifetime_ns({NAN, NAN}, omega)));
    // A point on the unit circle at zero phase has modulation 1 and so a modulation lifetime of
    // exactly zero.
    EXPECT_EQ(modulation_lifetime_ns({1.0, 0.0}, omega), 0.0);
    // τ_φ = tan φ/ω at φ = 45°: 1/ω.
    EXPECT_DOUBLE_EQ(phase_lifetime_ns({0.5, 0.5}, omega), 2.0);
}

TEST(Phasor, BadSettingsAreRefused) {
    const std::vector<double> decay(16, 1.0);
    struct Case {
        PhasorAxis axis;
        PhasorBackground background;
    };
    // Refused in turn: zero bin width, negative and NaN period, harmonic 0, negative background
    // level, a window with equal ends, a window ending past the 16 bins, and a window with only a
    // start.
    const Case cases[] = {
        {{0.0, 12.5, 1}, {}},
        {{0.1, -1.0, 1}, {}},
        {{0.1, NAN, 1}, {}},
        {{0.1, 12.5, 0}, {}},
        {{0.1, 12.5, 1}, {-1.0, {}, {}}},
        {{0.1, 12.5, 1}, {0.0, 4, 4}},
        {{0.1, 12.5, 1}, {0.0, 4, 17}},
        {{0.1, 12.5, 1}, {0.0, 4, {}}},
    };
    for (const Case& c : cases) EXPECT_THROW(decay_phasor(decay, c.axis, c.background), InvalidValueError);
    // A zero response phasor cannot be inverted into a calibration.
    EXPECT_THROW(calibration_from_response({0.0, 0.0}), InvalidValueError);
    EXPECT_THROW(calibration_from_reference({NAN, 0.0}, 1.0, 0.5), InvalidValueError);
    EXPECT_THROW(calibration_from_reference({0.5, 0.2}, -1.0, 0.5), InvalidValueError);
    // No net photons: no point, no throw.
    EXPECT_TRUE(std::isnan(decay_phasor(decay, axis(), {1.0, {}, {}}).phasor.g));
}

TEST(PhasorMedian, ReplacesOutliersAndSkipsExcludedPixels) {
    // 4 × 3 map, row-major; NaN marks excluded pixels.
    std::vector<double> map = {3, 1, 1, 9,    //
                               1, 9, 1, NAN,  //
                               1, 1, 1, 2};
    // The map is 4 wide and 3 high with one pass; NaN neighbours are dropped from each 3×3 window,
    // and an even count of values takes the mean of the middle two.
    median_filter_3x3(map, 4, 3, 1);
    EXPECT_EQ(map[5], 1.0);           // the lone 9 inside: 1 of {3, 1, 1, 1, 9, 1, 1, 1, 1}
    EXPECT_EQ(map[0], 2.0);           // corner, four values {3, 1, 1, 9}: the mean of the middle two
    EXPECT_EQ(map[3], 1.0);           // corner beside an excluded pixel: {1, 9, 1}
    EXPECT_TRUE(std::isnan(map[7]));  // excluded stays excluded
}

// A small scan of two regions at 1 000 photons per pixel, with Poisson noise.
TEST(PhasorImage, EachRegionsPhaseLifetimeWithinTwoPercent) {
    const std::size_t width = 12, height = 10;
    const double taus[2] = {0.8, 3.0};
    // The left half of the pixels decays at 0.8 ns and the right half at 3.0 ns, at about 1 000
    // photons each.
    const test::Scan scan = test::make_scan(width, height, test::halves(width, height), {taus[0], taus[1]}, 1000.0);
    const ImageCube& cube = scan.cube;
    PhasorImageSettings settings;
    settings.axis = axis();
    settings.calibration = calibration_from_response(decay_phasor(scan.irf, axis()).phasor);
    // 500 lies well under the ~1 000 photons per pixel, so every pixel gets a phasor.
    settings.min_photons = 500;
    const PhasorImage image = image_phasor(cube, 0, settings);
    double sum[2] = {}, n[2] = {};
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t region = x < width / 2 ? 0 : 1;
            sum[region] += image.tau_phase_ns[y * width + x];
            n[region] += 1;
            // Counts are the pixel's total in channel 0 as the cube reports it.
            EXPECT_EQ(image.counts[y * width + x], cube.pixel_total(0, y * width + x));
        }
    for (int region = 0; region < 2; ++region)
        EXPECT_NEAR(sum[region] / n[region], taus[region], 0.02 * taus[region]) << region;

    // Threads change nothing, not even the last bit.
    PhasorImageSettings threaded = settings;
    threaded.threads = 3;
    threaded.median_passes = 2;
    settings.median_passes = 2;
    const PhasorImage a = image_phasor(cube, 0, settings);
    const PhasorImage b = image_phasor(cube, 0, threaded);
    for (std::size_t i = 0; i < a.g.size(); ++i) {
        EXPECT_EQ(a.g[i], b.g[i]);
        EXPECT_EQ(a.s[i], b.s[i]);
    }
    // The median narrows the spread of τ_φ within a region.
    auto spread = [&](const PhasorImage& im) {
        double lo = 1e9, hi = -1e9;
        for (std::size_t y = 1; y + 1 < height; ++y)
            for (std::size_t x = 1; x + 1 < width / 2; ++x) {
                lo = std::min(lo, im.tau_phase_ns[y * width + x]);
                hi = std::max(hi, im.tau_phase_ns[y * width + x]);
            }
        return hi - lo;
    };
    // image was built before median_passes was set, so it serves as the unfiltered spread.
    EXPECT_LT(spread(a), spread(image));

    // Below the threshold: NaN in every map, the count still reported.
    settings.min_photons = 2000;
    const PhasorImage none = image_phasor(cube, 0, settings);
    EXPECT_TRUE(std::isnan(none.g[0]) && std::isnan(none.s[0]) && std::isnan(none.tau_phase_ns[0]) &&
                std::isnan(none.tau_modulation_ns[0]));
    EXPECT_GT(none.counts[0], 900u);
    // Channel index 1 is refused for this scan.
    EXPECT_THROW(image_phasor(cube, 1, settings), InvalidValueError);
}

}  // namespace
}  // namespace velorin::core
