// SPDX-License-Identifier: MIT
#include "core/lambda_rule.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/amplitude_solvers.h"
#include "core/analysis.h"
#include "core/decay_simulation.h"
#include "core/fit_methods.h"
#include "core/convolution_kernel.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "core/synthetic_records.h"

namespace velorin::core {
namespace {

using namespace velorin::core::testing;

// One bin's statistics, written out here from their definitions.
double bin_deviance(double y, double mu) { return y > 0.0 ? 2.0 * (y * std::log(y / mu) - (y - mu)) : 2.0 * mu; }
double bin_chi_square(double y, double mu, double offset, double floor) {
    return (y - mu) * (y - mu) / std::max(y + offset, floor);
}

// The expectations against Monte Carlo with the simulator's own Poisson
// sampler, and against their known limits.
TEST(LambdaRuleExpectations, MatchPoissonDrawsAndLimits) {
    struct Case {
        double mu, offset, floor;
    };
    const Case cases[] = {{0.05, 0.0, 1.0}, {0.7, 0.0, 1.0}, {3.0, 0.02, 1.0}, {40.0, 0.5, 1.0}, {900.0, 0.0, 1.0}};
    std::mt19937_64 generator(11);
    constexpr int kDraws = 400000;
    for (const Case& c : cases) {
        double deviance = 0.0, chi_square = 0.0;
        for (int i = 0; i < kDraws; ++i) {
            const auto y = static_cast<double>(internal::sample_poisson(generator, c.mu));
            deviance += bin_deviance(y, c.mu);
            chi_square += bin_chi_square(y, c.mu, c.offset, c.floor);
        }
        // Both statistics have a standard deviation of about √2 per draw (less for small μ).
        const double tolerance = 5.0 * std::sqrt(3.0 / kDraws);
        EXPECT_NEAR(internal::expected_bin_deviance(c.mu), deviance / kDraws, tolerance) << "μ = " << c.mu;
        EXPECT_NEAR(internal::expected_bin_chi_square(c.mu, c.offset, c.floor), chi_square / kDraws, tolerance)
            << "μ = " << c.mu;
    }
    // Large means: E[deviance] = 1 + 1/(6μ) + O(μ⁻²), E[(y − μ)²/y] = 1 + 2/μ + O(μ⁻²);
    // the series below the switch to the expansions and the expansions above agree.
    for (double mu : {2000.0, 9999.0, 10001.0, 50000.0}) {
        EXPECT_NEAR(internal::expected_bin_deviance(mu), 1.0 + 1.0 / (6.0 * mu), 2.0 / (mu * mu)) << mu;
        EXPECT_NEAR(internal::expected_bin_chi_square(mu, 0.0, 1.0), 1.0 + 2.0 / mu, 20.0 / (mu * mu)) << mu;
    }
    // Tiny means: the first three terms of the series by hand.
    const double mu = 1e-4;
    const double by_hand = std::exp(-mu) * (2.0 * mu + mu * 2.0 * (std::log(1.0 / mu) - 1.0 + mu) +
                                            mu * mu / 2.0 * 2.0 * (2.0 * std::log(2.0 / mu) - 2.0 + mu));
    EXPECT_NEAR(internal::expected_bin_deviance(mu), by_hand, 1e-11);
    EXPECT_EQ(internal::expected_bin_deviance(0.0), 0.0);
    EXPECT_EQ(internal::expected_bin_chi_square(-1.0, 0.0, 1.0), 0.0);
}

TEST(LambdaRuleTexts, RoundTripAndRefuseOthers) {
    for (LambdaRule rule : {LambdaRule::lcurve, LambdaRule::discrepancy})
        EXPECT_EQ(parse_lambda_rule(lambda_rule_text(rule)), rule);
    EXPECT_EQ(lambda_rule_text(LambdaRule::lcurve), "lcurve");
    EXPECT_EQ(lambda_rule_text(LambdaRule::discrepancy), "discrepancy");
    for (const char* bad : {"", "LCurve", "gcv", "discrepancy "}) EXPECT_FALSE(parse_lambda_rule(bad)) << bad;
    EXPECT_EQ(CoreSettings{}.lambda_rule, LambdaRule::lcurve);
    EXPECT_DOUBLE_EQ(discrepancy_threshold(800.0), 880.0);  // 800 + 2·√1600
}

// A two-lifetime record of the decay simulator, fitted by each method with the
// discrepancy rule.
class DiscrepancyRule : public ::testing::TestWithParam<FitMethod> {
protected:
    static constexpr double kDt = 0.05;
    static constexpr std::int64_t kBins = 1024;

    void SetUp() override {
        DecaySimulationSettings s;
        s.lifetimes_ns = {0.8, 4.0};
        s.fractions = {0.5, 0.5};
        s.bin_width_ns = kDt;
        s.bins = kBins;
        s.peak_counts = 5000.0;
        s.background = 1.0;
        s.irf_position_ns = 2.5;
        s.seed = 7;
        const SimulatedRecord record = simulate_decay(s);
        decay_ = Eigen::Map<const Eigen::VectorXd>(record.decay.data(), kBins);
        // The IRF without background: its clipped background would leave a
        // floor under the whole kernel that the decay does not have.
        s.background = 0.0;
        const SimulatedRecord clean = simulate_decay(s);
        irf_ = Eigen::Map<const Eigen::VectorXd>(clean.irf.data(), kBins);

        p.dt = kDt;
        p.start_data = 0;
        p.stop_data = kBins;
        p.maxtime = kBins * kDt;
        p.background_stop_bin = 30;
        p.irf_background_stop_bin = 30;
        // The kernel convolves the IRF's bins with the exponential sampled at
        // bin starts, the simulator integrates over each bin: half a bin apart.
        p.offset_irf = -0.5;
        p.include_rise_time = false;
        p.k_min = 1.0 / 50.0;
        p.k_max = 1.0 / 0.05;
        p.M = 60;
        p.n_lambda_test = 8;
        p.lambda_min = 1e-3;
        p.lambda_max = 1e3;
        p.fit_method = GetParam();
        p.lambda_rule = LambdaRule::discrepancy;
    }

    AnalysisOutput run(std::vector<std::string>* lines = nullptr) {
        LogCapture log;
        AnalysisOutput out = run_analysis(p, decay_, &irf_, log.control());
        if (lines != nullptr) *lines = log.lines();
        return out;
    }

    // The statistic of amplitudes α, from the definitions (not the core's code).
    double statistic(const AnalysisOutput& out, const Eigen::VectorXd& model) const {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < model.size(); ++i) {
            if (p.fit_method == FitMethod::poisson_mle) {
                sum += bin_deviance(out.raw_counts[i], std::max(model[i] + out.background, p.poisson_mu_floor));
            } else {
                const double r = (model[i] - out.data[i]) * out.poisson_weights[i];
                sum += r * r;
            }
        }
        return sum;
    }

    CoreSettings p;
    Eigen::VectorXd decay_, irf_;
};

// The chosen λ meets the inequality, the bracket's next larger λ (solved here
// again from a cold start) does not, and the bracket is as narrow as promised.
TEST_P(DiscrepancyRule, ChosenLambdaIsTheLargestWithinTheNoise) {
    std::vector<std::string> lines;
    const AnalysisOutput out = run(&lines);
    ASSERT_TRUE(out.discrepancy.has_value());
    const DiscrepancyChoice& d = *out.discrepancy;
    std::string log;
    for (const std::string& l : lines) log += l + "\n";
    ASSERT_EQ(d.outcome, DiscrepancyOutcome::bracketed) << log;
    EXPECT_EQ(out.lambda_used, d.lambda);
    EXPECT_DOUBLE_EQ(d.threshold, d.effective_bins + 2.0 * std::sqrt(2.0 * d.effective_bins));
    // Most of the 1024 bins hold a few counts or more; none holds a whole bin's worth beyond 1.2.
    EXPECT_GT(d.effective_bins, 0.8 * kBins);
    EXPECT_LT(d.effective_bins, 1.2 * kBins);

    const double chosen = statistic(out, out.fitted_curve);
    EXPECT_NEAR(chosen, d.statistic, 1e-9 * chosen);
    EXPECT_LE(chosen, d.threshold);

    ASSERT_TRUE(d.lambda_above.has_value());
    EXPECT_GT(*d.lambda_above, d.lambda);
    EXPECT_LE(std::log10(*d.lambda_above / d.lambda), DISCREPANCY_LOG10_TOLERANCE * (1.0 + 1e-12));
    // The bracket's end, solved afresh at that λ.
    const KernelModel model =
        build_kernel_model(p, &irf_, 0.0, std::nullopt, make_rate_grid(p.k_min, p.k_max, p.M).k_values);
    const ConvolutionKernel& A = *model.A;
    const Eigen::MatrixXd D2 = second_derivative_matrix(p.M);
    const Eigen::VectorXd above =
        p.fit_method == FitMethod::poisson_mle
            ? solve_poisson_mle(p, A, out.raw_counts, out.background, D2, *d.lambda_above, out.alpha_scale).alpha
            : solve_nnls(p, A, out.data, D2, *d.lambda_above, &out.poisson_weights, out.alpha_scale);
    EXPECT_GT(statistic(out, A.apply(above)), d.threshold);

    // The log names the rule and gives the numbers.
    std::vector<std::string> numbers;
    const std::string name = p.fit_method == FitMethod::poisson_mle ? "deviance"
                             : p.fit_method == FitMethod::poisson_wls ? "χ²"
                                                                      : "χ² (Poisson σ)";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return match_line(l, "→ λ rule discrepancy: " + name + " {.1f} ≤ {.1f} + {.1f} at λ = {n} (the largest λ " +
                                 "within the noise; " + name + " {.1f} at λ = {n})");
    }));
}

// Both ends of the sweep: all acceptable takes the largest λ and says so; none
// acceptable takes the smallest and warns.
TEST_P(DiscrepancyRule, EndsOfTheSweep) {
    struct Case {
        double lambda_min, lambda_max;
        DiscrepancyOutcome outcome;
        std::string line_start;
    };
    const Case cases[] = {
        {1e-6, 1e-5, DiscrepancyOutcome::all_acceptable, "→ λ rule discrepancy: every λ of the L-curve fits within"},
        {1e5, 1e7, DiscrepancyOutcome::none_acceptable, "  [λ rule warning] No λ of the L-curve fits within the noise"},
    };
    for (const Case& c : cases) {
        p.lambda_min = c.lambda_min;
        p.lambda_max = c.lambda_max;
        p.n_lambda_test = 3;
        std::vector<std::string> lines;
        const AnalysisOutput out = run(&lines);
        ASSERT_TRUE(out.discrepancy.has_value());
        const DiscrepancyChoice& d = *out.discrepancy;
        EXPECT_EQ(d.outcome, c.outcome);
        const bool all = c.outcome == DiscrepancyOutcome::all_acceptable;
        EXPECT_EQ(out.lambda_used, all ? c.lambda_max : c.lambda_min);
        EXPECT_EQ(statistic(out, out.fitted_curve) <= d.threshold, all);
        EXPECT_FALSE(d.lambda_above.has_value());
        EXPECT_EQ(d.solves, 0);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(c.line_start, 0) == 0; }))
            << c.line_start;
    }
}

// The default rule leaves the corner's λ and adds no discrepancy record.
TEST_P(DiscrepancyRule, LCurveRuleKeepsTheCorner) {
    p.lambda_rule = LambdaRule::lcurve;
    const AnalysisOutput out = run();
    EXPECT_FALSE(out.discrepancy.has_value());
    ASSERT_TRUE(out.lcurve_data.has_value());
    EXPECT_EQ(out.lambda_used, out.lcurve_data->lambda_values[out.lcurve_data->corner_index]);
}

INSTANTIATE_TEST_SUITE_P(Methods, DiscrepancyRule,
                         ::testing::Values(FitMethod::poisson_mle, FitMethod::poisson_wls, FitMethod::unweighted_nnls),
                         [](const auto& info) { return std::string(fit_method_text(info.param)); });

}  // namespace
}  // namespace velorin::core
