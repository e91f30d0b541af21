// SPDX-License-Identifier: MIT
#include "core/lcurve.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "common/fixed_math.h"
#include "common/errors.h"
#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"

namespace velorin::core {

// Geometric spacing in λ. For lambda_min = 1e-3, lambda_max = 10 and n = 5: lo = −3, step = 1,
// grid 1e-3, 1e-2, 1e-1, 1, 10.
Eigen::VectorXd lcurve_lambda_grid(double lambda_min, double lambda_max, std::int64_t n) {
    if (n < 1) throw InvalidValueError(velorin::format("The L-curve needs at least one λ value, got {}.", n));
    // Written as a negated conjunction so that a NaN end also fails the check.
    if (!(std::isfinite(lambda_min) && std::isfinite(lambda_max) && lambda_min > 0.0 && lambda_max > 0.0)) {
        throw InvalidValueError(velorin::format("The L-curve's λ range must be finite and positive, got {} to {}.",
                                                lambda_min, lambda_max));
    }
    Eigen::VectorXd grid(n);
    // n = 1 would make step divide by zero; the single point is lambda_min and lambda_max is not
    // used.
    if (n == 1) {
        grid[0] = lambda_min;
        return grid;
    }
    const double lo = fixed_math::log10(lambda_min);
    const double step = (fixed_math::log10(lambda_max) - lo) / static_cast<double>(n - 1);
    for (Eigen::Index i = 0; i < n; ++i) grid[i] = fixed_math::exp10(lo + static_cast<double>(i) * step);
    return grid;
}

namespace internal {

bool lcurve_path_is_monotonic(const Eigen::VectorXd& rho, const Eigen::VectorXd& eta) {
    for (Eigen::Index i = 0; i + 1 < rho.size(); ++i) {
        // Tolerances are relative with a floor of 1: for ρ_i = 1e4, a drop of up to 1e-4 is still
        // accepted; below 1 the allowance is 1e-8 absolute.
        if (rho[i + 1] - rho[i] < -1e-8 * std::max(1.0, rho[i])) return false;
        if (eta[i + 1] - eta[i] > 1e-8 * std::max(1.0, eta[i])) return false;
    }
    return true;
}

}  // namespace internal

LCurveNorms compute_lcurve_norms(const CoreSettings& p, const ConvolutionKernel& A,
                                 const Eigen::VectorXd& signal_counts, const Eigen::VectorXd& raw_counts,
                                 double background, const Eigen::VectorXd* weights, double alpha_scale,
                                 const Eigen::MatrixXd& D2, const Eigen::VectorXd& lambda_values,
                                 const RunControl& control) {
    const bool mle = p.fit_method == FitMethod::poisson_mle;
    const Eigen::Index n = lambda_values.size();
    const bool high_to_low = mle && p.poisson_mle_lcurve_direction == LCurveDirection::high_to_low;
    // c scales the deviance into ρ only for poisson_mle; the least-squares branch never reads it.
    const double c = mle ? poisson_objective_scale(p, raw_counts) : 1.0;

    LCurveNorms out;
    out.rho.resize(n);
    out.eta.resize(n);
    out.solutions.resize(static_cast<std::size_t>(n));

    // One QR of the data block serves every λ of the least-squares sweep, and
    // each λ's active set starts from its neighbour's solution.
    const LeastSquaresReduction* reduction = mle ? nullptr : &reduce_nnls_data(p, A, signal_counts, weights);

    // Empty for the first point, so the first solve starts cold; afterwards it holds the
    // amplitudes of the point solved just before.
    std::optional<Eigen::VectorXd> warm;
    // The workspace lives in the returned LCurveNorms, so later solves of the same record can
    // reuse the Hessian built during the sweep.
    PoissonNewtonWorkspace& newton = out.newton;  // one data Hessian for the sweep, rebuilt when stale
    for (Eigen::Index pos = 1; pos <= n; ++pos) {
        throw_if_cancelled(control);
        control.report("L-curve", pos - 1, n);
        // Maps the visit count to a grid index: with n = 5 and high_to_low, i runs 4, 3, 2, 1, 0.
        // Results are stored at i, so rho, eta and solutions stay in ascending λ order either way.
        const Eigen::Index i = high_to_low ? n - pos : pos - 1;
        const double lambda = lambda_values[i];
        Eigen::VectorXd alpha;
        std::string opt_msg;
        if (mle) {
            PoissonMleSolution sol = solve_poisson_mle(p, A, raw_counts, background, D2, lambda, alpha_scale,
                                                       warm ? &*warm : nullptr, &newton, &control);
            alpha = std::move(sol.alpha);
            opt_msg = velorin::format("  │  obj={:.4e}  │  nit={}  │  ok={}", sol.outcome.fun, sol.outcome.nit,
                                      sol.outcome.success ? "True" : "False");
            // ρ comes from the deviance of the raw counts against μ = A·α + background, floored at
            // poisson_mu_floor, and its square root makes it comparable to a residual norm.
            const Eigen::VectorXd mu = poisson_mean_from_signal(A.apply(alpha), background, p.poisson_mu_floor);
            out.rho[i] = std::sqrt(c * poisson_deviance(raw_counts, mu, p.poisson_mu_floor));
        } else {
            alpha = solve_nnls(p, *reduction, D2, lambda, alpha_scale, warm ? &*warm : nullptr, &control);
            // The misfit is read from the reduced system, without applying A over all N bins
            // again.
            out.rho[i] = reduced_residual_norm(*reduction, alpha);
        }
        out.eta[i] = regularization_norm(p, alpha, D2, alpha_scale);
        // The copy into warm has to come before alpha is moved into solutions.
        warm = alpha;
        out.solutions[static_cast<std::size_t>(i)] = std::move(alpha);
        control.log_line(velorin::format("  [{:>2d}/{}]  idx={:>2d}  λ = {:.3e}  │  ρ = {:.4e}  │  η = {:.4e}{}", pos, n, i,
                                 lambda, out.rho[i], out.eta[i], opt_msg));
    }
    control.report("L-curve", n, n);

    // Only the poisson_mle path is checked; a least-squares sweep is never flagged.
    if (mle && !internal::lcurve_path_is_monotonic(out.rho, out.eta)) {
        control.log_line("  [L-curve warning] Non-monotonic path detected: ρ should increase and η should decrease as λ "
                 "increases. This usually indicates incomplete MLE convergence or an unsuitable λ range.");
    }
    return out;
}

Eigen::Index find_lcurve_corner(const Eigen::VectorXd& rho, const Eigen::VectorXd& eta) {
    if (rho.size() == 0 || rho.size() != eta.size()) {
        throw InvalidValueError(velorin::format("The L-curve corner needs equal, non-empty norm vectors, got {} and {}.",
                                                rho.size(), eta.size()));
    }
    if (!rho.allFinite() || !eta.allFinite()) {
        throw InvalidValueError("The L-curve corner needs finite norms; a solve gave NaN or infinite ρ or η.");
    }
    const Eigen::Index n = rho.size();
    // log10 of v + 1e-300 keeps zero norms at about −300 rather than −∞, then each axis is
    // rescaled to [0, 1]. A constant vector has range 0, and r = 1 maps it to all zeros.
    const auto normalised = [](const Eigen::VectorXd& v) {
        Eigen::VectorXd l(v.size());
        for (Eigen::Index i = 0; i < v.size(); ++i) l(i) = fixed_math::log10(v(i) + 1e-300);
        const double lo = l.minCoeff();
        const double range = l.maxCoeff() - lo;
        const double r = range > 1e-300 ? range : 1.0;
        return Eigen::VectorXd(((l.array() - lo) / r).matrix());
    };
    const Eigen::VectorXd xn = normalised(rho);
    const Eigen::VectorXd yn = normalised(eta);
    const double dx = xn[n - 1] - xn[0];
    const double dy = yn[n - 1] - yn[0];
    const double length = std::sqrt(dx * dx + dy * dy);
    // When both ends coincide after normalisation there is no chord to measure from, and the
    // middle index is returned (n = 7 gives 3).
    if (length < 1e-300) return n / 2;

    Eigen::Index corner = 0;
    double farthest = -1.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        // Perpendicular distance from the chord, computed as a cross product. For points (0, 1),
        // (0.2, 0.2), (1, 0): dx = 1, dy = −1, length √2, and point 1 is |−0.2 + 0.8| / √2 ≈ 0.42
        // away. Strict > keeps the lowest index on ties.
        const double dist = std::abs(dy * (xn[i] - xn[0]) - dx * (yn[i] - yn[0])) / length;
        if (dist > farthest) {
            farthest = dist;
            corner = i;
        }
    }
    return corner;
}

}  // namespace velorin::core
