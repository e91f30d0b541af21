// SPDX-License-Identifier: MIT
#include "core/fit_statistics.h"

#include <algorithm>
#include <cmath>

#include "common/fixed_math.h"
#include "core/amplitude_solvers.h"
#include "core/fit_methods.h"

namespace velorin::core {

Eigen::VectorXd poisson_mean_from_signal(const Eigen::Ref<const Eigen::VectorXd>& signal_model,
                                         double background, double floor) {
    // A negative background is clamped to zero, so it never lowers the mean; the floor then bounds
    // every μ from below. For example, m = 0.2, background −1 and floor 0.5 give bg = 0 and μ =
    // max(0.2, 0.5) = 0.5.
    const double bg = std::max(background, 0.0);
    return signal_model.unaryExpr([bg, floor](double m) { return std::max(m + bg, floor); });
}

double poisson_deviance(const Eigen::Ref<const Eigen::VectorXd>& raw_counts,
                        const Eigen::Ref<const Eigen::VectorXd>& mu, double floor) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < raw_counts.size(); ++i) {
        const double y = std::max(raw_counts(i), 0.0);
        const double m = std::max(mu(i), floor);
        // As y → 0, y·ln(y/m) tends to 0, which leaves −(0 − m) = m. For y = 4 and m = 2 the term
        // is 4·ln 2 − 2 ≈ 0.773.
        sum += y > 0.0 ? y * fixed_math::log(y / m) - (y - m) : m;
    }
    return 2.0 * sum;
}

double poisson_objective_scale(const CoreSettings& p, const Eigen::Ref<const Eigen::VectorXd>& raw_counts) {
    if (p.fit_method == FitMethod::poisson_mle && p.poisson_mle_use_mean_deviance) {
        // The max with 1 keeps an empty record from dividing by zero; it then gets scale 1.
        return 1.0 / static_cast<double>(std::max<Eigen::Index>(raw_counts.size(), 1));
    }
    return 1.0;
}

double regularization_norm(const CoreSettings& settings, const Eigen::Ref<const Eigen::VectorXd>& alpha,
                           const Eigen::MatrixXd& D2, double alpha_scale) {
    const double s = regularization_scale(settings, alpha_scale);
    // α is divided by the scale before the difference operator acts, so η measures the curvature
    // of the rescaled amplitudes.
    return (D2 * (alpha / s)).norm();
}

double data_residual_norm(FitMethod method, const ConvolutionKernel& A, const Eigen::Ref<const Eigen::VectorXd>& alpha,
                          const Eigen::Ref<const Eigen::VectorXd>& data, const Eigen::VectorXd* weights) {
    Eigen::VectorXd r = A.apply(alpha) - data;
    // Weights are used only for poisson_wls; any other method ignores them even when passed.
    if (method == FitMethod::poisson_wls && weights != nullptr) {
        r.array() *= weights->array();
    }
    return r.norm();
}

Eigen::VectorXd photon_fractions(const Eigen::Ref<const Eigen::VectorXd>& tau,
                                 const Eigen::Ref<const Eigen::VectorXd>& alpha,
                                 std::optional<double> /*tau_rise*/) {
    const Eigen::VectorXd weighted = tau.cwiseProduct(alpha);
    const double total = weighted.sum();
    // The test is false for a NaN total as well, so that case also returns zeros.
    if (total > 0.0) return weighted / total;
    return Eigen::VectorXd::Zero(alpha.size());
}

}  // namespace velorin::core
