// SPDX-License-Identifier: MIT
#include "core/fit_statistics.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/amplitude_solvers.h"
#include "core/core_settings.h"
#include "core/fit_methods.h"
#include "core/kernel.h"
#include "core_fixtures.h"

namespace velorin::core {
namespace {


// The deviance is 2Σ[y·ln(y/μ) − (y − μ)], where a zero count contributes 2μ. For (0,4) against
// (1,4) that gives 2·1 + 0 = 2. In the third case −3 counts as 0, giving 2·2, and a mean of 0 is
// floored to 1e-12, giving 2e-12.
TEST(PoissonStatisticsTest, DevianceExampleAndZeroBins) {
    const double floor = CoreSettings{}.poisson_mu_floor;
    EXPECT_DOUBLE_EQ(poisson_deviance(Eigen::Vector2d(0, 4), Eigen::Vector2d(1, 4), floor), 2.0);
    EXPECT_DOUBLE_EQ(poisson_deviance(Eigen::Vector2d(0, 0), Eigen::Vector2d(0.25, 3), floor), 2.0 * 3.25);
    // Negative counts count as 0; a zero mean is floored.
    EXPECT_DOUBLE_EQ(poisson_deviance(Eigen::Vector2d(-3, 0), Eigen::Vector2d(2, 0), floor), 4.0 + 2e-12);
    EXPECT_DOUBLE_EQ(poisson_deviance(Eigen::Vector3d(5, 7, 1), Eigen::Vector3d(5, 7, 1), floor), 0.0);
    const double y = 10.0, mu = 12.5;
    EXPECT_NEAR(poisson_deviance(Eigen::VectorXd::Constant(1, y), Eigen::VectorXd::Constant(1, mu), floor),
                2.0 * (y * std::log(y / mu) - (y - mu)), 1e-15);
}

// μ = signal + background, with a negative background treated as 0 and the sum floored at the
// given floor. So 3 with background −2 stays 3, while 0, −5 and 1e-20 all become 1e-12.
TEST(PoissonStatisticsTest, MeanIsFloored) {
    const double floor = CoreSettings{}.poisson_mu_floor;
    const Eigen::VectorXd mu = poisson_mean_from_signal(Eigen::Vector4d(0, -5, 3, 1e-20), -2.0, floor);
    EXPECT_EQ(mu, Eigen::Vector4d(1e-12, 1e-12, 3, 1e-12));
    EXPECT_EQ(poisson_mean_from_signal(Eigen::Vector2d(1, -1.5), 2.0, floor), Eigen::Vector2d(3, 0.5));
    EXPECT_EQ(poisson_mean_from_signal(Eigen::Vector2d(1, -1.5), 2.0, 0.75), Eigen::Vector2d(3, 0.75));
}

// Only poisson_mle with the mean deviance divides by the bin count, giving 1/8 = 0.125. Every
// other case gives 1. Empty counts also give 1, so there is no division by zero.
TEST(PoissonStatisticsTest, ObjectiveScale) {
    CoreSettings p;
    const Eigen::VectorXd counts = Eigen::VectorXd::Ones(8);
    struct Case {
        const char* method;
        bool mean;
        double expected;
    } const cases[] = {{"poisson_mle", true, 0.125}, {"poisson_mle", false, 1.0}, {"poisson_wls", true, 1.0},
                       {"unweighted_nnls", true, 1.0}};
    for (const auto& c : cases) {
        p.fit_method = *parse_fit_method(c.method);
        p.poisson_mle_use_mean_deviance = c.mean;
        EXPECT_EQ(poisson_objective_scale(p, counts), c.expected) << c.method << c.mean;
    }
    p.fit_method = FitMethod::poisson_mle;
    p.poisson_mle_use_mean_deviance = true;
    EXPECT_EQ(poisson_objective_scale(p, Eigen::VectorXd()), 1.0);
}

// The norm is ‖D2·α‖ = |2 − 0 + 4| = 6. It is divided by the scale only when normalised α is on
// and the scale is non-zero.
TEST(NormsTest, RegularizationAndResidualRules) {
    CoreSettings p;
    Eigen::MatrixXd d2(1, 3);
    d2 << 1, -2, 1;
    const Eigen::Vector3d alpha(2, 0, 4);  // D2·α = 6
    p.regularize_normalized_alpha = true;
    EXPECT_DOUBLE_EQ(regularization_norm(p, alpha, d2, 200.0), 6.0 / 200.0);
    EXPECT_DOUBLE_EQ(regularization_norm(p, alpha, d2, 0.0), 6.0);
    p.regularize_normalized_alpha = false;
    EXPECT_DOUBLE_EQ(regularization_norm(p, alpha, d2, 200.0), 6.0);

    Eigen::MatrixXd a(3, 2);
    a << 1, 0, 0, 1, 1, 1;
    const DenseKernel kernel(a);
    // Residual r = A·x − data = (1, 0, 2), so the unweighted norm is sqrt(5). Only poisson_wls
    // with weights uses W·r = (3, 0, 1), giving sqrt(10). poisson_mle and null weights fall back
    // to the unweighted norm.
    const Eigen::Vector2d x(1, 2);                 // A·x = (1, 2, 3)
    const Eigen::Vector3d data(0, 2, 1);           // r = (1, 0, 2)
    const Eigen::VectorXd w = Eigen::Vector3d(3, 5, 0.5);  // W·r = (3, 0, 1)
    const struct {
        const char* method;
        const Eigen::VectorXd* weights;
        double rho;
    } cases[] = {{"unweighted_nnls", &w, std::sqrt(5.0)}, {"poisson_mle", &w, std::sqrt(5.0)},
                 {"poisson_wls", &w, std::sqrt(10.0)}, {"poisson_wls", nullptr, std::sqrt(5.0)}};
    for (const auto& c : cases) {
        p.fit_method = *parse_fit_method(c.method);
        EXPECT_DOUBLE_EQ(data_residual_norm(p.fit_method, kernel, x, data, c.weights), c.rho) << c.method;
    }
}

// The α scale is the largest absolute coefficient, 200, and is 1 for zero or empty input. Photon
// fractions are τ·amplitude normalised to sum 1: 100 and 50 out of 150, so 100/150. All-zero
// amplitudes give all zeros rather than dividing by zero.
TEST(ScalesTest, AlphaScaleAndPhotonFractions) {
    EXPECT_EQ(alpha_regularization_scale(Eigen::Vector3d(3, -200, 150)), 200.0);
    EXPECT_EQ(alpha_regularization_scale(Eigen::Vector3d::Zero()), 1.0);
    EXPECT_EQ(alpha_regularization_scale(Eigen::VectorXd()), 1.0);

    const Eigen::Vector3d tau(100, 10, 1);
    const Eigen::VectorXd p = photon_fractions(tau, Eigen::Vector3d(1, 5, 0), 2.0);
    EXPECT_NEAR(p.sum(), 1.0, 1e-15);
    EXPECT_DOUBLE_EQ(p(0), 100.0 / 150.0);
    EXPECT_EQ(p, photon_fractions(tau, Eigen::Vector3d(1, 5, 0)));  // the rise time does not enter
    EXPECT_TRUE(photon_fractions(tau, Eigen::Vector3d::Zero()).isZero(0.0));
}

}  // namespace
}  // namespace velorin::core
