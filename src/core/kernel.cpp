// SPDX-License-Identifier: MIT
#include "core/kernel.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

#include "common/errors.h"
#include "common/format.h"

namespace velorin::core {

namespace {

// Eigen splits a matrix product's inner dimension into panels sized from the
// L1 cache it detects (cpuid) and adds the panels' partial sums in turn, so the
// rounding of every product over more than a few hundred terms (the blocked QR
// below, Gram matrices, triangular solves) followed the processor: a 48 kB L1
// gives 608-term panels, a 32 kB one 400. Fixed sizes, set before main and any
// thread, make the blocking, hence every bit, a function of the matrix sizes
// alone. 32 kB is the smallest L1 of current x86-64 processors, so the panels
// fit everywhere. Every fit builds a kernel, so this file is always linked.
[[maybe_unused]] const bool eigen_cache_sizes_fixed = [] {
    Eigen::setCpuCacheSizes(32 * 1024, 512 * 1024, 8 * 1024 * 1024);
    return true;
}();

}  // namespace

struct ConvolutionKernel::CachedReduction {
    Eigen::VectorXd data;
    bool weighted = false;
    Eigen::VectorXd weights;
    LeastSquaresReduction reduction;
};

ConvolutionKernel::ConvolutionKernel(Eigen::Index rows, Eigen::Index cols) : rows_(rows), cols_(cols) {}

ConvolutionKernel::~ConvolutionKernel() = default;

Eigen::VectorXd ConvolutionKernel::column(Eigen::Index j) const {
    return apply(Eigen::VectorXd::Unit(cols_, j));
}

Eigen::MatrixXd ConvolutionKernel::weighted_gram(const Eigen::Ref<const Eigen::VectorXd>& w) const {
    Eigen::MatrixXd columns(rows_, cols_);
    for (Eigen::Index j = 0; j < cols_; ++j) columns.col(j) = column(j);
    return columns.transpose() * (w.asDiagonal() * columns);
}

const LeastSquaresReduction& ConvolutionKernel::reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                                          const Eigen::VectorXd* weights) const {
    if (data.size() != rows_ || (weights != nullptr && weights->size() != rows_)) {
        throw InvalidValueError(format("Data of {} bins do not match a kernel of {} rows.", data.size(), rows_));
    }
    const bool weighted = weights != nullptr;
    // Exact comparison on purpose: any change of data or weights is a new problem.
    if (cached_ && cached_->weighted == weighted && cached_->data == data &&
        (!weighted || cached_->weights == *weights)) {
        return cached_->reduction;
    }
    cached_.reset();  // free the old reduction before building the new one
    auto fresh = std::make_unique<CachedReduction>();
    fresh->reduction = compute_reduction(data, weights);
    fresh->data = data;
    fresh->weighted = weighted;
    if (weighted) fresh->weights = *weights;
    cached_ = std::move(fresh);
    return cached_->reduction;
}

namespace internal {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

LargeBuffer::LargeBuffer(std::size_t doubles) {
    const std::size_t bytes = std::max<std::size_t>(doubles, 1) * sizeof(double);
    void* p = nullptr;
    if (bytes >= 2 * kHugePage) {
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
        if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // a hint only; failure changes nothing
#endif
    } else {
        p = std::malloc(bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<double*>(p));
}

void LargeBuffer::Free::operator()(double* p) const noexcept { std::free(p); }

}  // namespace internal

DenseKernel::DenseKernel(const Eigen::Ref<const Eigen::MatrixXd>& matrix)
    : DenseKernel(matrix.rows(), matrix.cols(), [&](Eigen::Ref<Eigen::MatrixXd> out) { out = matrix; }) {}

DenseKernel::DenseKernel(Eigen::Index rows, Eigen::Index cols,
                         const std::function<void(Eigen::Ref<Eigen::MatrixXd>)>& fill)
    : ConvolutionKernel(rows, cols), storage_(static_cast<std::size_t>(rows * cols)) {
    Eigen::Map<Eigen::MatrixXd> m(storage_.data(), rows, cols);
    fill(m);
}

Eigen::VectorXd DenseKernel::apply(const Eigen::Ref<const Eigen::VectorXd>& alpha) const {
    return matrix() * alpha;
}

Eigen::VectorXd DenseKernel::apply_transpose(const Eigen::Ref<const Eigen::VectorXd>& v) const {
    return matrix().transpose() * v;
}

Eigen::VectorXd DenseKernel::column_sums() const { return matrix().colwise().sum().transpose(); }

Eigen::VectorXd DenseKernel::column(Eigen::Index j) const { return matrix().col(j); }

Eigen::MatrixXd DenseKernel::weighted_gram(const Eigen::Ref<const Eigen::VectorXd>& w) const {
    return matrix().transpose() * (w.asDiagonal() * matrix());
}

namespace internal {

void householder_qr_in_place(Eigen::Ref<Eigen::MatrixXd> work, Eigen::Index rows) {
    // Eigen's blocked Householder QR rather than LAPACK: OpenBLAS picks its
    // kernels from the processor at run time, and they round differently.
    Eigen::Ref<Eigen::MatrixXd> top = work.topRows(rows);
    const Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(top);
}

}  // namespace internal

namespace internal {

LeastSquaresReduction reduce_columns(const Eigen::Ref<const Eigen::MatrixXd>& columns,
                                     const Eigen::Ref<const Eigen::VectorXd>& data, const Eigen::VectorXd* weights) {
    return reduce_columns(
        columns.cols(),
        [&](Eigen::Index start, Eigen::Ref<Eigen::MatrixXd> out) { out = columns.middleRows(start, out.rows()); },
        data, weights);
}

LeastSquaresReduction reduce_columns(Eigen::Index m, const RowBlockSource& rows_of,
                                     const Eigen::Ref<const Eigen::VectorXd>& data, const Eigen::VectorXd* weights) {
    const Eigen::Index n = data.size();
    const Eigen::Index aug = m + 1;  // [W·A | W·y]: R and Qᵀ(W·y) come out of one factorisation
    // Row blocks large against M keep the cost of re-factorising the carried
    // triangle small (≈ M / block of the total).
    const Eigen::Index block = std::max<Eigen::Index>(8 * aug, 4096);

    const Eigen::Index work_rows = std::min(n, block) + aug;
    LargeBuffer work_storage(static_cast<std::size_t>(work_rows * aug));
    Eigen::Map<Eigen::MatrixXd> work(work_storage.data(), work_rows, aug);
    Eigen::Index carried = 0;  // rows of the triangle carried from the previous blocks
    for (Eigen::Index start = 0; start < n; start += block) {
        const Eigen::Index b = std::min(block, n - start);
        auto rows = work.middleRows(carried, b);
        rows_of(start, rows.leftCols(m));
        rows.col(m) = data.segment(start, b);
        if (weights != nullptr) rows.array().colwise() *= weights->segment(start, b).array();
        const Eigen::Index used = carried + b;
        householder_qr_in_place(work, used);
        carried = std::min(used, aug);
        work.topRows(carried).triangularView<Eigen::StrictlyLower>().setZero();
    }

    LeastSquaresReduction out;
    const Eigen::Index k = std::min(carried, m);
    out.r = work.topLeftCorner(k, m);
    out.qty = work.col(m).head(k);
    out.residual_sq = carried > m ? work(m, m) * work(m, m) : 0.0;
    return out;
}

}  // namespace internal

LeastSquaresReduction DenseKernel::compute_reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                                     const Eigen::VectorXd* weights) const {
    return internal::reduce_columns(matrix(), data, weights);
}

}  // namespace velorin::core
