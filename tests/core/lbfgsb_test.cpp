// SPDX-License-Identifier: MIT
#include "core/lbfgsb.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velorin::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rosenbrock's function, (1 − x0)² + 100(x1 − x0²)², with its analytic gradient written into g in
// place; its only minimum is 0 at (1, 1), reached through a curved, narrow valley.
double rosenbrock(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const double a = 1.0 - x(0);
    const double b = x(1) - x(0) * x(0);
    g(0) = -2.0 * a - 400.0 * x(0) * b;
    g(1) = 200.0 * b;
    return a * a + 100.0 * b * b;
}

// From the classic start (−1.2, 1) with both bounds infinite, the tight ftol and pgtol must carry
// the solution within 1e-6 of (1, 1); more than 10 iterations shows the valley was followed rather
// than stepped over.
TEST(LbfgsbTest, UnboundedRosenbrockConverges) {
    LbfgsbSettings settings;
    settings.ftol = 1e-15;
    settings.pgtol = 1e-10;
    const LbfgsbResult r = minimize_lbfgsb(rosenbrock, Eigen::Vector2d(-1.2, 1.0), Eigen::Vector2d::Constant(-kInf),
                                           Eigen::Vector2d::Constant(kInf), settings);
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.message.rfind("CONVERGENCE: ", 0), 0u) << r.message;
    EXPECT_NEAR(r.x(0), 1.0, 1e-6);
    EXPECT_NEAR(r.x(1), 1.0, 1e-6);
    EXPECT_GT(r.iterations, 10);
    EXPECT_GE(r.evaluations, r.iterations);
}

// Minimum of Σ (x_i − c_i)² outside the box: the solution sits on the bounds and
// no evaluation ever leaves the box.
TEST(LbfgsbTest, BoundsHoldAtEveryEvaluation) {
    // Each coordinate's target sits at a different place against its box: x0 = 3 above its upper
    // bound 1, x1 = −2 below its lower bound 0, x2 = 0.5 inside, and x3 = −7 above its upper bound
    // −8, so the expected answer is (1, 0, 0.5, −8).
    const Eigen::Vector4d target(3.0, -2.0, 0.5, -7.0);
    const Eigen::Vector4d lower(0.0, 0.0, 0.0, -kInf);
    const Eigen::Vector4d upper(1.0, kInf, kInf, -8.0);
    int outside = 0;
    // Counts every evaluation with any coordinate outside the box; the start (5, 5, −3, 0) is
    // itself outside in x0, x2 and x3, so a zero count also requires the start to be moved into
    // the box before the first call.
    const ObjectiveAndGradient f = [&](const Eigen::VectorXd& x, Eigen::VectorXd& g) {
        for (int i = 0; i < 4; ++i) {
            if (x(i) < lower(i) || x(i) > upper(i)) ++outside;
        }
        g = 2.0 * (x - target);
        return (x - target).squaredNorm();
    };
    LbfgsbSettings settings;
    settings.pgtol = 1e-10;
    const LbfgsbResult r = minimize_lbfgsb(f, Eigen::Vector4d(5.0, 5.0, -3.0, 0.0), lower, upper, settings);
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(outside, 0);
    EXPECT_TRUE(r.x.isApprox(Eigen::Vector4d(1.0, 0.0, 0.5, -8.0), 1e-9)) << r.x.transpose();
}

// Three iterations cannot reach Rosenbrock's minimum, so the run must report failure with the
// limit message and an iteration count of exactly 3.
TEST(LbfgsbTest, IterationLimitIsNotSuccess) {
    LbfgsbSettings settings;
    settings.max_iterations = 3;
    const LbfgsbResult r = minimize_lbfgsb(rosenbrock, Eigen::Vector2d(-1.2, 1.0), Eigen::Vector2d::Constant(-kInf),
                                           Eigen::Vector2d::Constant(kInf), settings);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.iterations, 3);
    EXPECT_EQ(r.message, "STOP: TOTAL NO. OF ITERATIONS REACHED LIMIT");
    Eigen::VectorXd g(2);
    // g is only scratch space here; the objective is recomputed at r.x and must equal r.f exactly.
    EXPECT_DOUBLE_EQ(r.f, rosenbrock(r.x, g));  // f belongs to the returned x
}

}  // namespace
}  // namespace velorin::core
