// SPDX-License-Identifier: MIT
// Shared helpers of the core's preparation, kernel and solver tests:
// log capture and small exponential kernels.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/convolution_kernel.h"
#include "core/core_settings.h"
#include "core/kernel.h"
#include "support/simulated_decays.h"
#include "support/log_capture.h"
#include "support/stdout_capture.h"

namespace velorin::core::testing {

using test::gaussian_irf;
using test::LogCapture;
using test::StdoutCapture;

// A dense exponential kernel of n bins of width dt and m log-spaced rates from
// k_min to k_max.
inline std::unique_ptr<DenseKernel> small_kernel(Eigen::Index n, Eigen::Index m, double k_min, double k_max,
                                                 double irf_centre = 10.0, double irf_sigma = 2.0,
                                                 double dt = CoreSettings{}.dt) {
    Eigen::VectorXd k(m);
    for (Eigen::Index j = 0; j < m; ++j) {
        const double frac = m == 1 ? 0.0 : static_cast<double>(j) / static_cast<double>(m - 1);
        k(j) = std::pow(10.0, std::log10(k_min) + frac * (std::log10(k_max) - std::log10(k_min)));
    }
    const Eigen::VectorXd irf = gaussian_irf(n, irf_centre, irf_sigma, dt);
    return std::make_unique<DenseKernel>(build_dense_kernel_matrix(irf, k, dt));
}

inline Eigen::VectorXd random_vector(Eigen::Index n, std::mt19937& rng, double lo, double hi) {
    std::uniform_real_distribution<double> dist(lo, hi);
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) v(i) = dist(rng);
    return v;
}

// Textbook Lawson–Hanson: every inner step re-solves the passive least-squares
// problem from scratch with a pivoted QR. The reference the incremental solver
// must agree with.
inline Eigen::VectorXd reference_lawson_hanson(const Eigen::MatrixXd& e, const Eigen::VectorXd& f) {
    const Eigen::Index n = e.cols();
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    std::vector<char> passive(static_cast<std::size_t>(n), 0);
    const double tol = 1e-12 * e.colwise().norm().maxCoeff() * f.norm();
    for (int outer = 0; outer < 10 * n; ++outer) {
        const Eigen::VectorXd w = e.transpose() * (f - e * x);
        Eigen::Index t = -1;
        for (Eigen::Index j = 0; j < n; ++j) {
            if (!passive[static_cast<std::size_t>(j)] && w(j) > tol && (t < 0 || w(j) > w(t))) t = j;
        }
        if (t < 0) break;
        passive[static_cast<std::size_t>(t)] = 1;
        for (;;) {
            std::vector<Eigen::Index> cols;
            for (Eigen::Index j = 0; j < n; ++j) {
                if (passive[static_cast<std::size_t>(j)]) cols.push_back(j);
            }
            Eigen::MatrixXd ep(e.rows(), static_cast<Eigen::Index>(cols.size()));
            for (std::size_t k = 0; k < cols.size(); ++k) ep.col(static_cast<Eigen::Index>(k)) = e.col(cols[k]);
            const Eigen::VectorXd zp = ep.colPivHouseholderQr().solve(f);
            double step = 1.0;
            bool feasible = true;
            for (std::size_t k = 0; k < cols.size(); ++k) {
                const double z = zp(static_cast<Eigen::Index>(k));
                if (z <= 0.0) {
                    feasible = false;
                    const double xk = x(cols[k]);
                    step = std::min(step, xk / (xk - z));
                }
            }
            if (feasible) {
                for (std::size_t k = 0; k < cols.size(); ++k) x(cols[k]) = zp(static_cast<Eigen::Index>(k));
                break;
            }
            for (std::size_t k = 0; k < cols.size(); ++k) {
                double& xk = x(cols[k]);
                xk += step * (zp(static_cast<Eigen::Index>(k)) - xk);
                if (xk <= 1e-15 * (1.0 + std::abs(zp(static_cast<Eigen::Index>(k))))) {
                    xk = 0.0;
                    passive[static_cast<std::size_t>(cols[k])] = 0;
                }
            }
        }
    }
    return x;
}

// Largest violation of the KKT conditions of min ½‖E·x − f‖², x ≥ 0, relative
// to ‖E‖·‖f‖: negative x, a negative gradient where x = 0, a non-zero gradient
// where x > 0.
inline double kkt_violation(const Eigen::MatrixXd& e, const Eigen::VectorXd& f, const Eigen::VectorXd& x) {
    const Eigen::VectorXd grad = e.transpose() * (e * x - f);
    const double scale = e.colwise().norm().maxCoeff() * std::max(f.norm(), 1e-300);
    double worst = 0.0;
    for (Eigen::Index j = 0; j < x.size(); ++j) {
        if (x(j) < 0.0) worst = std::max(worst, 1.0);
        worst = std::max(worst, x(j) > 0.0 ? std::abs(grad(j)) / scale : std::max(-grad(j), 0.0) / scale);
    }
    return worst;
}

}  // namespace velorin::core::testing
