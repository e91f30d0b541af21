// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/populations.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::backend {
namespace {

// A grid of 11 lifetimes 1, 2, 4, … 1024 ns (log step ln 2), descending as the core returns it.
std::vector<double> doubling_grid() {
    std::vector<double> tau;
    for (int k = 10; k >= 0; --k) tau.push_back(std::pow(2.0, k));
    return tau;
}

// Amplitudes with photon fractions ∝ α·τ, as for a fit without rise time.
std::vector<double> amplitudes_for(const std::vector<double>& tau, const std::vector<double>& nph) {
    std::vector<double> a(tau.size());
    for (std::size_t k = 0; k < tau.size(); ++k) a[k] = nph[k] / tau[k];
    return a;
}

struct ExpectedPopulation {
    double tau_peak;
    double photon_fraction;
    bool at_grid_end;
};

struct Case {
    const char* name;
    std::vector<double> nph_ascending;  // over 1, 2, 4, … 1024 ns
    std::vector<ExpectedPopulation> expected;
};

TEST(Populations, HandMadeDistributions) {
    const std::vector<Case> cases = {
        {"one peak at 32 ns", {0, 0, 0, 0.1, 0.2, 0.4, 0.2, 0.1, 0, 0, 0}, {{32.0, 1.0, false}}},
        {"two peaks, a shallow minimum between",
         {0, 0.1, 0.3, 0.1, 0.05, 0.1, 0.25, 0.1, 0, 0, 0},
         {{4.0, 0.55, false}, {64.0, 0.45, false}}},
        // A plateau counts once; its lifetime is the geometric centre of the run.
        {"plateau of three", {0, 0, 0.1, 0.25, 0.25, 0.25, 0.1, 0, 0, 0, 0}, {{16.0, 1.0, false}}},
        // Against the short end (e.g. scatter) and the long end (background): both
        // flagged, the small one kept although it is far below 1 % of the largest.
        {"peaks at both ends",
         {1e-4, 5e-5, 0, 0.2, 0.5, 0.2, 0, 0, 0, 0.05, 0.0999},
         {{1.0, 1.5e-4 / 1.05005, true}, {16.0, 0.9 / 1.05005, false}, {1024.0, 0.1499 / 1.05005, true}}},
        {"flat distribution", std::vector<double>(11, 1.0 / 11), {{32.0, 1.0, true}}},
        // A ripple below 1 % of the largest in the middle is no population.
        {"sub-threshold ripple", {0, 0, 0.3, 0.4, 0.3, 0.001, 0.002, 0.001, 0, 0, 0}, {{8.0, 1.0, false}}},
        {"all zero", std::vector<double>(11, 0.0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> tau = doubling_grid();
        std::vector<double> nph(c.nph_ascending.rbegin(), c.nph_ascending.rend());
        const PopulationAnalysis got = analyse_populations(tau, nph, amplitudes_for(tau, nph));
        ASSERT_EQ(got.populations.size(), c.expected.size());
        for (std::size_t p = 0; p < c.expected.size(); ++p) {
            SCOPED_TRACE(p);
            EXPECT_NEAR(got.populations[p].tau_peak_ns, c.expected[p].tau_peak, 1e-12 * c.expected[p].tau_peak);
            EXPECT_NEAR(got.populations[p].photon_fraction, c.expected[p].photon_fraction, 1e-12);
            EXPECT_EQ(got.populations[p].at_grid_end, c.expected[p].at_grid_end);
        }
        double sum = 0.0;
        for (const auto& pop : got.populations) sum += pop.photon_fraction;
        if (!c.expected.empty()) {
            EXPECT_NEAR(sum, 1.0, 1e-12);
        }
    }
}

// One peak worked out by hand: nph 0.25, 0.5, 0.25 at 8, 16, 32 ns.
TEST(Populations, OnePeakByHand) {
    std::vector<double> tau = doubling_grid();
    std::vector<double> asc = {0, 0, 0, 0.25, 0.5, 0.25, 0, 0, 0, 0, 0};
    std::vector<double> nph(asc.rbegin(), asc.rend());
    const PopulationAnalysis got = analyse_populations(tau, nph, amplitudes_for(tau, nph));
    ASSERT_EQ(got.populations.size(), 1u);
    const Population& p = got.populations[0];
    EXPECT_DOUBLE_EQ(p.tau_mean_ns, 0.25 * 8 + 0.5 * 16 + 0.25 * 32);  // 18
    EXPECT_NEAR(p.tau_geometric_ns, 16.0, 1e-12);                          // symmetric in ln τ
    // Half of 0.5 is reached exactly at 8 and at 32 ns.
    EXPECT_NEAR(p.tau_half_low_ns, 8.0, 1e-12);
    EXPECT_NEAR(p.tau_half_high_ns, 32.0, 1e-12);
    EXPECT_NEAR(p.fwhm_ns, 24.0, 1e-12);
    EXPECT_DOUBLE_EQ(p.amplitude_fraction, 1.0);
    // Amplitudes 0.25/8, 0.5/16, 0.25/32: Σα = 0.0703125, Σα·τ = 1.
    EXPECT_NEAR(got.averages.amplitude_mean_ns, 1.0 / 0.0703125, 1e-12);
    EXPECT_DOUBLE_EQ(got.averages.intensity_mean_ns, 18.0);
    EXPECT_DOUBLE_EQ(got.averages.intensity_mean_interior_ns, 18.0);
}

// A tiny component at 1 ns drags the amplitude mean down; without the flagged
// end-of-grid population the mean is that of the 64 ns peak alone.
TEST(Populations, AveragesWithoutEndOfGridPopulations) {
    std::vector<double> tau = doubling_grid();
    std::vector<double> asc = {0.001, 0, 0, 0, 0, 0, 0.999, 0, 0, 0, 0};
    std::vector<double> nph(asc.rbegin(), asc.rend());
    const PopulationAnalysis got = analyse_populations(tau, nph, amplitudes_for(tau, nph));
    ASSERT_EQ(got.populations.size(), 2u);
    EXPECT_TRUE(got.populations[0].at_grid_end);
    const double a_short = 0.001 / 1.0, a_long = 0.999 / 64.0;
    EXPECT_NEAR(got.averages.amplitude_mean_ns, (a_short * 1 + a_long * 64) / (a_short + a_long), 1e-12);
    EXPECT_NEAR(got.averages.amplitude_mean_interior_ns, 64.0, 1e-12);
    EXPECT_NEAR(got.averages.intensity_mean_interior_ns, 64.0, 1e-12);
}

// A sample measured on a fit's regions: the fit has one interior population at
// 16 ns (its region is the whole grid) or, in the last case, one at the long
// end as well. The expected values are worked out on the points that count.
TEST(Populations, SamplesMeasuredOnTheFitsRegions) {
    const std::vector<double> tau_asc = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
    const std::vector<double> fit_one = {0, 0, 0, 0.25, 0.5, 0.25, 0, 0, 0, 0, 0};
    const std::vector<double> fit_two = {0, 0, 0, 0.25, 0.45, 0.25, 0, 0, 0, 0, 0.05};
    struct MeasureCase {
        const char* name;
        const std::vector<double>* fit;
        std::vector<double> sample;
        double tau_geometric;    // of the first region
        double photon_fraction;  // of the first region
    };
    const double g = std::exp((0.25 * std::log(8.0) + 0.45 * std::log(16.0) + 0.25 * std::log(32.0)) / 0.95);
    const std::vector<MeasureCase> cases = {
        {"as the fit", &fit_one, fit_one, 16.0, 1.0},
        // Background at the long end is not part of the 16 ns lifetime, but it
        // does hold photons.
        {"a faint component at the long end", &fit_one, {0, 0, 0, 0.25, 0.45, 0.25, 0, 0, 0, 0, 0.05}, g, 0.95},
        {"the same at the short end", &fit_one, {0.05, 0, 0, 0.25, 0.45, 0.25, 0, 0, 0, 0, 0}, g, 0.95},
        // With no other component in the region the grid-end one is the population.
        {"only a grid-end component", &fit_one, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0.4, 0.6}, std::exp(0.4 * std::log(512.0) + 0.6 * std::log(1024.0)), 1.0},
        // A fit with its own long-end population keeps that component in its region.
        {"the fit's own long-end population", &fit_two, fit_two, g, 0.95},
    };
    for (const MeasureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PopulationAnalysis fit = analyse_populations(tau_asc, *c.fit, amplitudes_for(tau_asc, *c.fit));
        const std::vector<RegionMeasure> m = measure_regions(tau_asc, c.sample, fit.populations);
        ASSERT_EQ(m.size(), fit.populations.size());
        EXPECT_NEAR(m[0].tau_geometric_ns, c.tau_geometric, 1e-12 * c.tau_geometric);
        EXPECT_NEAR(m[0].photon_fraction, c.photon_fraction, 1e-12);
    }
}

// The sentences both the window and the command line show for a fit that
// resolved no lifetime, or left a tenth of its light at a grid end; a fit with
// one lifetime inside the grid and at most a speck at an end has none.
TEST(Populations, ResolutionWarningsForFitsThatResolvedNoLifetime) {
    const std::vector<double> tau = doubling_grid();
    const std::string checks =
        "so no lifetime was resolved; check the fit window, the background window, the IRF offset and the grid's "
        "k_min and k_max";
    struct WarningCase {
        const char* name;
        std::vector<double> nph_ascending;
        std::string warning;  // empty: none
    };
    const WarningCase cases[] = {
        {"one peak inside", {0, 0, 0, 0.1, 0.2, 0.4, 0.2, 0.1, 0, 0, 0}, ""},
        {"one inside, a speck at an end", {0, 0, 0.2, 0.5, 0.2, 0, 0, 0, 0, 0.02, 0.06}, ""},
        {"one inside, a tenth at an end", {0, 0, 0.2, 0.5, 0.2, 0, 0, 0, 0, 0.04, 0.06},
         "populations at an end of the lifetime grid (1 to 1024 ns) hold 10 % of the photons, so the lifetimes "
         "inside it may not be the record's; check the fit window, the background window, the IRF offset and the "
         "grid's k_min and k_max"},
        {"all zero", std::vector<double>(11, 0.0),
         "the fitted lifetime distribution is zero everywhere on the grid (1 to 1024 ns), " + checks},
        {"everything at the long end", {0, 0, 0, 0, 0, 0, 0, 0, 0.1, 0.3, 0.6},
         "every population lies at an end of the lifetime grid (1 to 1024 ns), " + checks},
        {"at both ends", {0.6, 0.3, 0, 0, 0, 0, 0, 0, 0, 0.1, 0.2},
         "every population lies at an end of the lifetime grid (1 to 1024 ns), " + checks},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> nph(c.nph_ascending.rbegin(), c.nph_ascending.rend());
        const auto warnings = resolution_warnings(analyse_populations(tau, nph, amplitudes_for(tau, nph)));
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], c.warning);
        }
    }
}

TEST(Populations, RefusesVectorsOfDifferentLength) {
    const std::vector<double> tau = {1, 2, 3}, nph = {1, 2}, a = {1, 2, 3};
    EXPECT_THROW(analyse_populations(tau, nph, a), InvalidValueError);
}

// The bundled example (truth 0.4 and 3.2 ns at photon fractions 0.6 / 0.4),
// fitted as its README says: each population's lifetime (its geometric mean,
// which unlike the peak is not rounded to a grid point) within one grid step of
// the truth, photon fractions within 0.02.
TEST(Populations, RecoversTheBundledExample) {
    const std::filesystem::path examples = std::filesystem::path(VELORIN_TEST_DATA_DIR).parent_path().parent_path() / "examples";
    const LoadedCurve decay = load_histogram(examples / "decay.phu");
    const LoadedCurve irf = load_histogram(examples / "irf.phu");
    FitConfig config;
    config.dt = *decay.bin_width_ns;
    config.maxtime = static_cast<double>(decay.counts.size()) * config.dt;
    config.include_rise_time = false;
    config.offset_irf = 0.0;
    const FitResult result = run_fit(decay.counts, irf.counts, config, decay.path, irf.path);
    const PopulationAnalysis got = analyse_populations(result);

    std::vector<const Population*> real;
    for (const auto& p : got.populations)
        if (!p.at_grid_end) real.push_back(&p);
    ASSERT_EQ(real.size(), 2u);
    const double step = std::log(config.k_max / config.k_min) / static_cast<double>(config.M - 1);
    const double truth_tau[] = {0.4, 3.2}, truth_fraction[] = {0.6, 0.4};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(std::abs(std::log(real[i]->tau_geometric_ns / truth_tau[i])), step);
        EXPECT_NEAR(real[i]->photon_fraction, truth_fraction[i], 0.02);
    }
}

}  // namespace
}  // namespace velorin::backend
