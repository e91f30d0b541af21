// SPDX-License-Identifier: MIT
#include "core/low_rank_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "core/convolution_kernel.h"

namespace velorin::core {

namespace {

bool same_bits(const Eigen::Ref<const Eigen::VectorXd>& a, const Eigen::Ref<const Eigen::VectorXd>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

}  // namespace

LowRankKernel::LowRankKernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                             std::shared_ptr<const ExponentialBasis> basis, double dt)
    : ConvolutionKernel(active_irf.size(), basis->interpolation.cols()),
      basis_(std::move(basis)),
      recursion_(active_irf, basis_->skeleton_rates, basis_->dt) {
    if (active_irf.size() != basis_->rows) {
        throw InvalidValueError(format("An active IRF of {} values does not fit a basis of {} bins.",
                                       active_irf.size(), basis_->rows));
    }
    // Its interpolation matrix reproduces exp(−k·n·dt) for its own dt only.
    if (basis_->dt != dt) {
        throw InvalidValueError(format("An active IRF of bin width {} ns does not fit a basis built for {} ns.", dt,
                                       basis_->dt));
    }
}

Eigen::MatrixXd LowRankKernel::skeleton_columns() const {
    Eigen::MatrixXd b(rows(), rank());
    recursion_.fill(b);
    return b;
}

Eigen::VectorXd LowRankKernel::skeleton_apply(const Eigen::VectorXd& c) const {
    Eigen::VectorXd y(rows());
    Eigen::ArrayXd acc = Eigen::ArrayXd::Zero(rank());
    for (Eigen::Index n = 0; n < rows(); ++n) {
        acc = recursion_.decay() * acc + recursion_.source()(n);
        y(n) = acc.matrix().dot(c);
    }
    return y;
}

Eigen::VectorXd LowRankKernel::skeleton_apply_transpose(const double* v) const {
    Eigen::ArrayXd acc = Eigen::ArrayXd::Zero(rank());
    Eigen::ArrayXd out = Eigen::ArrayXd::Zero(rank());
    for (Eigen::Index n = 0; n < rows(); ++n) {
        acc = recursion_.decay() * acc + recursion_.source()(n);
        if (v != nullptr) {
            out += v[n] * acc;
        } else {
            out += acc;
        }
    }
    return out.matrix();
}

Eigen::VectorXd LowRankKernel::apply(const Eigen::Ref<const Eigen::VectorXd>& alpha) const {
    return skeleton_apply(basis_->interpolation * alpha);
}

Eigen::VectorXd LowRankKernel::apply_transpose(const Eigen::Ref<const Eigen::VectorXd>& v) const {
    return basis_->interpolation.transpose() * skeleton_apply_transpose(v.data());
}

Eigen::VectorXd LowRankKernel::column_sums() const {
    return basis_->interpolation.transpose() * skeleton_apply_transpose(nullptr);
}

Eigen::VectorXd LowRankKernel::column(Eigen::Index j) const {
    return skeleton_apply(basis_->interpolation.col(j));
}

Eigen::MatrixXd LowRankKernel::weighted_gram(const Eigen::Ref<const Eigen::VectorXd>& w) const {
    constexpr Eigen::Index kBlock = 512;
    const Eigen::Index r = rank();
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(r, r);
    Eigen::MatrixXd block(kBlock, r);
    Eigen::MatrixXd weighted(kBlock, r);
    Eigen::ArrayXd acc = Eigen::ArrayXd::Zero(r);
    // Curvature weights are ≥ 0, so BᵀWB = (√W·B)ᵀ(√W·B): a symmetric rank
    // update does half the work of the general product.
    const bool nonnegative = (w.array() >= 0.0).all();
    for (Eigen::Index n0 = 0; n0 < rows(); n0 += kBlock) {
        const Eigen::Index b = std::min(kBlock, rows() - n0);
        recursion_.rows(n0, acc, block.topRows(b));
        if (nonnegative) {
            weighted.topRows(b) = w.segment(n0, b).cwiseSqrt().asDiagonal() * block.topRows(b);
            gram.selfadjointView<Eigen::Lower>().rankUpdate(weighted.topRows(b).transpose());
        } else {
            weighted.topRows(b) = w.segment(n0, b).asDiagonal() * block.topRows(b);
            gram.noalias() += block.topRows(b).transpose() * weighted.topRows(b);
        }
    }
    if (nonnegative) gram = gram.selfadjointView<Eigen::Lower>();
    const Eigen::MatrixXd& t = basis_->interpolation;
    return t.transpose() * (gram * t);
}

LeastSquaresReduction LowRankKernel::compute_reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                                       const Eigen::VectorXd* weights) const {
    // ‖W(B·T·α − y)‖² = ‖R_B·T·α − Qᵀ(W·y)‖² + the part of W·y outside range(W·B).
    Eigen::ArrayXd acc = Eigen::ArrayXd::Zero(rank());
    LeastSquaresReduction out = internal::reduce_columns(
        rank(),
        [&](Eigen::Index start, Eigen::Ref<Eigen::MatrixXd> block) { recursion_.rows(start, acc, block); },
        data, weights);
    out.r = (out.r * basis_->interpolation).eval();
    return out;
}

std::unique_ptr<LowRankKernel> build_low_rank_kernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                     const Eigen::Ref<const Eigen::VectorXd>& k_values, double dt) {
    return std::make_unique<LowRankKernel>(active_irf, exponential_basis(active_irf.size(), dt, k_values), dt);
}

std::shared_ptr<const LowRankKernel> KernelCache::low_rank(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                           const Eigen::Ref<const Eigen::VectorXd>& k_values,
                                                           double dt) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (kernel_ && kernel_.use_count() == 1 && kernel_->basis().dt == dt &&
        same_bits(kernel_->basis().k_values, k_values) && same_bits(active_irf_, active_irf)) {
        return kernel_;
    }
    kernel_.reset();
    active_irf_.resize(0);
    std::shared_ptr<const LowRankKernel> fresh = build_low_rank_kernel(active_irf, k_values, dt);
    ++builds_;
    kernel_ = fresh;
    active_irf_ = active_irf;
    return fresh;
}

void KernelCache::clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    kernel_.reset();
    active_irf_.resize(0);
}

std::size_t KernelCache::builds() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return builds_;
}

bool use_low_rank_kernel(KernelRepresentation representation, Eigen::Index N, Eigen::Index M) {
    switch (representation) {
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
