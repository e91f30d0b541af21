// SPDX-License-Identifier: MIT
#include "core/decay_simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace velorin::core {
namespace {

// A short record that still holds both lifetimes' decays completely.
DecaySimulationSettings small_settings() {
    DecaySimulationSettings s;
    s.bins = 2048;
    s.bin_width_ns = 0.064;
    s.irf_position_ns = 12.8;
    s.background = 3.0;
    return s;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(DecaySimulation, SameSeedSameCountsOtherSeedOtherCounts) {
    auto s = small_settings();
    const SimulatedRecord a = simulate_decay(s);
    const SimulatedRecord b = simulate_decay(s);
    EXPECT_EQ(a.decay, b.decay);
    EXPECT_EQ(a.irf, b.irf);
    s.seed = 2;
    const SimulatedRecord c = simulate_decay(s);
    EXPECT_NE(a.decay, c.decay);
    EXPECT_NE(a.irf, c.irf);
    for (const double x : a.decay) ASSERT_EQ(x, std::floor(x));
}

// The bundled examples are regenerated from a seed, so the noise must not
// change between platforms or releases. The generator's sequence is fixed by
// the C++ standard; these pinned draws catch a change of the sampler itself.
TEST(DecaySimulation, PinnedDrawsOfTheGeneratorAndSampler) {
    std::mt19937_64 standard_check;
    standard_check.discard(9999);
    EXPECT_EQ(standard_check(), 9981545732273789042ULL);  // value the C++ standard requires

    std::mt19937_64 generator(7);
    std::vector<std::int64_t> draws;
    for (const double mean : {0.0, 0.7, 4.5, 9.99, 10.0, 250.0, 1.0e4, 1.0e8}) {
        draws.push_back(internal::sample_poisson(generator, mean));
    }
    const std::vector<std::int64_t> pinned = {0, 2, 2, 16, 6, 242, 10041, 100005998};
    EXPECT_EQ(draws, pinned);
}

// Sample mean and variance of many draws within five standard errors of the
// Poisson values, for means on both sides of the sampler's switch at 10.
TEST(DecaySimulation, PoissonSamplerHasPoissonMeanAndVariance) {
    std::mt19937_64 generator(11);
    constexpr int draws = 40000;
    for (const double mean : {0.05, 1.0, 3.0, 9.9, 10.0, 37.0, 1000.0, 1.0e6}) {
        double s1 = 0.0;
        double s2 = 0.0;
        for (int i = 0; i < draws; ++i) {
            const auto k = static_cast<double>(internal::sample_poisson(generator, mean));
            ASSERT_GE(k, 0.0);
            s1 += k;
            s2 += k * k;
        }
        const double m = s1 / draws;
        const double var = s2 / draws - m * m;
        EXPECT_NEAR(m, mean, 5.0 * std::sqrt(mean / draws)) << mean;
        // Standard error of the sample variance: sqrt((mu4 − var²)/n), mu4 = mean + 3 mean².
        EXPECT_NEAR(var, mean, 5.0 * std::sqrt((mean + 2.0 * mean * mean) / draws)) << mean;
    }
}

// The rejection sampler must reproduce the whole distribution, not just two moments.
TEST(DecaySimulation, PoissonSamplerFrequenciesMatchTheDistribution) {
    for (const double mean : {4.0, 14.0}) {
        std::mt19937_64 generator(3);
        constexpr int draws = 100000;
        std::map<std::int64_t, int> seen;
        for (int i = 0; i < draws; ++i) ++seen[internal::sample_poisson(generator, mean)];
        double chi2 = 0.0;
        int cells = 0;
        double p = std::exp(-mean);
        double rest = 1.0;
        for (std::int64_t k = 0; draws * rest >= 5.0; ++k) {
            const double expected = draws * p;
            if (expected >= 5.0) {
                const double d = seen[k] - expected;
                chi2 += d * d / expected;
                ++cells;
            }
            rest -= p;
            p *= mean / static_cast<double>(k + 1);
        }
        // Far beyond the 99.99 % point of chi-square for ~30 degrees of freedom.
        EXPECT_LT(chi2, cells + 6.0 * std::sqrt(2.0 * cells)) << mean;
    }
}

TEST(DecaySimulation, NoisyCountsScatterAroundTheModelAsPoissonNoise) {
    const auto s = small_settings();
    const DecayModel model = expected_counts(s);
    const SimulatedRecord record = simulate_decay(s);
    for (const auto* pair : {&model.decay, &model.irf}) {
        const auto& expected = *pair;
        const auto& counts = pair == &model.decay ? record.decay : record.irf;
        ASSERT_EQ(counts.size(), expected.size());
        double chi2 = 0.0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const double d = counts[i] - expected[i];
            chi2 += d * d / expected[i];
        }
        const auto n = static_cast<double>(counts.size());
        EXPECT_NEAR(chi2, n, 5.0 * std::sqrt(2.0 * n));
        EXPECT_NEAR(sum(counts), sum(expected), 5.0 * std::sqrt(sum(expected)));
    }
}

TEST(DecaySimulation, ComponentsCarryThePhotonFractions) {
    struct Case {
        std::vector<double> lifetimes;
        std::vector<double> fractions;
    };
    const Case cases[] = {
        {{0.4, 3.2}, {0.6, 0.4}},
        {{0.4, 3.2}, {0.1, 0.9}},
        {{0.2, 1.0, 5.0}, {0.2, 0.3, 0.5}},
        {{2.0}, {1.0}},
        {{0.5, 2.0}, {1.0, 0.0}},
    };
    for (const auto& c : cases) {
        auto s = small_settings();
        s.lifetimes_ns = c.lifetimes;
        s.fractions = c.fractions;
        const DecayModel model = expected_counts(s);
        ASSERT_EQ(model.components.size(), c.lifetimes.size());
        double total = 0.0;
        for (const auto& component : model.components) total += sum(component);
        for (std::size_t j = 0; j < c.fractions.size(); ++j) {
            EXPECT_NEAR(sum(model.components[j]) / total, c.fractions[j], 1e-9) << "lifetime " << c.lifetimes[j];
        }
        // The decay is exactly the background plus the components.
        for (std::size_t i = 0; i < model.decay.size(); ++i) {
            double signal = 0.0;
            for (const auto& component : model.components) signal += component[i];
            ASSERT_NEAR(model.decay[i], s.background + signal, 1e-9 * model.decay[i]);
        }
    }
}

TEST(DecaySimulation, PeakBackgroundAndIrfPositionAreAsRequested) {
    const auto s = small_settings();
    const DecayModel model = expected_counts(s);
    EXPECT_NEAR(*std::max_element(model.decay.begin(), model.decay.end()), s.peak_counts, 1e-9 * s.peak_counts);
    EXPECT_NEAR(*std::max_element(model.irf.begin(), model.irf.end()), s.peak_counts, 1e-9 * s.peak_counts);
    // Long before the IRF (here more than 40 sigma) only the background remains.
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_DOUBLE_EQ(model.decay[i], s.background);
        EXPECT_DOUBLE_EQ(model.irf[i], s.background);
    }
    const auto irf_peak = std::max_element(model.irf.begin(), model.irf.end()) - model.irf.begin();
    EXPECT_NEAR(static_cast<double>(irf_peak) + 0.5, s.irf_position_ns / s.bin_width_ns, 1.0);
    const auto decay_peak = std::max_element(model.decay.begin(), model.decay.end()) - model.decay.begin();
    EXPECT_GT(decay_peak, irf_peak);  // convolution with the decay delays the maximum
}

// Long after the fast component and the IRF have died away the model falls
// with the longest lifetime alone.
TEST(DecaySimulation, LateDecayFallsWithTheLongLifetime) {
    const auto s = small_settings();
    const DecayModel model = expected_counts(s);
    const auto bin_of = [&](double t_ns) { return static_cast<std::size_t>(t_ns / s.bin_width_ns); };
    const std::size_t i0 = bin_of(s.irf_position_ns + 20.0);
    const std::size_t i1 = bin_of(s.irf_position_ns + 30.0);
    const double ratio = (model.decay[i1] - s.background) / (model.decay[i0] - s.background);
    const double expected = std::exp(-static_cast<double>(i1 - i0) * s.bin_width_ns / s.lifetimes_ns[1]);
    EXPECT_NEAR(ratio, expected, 1e-6 * expected);
}

// Convolution adds mean arrival times: each component's centroid lies exactly
// its lifetime after the IRF's (tail included). Checks the whole shape, not
// just its slope, for lifetimes below, near and above the tail's time.
TEST(DecaySimulation, EachComponentIsTheIrfDelayedByItsLifetimeOnAverage) {
    auto s = small_settings();
    s.background = 0.0;
    s.lifetimes_ns = {0.05, 0.29, 0.4, 3.2};
    s.fractions = {0.25, 0.25, 0.25, 0.25};
    const DecayModel model = expected_counts(s);
    const auto centroid = [&](const std::vector<double>& v) {
        double weighted = 0.0;
        for (std::size_t i = 0; i < v.size(); ++i) weighted += (static_cast<double>(i) + 0.5) * s.bin_width_ns * v[i];
        return weighted / sum(v);
    };
    const double irf_centroid = centroid(model.irf);
    EXPECT_NEAR(irf_centroid, s.irf_position_ns + IRF_TAIL_FRACTION * IRF_TAIL_TIME_PER_FWHM * s.irf_fwhm_ns, 1e-6);
    for (std::size_t j = 0; j < s.lifetimes_ns.size(); ++j) {
        EXPECT_NEAR(centroid(model.components[j]) - irf_centroid, s.lifetimes_ns[j], 1e-6) << s.lifetimes_ns[j];
    }
}

// A lifetime equal to the IRF tail's time constant is a removable singularity
// of the convolution formula; its neighbourhood must give a smooth shape.
TEST(DecaySimulation, LifetimeEqualToTheIrfTailTimeIsFinite) {
    auto s = small_settings();
    const double tail = IRF_TAIL_TIME_PER_FWHM * s.irf_fwhm_ns;
    s.lifetimes_ns = {tail};
    s.fractions = {1.0};
    const DecayModel at = expected_counts(s);
    s.lifetimes_ns = {tail * 0.999};
    const DecayModel below = expected_counts(s);
    s.lifetimes_ns = {tail * 1.001};
    const DecayModel above = expected_counts(s);
    for (std::size_t i = 0; i < at.decay.size(); ++i) {
        ASSERT_TRUE(std::isfinite(at.decay[i]));
        const double midpoint = 0.5 * (below.decay[i] + above.decay[i]);
        ASSERT_NEAR(at.decay[i], midpoint, 1e-4 * s.peak_counts) << i;
    }
}

TEST(DecaySimulation, BadSettingsAreRefusedWithTheirMessage) {
    struct Case {
        const char* what;
        void (*change)(DecaySimulationSettings&);
        const char* message;
    };
    const Case cases[] = {
        {"no lifetimes", [](auto& s) { s.lifetimes_ns = {}; s.fractions = {}; },
         "at least one lifetime is required"},
        {"zero lifetime", [](auto& s) { s.lifetimes_ns = {0.0, 3.2}; },
         "lifetimes must be finite and greater than 0 ns, got 0.0"},
        {"NaN lifetime", [](auto& s) { s.lifetimes_ns = {NAN, 3.2}; },
         "lifetimes must be finite and greater than 0 ns, got nan"},
        {"fraction count", [](auto& s) { s.fractions = {1.0}; },
         "fractions must give one value per lifetime (2 lifetimes, 1 fractions)"},
        {"negative fraction", [](auto& s) { s.fractions = {1.5, -0.5}; },
         "fractions must be finite and non-negative, got -0.5"},
        {"fraction sum", [](auto& s) { s.fractions = {0.6, 0.3}; }, "fractions must sum to 1, they sum to 0.8999999999999999"},
        {"bin width", [](auto& s) { s.bin_width_ns = -0.1; },
         "bin width must be finite and greater than 0 ns, got -0.1"},
        {"one bin", [](auto& s) { s.bins = 1; }, "bins must be between 2 and 1048576, got 1"},
        {"too many bins", [](auto& s) { s.bins = MAX_SIMULATION_BINS + 1; },
         "bins must be between 2 and 1048576, got 1048577"},
        {"negative background", [](auto& s) { s.background = -1.0; },
         "background must be finite and non-negative, got -1.0"},
        {"peak not above background", [](auto& s) { s.peak_counts = 0.2; },
         "peak counts must be above the background (0.2) and at most 1000000000.0, got 0.2"},
        {"peak too large", [](auto& s) { s.peak_counts = 2e9; },
         "peak counts must be above the background (0.2) and at most 1000000000.0, got 2000000000.0"},
        {"FWHM", [](auto& s) { s.irf_fwhm_ns = 0.0; }, "IRF FWHM must be finite and greater than 0 ns, got 0.0"},
        {"IRF after the record", [](auto& s) { s.bins = 100; s.irf_position_ns = 12.8; },
         "IRF position must lie inside the record (0 to 12.8 ns), got 12.8"},
        {"IRF before the record", [](auto& s) { s.irf_position_ns = -1.0; },
         "IRF position must lie inside the record (0 to 8388.608 ns), got -1.0"},
    };
    for (const auto& c : cases) {
        DecaySimulationSettings s;
        c.change(s);
        try {
            simulate_decay(s);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
    EXPECT_NO_THROW(validate_simulation_settings(DecaySimulationSettings{}));
}

}  // namespace
}  // namespace velorin::core
