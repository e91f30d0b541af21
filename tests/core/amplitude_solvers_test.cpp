// SPDX-License-Identifier: MIT
#include "core/amplitude_solvers.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/core_settings.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"
#include "core/poisson_newton.h"
#include "core/second_difference.h"
#include "core_fixtures.h"

namespace velorin::core {
namespace {

using testing::LogCapture;

// A 150-bin, 20-rate problem: two lifetime bumps through a Gaussian IRF, peak
// 200 counts exactly, deterministic Poisson-like noise, Poisson weights.
class SolverProblem : public ::testing::Test {
protected:
    void SetUp() override {
        p.dt = 0.1;
        p.M = 20;
        // A dense 150-bin kernel with 20 rates and bin width p.dt.
        kernel = testing::small_kernel(150, 20, 0.05, 20.0, 10.0, 2.0, p.dt);
        // D2 has M − 2 = 18 rows, the penalty block of the stacked system.
        d2 = second_derivative_matrix(20);
        alpha_true = Eigen::VectorXd::Zero(20);
        // Two bumps, over rates 4–6 and 13–15.
        alpha_true.segment(4, 3) << 1, 2, 1;
        alpha_true.segment(13, 3) << 2, 4, 2;
        const Eigen::VectorXd clean = kernel->apply(alpha_true);
        std::mt19937 rng(2024);
        std::normal_distribution<double> normal(0.0, 1.0);
        // The kernel is linear, so scaling alpha_true by the same factor keeps kernel · alpha_true
        // equal to mean, whose peak is exactly 200.
        const double scale = 200.0 / clean.maxCoeff();
        alpha_true *= scale;
        mean = clean * scale;
        signal = mean;
        // The noise has a standard deviation of sqrt(mean + 1), which stays positive in bins where
        // the mean is zero.
        for (Eigen::Index i = 0; i < signal.size(); ++i) signal(i) += std::sqrt(mean(i) + 1.0) * normal(rng);
        Eigen::Index peak = 0;
        signal.cwiseAbs().maxCoeff(&peak);
        // The bin of largest magnitude is set to 200, so the data peak is exactly 200;
        // alpha_regularization_scale must return that value, as the first test asserts.
        signal(peak) = 200.0;
        // Weights are 1/sqrt(max(y, 0) + 1): negative noisy bins are clipped, and the +1 avoids
        // dividing by zero.
        weights = (signal.cwiseMax(0.0).array() + 1.0).rsqrt().matrix();
    }

    // The stacked (N + M − 2) × M system the description defines.
    void stacked(bool weighted, double penalty, Eigen::MatrixXd& e, Eigen::VectorXd& f) const {
        const auto* dense = dynamic_cast<const DenseKernel*>(kernel.get());
        const Eigen::Index n = dense->rows();
        e.resize(n + d2.rows(), 20);
        f = Eigen::VectorXd::Zero(e.rows());
        e.topRows(n) = dense->matrix();
        f.head(n) = signal;
        // Only the data rows are weighted; the penalty rows and their zero targets are left
        // unweighted.
        if (weighted) {
            e.topRows(n) = weights.asDiagonal() * dense->matrix();
            f.head(n) = weights.cwiseProduct(signal);
        }
        e.bottomRows(d2.rows()) = penalty * d2;
    }

    CoreSettings p;
    std::unique_ptr<DenseKernel> kernel;
    Eigen::MatrixXd d2;
    Eigen::VectorXd alpha_true, mean, signal, weights;
};

TEST_F(SolverProblem, NnlsIsTheExactSolutionOfTheStackedProblem) {
    // The penalty scaling below assumes the scale is exactly 200.
    ASSERT_EQ(alpha_regularization_scale(signal), 200.0);
    struct Case {
        const char* method;
        bool normalized;
        double lambda;
    } const cases[] = {
        {"unweighted_nnls", true, 0.0},  {"unweighted_nnls", true, 1.0},   {"unweighted_nnls", true, 50.0},
        {"unweighted_nnls", false, 0.05}, {"unweighted_nnls", false, 3.0}, {"poisson_wls", true, 0.0},
        {"poisson_wls", true, 0.3},      {"poisson_wls", true, 20.0},     {"poisson_wls", false, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.method << " normalized=" << c.normalized << " λ=" << c.lambda);
        p.fit_method = *parse_fit_method(c.method);
        p.regularize_normalized_alpha = c.normalized;
        // With normalisation on and a peak of 200 counts the penalty rows are (λ/200)·D2.
        const double penalty = c.normalized ? c.lambda / 200.0 : c.lambda;
        Eigen::MatrixXd e;
        Eigen::VectorXd f;
        stacked(std::string(c.method) == "poisson_wls", penalty, e, f);

        // solve_nnls receives λ and the scale 200 and must build the same penalty rows itself.
        const Eigen::VectorXd got = solve_nnls(p, *kernel, signal, d2, c.lambda, &weights, 200.0);
        const Eigen::VectorXd want = testing::reference_lawson_hanson(e, f);
        const double f_got = (e * got - f).squaredNorm();
        const double f_want = (e * want - f).squaredNorm();
        EXPECT_GE(got.minCoeff(), 0.0);
        // The result must be non-negative, meet the KKT conditions to 1e-9, and fit the stacked
        // problem no worse than the reference, to a relative 1e-9.
        EXPECT_LE(testing::kkt_violation(e, f, got), 1e-9);
        EXPECT_LE(f_got, f_want * (1.0 + 1e-9));
        // Coefficients are compared only when λ > 0; at λ = 0 only optimality and the objective
        // are checked.
        if (c.lambda > 0.0) {
            EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-6 * want.cwiseAbs().maxCoeff());
        }
    }
}

TEST_F(SolverProblem, WeightsOnlyCountForPoissonWls) {
    p.fit_method = FitMethod::unweighted_nnls;
    const Eigen::VectorXd with = solve_nnls(p, *kernel, signal, d2, 1.0, &weights, 200.0);
    // unweighted_nnls must ignore the weights entirely: passing them or nullptr gives
    // bit-identical results.
    EXPECT_EQ(with, solve_nnls(p, *kernel, signal, d2, 1.0, nullptr, 200.0));
    p.fit_method = FitMethod::poisson_wls;
    // poisson_wls uses the weights, and the result must differ from the unweighted one by more
    // than 1e-6 relative.
    EXPECT_GT((solve_nnls(p, *kernel, signal, d2, 1.0, &weights, 200.0) - with).norm(), 1e-6 * with.norm());
    // With no weights, poisson_wls falls back to the unweighted result exactly.
    EXPECT_EQ(solve_nnls(p, *kernel, signal, d2, 1.0, nullptr, 200.0), with);
}

TEST_F(SolverProblem, OneReductionServesEveryLambda) {
    p.fit_method = FitMethod::poisson_wls;
    // The data part is reduced once; solving each λ from it must match the direct call bit for
    // bit.
    const LeastSquaresReduction& reduced = reduce_nnls_data(p, *kernel, signal, &weights);
    for (double lambda : {0.0, 0.01, 1.0, 100.0}) {
        EXPECT_EQ(solve_nnls(p, reduced, d2, lambda, 200.0), solve_nnls(p, *kernel, signal, d2, lambda, &weights, 200.0))
            << lambda;
    }
}

// Two identical rates: the data block is rank deficient. λ = 0 leaves a flat
// direction; the solution must still be optimal.
TEST(NnlsRankDeficientTest, DuplicateColumns) {
    CoreSettings p;
    p.dt = 0.1;
    const auto base = testing::small_kernel(80, 6, 0.1, 10.0, 10.0, 2.0, p.dt);
    Eigen::MatrixXd a(80, 7);
    a.leftCols(6) = base->matrix();
    // Column 6 duplicates column 2, so the data block has rank 6.
    a.col(6) = a.col(2);
    const DenseKernel kernel(a);
    // y comes exactly from a non-negative alpha, so a fit with zero residual exists.
    const Eigen::VectorXd y = a * (Eigen::VectorXd(7) << 5, 0, 3, 0, 8, 1, 0).finished();
    const Eigen::MatrixXd d2 = second_derivative_matrix(7);
    for (double lambda : {0.0, 0.5}) {
        SCOPED_TRACE(lambda);
        Eigen::MatrixXd e(80 + 5, 7);
        e.topRows(80) = a;
        e.bottomRows(5) = lambda * d2;
        Eigen::VectorXd f = Eigen::VectorXd::Zero(85);
        f.head(80) = y;
        // Without normalisation the penalty rows are λ · D2 directly; the call passes no weights
        // or scale.
        p.regularize_normalized_alpha = false;
        const Eigen::VectorXd got = solve_nnls(p, kernel, y, d2, lambda);
        const Eigen::VectorXd want = testing::reference_lawson_hanson(e, f);
        EXPECT_LE(testing::kkt_violation(e, f, got), 1e-9);
        // Only objective values are compared, because columns 2 and 6 are interchangeable in the
        // data block.
        EXPECT_NEAR((e * got - f).squaredNorm(), (e * want - f).squaredNorm(), 1e-12 * f.squaredNorm());
    }
}

TEST_F(SolverProblem, PoissonGradientMatchesFiniteDifferences) {
    p.fit_method = FitMethod::poisson_mle;
    std::mt19937 rng(8);
    const Eigen::VectorXd y = mean.array().round().matrix();
    // s is the alpha scale (alpha = s · β) and c = 1/N weights the deviance.
    const double background = 3.0, lambda = 0.7, s = 200.0, c = 1.0 / 150.0;
    // Every β is strictly positive, so central differences never step below zero.
    const Eigen::VectorXd beta = testing::random_vector(20, rng, 0.0005, 0.02);
    Eigen::VectorXd grad;
    const double f0 = internal::poisson_mle_objective(*kernel, y, background, d2, lambda, s, c, p.poisson_mu_floor, beta, &grad);
    const Eigen::VectorXd alpha = s * beta;
    const Eigen::VectorXd mu = poisson_mean_from_signal(kernel->apply(alpha), background, p.poisson_mu_floor);
    // The objective must equal c · deviance + λ² ‖D2 β‖², recomputed independently here.
    EXPECT_NEAR(f0, c * poisson_deviance(y, mu, p.poisson_mu_floor) + lambda * lambda * (d2 * beta).squaredNorm(), 1e-12 * f0);
    for (Eigen::Index j = 0; j < 20; ++j) {
        // The step is relative to β_j, so β_j − h stays positive for every j.
        const double h = 1e-6 * beta(j);
        Eigen::VectorXd up = beta, down = beta;
        up(j) += h;
        down(j) -= h;
        const double fd = (internal::poisson_mle_objective(*kernel, y, background, d2, lambda, s, c, p.poisson_mu_floor, up, nullptr) -
                           internal::poisson_mle_objective(*kernel, y, background, d2, lambda, s, c, p.poisson_mu_floor, down, nullptr)) /
                          (2.0 * h);
        // The tolerance is 1e-5 relative, or absolute once |fd| is below 1.
        EXPECT_NEAR(grad(j), fd, 1e-5 * std::max(1.0, std::abs(fd))) << j;
    }
}

TEST_F(SolverProblem, PoissonMleFitsWithinTheBounds) {
    p.fit_method = FitMethod::poisson_mle;
    const Eigen::VectorXd y = mean.array() + 2.0;  // noise-free counts on a background of 2
    LogCapture capture;
    const PoissonMleSolution sol =
        solve_poisson_mle(p, *kernel, y, 2.0, d2, 1e-3, 200.0, nullptr, nullptr, &capture.control());
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(sol.outcome.success) << sol.outcome.message;
    EXPECT_GE(sol.alpha.minCoeff(), 0.0);
    const Eigen::VectorXd mu = poisson_mean_from_signal(kernel->apply(sol.alpha), 2.0, p.poisson_mu_floor);
    // The noise-free counts must be fitted almost exactly: mean deviance below 1e-5.
    EXPECT_LT(poisson_deviance(y, mu, p.poisson_mu_floor) / 150.0, 1e-5);
    EXPECT_NEAR(sol.outcome.fun,
                poisson_deviance(y, mu, p.poisson_mu_floor) / 150.0 + 1e-6 * (d2 * (sol.alpha / 200.0)).squaredNorm(), 1e-12);
    // At least as good as the truth, stationary on the free set (to the precision
    // the relative-change test leaves), uphill into the bound.
    Eigen::VectorXd grad;
    EXPECT_LE(sol.outcome.fun, internal::poisson_mle_objective(*kernel, y, 2.0, d2, 1e-3, 200.0, 1.0 / 150.0,
                                                               p.poisson_mu_floor, alpha_true / 200.0, nullptr));
    internal::poisson_mle_objective(*kernel, y, 2.0, d2, 1e-3, 200.0, 1.0 / 150.0, p.poisson_mu_floor, sol.alpha / 200.0, &grad);
    for (Eigen::Index j = 0; j < 20; ++j) {
        // Free coefficients need a near-zero gradient; coefficients at the bound need a gradient
        // no more negative than -1e-4.
        if (sol.alpha(j) > 0.0) {
            EXPECT_LE(std::abs(grad(j)), 1e-4) << j;
        } else {
            EXPECT_GE(grad(j), -1e-4) << j;
        }
    }
}

TEST_F(SolverProblem, PoissonMleWarnsWhenTheKeptRunFails) {
    p.fit_method = FitMethod::poisson_mle;
    // A single allowed iteration forces the iteration-limit stop.
    p.poisson_mle_maxiter = 1;
    LogCapture capture;
    const PoissonMleSolution sol =
        solve_poisson_mle(p, *kernel, mean, 0.0, d2, 0.1, 200.0, nullptr, nullptr, &capture.control());
    EXPECT_FALSE(sol.outcome.success);
    EXPECT_EQ(sol.outcome.nit, 1);
    // rfind at position 0 returning 0 means the captured text starts with this warning.
    EXPECT_EQ(capture.text().rfind("  [Poisson MLE warning] STOP: ITERATION LIMIT 1 REACHED (projected gradient ", 0), 0u)
        << capture.text();
    EXPECT_GE(sol.alpha.minCoeff(), 0.0);
}

TEST_F(SolverProblem, PoissonMleStarts) {
    p.fit_method = FitMethod::poisson_mle;
    const Eigen::VectorXd y = mean.array().round().matrix();
    // The cold solve uses the default starts and serves as the optimum for the warm start.
    const PoissonMleSolution cold = solve_poisson_mle(p, *kernel, y, 0.0, d2, 0.1, 200.0);

    // A warm start at the optimum, alone: little left to do.
    p.poisson_mle_multistart = false;
    const PoissonMleSolution warm = solve_poisson_mle(p, *kernel, y, 0.0, d2, 0.1, 200.0, &cold.alpha);
    // Started at the optimum, the solve needs fewer iterations and ends no worse.
    EXPECT_LT(warm.outcome.nit, cold.outcome.nit);
    EXPECT_LE(warm.outcome.fun, cold.outcome.fun);

    // A poor warm start with multistart: the NNLS start does better and is kept.
    const Eigen::VectorXd poor = Eigen::VectorXd::Constant(20, -1.0);  // clipped to 0
    p.poisson_mle_maxiter = 3;
    p.poisson_mle_multistart = false;
    const PoissonMleSolution alone = solve_poisson_mle(p, *kernel, y, 0.0, d2, 0.1, 200.0, &poor);
    p.poisson_mle_multistart = true;
    const PoissonMleSolution both = solve_poisson_mle(p, *kernel, y, 0.0, d2, 0.1, 200.0, &poor);
    // Under a three-iteration cap, multistart must reach a lower objective than the poor start
    // alone.
    EXPECT_LT(both.outcome.fun, alone.outcome.fun);
}

// An independent minimiser of the same objective: a log-barrier method with
// damped Newton steps on the dense kernel, barrier weight driven to 1e-13.
Eigen::VectorXd barrier_optimum(const Eigen::MatrixXd& a, const Eigen::VectorXd& y, double background,
                                const Eigen::MatrixXd& d2, double lambda, double s, double c) {
    const Eigen::Index m = a.cols();
    // Barrier objective: 2c · dev + λ² ‖D2 b‖² − τ Σ log b; bins with y = 0 contribute only μ to
    // dev.
    const auto value = [&](const Eigen::VectorXd& b, double tau) {
        const Eigen::VectorXd mu = (s * (a * b)).array() + background;
        double dev = 0.0;
        for (Eigen::Index i = 0; i < y.size(); ++i) dev += y(i) > 0 ? y(i) * std::log(y(i) / mu(i)) - (y(i) - mu(i)) : mu(i);
        return 2.0 * c * dev + lambda * lambda * (d2 * b).squaredNorm() - tau * b.array().log().sum();
    };
    // The start is strictly inside the positive orthant, as the log barrier needs.
    Eigen::VectorXd beta = Eigen::VectorXd::Constant(m, 1e-2);
    // τ falls by a factor of ten from 1e-3 to 1e-13, eleven stages, each warm-started from the
    // last.
    for (double tau = 1e-3; tau >= 1e-13; tau *= 0.1) {
        for (int it = 0; it < 100; ++it) {
            const Eigen::VectorXd mu = (s * (a * beta)).array() + background;
            const Eigen::VectorXd g = s * a.transpose() * (2.0 * c * (1.0 - y.array() / mu.array())).matrix() +
                                      2.0 * lambda * lambda * d2.transpose() * (d2 * beta) -
                                      (tau / beta.array()).matrix();
            // The exact Hessian: the Poisson term gives weights y/μ², and the barrier adds τ/β² on
            // the diagonal.
            const Eigen::MatrixXd h = s * s * a.transpose() * (2.0 * c * y.array() / mu.array().square()).matrix().asDiagonal() * a +
                                      2.0 * lambda * lambda * d2.transpose() * d2 +
                                      Eigen::MatrixXd((tau / beta.array().square()).matrix().asDiagonal());
            const Eigen::VectorXd step = -h.ldlt().solve(g);
            double t = 1.0;
            while (((beta + t * step).array() <= 0.0).any()) t *= 0.5;
            const double f0 = value(beta, tau);
            while (t > 1e-12 && value(beta + t * step, tau) > f0 + 1e-4 * t * g.dot(step)) t *= 0.5;
            beta += t * step;
            // Stops when the Newton decrement falls below 1e-15 relative to the objective.
            if (-g.dot(step) < 1e-15 * std::max(1.0, std::abs(f0))) break;
        }
    }
    return beta;
}

// Small problems with certified optima: the Newton result meets the
// projected-gradient test, agrees with the barrier solution, and is reached
// from every start.
TEST_F(SolverProblem, PoissonMleReachesTheCertifiedOptimumFromEveryStart) {
    p.fit_method = FitMethod::poisson_mle;
    p.poisson_mle_multistart = false;
    // A dense copy built from the kernel's columns, for the barrier's matrix products.
    const Eigen::MatrixXd a = [&] {
        Eigen::MatrixXd m(150, 20);
        for (Eigen::Index j = 0; j < 20; ++j) m.col(j) = kernel->column(j);
        return m;
    }();
    const Eigen::VectorXd y = mean.array().round().matrix();
    std::mt19937 rng(31);
    for (const double lambda : {1e-2, 0.1, 1.0, 10.0}) {
        SCOPED_TRACE(lambda);
        const double s = 200.0, c = 1.0 / 150.0, background = 1.5;
        const Eigen::VectorXd reference = barrier_optimum(a, y, background, d2, lambda, s, c);
        const double f_ref = internal::poisson_mle_objective(*kernel, y, background, d2, lambda, s, c, p.poisson_mu_floor, reference, nullptr);
        // Three starts: zero, the truth, and random values up to five times the truth's largest
        // coefficient.
        const Eigen::VectorXd starts[] = {Eigen::VectorXd::Zero(20), alpha_true,
                                          testing::random_vector(20, rng, 0.0, 5.0 * alpha_true.maxCoeff())};
        for (const Eigen::VectorXd& start : starts) {
            LogCapture capture;
            const PoissonMleSolution sol =
                solve_poisson_mle(p, *kernel, y, background, d2, lambda, s, &start, nullptr, &capture.control());
            EXPECT_EQ(capture.text(), "");
            EXPECT_TRUE(sol.outcome.success) << sol.outcome.message;
            EXPECT_LE(sol.outcome.gradient_ratio, 1e-9);
            EXPECT_LE(sol.outcome.fun, f_ref + 1e-12 * std::abs(f_ref));
            // The solver's alpha divided by s must match the barrier's β to 1e-5 of its largest
            // entry.
            EXPECT_LE((sol.alpha / s - reference).cwiseAbs().maxCoeff(), 1e-5 * reference.cwiseAbs().maxCoeff());
        }
    }
}

// A sweep that shares one workspace (kept Hessian, free sets, NNLS seeds) and
// warm-starts each λ from the last, with the later start tried at the earlier
// one's optimum, lands where an independent cold solve of each λ does. A
// point offered as the first step that does not decrease the objective is
// refused, and the run still reaches the optimum.
TEST_F(SolverProblem, PoissonMleSweepWithSharedWorkspaceMatchesColdSolves) {
    p.fit_method = FitMethod::poisson_mle;
    const Eigen::VectorXd y = mean.array().round().matrix();
    const double s = 200.0, background = 1.5;
    // One workspace is carried across every λ of the sweep.
    PoissonNewtonWorkspace workspace;
    Eigen::VectorXd warm;
    // λ falls from 100 to 0.01; the first solve has no warm start.
    for (const double lambda : {100.0, 10.0, 1.0, 0.1, 1e-2}) {
        SCOPED_TRACE(lambda);
        LogCapture capture;
        const PoissonMleSolution swept = solve_poisson_mle(p, *kernel, y, background, d2, lambda, s,
                                                           warm.size() > 0 ? &warm : nullptr, &workspace,
                                                           &capture.control());
        const PoissonMleSolution cold =
            solve_poisson_mle(p, *kernel, y, background, d2, lambda, s, nullptr, nullptr, &capture.control());
        EXPECT_EQ(capture.text(), "");
        EXPECT_TRUE(swept.outcome.success) << swept.outcome.message;
        EXPECT_LE(swept.outcome.gradient_ratio, 1e-9);
        EXPECT_LE(std::abs(swept.outcome.fun - cold.outcome.fun), 1e-12 * std::abs(cold.outcome.fun));
        EXPECT_LE((swept.alpha - cold.alpha).cwiseAbs().maxCoeff(), 1e-5 * cold.alpha.cwiseAbs().maxCoeff());
        warm = swept.alpha;
    }

    PoissonNewtonProblem problem;
    problem.A = kernel.get();
    problem.y = y;
    problem.background = background;
    problem.D2 = &d2;
    problem.lambda = 0.1;
    problem.s = s;
    // c is taken from poisson_objective_scale, as the solver would compute it.
    problem.c = poisson_objective_scale(p, y);
    problem.mu_floor = p.poisson_mu_floor;
    const PoissonNewtonResult plain = minimize_poisson_newton(problem, alpha_true / s, 200);
    ASSERT_TRUE(plain.success) << plain.message;
    // 50 times the largest true coefficient in every entry, offered as the first step; it must be
    // refused without spoiling the result.
    const Eigen::VectorXd far = Eigen::VectorXd::Constant(20, 50.0 * alpha_true.maxCoeff() / s);
    const PoissonNewtonResult refused = minimize_poisson_newton(problem, alpha_true / s, 200, nullptr, nullptr, &far);
    EXPECT_TRUE(refused.success) << refused.message;
    EXPECT_LE(std::abs(refused.f - plain.f), 1e-12 * std::abs(plain.f));
    const PoissonNewtonResult guided =
        minimize_poisson_newton(problem, alpha_true / s, 200, nullptr, nullptr, &plain.beta);
    EXPECT_TRUE(guided.success) << guided.message;
    EXPECT_EQ(guided.iterations, 1);
    EXPECT_EQ(guided.f, plain.f);
}

TEST_F(SolverProblem, SolveAlphaDispatchesOnTheMethod) {
    const Eigen::VectorXd raw = mean.array().round().matrix();
    const Eigen::VectorXd junk = Eigen::VectorXd::Constant(20, 5.0);
    p.fit_method = FitMethod::poisson_wls;
    // poisson_wls must ignore the raw counts, the background and the junk warm start, matching
    // solve_nnls exactly.
    EXPECT_EQ(solve_alpha(p, *kernel, signal, raw, 0.0, d2, 1.0, &weights, 200.0, &junk),
              solve_nnls(p, *kernel, signal, d2, 1.0, &weights, 200.0));
    p.fit_method = FitMethod::poisson_mle;
    // poisson_mle must fit the raw counts, not the signal, matching solve_poisson_mle exactly.
    EXPECT_EQ(solve_alpha(p, *kernel, signal, raw, 0.0, d2, 1.0, &weights, 200.0),
              solve_poisson_mle(p, *kernel, raw, 0.0, d2, 1.0, 200.0).alpha);
}

}  // namespace
}  // namespace velorin::core
