// SPDX-License-Identifier: MIT
// Bounded minimisation with L-BFGS-B 3.0 (Debian's liblbfgsb, Fortran routine
// setulb_ driven by reverse communication).
#pragma once

#include <functional>
#include <string>

#include <Eigen/Dense>

namespace velorin::core {

// L-BFGS-B 3.0 ends a line search after 20 trial steps; the limit is compiled
// into the library and cannot be raised by the caller.
inline constexpr int LBFGSB_LINE_SEARCH_LIMIT = 20;

struct LbfgsbSettings {
    int history = 10;               // stored correction pairs
    int max_iterations = 15000;     // completed iterations
    int max_evaluations = 15000;    // objective + gradient evaluations
    double ftol = 2.220446049250313e-09;  // stop when (f_k − f_k+1)/max(|f_k|,|f_k+1|,1) ≤ ftol
    double pgtol = 1e-05;           // stop when max |projected gradient| ≤ pgtol
};

struct LbfgsbResult {
    Eigen::VectorXd x;      // best point found (inside the bounds)
    double f = 0.0;         // objective at x
    int iterations = 0;
    int evaluations = 0;
    bool success = false;   // a convergence test was met
    std::string message;    // termination message, e.g. "CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL"
};

// Returns f(x) and writes ∇f(x) into `gradient` (already sized like x).
using ObjectiveAndGradient = std::function<double(const Eigen::VectorXd& x, Eigen::VectorXd& gradient)>;

// Minimises from x0 (projected onto the bounds) subject to lower ≤ x ≤ upper;
// ±infinity in a bound means no bound on that side. Never throws for a failed
// minimisation: success is false and message says why.
LbfgsbResult minimize_lbfgsb(const ObjectiveAndGradient& objective, Eigen::VectorXd x0,
                             const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                             const LbfgsbSettings& settings);

}  // namespace velorin::core
