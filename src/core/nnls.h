// SPDX-License-Identifier: MIT
// Our Lawson–Hanson active-set solver for min ‖E·x − f‖₂ subject to x ≥ 0.
//
// E is transformed in place by the Householder reflections that enter the
// passive set and the Givens rotations that take a column out of it, so every
// step updates the factorisation instead of solving afresh: O(rows·cols) per
// step. Meant for the small systems the amplitude solvers build ([R; c·D2]).
#pragma once

#include <Eigen/Dense>

#include "core/run_control.h"

namespace velorin::core {

struct NnlsSolution {
    Eigen::VectorXd x;       // every element ≥ 0
    int iterations = 0;      // columns moved into the passive set
    double kkt_residual = 0.0;  // nnls_kkt_residual of x on the given system
};

// How far x is from the optimality conditions of min ‖E·x − f‖², x ≥ 0: the
// largest |E_jᵀ(f − E·x)| over x_j > 0 and max(E_jᵀ(f − E·x), 0) over x_j = 0,
// each divided by that column's gradient scale ‖E_j‖·‖f‖. Per column, so a small
// column's gradient is not hidden under a large one's. Infinity when x has a
// negative or non-finite element.
double nnls_kkt_residual(const Eigen::MatrixXd& E, const Eigen::VectorXd& f, const Eigen::VectorXd& x);

// Exact active-set solution. The free columns' gradients are computed on the
// original system after one step of iterative refinement of the passive
// solve, each tested against a tolerance of 10·eps·max(rows, cols) of its own
// scale ‖E_j‖·‖f‖; kkt_residual reports the result's optimality. A column whose part outside the passive columns'
// span is at round-off level (rank deficiency) is never made passive.
// max_iterations (passive-set changes) ≤ 0 means 5·cols. Throws RuntimeError
// "NNLS solver did not converge within {n} iterations." when the limit is hit.
// `start` (cols values, optional): a nearby solution, e.g. the previous λ of a
// sweep; its positive columns seed the passive set. The result is the same
// optimum as from a cold start (the same optimality test ends the method);
// only the number of passive-set changes falls.
// Throws InvalidValueError when E or f holds NaN or ±Inf. `control` (optional):
// its token is checked at every passive-set change (CancelledError).
NnlsSolution solve_lawson_hanson(Eigen::MatrixXd E, Eigen::VectorXd f, int max_iterations = 0,
                                 const Eigen::VectorXd* start = nullptr, const RunControl* control = nullptr);

}  // namespace velorin::core
