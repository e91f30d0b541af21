// SPDX-License-Identifier: MIT
#include "core/second_difference.h"

namespace velorin::core {

// For size 4 this gives two rows, [1 −2 1 0] and [0 1 −2 1]. A size below 3 gives 0 rows, and a
// negative size also gives 0 columns.
Eigen::MatrixXd second_derivative_matrix(Eigen::Index size) {
    const Eigen::Index rows = size > 2 ? size - 2 : 0;
    Eigen::MatrixXd d2 = Eigen::MatrixXd::Zero(rows, size > 0 ? size : 0);
    for (Eigen::Index i = 0; i < rows; ++i) {
        d2(i, i) = 1.0;
        d2(i, i + 1) = -2.0;
        d2(i, i + 2) = 1.0;
    }
    return d2;
}

}  // namespace velorin::core
