// SPDX-License-Identifier: MIT
#include "core/nnls.h"

#include <random>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core_fixtures.h"

namespace velorin::core {
namespace {

double objective(const Eigen::MatrixXd& e, const Eigen::VectorXd& f, const Eigen::VectorXd& x) {
    return (e * x - f).squaredNorm();
}

struct RandomCase {
    const char* name;
    Eigen::Index rows, cols;
    double correlation;  // share of a common column mixed into every column
};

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
                if (c.rows >= c.cols) {
                    EXPECT_LE((warm.x - want).cwiseAbs().maxCoeff(), 1e-9 * std::max(1.0, want.cwiseAbs().maxCoeff()));
                }
                EXPECT_GE(warm.x.minCoeff(), 0.0);
            }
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

TEST(LawsonHansonTest, IterationLimitIsReported) {
    std::mt19937 rng(5);
    Eigen::MatrixXd e(20, 10);
    for (Eigen::Index j = 0; j < 10; ++j) e.col(j) = testing::random_vector(20, rng, 0, 1);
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
