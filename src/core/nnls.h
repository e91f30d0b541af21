// SPDX-License-Identifier: MIT
// Our Lawson–Hanson active-set solver for min ‖E·x − f‖₂ subject to x ≥ 0.
//
// E is transformed in place by the Householder reflections that enter the
// passive set and the Givens rotations that take a column out of it, so every
// step updates the factorisation instead of solving afresh: O(rows·cols) per
// step. Meant for the small systems the amplitude solvers build ([R; c·D2]).
#pragma once

#include <Eigen/Dense>

namespace velorin::core {

struct NnlsSolution {
    Eigen::VectorXd x;       // every element ≥ 0
    int iterations = 0;      // columns moved into the passive set
};

// Exact active-set solution. A column whose part outside the passive columns'
// span is at round-off level (rank deficiency) is never made passive.
// max_iterations (passive-set changes) ≤ 0 means 5·cols. Throws RuntimeError
// "NNLS solver did not converge within {n} iterations." when the limit is hit.
// `start` (cols values, optional): a nearby solution, e.g. the previous λ of a
// sweep; its positive columns seed the passive set. The result is the same
// optimum as from a cold start (the same optimality test ends the method);
// only the number of passive-set changes falls.
NnlsSolution solve_lawson_hanson(Eigen::MatrixXd E, Eigen::VectorXd f, int max_iterations = 0,
                                 const Eigen::VectorXd* start = nullptr);

}  // namespace velorin::core
