// SPDX-License-Identifier: MIT
#include "core/lcurve.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/convolution_kernel.h"
#include "core/data_preparation.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"
#include "core/nnls.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "core/synthetic_records.h"

namespace velorin::core {
namespace {

using namespace velorin::core::testing;

// Builds an Eigen vector from a brace list, keeping the list's order, so that the cases below can
// be written inline.
Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

// The grid is log-spaced from lambda_min to lambda_max inclusive: 0.01 to 1000 is five decades
// over 19 steps, so each ratio is 10^(5/19) ≈ 1.833.
TEST(LCurveGridTest, DefaultGridAndSmallCases) {
    const Eigen::VectorXd grid = lcurve_lambda_grid(0.01, 1000.0, 20);
    ASSERT_EQ(grid.size(), 20);
    EXPECT_DOUBLE_EQ(grid[0], 0.01);
    EXPECT_NEAR(grid[19], 1000.0, 1e-9);
    for (int i = 1; i < 20; ++i) EXPECT_NEAR(grid[i] / grid[i - 1], std::pow(10.0, 5.0 / 19.0), 1e-12) << i;

    // The default settings give the same grid.
    const CoreSettings defaults;
    EXPECT_TRUE(lcurve_lambda_grid(defaults.lambda_min, defaults.lambda_max, defaults.n_lambda_test).isApprox(grid, 1e-15));

    // With one point, only lambda_min is returned; with two, both ends are returned; with zero
    // points, the call throws.
    EXPECT_EQ(lcurve_lambda_grid(0.5, 2.0, 1), vec({0.5}));
    const Eigen::VectorXd two = lcurve_lambda_grid(0.1, 10.0, 2);
    EXPECT_NEAR(two[0], 0.1, 1e-15);
    EXPECT_NEAR(two[1], 10.0, 1e-12);
    EXPECT_THROW(lcurve_lambda_grid(0.1, 10.0, 0), InvalidValueError);
}

TEST(LCurveCornerTest, CornerRules) {
    struct Case {
        const char* name;
        Eigen::VectorXd rho, eta;
        int corner;
    };
    // Twenty identical points give a chord of zero length, so the corner falls back to n div 2 =
    // 10; for three points the same rule gives 1.
    const Eigen::VectorXd twenty_equal = Eigen::VectorXd::Constant(20, 3.0);
    const Case cases[] = {
        // Two distinct points both lie on the chord: all distances 0, index 0 wins.
        {"two points", vec({1.0, 10.0}), vec({5.0, 0.5}), 0},
        // A zero-length chord gives n div 2.
        {"all equal, 20", twenty_equal, twenty_equal, 10},
        {"all equal, 3", vec({2.0, 2.0, 2.0}), vec({7.0, 7.0, 7.0}), 1},
        {"single point", vec({2.0}), vec({7.0}), 0},
        // A textbook L: the knee is the farthest point from the chord.
        {"L shape", vec({1.0, 1.01, 1.02, 1.05, 2.0, 10.0, 100.0}),
         vec({1000.0, 100.0, 10.0, 1.0, 0.9, 0.8, 0.7}), 3},
        // A zero norm sits at log10(1e-300) = −300 and stretches its axis, so the
        // other points crowd at the far end of it: no failure, a finite answer.
        {"zero eta at the end", vec({1.0, 2.0, 4.0, 8.0}), vec({1.0, 0.5, 0.25, 0.0}), 2},
        {"zero rho at the start", vec({0.0, 1.0, 1.0, 100.0}), vec({100.0, 10.0, 1.0, 1.0}), 1},
        // Symmetric bump: two equally distant points, the lower index wins.
        {"tie", vec({1.0, 10.0, 100.0, 1000.0}), vec({1000.0, 10.0, 100.0, 1.0}), 1},
    };
    // Each case's corner index is compared on its own, and the case name is printed on a mismatch.
    for (const Case& c : cases) EXPECT_EQ(find_lcurve_corner(c.rho, c.eta), c.corner) << c.name;

    // An empty input and inputs of unequal lengths are both refused with InvalidValueError rather
    // than given an index.
    EXPECT_THROW(find_lcurve_corner(Eigen::VectorXd(), Eigen::VectorXd()), InvalidValueError);
    EXPECT_THROW(find_lcurve_corner(vec({1.0, 2.0}), vec({1.0})), InvalidValueError);
}

// A path counts as monotonic when ρ does not fall and η does not rise beyond a relative slack of
// 1e-8; for ρ = 5 that slack is 5e-8, so a drop of 4e-8 passes and a drop of 6e-8 fails.
TEST(LCurveMonotonicityTest, DetectsBrokenSteps) {
    struct Case {
        Eigen::VectorXd rho, eta;
        bool monotonic;
    };
    const Case cases[] = {
        {vec({1.0, 2.0, 3.0}), vec({3.0, 2.0, 1.0}), true},
        {vec({1.0, 1.0, 1.0}), vec({2.0, 2.0, 2.0}), true},                 // flat is fine
        {vec({5.0, 5.0 - 4e-8, 6.0}), vec({3.0, 2.0, 1.0}), true},          // within 1e-8·ρ
        {vec({5.0, 5.0 - 6e-8, 6.0}), vec({3.0, 2.0, 1.0}), false},         // ρ falls
        {vec({1.0, 2.0, 3.0}), vec({0.5, 0.5 + 2e-8, 0.1}), false},         // η rises beyond 1e-8·max(1, η)
        {vec({1.0, 2.0, 3.0}), vec({0.5, 0.5 + 5e-9, 0.1}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(internal::lcurve_path_is_monotonic(c.rho, c.eta), c.monotonic);
}

// A small record fitted on a shared kernel: the sweep's lines, its order, and
// that every recorded norm belongs to its recorded solution.
class LCurveSweepTest : public ::testing::Test {
protected:
    // The order of steps matters: the data is prepared from a Poisson sample of the synthetic
    // decay (seed 11), the kernel is built on the rate grid of p.M rates, D2 is built to match
    // that size, and the amplitude scale is derived from the prepared signal counts.
    void SetUp() override {
        SyntheticShape shape;
        shape.background = 20.0;
        p = small_setup(shape, 20, 30);
        p.background_stop_bin = 40;
        const Eigen::VectorXd irf_raw = synthetic_irf(shape);
        const Eigen::VectorXd decay = poisson_sample(synthetic_decay_mean(shape), 11);
        prepared_ = prepare_data_quietly(p, decay);
        const RateGrid grid = make_rate_grid(p.k_min, p.k_max, p.M);
        A_ = build_kernel_model(p, &irf_raw, 0.0, std::nullopt, grid.k_values).A;
        D2_ = second_derivative_matrix(p.M);
        alpha_scale_ = alpha_regularization_scale(prepared_.signal_counts);
    }

    // Every sweep in these tests runs on the fixture's shared kernel, data, weights, scale and D2;
    // only the λ values and the log sink change.
    LCurveNorms sweep(const Eigen::VectorXd& lambdas, const RunControl& control) const {
        return compute_lcurve_norms(p, *A_, prepared_.signal_counts, prepared_.raw_counts, prepared_.background,
                                    &prepared_.poisson_weights, alpha_scale_, D2_, lambdas, control);
    }

    // (position, index) of every sweep line, checked against the line pattern.
    static std::vector<std::pair<int, int>> sweep_order(const std::vector<std::string>& lines, int n, bool mle) {
        // The MLE lines carry three extra fields and end in True or False after "ok=", which the
        // pattern cannot express, so that word is cut off before matching.
        const std::string pattern = "  [{d}/" + std::to_string(n) + "]  idx={d}  λ = {.3e}  │  ρ = {.4e}  │  η = {.4e}" +
                                    (mle ? "  │  obj={.4e}  │  nit={d}  │  ok=" : "");
        std::vector<std::pair<int, int>> order;
        for (const auto& line : lines) {
            std::vector<std::string> numbers;
            // For least-squares lines the flag is always true; for MLE lines, any line not ending
            // in True or False skips the pattern and must be a warning.
            const bool ok_flag = !mle || line.ends_with("True") || line.ends_with("False");
            // Removes four characters for "True" or five for "False".
            const std::string body = !mle ? line : line.substr(0, line.size() - (line.ends_with("True") ? 4 : 5));
            if (ok_flag && match_line(body, pattern, &numbers)) {
                order.emplace_back(std::stoi(numbers[0]), std::stoi(numbers[1]));
                // Both counters are right-aligned in two characters.
                EXPECT_EQ(line.substr(2, 4), velorin::format("[{:>2d}/", order.back().first));
                EXPECT_EQ(line.substr(line.find("idx=") + 4, 2), velorin::format("{:>2d}", order.back().second));
            } else {
                // Any line that is not a sweep line has to be a Poisson MLE warning; anything else
                // fails the test.
                EXPECT_EQ(line.rfind("  [Poisson MLE warning] ", 0), 0u) << "unexpected line: " << line;
            }
        }
        return order;
    }

    CoreSettings p;
    PreparedDecay prepared_;
    std::shared_ptr<const ConvolutionKernel> A_;
    Eigen::MatrixXd D2_;
    double alpha_scale_ = 1.0;
};

// The least-squares methods visit the grid upwards: the k-th line (counted from 1) reports index k
// − 1.
TEST_F(LCurveSweepTest, LeastSquaresSweepsUpwardsOnOneReduction) {
    for (const char* method : {"unweighted_nnls", "poisson_wls"}) {
        p.fit_method = *parse_fit_method(method);
        const Eigen::VectorXd lambdas = lcurve_lambda_grid(0.01, 1000.0, 6);
        LogCapture log;
        const LCurveNorms norms = sweep(lambdas, log.control());
        const auto order = sweep_order(log.lines(), 6, false);
        ASSERT_EQ(order.size(), 6u) << method;
        for (int k = 0; k < 6; ++k) EXPECT_EQ(order[k], std::make_pair(k + 1, k)) << method;

        const Eigen::VectorXd* w = &prepared_.poisson_weights;
        for (int i = 0; i < 6; ++i) {
            // Each solution is the one-λ solve, and its norms are recorded with it.
            const Eigen::VectorXd alone = solve_alpha(p, *A_, prepared_.signal_counts, prepared_.raw_counts,
                                                      prepared_.background, D2_, lambdas[i], w, alpha_scale_);
            EXPECT_TRUE(norms.solutions[i].isApprox(alone, 1e-9)) << method << " " << i;
            EXPECT_NEAR(norms.rho[i], data_residual_norm(p.fit_method, *A_, norms.solutions[i], prepared_.signal_counts, w),
                        1e-9 * norms.rho[i]);
            EXPECT_NEAR(norms.eta[i], regularization_norm(p, norms.solutions[i], D2_, alpha_scale_), 1e-12 + 1e-9 * norms.eta[i]);
            EXPECT_GE(norms.solutions[i].minCoeff(), 0.0);
        }
        // More smoothing never fits better and never gets rougher.
        for (int i = 0; i + 1 < 6; ++i) {
            EXPECT_GE(norms.rho[i + 1], norms.rho[i] * (1 - 1e-9)) << method;
            EXPECT_LE(norms.eta[i + 1], norms.eta[i] * (1 + 1e-9) + 1e-12) << method;
        }
        // A well-behaved sweep like this one emits no L-curve warning.
        EXPECT_EQ(log.text().find("[L-curve warning]"), std::string::npos);
    }
}

// The MLE sweep runs downwards: the k-th line reports index 19 − k, starting at the largest λ, and
// each later solve starts from the solution found before it.
TEST_F(LCurveSweepTest, PoissonMleSweepsFromTheLargestLambdaWithWarmStarts) {
    p.fit_method = FitMethod::poisson_mle;
    const Eigen::VectorXd lambdas = lcurve_lambda_grid(0.01, 1000.0, 20);
    LogCapture log;
    const LCurveNorms norms = sweep(lambdas, log.control());
    const auto lines = log.lines();
    const auto order = sweep_order(lines, 20, true);
    ASSERT_EQ(order.size(), 20u);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(order[k], std::make_pair(k + 1, 19 - k));
    EXPECT_EQ(lines.front().substr(0, 19), "  [ 1/20]  idx=19  ");
    EXPECT_EQ(lines.back().rfind("  [20/20]  idx= 0  ", 0), 0u);

    // Norms are stored in grid order and belong to their solutions.
    const double c = poisson_objective_scale(p, prepared_.raw_counts);
    for (int i = 0; i < 20; ++i) {
        // The fitted signal becomes a Poisson mean by adding the background, with
        // p.poisson_mu_floor as the lower limit for μ.
        const Eigen::VectorXd mu = poisson_mean_from_signal(A_->apply(norms.solutions[i]), prepared_.background, p.poisson_mu_floor);
        EXPECT_NEAR(norms.rho[i], std::sqrt(c * poisson_deviance(prepared_.raw_counts, mu, p.poisson_mu_floor)), 1e-9 * norms.rho[i]);
        EXPECT_NEAR(norms.eta[i], regularization_norm(p, norms.solutions[i], D2_, alpha_scale_), 1e-12 + 1e-9 * norms.eta[i]);
        EXPECT_GE(norms.solutions[i].minCoeff(), 0.0);
    }
    // The warm-started sweep must not do worse than a cold solve at any λ.
    p.poisson_mle_multistart = true;
    // The comparison runs at the smallest, middle and largest λ of the grid.
    for (int i : {0, 10, 19}) {
        const PoissonMleSolution cold = solve_poisson_mle(p, *A_, prepared_.raw_counts, prepared_.background, D2_,
                                                          lambdas[i], alpha_scale_, nullptr);
        // The objective works in scaled amplitudes, so the stored α is divided by alpha_scale
        // before it is evaluated.
        const Eigen::VectorXd beta = norms.solutions[i] / alpha_scale_;
        // The warm solution's objective is evaluated the same way the cold solver's is: counts are
        // clamped at zero, and the same scale c and μ floor are used.
        const double warm_obj = internal::poisson_mle_objective(*A_, prepared_.raw_counts.cwiseMax(0.0),
                                                                prepared_.background, D2_, lambdas[i], alpha_scale_, c,
                                                                p.poisson_mu_floor, beta, nullptr);
        // A relative slack of 1e-6 lets the warm sweep match the cold optimum without being beaten
        // by more than rounding.
        EXPECT_LE(warm_obj, cold.outcome.fun * (1 + 1e-6)) << i;
    }
}

// With low_to_high, the MLE sweep reports indices in grid order, the same as the least-squares
// methods.
TEST_F(LCurveSweepTest, OtherDirectionSweepsUpwards) {
    p.fit_method = FitMethod::poisson_mle;
    p.poisson_mle_lcurve_direction = LCurveDirection::low_to_high;
    LogCapture log;
    sweep(lcurve_lambda_grid(0.1, 10.0, 3), log.control());
    const auto order = sweep_order(log.lines(), 3, true);
    ASSERT_EQ(order.size(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(order[k], std::make_pair(k + 1, k));
}

}  // namespace
}  // namespace velorin::core

namespace velorin::core {
namespace {

// NaN or ±Inf reaching the corner, the grid or a solve fails with a clear
// error instead of producing a choice.
TEST(NonFiniteInputs, FailClearly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Eigen::Vector3d good(1.0, 2.0, 3.0);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"ρ NaN", [&] { find_lcurve_corner(Eigen::Vector3d(1.0, nan, 3.0), good); },
         "The L-curve corner needs finite norms; a solve gave NaN or infinite ρ or η."},
        {"η +Inf", [&] { find_lcurve_corner(good, Eigen::Vector3d(3.0, 2.0, inf)); },
         "The L-curve corner needs finite norms; a solve gave NaN or infinite ρ or η."},
        {"ρ −Inf", [&] { find_lcurve_corner(Eigen::Vector3d(-inf, 2.0, 3.0), good); },
         "The L-curve corner needs finite norms; a solve gave NaN or infinite ρ or η."},
        {"grid NaN end", [&] { lcurve_lambda_grid(nan, 10.0, 5); },
         "The L-curve's λ range must be finite and positive, got nan to 10."},
        {"grid infinite end", [&] { lcurve_lambda_grid(0.1, inf, 5); },
         "The L-curve's λ range must be finite and positive, got 0.1 to inf."},
        {"solver NaN data",
         [&] {
             // A single NaN on the diagonal of an otherwise valid identity matrix is enough for
             // the solver's input check to fail.
             Eigen::MatrixXd e = Eigen::MatrixXd::Identity(3, 3);
             e(0, 0) = nan;
             solve_lawson_hanson(e, Eigen::Vector3d::Ones());
         },
         "NNLS: the matrix or the right-hand side holds NaN or infinite values."},
    };
    // Each call must throw InvalidValueError with exactly the listed message; a call that returns
    // normally is reported as "no error", and any other exception type is not caught here.
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the case's name.
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace velorin::core
