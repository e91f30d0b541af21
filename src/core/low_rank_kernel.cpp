// SPDX-License-Identifier: MIT
#include "core/low_rank_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "common/fixed_math.h"
#include "common/format.h"
#include "core/convolution_kernel.h"

namespace velorin::core {

namespace {

// Compares raw bytes, so the cache matches only identical bits: 0.0 and −0.0 differ, and a NaN
// matches the same NaN.
bool same_bits(const Eigen::Ref<const Eigen::VectorXd>& a, const Eigen::Ref<const Eigen::VectorXd>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

}  // namespace

// Represents A as a skeleton B of width() columns, built by recursion over the basis's skeleton
// rates, times interpolation_ T, which maps the M amplitudes onto those columns, so A·α = B·(T·α).
LowRankKernel::LowRankKernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                             std::shared_ptr<const ExponentialBasis> basis, double dt,
                             const PeriodicExcitation& excitation, KernelBins bins)
    : ConvolutionKernel(active_irf.size(), basis->interpolation.cols()),
      basis_(std::move(basis)),
      recursion_(active_irf, basis_->skeleton_rates, basis_->dt),
      interpolation_(basis_->interpolation),
      integrated_(bins == KernelBins::integrated) {
    if (active_irf.size() != basis_->rows) {
        throw InvalidValueError(format("An active IRF of {} values does not fit a basis of {} bins.",
                                       active_irf.size(), basis_->rows));
    }
    // Its interpolation matrix reproduces exp(−k·n·dt) for its own dt only.
    if (basis_->dt != dt) {
        throw InvalidValueError(format("An active IRF of bin width {} ns does not fit a basis built for {} ns.", dt,
                                       basis_->dt));
    }
    const Eigen::Index r = rank();
    Eigen::VectorXd own;
    Eigen::VectorXd later;
    // Integrated bins weight each rate's exponential twice: later scales the previous row's value
    // and own scales the current source term, which the skeleton keeps in its last column.
    if (integrated_) {
        const std::vector<internal::BinWeights> weights =
            internal::ExponentialRecursion::integration_weights(basis_->k_values, basis_->dt);
        own.resize(cols());
        later.resize(cols());
        for (Eigen::Index j = 0; j < cols(); ++j) {
            own(j) = weights[static_cast<std::size_t>(j)].own;
            later(j) = weights[static_cast<std::size_t>(j)].later;
        }
    }
    // With no periodic excitation there is no tail from earlier pulses. For point bins T stays the
    // basis's own interpolation; integrated bins scale it by later and add an own row for the
    // source column.
    if (!excitation.on() || rows() == 0) {
        if (integrated_) {
            interpolation_.resize(r + 1, cols());
            interpolation_.topRows(r) = basis_->interpolation * later.asDiagonal();
            interpolation_.row(r) = own.transpose();
        }
        return;
    }
    // The single pulse's last row, B[N − 1, :]·T, sets every column's carry w_j;
    // the tail term is w_j·d_j^(n+1) = v_j·exp(−k_j·n·dt) with v_j = w_j·d_j.
    Eigen::ArrayXd last = Eigen::ArrayXd::Zero(r);
    // Runs the single-pulse recursion over all N rows only to obtain the state after the last row.
    for (Eigen::Index n = 0; n < rows(); ++n) last = recursion_.decay() * last + recursion_.source()(n);
    const Eigen::ArrayXd single_last = (basis_->interpolation.transpose() * last.matrix()).array();
    const Eigen::VectorXd& k = basis_->k_values;
    const Eigen::ArrayXd w =
        internal::ExponentialRecursion::periodic_carry(single_last, k, basis_->dt, rows(), excitation.period_ns);
    Eigen::VectorXd v(cols());
    // v_j = w_j·exp(−k_j·dt) turns each column's carry into the coefficient of exp(−k_j·n·dt) in
    // the earlier pulses' tail.
    for (Eigen::Index j = 0; j < cols(); ++j) v(j) = w(j) * fixed_math::exp(-k(j) * basis_->dt);

    const bool referenced = excitation.references_background();
    if (referenced) internal::check_background_rows(excitation, rows());
    // The impulse columns share the skeleton rates, plus one zero rate when the background window
    // is referenced; that rate's column is constant.
    Eigen::VectorXd impulse_rates(referenced ? r + 1 : r);
    impulse_rates.head(r) = basis_->skeleton_rates;
    if (referenced) impulse_rates(r) = 0.0;  // a column of ones
    impulse_.emplace(internal::ExponentialRecursion::impulse(rows(), impulse_rates, basis_->dt));
    excitation_ = excitation;
    // Rows of T: r for the single pulse, one per impulse rate (r, or r + 1 with the constant
    // column), plus one for integrated bins. For example r = 8, referenced and integrated gives 8
    // + 9 + 1 = 18. The constant column's row 2r stays zero until the shift is written.
    interpolation_ = Eigen::MatrixXd::Zero(r + impulse_rates.size() + (integrated_ ? 1 : 0), cols());
    if (integrated_) {
        // The earlier pulses' tails integrate to later_j·w_j·exp(−k_j·n·dt).
        const Eigen::VectorXd tail = (later.array() * w).matrix();
        interpolation_.topRows(r) = basis_->interpolation * later.asDiagonal();
        interpolation_.middleRows(r, r) = basis_->interpolation * tail.asDiagonal();
        interpolation_.bottomRows(1) = own.transpose();
    } else {
        interpolation_.topRows(r) = basis_->interpolation;
        interpolation_.middleRows(r, r) = basis_->interpolation * v.asDiagonal();
    }
    if (!referenced) return;

    // m = (mean of the skeleton's rows over the window)·[T ; T·diag(v)].
    constexpr Eigen::Index kBlock = 512;
    // Skeleton rows are produced in blocks of 512 so B is never held whole. carry continues the
    // recursion from one block into the next.
    Eigen::MatrixXd block(kBlock, width());
    Eigen::VectorXd row_sum = Eigen::VectorXd::Zero(width());
    Carry carry = zero_carry();
    for (Eigen::Index n0 = 0; n0 < excitation.background_end; n0 += kBlock) {
        const Eigen::Index b = std::min(kBlock, excitation.background_end - n0);
        skeleton_rows(n0, carry, block.topRows(b));
        // Rows before background_begin are still generated to move the recursion forward, but only
        // the part of each block inside the window is added to row_sum.
        const Eigen::Index from = std::max<Eigen::Index>(excitation.background_begin - n0, 0);
        if (from < b) row_sum += block.middleRows(from, b - from).colwise().sum().transpose();
    }
    const double count = static_cast<double>(excitation.background_end - excitation.background_begin);
    const Eigen::VectorXd mean = row_sum.head(2 * r) / count;
    Eigen::RowVectorXd shift = mean.transpose() * interpolation_.topRows(2 * r);
    if (integrated_) shift += (row_sum(width() - 1) / count) * interpolation_.bottomRows(1);
    // Because the constant column is all ones, the row −shift subtracts from every bin the mean
    // each amplitude produces over the background window, so every column of A averages to zero
    // there. For integrated bins, the source column's mean enters through the own row.
    interpolation_.row(2 * r) = -shift;
}

// Zero state for the convolved recursion and for the impulse columns; the impulse part is empty
// when there is no excitation.
LowRankKernel::Carry LowRankKernel::zero_carry() const {
    return {Eigen::ArrayXd::Zero(rank()), Eigen::ArrayXd::Zero(impulse_ ? impulse_->columns() : 0)};
}

// Fills out with the b rows starting at n0 and leaves carry ready for row n0 + b, so calls must
// run in order from row 0 with a single carry.
void LowRankKernel::skeleton_rows(Eigen::Index n0, Carry& carry, Eigen::Ref<Eigen::MatrixXd> out) const {
    const Eigen::Index r = rank();
    const Eigen::Index b = out.rows();
    if (integrated_) {
        // One row late: row n shows the exponentials' row n − 1, row n0 the carry.
        const Eigen::ArrayXd before = carry.convolved;
        recursion_.rows(n0, carry.convolved, out.leftCols(r));
        for (Eigen::Index i = 0; i < r && b > 0; ++i) {
            double* c = out.col(i).data();
            std::memmove(c + 1, c, static_cast<std::size_t>(b - 1) * sizeof(double));
            c[0] = before(i);
        }
        out.col(width() - 1) = recursion_.source().segment(n0, b);
    } else {
        recursion_.rows(n0, carry.convolved, out.leftCols(r));
    }
    if (impulse_) impulse_->rows(n0, carry.impulse, out.middleCols(r, impulse_->columns()));
}

// The row-by-row form of skeleton_rows. For integrated bins the current state sits in acc's tail
// and is copied to the head before the update, which gives the same one-row lag. The last column
// shown is the raw source value.
void LowRankKernel::advance(Eigen::Index n, Eigen::ArrayXd& acc) const {
    const Eigen::Index r = rank();
    if (integrated_) {
        auto state = acc.tail(r);
        acc.head(r) = state;
        state = recursion_.decay() * state + recursion_.source()(n);
        acc(width() - 1) = recursion_.source()(n);
    } else {
        acc.head(r) = recursion_.decay() * acc.head(r) + recursion_.source()(n);
    }
    if (impulse_) {
        const Eigen::Index q = impulse_->columns();
        acc.segment(r, q) = impulse_->decay() * acc.segment(r, q) + impulse_->source()(n);
    }
}

Eigen::MatrixXd LowRankKernel::skeleton_columns() const {
    Eigen::MatrixXd b(rows(), width());
    Carry carry = zero_carry();
    skeleton_rows(0, carry, b);
    return b;
}

// y(n) is row n of B dotted with c, computed in one pass without storing B.
Eigen::VectorXd LowRankKernel::skeleton_apply(const Eigen::VectorXd& c) const {
    Eigen::VectorXd y(rows());
    Eigen::ArrayXd acc = Eigen::ArrayXd::Zero(state_size());
    for (Eigen::Index n = 0; n < rows(); ++n) {
        advance(n, acc);
        y(n) = acc.head(width()).matrix().dot(c);
    }
    return y;
}

// Accumulates Σ v[n]·B[n, :]; a null v stands for all ones, which column_sums uses to sum every
// column.
Eigen::VectorXd LowRankKernel::skeleton_apply_transpose(const double* v) const {
    Eigen::ArrayXd acc = Eigen::ArrayXd::Zero(state_size());
    Eigen::ArrayXd out = Eigen::ArrayXd::Zero(width());
    for (Eigen::Index n = 0; n < rows(); ++n) {
        advance(n, acc);
        if (v != nullptr) {
            out += v[n] * acc.head(width());
        } else {
            out += acc.head(width());
        }
    }
    return out.matrix();
}

Eigen::VectorXd LowRankKernel::apply(const Eigen::Ref<const Eigen::VectorXd>& alpha) const {
    return skeleton_apply(interpolation_ * alpha);
}

// Aᵀv = Tᵀ(Bᵀv): v goes through the skeleton first, then through the interpolation.
Eigen::VectorXd LowRankKernel::apply_transpose(const Eigen::Ref<const Eigen::VectorXd>& v) const {
    return interpolation_.transpose() * skeleton_apply_transpose(v.data());
}

Eigen::VectorXd LowRankKernel::column_sums() const {
    return interpolation_.transpose() * skeleton_apply_transpose(nullptr);
}

Eigen::VectorXd LowRankKernel::column(Eigen::Index j) const {
    return skeleton_apply(interpolation_.col(j));
}

// Forms AᵀWA as Tᵀ(BᵀWB)T, so the streamed product runs over the skeleton's width instead of the M
// amplitudes.
Eigen::MatrixXd LowRankKernel::weighted_gram(const Eigen::Ref<const Eigen::VectorXd>& w) const {
    constexpr Eigen::Index kBlock = 512;
    const Eigen::Index r = width();
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(r, r);
    Eigen::MatrixXd block(kBlock, r);
    Eigen::MatrixXd weighted(kBlock, r);
    Carry carry = zero_carry();
    // Curvature weights are ≥ 0, so BᵀWB = (√W·B)ᵀ(√W·B): a symmetric rank
    // update does half the work of the general product.
    const bool nonnegative = (w.array() >= 0.0).all();
    for (Eigen::Index n0 = 0; n0 < rows(); n0 += kBlock) {
        const Eigen::Index b = std::min(kBlock, rows() - n0);
        skeleton_rows(n0, carry, block.topRows(b));
        if (nonnegative) {
            weighted.topRows(b) = w.segment(n0, b).cwiseSqrt().asDiagonal() * block.topRows(b);
            gram.selfadjointView<Eigen::Lower>().rankUpdate(weighted.topRows(b).transpose());
        } else {
            weighted.topRows(b) = w.segment(n0, b).asDiagonal() * block.topRows(b);
            gram.noalias() += block.topRows(b).transpose() * weighted.topRows(b);
        }
    }
    // rankUpdate fills only the lower triangle; this copies it into the upper one before T is
    // applied.
    if (nonnegative) gram = gram.selfadjointView<Eigen::Lower>();
    const Eigen::MatrixXd& t = interpolation_;
    return t.transpose() * (gram * t);
}

// Reduces B block by block and then multiplies R by T, so the reduction is computed over width()
// columns. The lambda shares carry, which relies on reduce_columns asking for blocks in row order.
LeastSquaresReduction LowRankKernel::compute_reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                                       const Eigen::VectorXd* weights) const {
    // ‖W(B·T·α − y)‖² = ‖R_B·T·α − Qᵀ(W·y)‖² + the part of W·y outside range(W·B).
    Carry carry = zero_carry();
    LeastSquaresReduction out = internal::reduce_columns(
        width(),
        [&](Eigen::Index start, Eigen::Ref<Eigen::MatrixXd> block) { skeleton_rows(start, carry, block); },
        data, weights);
    out.r = (out.r * interpolation_).eval();
    return out;
}

std::unique_ptr<LowRankKernel> build_low_rank_kernel(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                     const Eigen::Ref<const Eigen::VectorXd>& k_values, double dt,
                                                     const PeriodicExcitation& excitation, KernelBins bins) {
    return std::make_unique<LowRankKernel>(active_irf, exponential_basis(active_irf.size(), dt, k_values), dt,
                                           excitation, bins);
}

std::shared_ptr<const LowRankKernel> KernelCache::low_rank(const Eigen::Ref<const Eigen::VectorXd>& active_irf,
                                                           const Eigen::Ref<const Eigen::VectorXd>& k_values,
                                                           double dt, const PeriodicExcitation& excitation,
                                                           KernelBins bins) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Reuses the cached kernel only when the cache holds the only reference and dt, excitation,
    // bins, rates and IRF all match bit for bit. A kernel still held elsewhere is never handed out
    // again; a new one is built.
    if (kernel_ && kernel_.use_count() == 1 && kernel_->basis().dt == dt && excitation_ == excitation &&
        kernel_->bins() == bins &&
        same_bits(kernel_->basis().k_values, k_values) && same_bits(active_irf_, active_irf)) {
        return kernel_;
    }
    // The old kernel and IRF are dropped before the build, so when no one else holds it, the old
    // kernel's memory is released before the new one is allocated.
    kernel_.reset();
    active_irf_.resize(0);
    std::shared_ptr<const LowRankKernel> fresh = build_low_rank_kernel(active_irf, k_values, dt, excitation, bins);
    // builds_ counts every construction, including replacements, and builds() returns it.
    ++builds_;
    kernel_ = fresh;
    active_irf_ = active_irf;
    excitation_ = excitation;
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
    // automatic picks the low-rank form once the dense kernel would have at least
    // LOW_RANK_MIN_ENTRIES entries (N·M).
    return N * M >= LOW_RANK_MIN_ENTRIES;
}

}  // namespace velorin::core
