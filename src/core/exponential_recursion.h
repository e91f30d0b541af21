// SPDX-License-Identifier: MIT
// The one first-order recursion behind every exponential kernel column:
//   c_j[n] = exp(−k_j·dt)·c_j[n − 1] + dt·f[n],   c_j[−1] = 0,
// which is f ⊛ exp(−k_j·t) sampled at bin width dt. The dense kernel, the
// compressed kernel's skeleton columns and the IRF's rise-time fold all run
// it through this type, so their values agree bit for bit.
#pragma once

#include "common/fixed_math.h"

#include <cmath>

#include <Eigen/Dense>

namespace velorin::core::internal {

class ExponentialRecursion {
public:
    // f: the input per bin (N values); k: the rates (ns⁻¹); dt: ns per bin.
    ExponentialRecursion(const Eigen::Ref<const Eigen::VectorXd>& f, const Eigen::Ref<const Eigen::VectorXd>& k,
                         double dt)
        : dt_(dt), source_(dt * f), decay_(k.size()) {
        for (Eigen::Index j = 0; j < k.size(); ++j) decay_(j) = fixed_math::exp(-k(j) * dt);
    }

    double dt() const { return dt_; }
    Eigen::Index bins() const { return source_.size(); }
    Eigen::Index columns() const { return decay_.size(); }
    const Eigen::VectorXd& source() const { return source_; }  // dt·f[n]
    const Eigen::ArrayXd& decay() const { return decay_; }     // exp(−k_j·dt)

    // Rows [n0, n0 + out.rows()) of every column into `out` (out.cols() ==
    // columns()), continuing from `carry` (one value per column: zero before row
    // 0, the previous row's values otherwise) and leaving the last row in it.
    void rows(Eigen::Index n0, Eigen::ArrayXd& carry, Eigen::Ref<Eigen::MatrixXd> out) const {
        const double* src = source_.data() + n0;
        Eigen::Index j0 = 0;
        for (; j0 + 8 <= columns(); j0 += 8) group<8>(src, out, carry.data(), j0);
        for (; j0 < columns(); ++j0) group<1>(src, out, carry.data(), j0);
    }

    // Every row of every column (bins() × columns()).
    void fill(Eigen::Ref<Eigen::MatrixXd> out) const {
        Eigen::ArrayXd carry = Eigen::ArrayXd::Zero(columns());
        rows(0, carry, out);
    }

private:
    // Columns [j0, j0 + G) advance together: their recursions are independent,
    // so the chains overlap instead of each waiting on its own multiply-add
    // latency. A compile-time group keeps the accumulators in registers; each
    // column is written contiguously.
    template <int G>
    void group(const double* src, Eigen::Ref<Eigen::MatrixXd>& out, double* carry, Eigen::Index j0) const {
        double d[G];
        double a[G];
        double* col[G];
        for (int q = 0; q < G; ++q) {
            d[q] = decay_(j0 + q);
            a[q] = carry[j0 + q];
            col[q] = out.col(j0 + q).data();
        }
        for (Eigen::Index n = 0; n < out.rows(); ++n) {
            const double s = src[n];
            for (int q = 0; q < G; ++q) {
                a[q] = d[q] * a[q] + s;
                col[q][n] = a[q];
            }
        }
        for (int q = 0; q < G; ++q) carry[j0 + q] = a[q];
    }

    double dt_;
    Eigen::VectorXd source_;
    Eigen::ArrayXd decay_;
};

}  // namespace velorin::core::internal
