// SPDX-License-Identifier: MIT
// The compressed kernel A ≈ B·T: B = A[:, J] holds the r skeleton columns of the
// exponential basis (exponential_basis.h) convolved with the active IRF, built by
// the same exact recursion as the dense kernel, and T (r × M) is the basis's
// interpolation matrix. The full N × M matrix never exists:
//   A·α = B·(T·α), Aᵀ·v = Tᵀ·(Bᵀ·v)              O(N·r) instead of O(N·M);
//   reduction: QR of [W·B | W·y] (N × (r + 1)), then R = R_B·T (r × M);
// and the difference from the dense kernel is the basis truncation, at the level
// of double round-off against the largest column.
//
// Which representation build_convolution_matrix_irf returns is a process-wide
// choice (default automatic: compressed once the dense matrix would be large).
#pragma once

#include <cstddef>
#include <memory>

#include <Eigen/Dense>

#include "core/exponential_basis.h"
#include "core/kernel.h"

namespace velorin::core {

class LowRankKernel final : public ConvolutionKernel {
public:
    // Builds the N × r skeleton columns, column i = active ⊛ exp(−skeleton_rates_i·t)
    // (dt from core_parameters()), for an active IRF of basis->rows values (1/ns).
    LowRankKernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf, std::shared_ptr<const ExponentialBasis> basis);

    Eigen::Index rank() const { return basis_->rank(); }
    Eigen::Map<const Eigen::MatrixXd> skeleton_columns() const { return {storage_.data(), rows(), rank()}; }
    const ExponentialBasis& basis() const { return *basis_; }

    Eigen::VectorXd apply(const Eigen::Ref<const Eigen::VectorXd>& alpha) const override;
    Eigen::VectorXd apply_transpose(const Eigen::Ref<const Eigen::VectorXd>& v) const override;
    Eigen::VectorXd column_sums() const override;
    Eigen::VectorXd column(Eigen::Index j) const override;

protected:
    // Streaming Householder QR of [W·B | W·y] over row blocks, then R_B·T.
    LeastSquaresReduction compute_reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                            const Eigen::VectorXd* weights) const override;

private:
    std::shared_ptr<const ExponentialBasis> basis_;
    // Huge-page storage: the search builds a kernel per evaluation, and fresh
    // 4 kB pages for N·r values cost more to fault in than to fill.
    internal::LargeBuffer storage_;
};

// The compressed kernel for an active IRF (N values, 1/ns) and rates k_values
// (ns⁻¹); the basis comes from the process-wide cache (dt from core_parameters()).
std::unique_ptr<LowRankKernel> build_low_rank_kernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                     const Eigen::Ref<const Eigen::VectorXd>& k_values);

// The same through a process-wide cache of one kernel, keyed bit for bit by the
// active IRF, the rates and dt: a second fit of the same record (another λ, the
// window's next run, a batch sharing one IRF) reuses the kernel and the QR
// reduction it keeps. The cached kernel is handed out only while nobody else
// holds it, so its reduction cache is never shared between threads; on a miss
// the old entry is dropped before the new kernel is built (peak memory: one
// kernel). Thread-safe.
std::shared_ptr<const LowRankKernel> cached_low_rank_kernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                            const Eigen::Ref<const Eigen::VectorXd>& k_values);

// Empties that cache (benchmarks of the first fit, tests); kernels built since
// start-up, for tests of the cache.
void clear_low_rank_kernel_cache();
std::size_t low_rank_kernel_builds();

enum class KernelRepresentation {
    automatic,  // low_rank when N·M ≥ LOW_RANK_MIN_ENTRIES, dense below
    dense,      // the reference: the full N × M matrix
    low_rank,   // always LowRankKernel
};

// Below this many entries (2 MB of doubles) the dense matrix is cheap and the
// solvers' reference path is kept.
inline constexpr Eigen::Index LOW_RANK_MIN_ENTRIES = Eigen::Index{1} << 18;

// The process-wide choice (thread-safe to read and write; a run reads it once
// per kernel build).
KernelRepresentation kernel_representation();
void set_kernel_representation(KernelRepresentation representation);

// True when build_convolution_matrix_irf should return the compressed kernel
// for an N × M problem under the current choice.
bool use_low_rank_kernel(Eigen::Index N, Eigen::Index M);

// Sets the choice for a scope and restores the previous one (tests, benches).
class ScopedKernelRepresentation {
public:
    explicit ScopedKernelRepresentation(KernelRepresentation representation)
        : saved_(kernel_representation()) {
        set_kernel_representation(representation);
    }
    ~ScopedKernelRepresentation() { set_kernel_representation(saved_); }
    ScopedKernelRepresentation(const ScopedKernelRepresentation&) = delete;
    ScopedKernelRepresentation& operator=(const ScopedKernelRepresentation&) = delete;

private:
    KernelRepresentation saved_;
};

}  // namespace velorin::core
