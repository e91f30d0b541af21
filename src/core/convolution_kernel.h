// SPDX-License-Identifier: MIT
// Building the active IRF and the kernel matrix, and the kernel's normalisation
// diagnostics. dt comes from core_parameters() at call time.
//
// Convolution (f ⊛ g)[n] = dt·Σ_{m=0..n} f[m]·g[n−m], n = 0..N−1 (the linear
// convolution truncated to N samples). With g = exp(−k·t) it is computed exactly
// by the first-order recursion c[n] = exp(−k·dt)·c[n−1] + dt·f[n]: O(N) per
// column, no transform, equal to the direct sum up to round-off.
#pragma once

#include <memory>
#include <optional>

#include <Eigen/Dense>

#include "core/kernel.h"

namespace velorin::core {

// f ⊛ exp(−k·t) over the first N = f.size() samples, by the recursion above,
// with dt read from core_parameters().
Eigen::VectorXd convolve_with_exponential(const Eigen::Ref<const Eigen::VectorXd>& f, double k);

// The IRF the basis uses (N values, 1/ns). Without k_rise: a copy of irf. With a
// rise rate k_rise (ns⁻¹): irf ⊛ exp(−k_rise·t) scaled to dt·Σ = 1; throws
// InvalidValueError "Folded IRF area is zero or negative." when that area is ≤ 0.
// Precondition: irf.size() ≥ N (the first N values are used).
Eigen::VectorXd build_active_irf(Eigen::Index N, const Eigen::Ref<const Eigen::VectorXd>& irf,
                                 std::optional<double> k_rise);

// Writes the N × M matrix whose column j is active ⊛ exp(−k_j·t) into `out`
// (N = active_irf.size() rows, M = k_values.size() columns).
void fill_dense_kernel_matrix(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                              const Eigen::Ref<const Eigen::VectorXd>& k_values, Eigen::Ref<Eigen::MatrixXd> out);

// The same as a new matrix.
Eigen::MatrixXd build_dense_kernel_matrix(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                          const Eigen::Ref<const Eigen::VectorXd>& k_values);

// The kernel A (N × M) for the prepared irf, the rates k_values (ns⁻¹) and an
// optional rise rate; builds the active IRF itself (and throws as
// build_active_irf does). Hold one at a time: a compressed kernel may come from
// the process-wide cache of the last one (low_rank_kernel.h), so a second fit of
// the same record skips its construction and its QR reduction.
std::shared_ptr<const ConvolutionKernel> build_convolution_matrix_irf(
    Eigen::Index N, const Eigen::Ref<const Eigen::VectorXd>& irf,
    const Eigen::Ref<const Eigen::VectorXd>& k_values, std::optional<double> k_rise);

// Writes the "--- Kernel normalisation diagnostics ---" block: IRF and active-IRF
// areas, the median and range of ∫A_j dt / τ_j over 10·dt < τ_j < 0.1·maxtime,
// and the columns nearest τ = 1, 10, 100, 1000 ns.
void print_kernel_diagnostics(const Eigen::Ref<const Eigen::VectorXd>& irf,
                              const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                              const ConvolutionKernel& A,
                              const Eigen::Ref<const Eigen::VectorXd>& tau_values);

}  // namespace velorin::core
