// SPDX-License-Identifier: MIT
#include "core/amplitude_solvers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/format.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"
#include "core/nnls.h"
#include "core/poisson_newton.h"

namespace velorin::core {

// The largest absolute count counts negative bins too: data (−3, 5, 2) gives 5, and an all-zero or
// empty vector gives the 1.0 fallback instead of 0.
double alpha_regularization_scale(const Eigen::Ref<const Eigen::VectorXd>& data) {
    const double scale = data.size() > 0 ? data.cwiseAbs().maxCoeff() : 0.0;
    return scale == 0.0 ? 1.0 : scale;
}

// Both conditions must hold. With the switch on, alpha_scale 200 gives s = 200, but alpha_scale 0
// or −1 still gives 1, so s is never zero or negative as a divisor.
double regularization_scale(const CoreSettings& settings, double alpha_scale) {
    return settings.regularize_normalized_alpha && alpha_scale > 0.0 ? alpha_scale : 1.0;
}

const LeastSquaresReduction& reduce_nnls_data(const CoreSettings& settings, const ConvolutionKernel& A,
                                              const Eigen::Ref<const Eigen::VectorXd>& data,
                                              const Eigen::VectorXd* weights) {
    // Weights pass through only under poisson_wls; under every other fit_method a non-null weights
    // pointer is ignored and the plain reduction is returned.
    const bool weighted = settings.fit_method == FitMethod::poisson_wls && weights != nullptr;
    return A.reduction(data, weighted ? weights : nullptr);
}

Eigen::VectorXd solve_nnls(const CoreSettings& settings, const LeastSquaresReduction& reduced,
                           const Eigen::MatrixXd& D2, double lambda_reg, double alpha_scale,
                           const Eigen::VectorXd* start, const RunControl* control) {
    const Eigen::Index m = reduced.r.cols();
    if (D2.cols() != m) {
        throw InvalidValueError(format("The penalty matrix has {} columns for {} amplitudes.", D2.cols(), m));
    }
    const Eigen::Index k = reduced.r.rows();
    // As a least-squares block the penalty λ²‖D2·α/s‖² becomes rows (λ/s)·D2; for example λ = 0.1
    // and s = 50 scale D2 by 0.002.
    const double penalty = lambda_reg / regularization_scale(settings, alpha_scale);

    // Stacking [R; (λ/s)·D2]·α against [qty; 0] makes one system's squared residual equal the
    // reduced data misfit plus the penalty, so a single non-negative least-squares solve minimises
    // both.
    Eigen::MatrixXd stacked(k + D2.rows(), m);
    stacked.topRows(k) = reduced.r;
    stacked.bottomRows(D2.rows()) = penalty * D2;
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(stacked.rows());
    rhs.head(k) = reduced.qty;
    // λ/s is infinite or NaN when λ is, or when a tiny s makes it overflow; the solve is refused
    // then.
    if (!std::isfinite(penalty)) throw InvalidValueError("NNLS: the regularisation strength is not finite.");
    // Only the solution vector x of the Lawson–Hanson result is kept; start, when given, seeds its
    // active set, and control is handed through.
    return solve_lawson_hanson(std::move(stacked), std::move(rhs), 0, start, control).x;
}

double reduced_residual_norm(const LeastSquaresReduction& reduced, const Eigen::Ref<const Eigen::VectorXd>& alpha) {
    // residual_sq is added to the misfit of the reduced rows so the total matches the full
    // weighted residual norm, at the cost of one k×M product.
    return std::sqrt((reduced.r * alpha - reduced.qty).squaredNorm() + reduced.residual_sq);
}

Eigen::VectorXd solve_nnls(const CoreSettings& settings, const ConvolutionKernel& A,
                           const Eigen::Ref<const Eigen::VectorXd>& data, const Eigen::MatrixXd& D2, double lambda_reg,
                           const Eigen::VectorXd* weights, double alpha_scale) {
    return solve_nnls(settings, reduce_nnls_data(settings, A, data, weights), D2, lambda_reg, alpha_scale);
}

namespace internal {

double poisson_mle_objective(const ConvolutionKernel& A, const Eigen::VectorXd& y, double background,
                             const Eigen::MatrixXd& D2, double lambda_reg, double s, double c, double mu_floor,
                             const Eigen::VectorXd& beta, Eigen::VectorXd* gradient) {
    // The penalty acts on β directly because β = α/s, which is the header's λ²‖D2·(α/s)‖².
    const double lambda2 = lambda_reg * lambda_reg;
    // μ comes from A·(sβ) = A·α with the background added and floored at mu_floor, which keeps the
    // y/μ division below away from zero when mu_floor > 0.
    const Eigen::VectorXd mu = poisson_mean_from_signal(A.apply(s * beta), background, mu_floor);
    const Eigen::VectorXd d2_beta = D2 * beta;
    const double value = c * poisson_deviance(y, mu, mu_floor) + lambda2 * d2_beta.squaredNorm();
    if (gradient != nullptr) {
        // This is the per-bin derivative of the data term with respect to μ. The chain rule
        // through α = sβ adds the factor s and Aᵀ, and the penalty contributes 2λ²·D2ᵀ·D2·β.
        const Eigen::VectorXd dev_grad = 2.0 * c * (1.0 - y.array() / mu.array()).matrix();
        *gradient = s * A.apply_transpose(dev_grad) + 2.0 * lambda2 * (D2.transpose() * d2_beta);
    }
    return value;
}

}  // namespace internal

PoissonMleSolution solve_poisson_mle(const CoreSettings& p, const ConvolutionKernel& A,
                                     const Eigen::Ref<const Eigen::VectorXd>& raw_counts, double background,
                                     const Eigen::MatrixXd& D2, double lambda_reg, double alpha_scale,
                                     const Eigen::VectorXd* alpha0, PoissonNewtonWorkspace* workspace,
                                     const RunControl* control) {
    // Negative raw counts are clipped to 0 before the likelihood sees them; the same clipped y
    // feeds c, the NNLS guess and every Newton run.
    const Eigen::VectorXd y = raw_counts.cwiseMax(0.0);
    const double s = regularization_scale(p, alpha_scale);
    const double c = poisson_objective_scale(p, y);

    PoissonNewtonProblem problem;
    problem.A = &A;
    problem.y = y;
    problem.background = background;
    problem.D2 = &D2;
    problem.lambda = lambda_reg;
    problem.s = s;
    problem.c = c;
    problem.mu_floor = p.poisson_mu_floor;

    bool have_best = false;
    PoissonNewtonResult best;
    // Starts arrive as amplitudes α and are divided by s, since the Newton solver works on β.
    const auto run_from = [&](const Eigen::VectorXd& start) {
        PoissonNewtonResult run = minimize_poisson_newton(problem, start / s, p.poisson_mle_maxiter, workspace, control);
        // A later start must be strictly better: the warm start wins a tie.
        if (!have_best || run.f < best.f) {
            best = std::move(run);
            have_best = true;
        }
    };
    if (alpha0 != nullptr) run_from(alpha0->cwiseMax(0.0));
    // The NNLS start is the fallback of a warm start whose run falls short: the
    // objective is convex, so after a certified optimum it could only end there.
    if ((p.poisson_mle_multistart && !best.success) || alpha0 == nullptr) {
        // The guess is the background-subtracted counts clipped at 0, with a negative background
        // treated as 0. With background 3, y = 10 gives 7 and y = 2 gives 0.
        const Eigen::VectorXd guess = (y.array() - std::max(background, 0.0)).cwiseMax(0.0).matrix();
        // Unweighted whatever fit_method says: no weights are passed.
        // Along a sweep the previous λ's NNLS start seeds the active set; the
        // solve is exact either way.
        const Eigen::VectorXd* seed =
            workspace != nullptr && workspace->nnls_start.size() == A.cols() ? &workspace->nnls_start : nullptr;
        Eigen::VectorXd alpha_nnls =
            solve_nnls(p, reduce_nnls_data(p, A, guess, nullptr), D2, lambda_reg, alpha_scale, seed, control);
        // The NNLS solution is kept for the next λ of the sweep whether or not the Newton run from
        // it wins.
        if (workspace != nullptr) workspace->nnls_start = alpha_nnls;
        run_from(alpha_nnls.cwiseMax(0.0));
    }

    // best is always set by here: either alpha0 ran, or alpha0 was null and the NNLS branch ran.
    if (!best.success && control != nullptr) control->log_line("  [Poisson MLE warning] " + best.message);

    PoissonMleSolution out;
    out.alpha = s * best.beta;
    out.outcome.fun = best.f;
    out.outcome.nit = best.iterations;
    out.outcome.nfev = best.evaluations;
    out.outcome.success = best.success;
    out.outcome.message = best.message;
    out.outcome.gradient_ratio = best.gradient_ratio;
    return out;
}

Eigen::VectorXd solve_alpha(const CoreSettings& settings, const ConvolutionKernel& A,
                            const Eigen::Ref<const Eigen::VectorXd>& signal_counts,
                            const Eigen::Ref<const Eigen::VectorXd>& raw_counts, double background,
                            const Eigen::MatrixXd& D2, double lambda_reg, const Eigen::VectorXd* weights,
                            double alpha_scale, const Eigen::VectorXd* alpha0, const RunControl* control) {
    // The MLE branch fits raw counts with the background inside μ and runs without a workspace.
    // The NNLS branch fits background-subtracted signal_counts with weights and ignores alpha0.
    if (settings.fit_method == FitMethod::poisson_mle) {
        return solve_poisson_mle(settings, A, raw_counts, background, D2, lambda_reg, alpha_scale, alpha0, nullptr,
                                 control)
            .alpha;
    }
    return solve_nnls(settings, A, signal_counts, D2, lambda_reg, weights, alpha_scale);
}

}  // namespace velorin::core
