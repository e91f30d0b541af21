// SPDX-License-Identifier: MIT
#include "core/low_rank_kernel.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "core/convolution_kernel.h"
#include "core/core_parameters.h"

namespace velorin::core {

namespace {

std::atomic<KernelRepresentation> g_representation{KernelRepresentation::automatic};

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
