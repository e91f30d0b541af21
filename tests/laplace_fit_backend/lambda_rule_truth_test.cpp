// SPDX-License-Identifier: MIT
// Lifetimes against the simulator's truth, for the method and λ rule the truth
// study (bench/truth_study_bench.cpp, README) recommends, with the issue's
// goals as tolerances: every component holding ≥ 20 % of the photons within
// 2 % of its lifetime at ≥ 10 000 peak counts and within 5 % at 1 000; a single
// lifetime's FWHM below 15 % of τ at ≥ 10 000; no population above 1 % where
// the truth has none.
#include <algorithm>
#include <cmath>
#include <limits>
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

// How the kernel is built: its bins and the IRF offset it needs, and the record's bins.
struct Model {
    const char* kernel_bins = "sampled";
    // The sampled kernel takes each exponential at its bin's start, the
    // simulator integrates over the bin: half a bin apart.
    double offset = -0.5;
    double dt = 0.016;  // ns; 4096 bins of 16 ps, else 1024
};

// The IRF (FWHM 0.2 ns) 100 bins in.
FitResult fit_case(const TruthCase& c, const std::string& method, const std::string& rule, const Model& model = {}) {
    const int bins = model.dt < 0.05 ? 4096 : 1024;
    core::DecaySimulationSettings s;
    s.lifetimes_ns = c.lifetimes_ns;
    s.fractions = c.fractions;
    s.bin_width_ns = model.dt;
    s.bins = bins;
    s.peak_counts = c.peak_counts;
    s.background = c.background;
    s.irf_position_ns = 100 * model.dt;
    s.seed = 3;
    const core::SimulatedRecord decay = core::simulate_decay(s);
    s.background = 0.0;  // the IRF's clipped background would be a model error of its own
    const core::SimulatedRecord irf = core::simulate_decay(s);

    FitConfig config;
    config.fit_method = method;
    config.lambda_rule = rule;
    config.dt = model.dt;
    config.start_data = 0;
    config.maxtime = bins * model.dt;
    config.background_stop_bin = 60;
    config.irf_background_stop_bin = 60;
    config.include_rise_time = false;
    config.kernel_bins = model.kernel_bins;
    config.offset_irf = model.offset;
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

// The bin-integrated kernel is the model the simulator draws from (an IRF
// photon anywhere in its bin, detection over the whole bin), so at offset 0 it
// meets the goals where the sampled kernel needs the half-bin offset −0.5: at
// offset 0 the sampled kernel misreads the 0.4 ns component of the pair (by
// more than the goal; a single lifetime hides the shift in its amplitude).
struct KernelCase {
    TruthCase truth;
    const char* method;
    const char* rule;
    Model model;
    bool meets;  // false: the row shows the fault the integrated kernel removes
};

class KernelBinsAgainstTruth : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelBinsAgainstTruth, OffsetZeroMeetsTheGoalsOnlyWhenIntegrated) {
    const KernelCase& c = GetParam();
    const FitResult r = fit_case(c.truth, c.method, c.rule, c.model);
    if (c.meets) {
        check_against_truth(c.truth, r);
        return;
    }
    const std::vector<Population> pops = analyse_populations(r).populations;
    double worst = 0.0;
    for (std::size_t i = 0; i < c.truth.lifetimes_ns.size(); ++i) {
        if (c.truth.fractions[i] < 0.2) continue;
        double nearest = std::numeric_limits<double>::infinity();
        for (const Population& p : pops)
            if (std::abs(std::log(p.tau_geometric_ns / c.truth.lifetimes_ns[i])) < std::abs(nearest))
                nearest = std::log(p.tau_geometric_ns / c.truth.lifetimes_ns[i]);
        worst = std::max(worst, std::abs(std::expm1(nearest)));
    }
    EXPECT_GT(worst, c.truth.tolerance) << c.truth.name << ": the sampled kernel at offset 0 met the goal, worst " << worst;
}

INSTANTIATE_TEST_SUITE_P(
    Truth, KernelBinsAgainstTruth,
    ::testing::Values(
        KernelCase{{"pair_1000", {0.4, 3.2}, {0.6, 0.4}, 1000.0, 0.0, 0.05, 2.0}, "poisson_mle", "lcurve",
                   {"integrated", 0.0, 0.016}, true},
        KernelCase{{"pair_1000_sampled", {0.4, 3.2}, {0.6, 0.4}, 1000.0, 0.0, 0.05, 2.0}, "poisson_mle", "lcurve",
                   {"sampled", 0.0, 0.016}, false},
        KernelCase{{"triple_1000", {0.15, 1.5, 12.0}, {0.3, 0.3, 0.4}, 1000.0, 0.0, 0.05, 2.0}, "poisson_mle",
                   "lcurve", {"integrated", 0.0, 0.016}, true},
        KernelCase{{"pair_10000", {0.4, 3.2}, {0.6, 0.4}, 10000.0, 0.0, 0.02, 2.0}, "poisson_mle", "lcurve",
                   {"integrated", 0.0, 0.016}, true},
        KernelCase{{"pair_10000_sampled", {0.4, 3.2}, {0.6, 0.4}, 10000.0, 0.0, 0.02, 2.0}, "poisson_mle", "lcurve",
                   {"sampled", 0.0, 0.016}, false},
        KernelCase{{"pair_10000_128ps_sampled", {0.4, 3.2}, {0.6, 0.4}, 10000.0, 0.0, 0.02, 2.0}, "poisson_mle",
                   "lcurve", {"sampled", 0.0, 0.128}, false},
        KernelCase{{"single_100000", {2.5}, {1.0}, 100000.0, 0.0, 0.02, 0.15}, "poisson_wls", "discrepancy",
                   {"integrated", 0.0, 0.016}, true},
        KernelCase{{"pair_100000_background", {0.4, 3.2}, {0.6, 0.4}, 100000.0, 1.0, 0.02, 1.0}, "poisson_wls",
                   "discrepancy", {"integrated", 0.0, 0.016}, true},
        KernelCase{{"pair_100000_background_sampled", {0.4, 3.2}, {0.6, 0.4}, 100000.0, 1.0, 0.02, 1.0},
                   "poisson_wls", "discrepancy", {"sampled", 0.0, 0.016}, false}),
    [](const auto& info) { return std::string(info.param.truth.name); });

}  // namespace
}  // namespace velorin::backend
