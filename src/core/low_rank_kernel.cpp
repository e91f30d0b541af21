// SPDX-License-Identifier: MIT
#include "core/low_rank_kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "core/convolution_kernel.h"
#include "core/core_parameters.h"

namespace velorin::core {

namespace {

std::atomic<KernelRepresentation> g_representation{KernelRepresentation::automatic};

struct KernelCache {
    std::mutex mutex;
    std::shared_ptr<const LowRankKernel> kernel;
    Eigen::VectorXd active_irf;  // the key, with the basis's (N, dt, rates)
    std::size_t builds = 0;
};

KernelCache& kernel_cache() {
    static KernelCache cache;
    return cache;
}

bool same_bits(const Eigen::Ref<const Eigen::VectorXd>& a, const Eigen::Ref<const Eigen::VectorXd>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

}  // namespace

LowRankKernel::LowRankKernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                             std::shared_ptr<const ExponentialBasis> basis)
    : ConvolutionKernel(active_irf.size(), basis->interpolation.cols()),
      basis_(std::move(basis)),
      storage_(static_cast<std::size_t>(active_irf.size() * basis_->rank())) {
    if (active_irf.size() != basis_->rows) {
        throw InvalidValueError(format("An active IRF of {} values does not fit a basis of {} bins.",
                                       active_irf.size(), basis_->rows));
    }
    Eigen::Map<Eigen::MatrixXd> columns(storage_.data(), rows(), rank());
    fill_dense_kernel_matrix(active_irf, basis_->skeleton_rates, columns);
}

Eigen::VectorXd LowRankKernel::apply(const Eigen::Ref<const Eigen::VectorXd>& alpha) const {
    const Eigen::VectorXd reduced = basis_->interpolation * alpha;
    return skeleton_columns() * reduced;
}

Eigen::VectorXd LowRankKernel::apply_transpose(const Eigen::Ref<const Eigen::VectorXd>& v) const {
    const Eigen::VectorXd reduced = skeleton_columns().transpose() * v;
    return basis_->interpolation.transpose() * reduced;
}

Eigen::VectorXd LowRankKernel::column_sums() const {
    const Eigen::VectorXd sums = skeleton_columns().colwise().sum().transpose();
    return basis_->interpolation.transpose() * sums;
}

Eigen::VectorXd LowRankKernel::column(Eigen::Index j) const {
    return skeleton_columns() * basis_->interpolation.col(j);
}

LeastSquaresReduction LowRankKernel::compute_reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                                       const Eigen::VectorXd* weights) const {
    // ‖W(B·T·α − y)‖² = ‖R_B·T·α − Qᵀ(W·y)‖² + the part of W·y outside range(W·B).
    LeastSquaresReduction out = internal::reduce_columns(skeleton_columns(), data, weights);
    out.r = (out.r * basis_->interpolation).eval();
    return out;
}

std::unique_ptr<LowRankKernel> build_low_rank_kernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                     const Eigen::Ref<const Eigen::VectorXd>& k_values) {
    return std::make_unique<LowRankKernel>(active_irf,
                                           exponential_basis(active_irf.size(), core_parameters().dt, k_values));
}

std::shared_ptr<const LowRankKernel> cached_low_rank_kernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                            const Eigen::Ref<const Eigen::VectorXd>& k_values) {
    KernelCache& cache = kernel_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const double dt = core_parameters().dt;
    if (cache.kernel && cache.kernel.use_count() == 1 && cache.kernel->basis().dt == dt &&
        same_bits(cache.kernel->basis().k_values, k_values) && same_bits(cache.active_irf, active_irf)) {
        return cache.kernel;
    }
    cache.kernel.reset();
    cache.active_irf.resize(0);
    std::shared_ptr<const LowRankKernel> fresh = build_low_rank_kernel(active_irf, k_values);
    ++cache.builds;
    cache.kernel = fresh;
    cache.active_irf = active_irf;
    return fresh;
}

void clear_low_rank_kernel_cache() {
    KernelCache& cache = kernel_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cache.kernel.reset();
    cache.active_irf.resize(0);
}

std::size_t low_rank_kernel_builds() {
    KernelCache& cache = kernel_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.builds;
}

KernelRepresentation kernel_representation() { return g_representation.load(); }

void set_kernel_representation(KernelRepresentation representation) { g_representation.store(representation); }

bool use_low_rank_kernel(Eigen::Index N, Eigen::Index M) {
    switch (kernel_representation()) {
        case KernelRepresentation::dense:
            return false;
        case KernelRepresentation::low_rank:
            return true;
        case KernelRepresentation::automatic:
            break;
    }
    return N * M >= LOW_RANK_MIN_ENTRIES;
}

}  // namespace velorin::core
