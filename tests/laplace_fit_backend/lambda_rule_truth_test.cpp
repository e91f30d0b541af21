// SPDX-License-Identifier: MIT
// Lifetimes against the simulator's truth, for the method and λ rule the truth
// study (bench/truth_study_bench.cpp, README) recommends, with the issue's
// goals as tolerances: every component holding ≥ 20 % of the photons within
// 2 % of its lifetime at ≥ 10 000 peak counts and within 5 % at 1 000; a single
// lifetime's FWHM below 15 % of τ at ≥ 10 000; no population above 1 % where
// the truth has none.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/decay_simulation.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::backend {
namespace {

struct TruthCase {
    const char* name;
    std::vector<double> lifetimes_ns;
    std::vector<double> fractions;
    double peak_counts;
    double background;  // counts per bin, in the decay
    double tolerance;   // relative lifetime error allowed for the components of ≥ 20 %
    double max_fwhm_ratio;  // FWHM / τ allowed for every component (a single lifetime's goal)
};

// 4096 bins of 16 ps; the IRF (FWHM 0.2 ns) 100 bins in.
FitResult fit_case(const TruthCase& c, const std::string& method, const std::string& rule) {
    core::DecaySimulationSettings s;
    s.lifetimes_ns = c.lifetimes_ns;
    s.fractions = c.fractions;
    s.bin_width_ns = 0.016;
    s.bins = 4096;
    s.peak_counts = c.peak_counts;
    s.background = c.background;
    s.irf_position_ns = 1.6;
    s.seed = 3;
    const core::SimulatedRecord decay = core::simulate_decay(s);
    s.background = 0.0;  // the IRF's clipped background would be a model error of its own
    const core::SimulatedRecord irf = core::simulate_decay(s);

    FitConfig config;
    config.fit_method = method;
    config.lambda_rule = rule;
    config.dt = 0.016;
    config.start_data = 0;
    config.maxtime = 4096 * 0.016;
    config.background_stop_bin = 60;
    config.irf_background_stop_bin = 60;
    config.include_rise_time = false;
    // The kernel samples each exponential at its bin's start, the simulator
    // integrates over the bin: half a bin apart.
    config.offset_irf = -0.5;
    return run_fit(decay.decay, std::optional<CountView>(irf.irf), config, "simulated");
}

void check_against_truth(const TruthCase& c, const FitResult& r) {
    const std::vector<Population> pops = analyse_populations(r).populations;
    std::vector<bool> matched(pops.size(), false);
    for (std::size_t i = 0; i < c.lifetimes_ns.size(); ++i) {
        // The population nearest the true lifetime in log τ.
        std::size_t best = pops.size();
        for (std::size_t j = 0; j < pops.size(); ++j)
            if (best == pops.size() || std::abs(std::log(pops[j].tau_geometric_ns / c.lifetimes_ns[i])) <
                                           std::abs(std::log(pops[best].tau_geometric_ns / c.lifetimes_ns[i])))
                best = j;
        ASSERT_LT(best, pops.size()) << c.name << ": no population";
        matched[best] = true;
        const Population& p = pops[best];
        if (c.fractions[i] >= 0.2) {
            EXPECT_NEAR(p.tau_geometric_ns / c.lifetimes_ns[i], 1.0, c.tolerance)
                << c.name << ": τ = " << c.lifetimes_ns[i] << " ns read as " << p.tau_geometric_ns;
        }
        EXPECT_LT(p.fwhm_ns / c.lifetimes_ns[i], c.max_fwhm_ratio) << c.name << ": τ = " << c.lifetimes_ns[i];
        EXPECT_NEAR(p.photon_fraction, c.fractions[i], 0.05) << c.name << ": τ = " << c.lifetimes_ns[i];
    }
    for (std::size_t j = 0; j < pops.size(); ++j) {
        if (matched[j]) continue;
        EXPECT_LE(pops[j].photon_fraction, 0.01)
            << c.name << ": a population at " << pops[j].tau_geometric_ns << " ns that the truth does not have";
    }
}

// The study's recommendation where it meets the goals: the likelihood fit with
// its L-curve corner at 1 000 peak counts, the Poisson-weighted fit with the
// discrepancy rule at 100 000 (where it smooths less than the corner). At
// 10 000 counts no method and rule met every goal (README), so no row holds
// that level to them.
struct RecommendedCase {
    TruthCase truth;
    const char* method;
    const char* rule;
};

class RecommendedMethodAndRule : public ::testing::TestWithParam<RecommendedCase> {};

TEST_P(RecommendedMethodAndRule, LifetimesMeetTheGoals) {
    const RecommendedCase& c = GetParam();
    check_against_truth(c.truth, fit_case(c.truth, c.method, c.rule));
}

INSTANTIATE_TEST_SUITE_P(
    Truth, RecommendedMethodAndRule,
    ::testing::Values(
        RecommendedCase{{"single_1000", {2.5}, {1.0}, 1000.0, 0.0, 0.05, 1.0}, "poisson_mle", "lcurve"},
        RecommendedCase{{"pair_1000", {0.4, 3.2}, {0.6, 0.4}, 1000.0, 0.0, 0.05, 2.0}, "poisson_mle", "lcurve"},
        RecommendedCase{{"triple_1000", {0.15, 1.5, 12.0}, {0.3, 0.3, 0.4}, 1000.0, 0.0, 0.05, 2.0}, "poisson_mle",
                        "lcurve"},
        RecommendedCase{{"single_100000", {2.5}, {1.0}, 100000.0, 0.0, 0.02, 0.15}, "poisson_wls", "discrepancy"},
        RecommendedCase{{"single_100000_background", {2.5}, {1.0}, 100000.0, 1.0, 0.02, 0.15}, "poisson_wls",
                        "discrepancy"},
        RecommendedCase{{"pair_100000_background", {0.4, 3.2}, {0.6, 0.4}, 100000.0, 1.0, 0.02, 1.0}, "poisson_wls",
                        "discrepancy"},
        RecommendedCase{{"triple_100000", {0.15, 1.5, 12.0}, {0.3, 0.3, 0.4}, 100000.0, 0.0, 0.02, 1.0}, "poisson_wls",
                        "discrepancy"}),
    [](const auto& info) { return std::string(info.param.truth.name); });

}  // namespace
}  // namespace velorin::backend
