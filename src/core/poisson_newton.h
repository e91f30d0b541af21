// SPDX-License-Identifier: MIT
// The penalised Poisson likelihood minimised by a projected Newton method.
//
// f(β) = c·Dev(y, μ(s·A·β + b)) + λ²·‖D2·β‖² over β ≥ 0 is convex, so a Newton
// method with an exact projected-gradient stopping rule reaches its optimum in
// a few steps, where a quasi-Newton method's objective-change test stops far
// from it on these ill-conditioned problems. The Hessian is
//   H = s²·Aᵀ·diag(2c·y/μ²)·A + 2λ²·D2ᵀD2,
// whose data part costs one weighted Gram product of the kernel (N·r² for the
// compressed kernel). That part changes slowly with β and λ, so it is kept and
// reused until a step shows it has gone stale: along an L-curve one or two
// Gram products serve many λ.
#pragma once

#include <string>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "core/kernel.h"
#include "core/run_control.h"

namespace velorin::core {

// A kept data Hessian s²·Aᵀ·diag(2c·y/μ²)·A for one kernel, data and scales;
// pass the same workspace only to solves of one problem that differ in λ and
// start (one L-curve sweep).
struct PoissonNewtonWorkspace {
    Eigen::MatrixXd data_hessian;  // M × M, empty until the first solve builds it
    int gram_products = 0;         // how many times it was built (benchmarks)
    // D2ᵀD2 (banded), the penalty's curvature before its 2λ² factor; built once.
    Eigen::SparseMatrix<double> penalty_gram;
    Eigen::VectorXd column_sums;  // Aᵀ·1, for the gradient's scale
    // The previous solve's NNLS start, which warm-starts the next one's active set.
    Eigen::VectorXd nnls_start;
    // Where the last solve ended, with the parts of its evaluation that do not
    // depend on λ: a sweep's next run starts there and needs no kernel products
    // for its first point.
    Eigen::VectorXd last_beta;
    Eigen::VectorXd last_mu;
    Eigen::VectorXd last_data_gradient;
    double last_data_term = 0.0;
};

struct PoissonNewtonProblem {
    const ConvolutionKernel* A = nullptr;
    Eigen::VectorXd y;        // raw counts clipped at 0
    double background = 0.0;  // counts per bin (μ adds max(background, 0))
    const Eigen::MatrixXd* D2 = nullptr;
    double lambda = 0.0;
    double s = 1.0;           // penalty scale: α = s·β
    double c = 1.0;           // data-term scale
    double mu_floor = 1e-12;  // counts, lower bound of a bin's Poisson mean
};

struct PoissonNewtonResult {
    Eigen::VectorXd beta;         // ≥ 0
    double f = 0.0;               // objective at beta
    int iterations = 0;           // Newton steps
    int evaluations = 0;          // objective + gradient evaluations
    bool success = false;         // projected gradient within tolerance
    double gradient_ratio = 0.0;  // max_j |projected gradient_j| / gradient scale_j
    std::string message;          // why it stopped
};

// Relative tolerance on the projected gradient: |P∇f_j| ≤ tol·scale_j with
// scale_j = s·(Aᵀ·2c(1 + y/μ))_j + 2λ²·(|D2|ᵀ|D2·β|)_j, the sum of the
// magnitudes that make up component j.
inline constexpr double POISSON_NEWTON_GRADIENT_TOLERANCE = 1e-9;

// Minimises from beta0 (clipped at 0) with at most max_iterations Newton steps.
// `known_point`, when given, is tried first as the whole first step (the path
// from beta0 to it is feasible); it is taken only when it passes the same
// sufficient-decrease test as any step, so the run stays a descent run from
// beta0. Given another start's certified optimum of this (convex) objective,
// the run then ends there after one step instead of retracing the way.
// Never throws for a failed minimisation (success false, message says why);
// throws CancelledError when `control` asks to stop (checked every step) and
// InvalidValueError when the objective or gradient is NaN or ±Inf at the start.
PoissonNewtonResult minimize_poisson_newton(const PoissonNewtonProblem& problem, const Eigen::VectorXd& beta0,
                                            int max_iterations, PoissonNewtonWorkspace* workspace = nullptr,
                                            const RunControl* control = nullptr,
                                            const Eigen::VectorXd* known_point = nullptr);

}  // namespace velorin::core
