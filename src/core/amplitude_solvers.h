// SPDX-License-Identifier: MIT
// The amplitude solvers: regularised NNLS (weighted or not) and penalised
// Poisson maximum likelihood, for one λ. α has M elements in rate-grid order;
// counts per bin throughout. The settings used: fit_method,
// regularize_normalized_alpha, poisson_mu_floor and the poisson_mle_* fields.
//
// Penalty scale s ("reg_scale"): alpha_scale when regularize_normalized_alpha is
// on and alpha_scale > 0, else 1. The penalty is λ²·‖D2·(α/s)‖².
#pragma once

#include <string>

#include <Eigen/Dense>

#include "core/core_settings.h"
#include "core/kernel.h"
#include "core/poisson_newton.h"
#include "core/run_control.h"

namespace velorin::core {

// Largest |data_i| (counts); 1.0 when that is 0 or data is empty.
double alpha_regularization_scale(const Eigen::Ref<const Eigen::VectorXd>& data);

// s by the rule above.
double regularization_scale(const CoreSettings& settings, double alpha_scale);

// The reduced data block solve_nnls uses: rows weighted by `weights` only when
// fit_method is poisson_wls and weights are given, else unweighted. Returns the
// kernel's cached reduction (see ConvolutionKernel::reduction for its lifetime).
const LeastSquaresReduction& reduce_nnls_data(const CoreSettings& settings, const ConvolutionKernel& A,
                                              const Eigen::Ref<const Eigen::VectorXd>& data,
                                              const Eigen::VectorXd* weights = nullptr);

// min ‖W(Aα − data)‖² + λ²·‖D2·(α/s)‖² over α ≥ 0 (W as in reduce_nnls_data): the
// exact active-set solution of the stacked (N + M − 2) × M problem, computed on
// the reduced (k + M − 2) × M system. `weights` are ignored unless fit_method
// is poisson_wls. Throws RuntimeError when the active-set solve does not
// converge.
Eigen::VectorXd solve_nnls(const CoreSettings& settings, const ConvolutionKernel& A, const Eigen::Ref<const Eigen::VectorXd>& data,
                           const Eigen::MatrixXd& D2, double lambda_reg,
                           const Eigen::VectorXd* weights = nullptr, double alpha_scale = 1.0);

// The same on an existing reduction (one QR for all λ of an L-curve); `start`
// (optional, M values) warm-starts the active set from a neighbouring λ's
// solution without changing the optimum it reaches.
Eigen::VectorXd solve_nnls(const CoreSettings& settings, const LeastSquaresReduction& reduced, const Eigen::MatrixXd& D2,
                           double lambda_reg, double alpha_scale = 1.0, const Eigen::VectorXd* start = nullptr,
                           const RunControl* control = nullptr);

// ‖W(Aα − data)‖ from the reduction the solve used: O(k·M) instead of a product
// with the kernel, equal to data_residual_norm up to round-off.
double reduced_residual_norm(const LeastSquaresReduction& reduced, const Eigen::Ref<const Eigen::VectorXd>& alpha);

// Outcome of the likelihood minimiser (the kept start).
struct PoissonMleOutcome {
    double fun = 0.0;      // final objective c·Dev + λ²‖D2·β‖²
    int nit = 0;           // iterations
    int nfev = 0;          // objective evaluations
    bool success = false;  // a convergence test was met
    std::string message;   // termination message (the warning line repeats it)
    double gradient_ratio = 0.0;  // max |projected gradient| / its scale at the result
};

struct PoissonMleSolution {
    Eigen::VectorXd alpha;  // M amplitudes ≥ 0
    PoissonMleOutcome outcome;
};

// min c·Dev(max(raw, 0), μ(Aα, background)) + λ²·‖D2·(α/s)‖² over α ≥ 0 by
// projected Newton on β = α/s (poisson_newton.h): at most poisson_mle_maxiter
// steps, stopping when every projected-gradient component is within 1e-9 of
// its scale. poisson_mle_ftol and poisson_mle_gtol no longer enter: an
// objective-change test stopped the quasi-Newton method far from the optimum.
// Starts: max(alpha0, 0) when given, then the unweighted NNLS solution when no
// alpha0 is given, or when poisson_mle_multistart is on and the first run fell
// short of the rule; the strictly lower final objective wins (the earlier
// start on a tie). Writes
// "  [Poisson MLE warning] {message}" to control's log when the kept run did
// not succeed.
// `workspace` (optional) keeps the data Hessian between the solves of one
// sweep; `control` (optional) is checked every Newton step (CancelledError).
PoissonMleSolution solve_poisson_mle(const CoreSettings& settings, const ConvolutionKernel& A,
                                     const Eigen::Ref<const Eigen::VectorXd>& raw_counts,
                                     double background, const Eigen::MatrixXd& D2, double lambda_reg,
                                     double alpha_scale = 1.0, const Eigen::VectorXd* alpha0 = nullptr,
                                     PoissonNewtonWorkspace* workspace = nullptr,
                                     const RunControl* control = nullptr);

// poisson_mle: solve_poisson_mle(settings, A, raw_counts, background, D2, λ,
// alpha_scale, alpha0, no workspace, control).alpha; any other method:
// solve_nnls(settings, A, signal_counts, D2, λ, weights, alpha_scale), ignoring
// alpha0.
Eigen::VectorXd solve_alpha(const CoreSettings& settings, const ConvolutionKernel& A,
                            const Eigen::Ref<const Eigen::VectorXd>& signal_counts,
                            const Eigen::Ref<const Eigen::VectorXd>& raw_counts, double background,
                            const Eigen::MatrixXd& D2, double lambda_reg,
                            const Eigen::VectorXd* weights = nullptr, double alpha_scale = 1.0,
                            const Eigen::VectorXd* alpha0 = nullptr, const RunControl* control = nullptr);

namespace internal {

// The likelihood objective f(β) and its analytic gradient (written to *gradient
// when not null), sharing one A·α and one Aᵀ·r. y = raw counts clipped at 0,
// s = penalty scale, c = data-term scale, μ floored at mu_floor.
double poisson_mle_objective(const ConvolutionKernel& A, const Eigen::VectorXd& y, double background,
                             const Eigen::MatrixXd& D2, double lambda_reg, double s, double c, double mu_floor,
                             const Eigen::VectorXd& beta, Eigen::VectorXd* gradient);

}  // namespace internal
}  // namespace velorin::core
