// SPDX-License-Identifier: MIT
#include "core/nnls.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/second_difference.h"
#include "core_fixtures.h"
#include "reference_nnls.h"

namespace velorin::core {
namespace {

// Squared residual ‖e·x − f‖², used to compare solutions that may differ where the optimum is not
// unique.
double objective(const Eigen::MatrixXd& e, const Eigen::VectorXd& f, const Eigen::VectorXd& x) {
    return (e * x - f).squaredNorm();
}

struct RandomCase {
    const char* name;
    Eigen::Index rows, cols;
    double correlation;  // share of a common column mixed into every column
};

// Four shapes (tall, wide, square, correlated) with five trials each, all from seed 1234.
// Right-hand sides lie in [−1, 2), so some amplitudes hit the bound. The result must satisfy KKT
// to 1e-10, stay nonnegative, and match the reference solver to 1e-9 scaled by the largest
// amplitude.
TEST(LawsonHansonTest, AgreesWithTheTextbookMethodAndKkt) {
    const RandomCase cases[] = {
        {"tall", 40, 10, 0.0},
        {"wide", 10, 30, 0.0},
        {"square", 50, 50, 0.0},
        {"correlated columns", 120, 40, 0.9},
    };
    std::mt19937 rng(1234);
    for (const auto& c : cases) {
        for (int trial = 0; trial < 5; ++trial) {
            SCOPED_TRACE(::testing::Message() << c.name << " trial " << trial);
            Eigen::MatrixXd e(c.rows, c.cols);
            const Eigen::VectorXd common = testing::random_vector(c.rows, rng, -1, 1);
            for (Eigen::Index j = 0; j < c.cols; ++j) {
                e.col(j) = (1 - c.correlation) * testing::random_vector(c.rows, rng, -1, 1) + c.correlation * common;
            }
            const Eigen::VectorXd f = testing::random_vector(c.rows, rng, -1, 2);
            const NnlsSolution got = solve_lawson_hanson(e, f);
            const Eigen::VectorXd want = testing::reference_lawson_hanson(e, f);
            EXPECT_LE(testing::kkt_violation(e, f, got.x), 1e-10);
            EXPECT_LE((got.x - want).cwiseAbs().maxCoeff(), 1e-9 * std::max(1.0, want.cwiseAbs().maxCoeff()));
            EXPECT_GE(got.x.minCoeff(), 0.0);

            // Warm starts (the optimum itself, its complement, every column, a
            // random set) reach the same optimum; the same point where it is
            // unique (full column rank).
            const Eigen::VectorXd complement = (want.array() > 0.0).select(0.0, Eigen::VectorXd::Ones(c.cols));
            const Eigen::VectorXd starts[] = {want, complement, Eigen::VectorXd::Ones(c.cols),
                                              testing::random_vector(c.cols, rng, -1, 1)};
            for (const Eigen::VectorXd& start : starts) {
                const NnlsSolution warm = solve_lawson_hanson(e, f, 0, &start);
                EXPECT_LE(testing::kkt_violation(e, f, warm.x), 1e-10);
                EXPECT_NEAR(objective(e, f, warm.x), objective(e, f, want), 1e-12 * f.squaredNorm());
                // Solutions are compared only when rows ≥ cols. A wide system can have many
                // optimal points, so there only the objective is checked.
                if (c.rows >= c.cols) {
                    EXPECT_LE((warm.x - want).cwiseAbs().maxCoeff(), 1e-9 * std::max(1.0, want.cwiseAbs().maxCoeff()));
                }
                EXPECT_GE(warm.x.minCoeff(), 0.0);
            }
            // Started at the optimum, the solver must finish in at most one iteration.
            const NnlsSolution from_optimum = solve_lawson_hanson(e, f, 0, &want);
            EXPECT_LE(from_optimum.iterations, 1);
        }
    }
}

TEST(LawsonHansonTest, SmallKnownSolutions) {
    struct Case {
        const char* name;
        Eigen::MatrixXd e;
        Eigen::VectorXd f;
        Eigen::VectorXd x;
    };
    Eigen::MatrixXd two_cols(3, 2);
    two_cols << 1, 1, 1, -1, 0, 1;  // f = (2, 0, 1) is 1·col0 + 1·col1 exactly
    // Cases: a negative target clipped to zero, every direction uphill (so zero), an exact
    // interior fit, and a zero right-hand side. Each must be met to 1e-14.
    const Case cases[] = {
        {"identity clips negatives", Eigen::MatrixXd::Identity(3, 3), Eigen::Vector3d(1, -2, 3), Eigen::Vector3d(1, 0, 3)},
        {"all directions uphill", Eigen::MatrixXd::Identity(2, 2), Eigen::Vector2d(-1, -1), Eigen::Vector2d(0, 0)},
        {"exact interior fit", two_cols, Eigen::Vector3d(2, 0, 1), Eigen::Vector2d(1, 1)},
        {"zero right-hand side", two_cols, Eigen::Vector3d::Zero(), Eigen::Vector2d::Zero()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd x = solve_lawson_hanson(c.e, c.f).x;
        EXPECT_LE((x - c.x).cwiseAbs().maxCoeff(), 1e-14) << x.transpose();
    }
}

// Duplicate and zero columns: the solution is not unique, but it must be optimal.
TEST(LawsonHansonTest, RankDeficientSystemsReachTheOptimum) {
    // Column 3 copies column 1, column 5 is zero, and column 6 is the mean of columns 0 and 2. f
    // is built from known amplitudes plus 0.01 noise. The zero column has zero gradient and cannot
    // lower the objective, so its amplitude must stay exactly 0.
    std::mt19937 rng(99);
    Eigen::MatrixXd e(30, 8);
    for (Eigen::Index j = 0; j < 8; ++j) e.col(j) = testing::random_vector(30, rng, 0, 1);
    e.col(3) = e.col(1);
    e.col(5).setZero();
    e.col(6) = 0.5 * e.col(0) + 0.5 * e.col(2);
    const Eigen::VectorXd f = e * (Eigen::VectorXd(8) << 1, 2, 0, 0, 3, 0, 0, 1).finished() +
                              0.01 * testing::random_vector(30, rng, -1, 1);
    const NnlsSolution got = solve_lawson_hanson(e, f);
    const Eigen::VectorXd want = testing::reference_lawson_hanson(e, f);
    EXPECT_LE(testing::kkt_violation(e, f, got.x), 1e-10);
    EXPECT_NEAR(objective(e, f, got.x), objective(e, f, want), 1e-12 * f.squaredNorm());
    EXPECT_EQ(got.x(5), 0.0);
}

// min ‖W(Aα − y)‖² + λ²‖D2·α‖² for a weighted multi-exponential kernel whose
// column norms span many decades (short lifetimes give tiny columns): the
// stacked system of the amplitude solver, where small λ leaves the smallest
// columns' gradients far below the largest columns' round-off.
struct StackedProblem {
    Eigen::MatrixXd e;
    Eigen::VectorXd f;
};

// Column norms span many decades. With dt = 0.05, τ = 1e-3 gives about τ² = 1e-6 in bin 0 and
// practically nothing later. τ = 100 gives about τ·dt = 5 in every bin.
StackedProblem decay_problem(Eigen::Index bins, Eigen::Index rates, double lambda, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const double dt = 0.05;
    Eigen::MatrixXd a(bins, rates);
    for (Eigen::Index j = 0; j < rates; ++j) {
        // Lifetimes from 0.001 to 100 (time units of dt), log-spaced.
        const double tau = std::pow(10.0, -3.0 + 5.0 * static_cast<double>(j) / static_cast<double>(rates - 1));
        // Counts in bin i of τ·exp(−t/τ): a column's size grows with τ, as in a
        // kernel convolved with a narrow IRF.
        for (Eigen::Index i = 0; i < bins; ++i) {
            const double t = static_cast<double>(i) * dt;
            a(i, j) = tau * tau * (std::exp(-t / tau) - std::exp(-(t + dt) / tau));
        }
    }
    Eigen::VectorXd truth = Eigen::VectorXd::Zero(rates);
    // Three nonzero amplitudes from 3e5 down to 0.5 put large, middle and small columns in the
    // true support.
    truth(rates / 4) = 3e5;
    truth(rates / 2) = 3e3;
    truth(rates - 3) = 0.5;
    Eigen::VectorXd y = a * truth;
    std::normal_distribution<double> noise(0.0, 1.0);
    // Adds Gaussian noise of standard deviation √max(y, 1) and clips at zero. The weights
    // 1/√max(y, 1) turn the system into a Poisson-like weighted fit.
    for (Eigen::Index i = 0; i < bins; ++i) y(i) = std::max(y(i) + std::sqrt(std::max(y(i), 1.0)) * noise(rng), 0.0);
    const Eigen::VectorXd w = (1.0 / y.array().max(1.0).sqrt()).matrix();
    const Eigen::MatrixXd d2 = second_derivative_matrix(rates);
    StackedProblem p;
    // Stacks the weighted data rows over λ·D2, with zeros in f for the penalty rows, so one NNLS
    // call solves the regularised problem.
    p.e.resize(bins + d2.rows(), rates);
    p.e.topRows(bins) = w.asDiagonal() * a;
    p.e.bottomRows(d2.rows()) = lambda * d2;
    p.f = Eigen::VectorXd::Zero(p.e.rows());
    p.f.head(bins) = w.cwiseProduct(y);
    return p;
}

// Three shapes by seven λ from 1e-3 to 1e3, each checked against a long-double reference. The
// reported and recomputed KKT residuals must both be at most 1e-12, the objective must not exceed
// the reference's by more than 1e-13 relative, and the support sizes must match.
TEST(LawsonHansonTest, IllConditionedDecayProblemsReachTheReferenceOptimum) {
    struct Case {
        Eigen::Index bins, rates;
        std::uint32_t seed;
    };
    const Case shapes[] = {{200, 40, 1}, {300, 50, 2}, {120, 30, 3}};
    const double lambdas[] = {1e-3, 1e-2, 1e-1, 1.0, 1e1, 1e2, 1e3};
    for (const Case& c : shapes) {
        Eigen::VectorXd previous;
        for (const double lambda : lambdas) {
            SCOPED_TRACE(::testing::Message() << c.bins << "x" << c.rates << " λ=" << lambda);
            const StackedProblem p = decay_problem(c.bins, c.rates, lambda, c.seed);
            const NnlsSolution got = solve_lawson_hanson(p.e, p.f);
            const Eigen::VectorXd want = testing::reference_nnls<long double>(p.e, p.f);
            EXPECT_LE(got.kkt_residual, 1e-12);
            EXPECT_LE(nnls_kkt_residual(p.e, p.f, got.x), 1e-12);
            // Not worse than the long-double optimum beyond double round-off of the objective.
            EXPECT_LE(objective(p.e, p.f, got.x), objective(p.e, p.f, want) * (1.0 + 1e-13));
            EXPECT_EQ((got.x.array() > 0.0).count(), (want.array() > 0.0).count());
            // From the second λ on, the previous λ's solution is used as a warm start. The first λ
            // finds `previous` empty and skips this check.
            if (previous.size() == c.rates) {
                const NnlsSolution warm = solve_lawson_hanson(p.e, p.f, 0, &previous);
                EXPECT_LE(warm.kkt_residual, 1e-12);
                EXPECT_LE(objective(p.e, p.f, warm.x), objective(p.e, p.f, want) * (1.0 + 1e-13));
            }
            previous = got.x;
        }
    }
}

// A residual scaled by the largest column hides a small column's descent
// direction; the per-column measure must not.
TEST(LawsonHansonTest, KktResidualSeesSmallColumns) {
    // Columns of size 1e6 and 1e-6 with f = (1e6, 1). The optimum is x = (1, 1e6), since 1e-6 ·
    // 1e6 = 1. The point (1, 0) leaves column 2 a negative gradient, which the per-column residual
    // must report.
    Eigen::MatrixXd e(2, 2);
    e << 1e6, 0, 0, 1e-6;
    const Eigen::Vector2d f(1e6, 1.0);
    // x = (1, 0) is optimal for the big column but leaves column 2's gradient 1e-6 > 0.
    EXPECT_GT(nnls_kkt_residual(e, f, Eigen::Vector2d(1.0, 0.0)), 1e-9);
    const NnlsSolution got = solve_lawson_hanson(e, f);
    EXPECT_NEAR(got.x(1), 1e6, 1e-3);
    EXPECT_LE(got.kkt_residual, 1e-14);
}

TEST(LawsonHansonTest, NonFiniteInputsFail) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    // Places NaN, +∞ and −∞ first in e, then in f. e is restored before f is spoiled, so each
    // throw comes from one input.
    for (const double v : bad) {
        SCOPED_TRACE(v);
        Eigen::MatrixXd e = Eigen::MatrixXd::Identity(3, 2);
        Eigen::VectorXd f = Eigen::VectorXd::Ones(3);
        e(1, 1) = v;
        EXPECT_THROW(solve_lawson_hanson(e, f), InvalidValueError);
        e(1, 1) = 1.0;
        f(2) = v;
        EXPECT_THROW(solve_lawson_hanson(e, f), InvalidValueError);
    }
}

TEST(LawsonHansonTest, IterationLimitIsReported) {
    std::mt19937 rng(5);
    Eigen::MatrixXd e(20, 10);
    for (Eigen::Index j = 0; j < 10; ++j) e.col(j) = testing::random_vector(20, rng, 0, 1);
    // f = e·1 puts all ten amplitudes in the optimum's support, which a limit of 2 iterations does
    // not reach, so the exact limit message must be thrown.
    const Eigen::VectorXd f = e * Eigen::VectorXd::Ones(10);
    try {
        solve_lawson_hanson(e, f, 2);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& err) {
        EXPECT_STREQ(err.what(), "NNLS solver did not converge within 2 iterations.");
    }
}

}  // namespace
}  // namespace velorin::core
