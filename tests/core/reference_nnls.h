// SPDX-License-Identifier: MIT
// A slow, independent non-negative least-squares solver that the solver tests
// check the core's active-set method against.
#pragma once

#include <algorithm>
#include <vector>

#include <Eigen/Dense>

namespace velorin::core::testing {

// An independent reference: Lawson–Hanson with a fresh pivoted QR of the passive
// columns at every step (in Scalar, e.g. long double), per-column entering
// tolerances, and none of the solver's updating or warm starts.
template <typename Scalar>
Eigen::VectorXd reference_nnls(const Eigen::MatrixXd& e_in, const Eigen::VectorXd& f_in) {
    using MatrixL = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using VectorL = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    const MatrixL e = e_in.template cast<Scalar>();
    const VectorL f = f_in.template cast<Scalar>();
    const Eigen::Index n = e.cols();
    VectorL x = VectorL::Zero(n);
    std::vector<char> passive(static_cast<std::size_t>(n), 0);
    const VectorL tol = (Scalar(1e-15) * f.norm()) * e.colwise().norm().transpose();
    for (int outer = 0; outer < 10 * n; ++outer) {
        const VectorL w = e.transpose() * (f - e * x);
        Eigen::Index t = -1;
        for (Eigen::Index j = 0; j < n; ++j) {
            if (passive[static_cast<std::size_t>(j)] || !(w(j) > tol(j))) continue;
            if (t < 0 || w(j) / tol(j) > w(t) / tol(t)) t = j;
        }
        if (t < 0) break;
        passive[static_cast<std::size_t>(t)] = 1;
        for (;;) {
            std::vector<Eigen::Index> cols;
            for (Eigen::Index j = 0; j < n; ++j) {
                if (passive[static_cast<std::size_t>(j)]) cols.push_back(j);
            }
            MatrixL ep(e.rows(), static_cast<Eigen::Index>(cols.size()));
            for (std::size_t k = 0; k < cols.size(); ++k) ep.col(static_cast<Eigen::Index>(k)) = e.col(cols[k]);
            const VectorL z = ep.colPivHouseholderQr().solve(f);
            Scalar step = Scalar(1);
            bool feasible = true;
            for (std::size_t k = 0; k < cols.size(); ++k) {
                const Scalar zk = z(static_cast<Eigen::Index>(k));
                if (zk > Scalar(0)) continue;
                feasible = false;
                const Scalar xk = x(cols[k]);
                step = std::min(step, xk / (xk - zk));
            }
            if (feasible) {
                x.setZero();
                for (std::size_t k = 0; k < cols.size(); ++k) x(cols[k]) = z(static_cast<Eigen::Index>(k));
                break;
            }
            for (std::size_t k = 0; k < cols.size(); ++k) {
                Scalar& xk = x(cols[k]);
                xk += step * (z(static_cast<Eigen::Index>(k)) - xk);
                if (xk <= Scalar(1e-30) * f.norm()) {
                    xk = Scalar(0);
                    passive[cols[k]] = 0;
                }
            }
        }
    }
    return x.template cast<double>();
}

}  // namespace velorin::core::testing
