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
    const Eigen::Map<const Eigen::MatrixXd> b_cols = skeleton_columns();
    const Eigen::Index n = b_cols.rows();
    const Eigen::Index r = b_cols.cols();
    const Eigen::Index aug = r + 1;  // [W·B | W·y]: R_B and Qᵀ(W·y) from one factorisation
    const Eigen::Index block = std::max<Eigen::Index>(8 * aug, 4096);

    Eigen::MatrixXd work(std::min(n, block) + aug, aug);
    Eigen::Index carried = 0;
    for (Eigen::Index start = 0; start < n; start += block) {
        const Eigen::Index b = std::min(block, n - start);
        auto rows = work.middleRows(carried, b);
        rows.leftCols(r) = b_cols.middleRows(start, b);
        rows.col(r) = data.segment(start, b);
        if (weights != nullptr) rows.array().colwise() *= weights->segment(start, b).array();
        const Eigen::Index used = carried + b;
        internal::householder_qr_in_place(work, used);
        carried = std::min(used, aug);
        work.topRows(carried).triangularView<Eigen::StrictlyLower>().setZero();
    }

    // ‖W(B·T·α − y)‖² = ‖R_B·T·α − Qᵀ(W·y)‖² + the part of W·y outside range(W·B).
    LeastSquaresReduction out;
    const Eigen::Index k = std::min(carried, r);
    out.r = work.topLeftCorner(k, r) * basis_->interpolation;
    out.qty = work.col(r).head(k);
    out.residual_sq = carried > r ? work(r, r) * work(r, r) : 0.0;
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
