// SPDX-License-Identifier: MIT
// The smoothness operator of the amplitude penalty.
#pragma once

#include <Eigen/Dense>

namespace velorin::core {

// D2, (size − 2) × size: (D2·α)_i = α_i − 2α_{i+1} + α_{i+2}. Dense, because the
// small stacked NNLS system needs it as a matrix anyway; size < 3 gives 0 rows.
Eigen::MatrixXd second_derivative_matrix(Eigen::Index size);

}  // namespace velorin::core
