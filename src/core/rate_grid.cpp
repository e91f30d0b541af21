// SPDX-License-Identifier: MIT
#include "core/rate_grid.h"

#include <cmath>

#include "common/fixed_math.h"
#include "common/errors.h"
#include "common/format.h"

namespace velorin::core {

// The exponents are spaced evenly between log10 k_min and log10 k_max, so the rates are evenly
// spaced on a log scale. For example, k_min = 0.01, k_max = 100 and M = 5 give exponents −2, −1,
// 0, 1, 2 and rates 0.01, 0.1, 1, 10, 100.
RateGrid make_rate_grid(double k_min, double k_max, Eigen::Index M) {
    if (M < 1) throw InvalidValueError(format("The rate grid needs at least one rate, got M={}.", M));
    const double lo = fixed_math::log10(k_min);
    const double hi = fixed_math::log10(k_max);
    RateGrid grid;
    grid.k_values.resize(M);
    for (Eigen::Index j = 0; j < M; ++j) {
        const double exponent =
            M == 1 ? lo : lo + static_cast<double>(j) * (hi - lo) / static_cast<double>(M - 1);
        grid.k_values(j) = fixed_math::exp10(exponent);
    }
    // Each τ is the reciprocal of its rate, so 100 ns⁻¹ gives 0.01 ns.
    grid.tau_values = grid.k_values.cwiseInverse();
    return grid;
}


}  // namespace velorin::core
