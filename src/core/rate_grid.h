// SPDX-License-Identifier: MIT
// The logarithmic rate grid every amplitude vector of the core is indexed by.
#pragma once

#include <Eigen/Dense>

namespace velorin::core {

struct RateGrid {
    Eigen::VectorXd k_values;    // ns⁻¹, ascending: k_min … k_max, both ends included
    Eigen::VectorXd tau_values;  // ns, 1 / k_values, therefore descending
};

// M rates k_j = 10^(log10 k_min + j·(log10 k_max − log10 k_min)/(M − 1)).
// M = 1 gives the single rate k_min. Throws InvalidValueError for M < 1.
RateGrid make_rate_grid(double k_min, double k_max, Eigen::Index M);

}  // namespace velorin::core
