// SPDX-License-Identifier: MIT
// L-curve choice of the regularisation strength: solve the final kernel for a
// logarithmic λ grid, record the misfit ρ and the smoothness η of each solution,
// and take the point of (log ρ, log η) farthest from the chord between the ends.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "core/core_settings.h"
#include "core/kernel.h"
#include "core/poisson_newton.h"
#include "core/run_control.h"

namespace velorin::core {

// n values 10^(log10 lambda_min + i·(log10 lambda_max − log10 lambda_min)/(n − 1)),
// ascending, both ends included; n = 1 gives {lambda_min}. Throws InvalidValueError
// for n < 1, and for non-finite or non-positive ends.
Eigen::VectorXd lcurve_lambda_grid(double lambda_min, double lambda_max, std::int64_t n);

// ρ, η and the solutions, all in grid order (ascending λ).
struct LCurveNorms {
    Eigen::VectorXd rho;                   // ‖Aα − y‖, ‖W(Aα − y)‖ or √(c·deviance) per λ
    Eigen::VectorXd eta;                   // ‖D2·(α/s)‖ per λ
    std::vector<Eigen::VectorXd> solutions;  // α per λ (M amplitudes ≥ 0)
    PoissonNewtonWorkspace newton;           // poisson_mle: the sweep's kept Hessian, for further solves of the record
};

// Solves A for every λ of `lambda_values` and writes one "  [p/n]  idx=…" line per
// solve. "poisson_mle" with poisson_mle_lcurve_direction "high_to_low" sweeps from
// the largest λ down, each solve warm-started from the previous one, and warns
// once about a non-monotonic path; every other case sweeps upwards. The
// least-squares methods reduce the data block once for all λ. Uses the
// settings' fit_method and poisson_mle_* fields. Solver failures propagate. `control`: checked before every point and inside the solvers
// (CancelledError); progress "L-curve", point k of n.
LCurveNorms compute_lcurve_norms(const CoreSettings& settings, const ConvolutionKernel& A, const Eigen::VectorXd& signal_counts,
                                 const Eigen::VectorXd& raw_counts, double background,
                                 const Eigen::VectorXd* weights, double alpha_scale,
                                 const Eigen::MatrixXd& D2, const Eigen::VectorXd& lambda_values,
                                 const RunControl& control = {});

// Index of the corner: points (log10(ρ + 1e-300), log10(η + 1e-300)) normalised to
// [0, 1] per axis, largest perpendicular distance from the chord between the first
// and the last point (lowest index on a tie); n div 2 when the chord has zero
// length. Throws InvalidValueError for empty or unequal-length inputs and for a
// ρ or η that is NaN or ±Inf.
Eigen::Index find_lcurve_corner(const Eigen::VectorXd& rho, const Eigen::VectorXd& eta);

namespace internal {

// False when, in grid order, ρ falls by more than 1e-8·max(1, ρ_i) or η rises by
// more than 1e-8·max(1, η_i) between two neighbouring λ values.
bool lcurve_path_is_monotonic(const Eigen::VectorXd& rho, const Eigen::VectorXd& eta);

}  // namespace internal

}  // namespace velorin::core
