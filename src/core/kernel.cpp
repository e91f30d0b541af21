// SPDX-License-Identifier: MIT
#include "core/kernel.h"

#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "common/format.h"

extern "C" void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
                        const int* lwork, int* info);

namespace velorin::core {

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

DenseKernel::DenseKernel(Eigen::MatrixXd matrix)
    : ConvolutionKernel(matrix.rows(), matrix.cols()), matrix_(std::move(matrix)) {}

Eigen::VectorXd DenseKernel::apply(const Eigen::Ref<const Eigen::VectorXd>& alpha) const {
    return matrix_ * alpha;
}

Eigen::VectorXd DenseKernel::apply_transpose(const Eigen::Ref<const Eigen::VectorXd>& v) const {
    return matrix_.transpose() * v;
}

Eigen::VectorXd DenseKernel::column_sums() const { return matrix_.colwise().sum().transpose(); }

Eigen::VectorXd DenseKernel::column(Eigen::Index j) const { return matrix_.col(j); }

namespace internal {

// Householder QR of the leading `rows` rows of `work` in place (LAPACK dgeqrf);
// afterwards the upper triangle holds R.
void householder_qr_in_place(Eigen::MatrixXd& work, Eigen::Index rows) {
    const int m = static_cast<int>(rows);
    const int n = static_cast<int>(work.cols());
    const int lda = static_cast<int>(work.rows());
    std::vector<double> tau(static_cast<std::size_t>(std::min(m, n)) + 1);
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    dgeqrf_(&m, &n, work.data(), &lda, tau.data(), &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> scratch(static_cast<std::size_t>(lwork));
    dgeqrf_(&m, &n, work.data(), &lda, tau.data(), scratch.data(), &lwork, &info);
    if (info != 0) throw RuntimeError(format("QR factorisation failed (LAPACK info {}).", info));
}

}  // namespace internal

LeastSquaresReduction DenseKernel::compute_reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                                     const Eigen::VectorXd* weights) const {
    const Eigen::Index n = matrix_.rows();
    const Eigen::Index m = matrix_.cols();
    const Eigen::Index aug = m + 1;  // [W·A | W·y]: R and Qᵀ(W·y) come out of one factorisation
    // Row blocks large against M keep the cost of re-factorising the carried
    // triangle small (≈ M / block of the total).
    const Eigen::Index block = std::max<Eigen::Index>(8 * aug, 4096);

    Eigen::MatrixXd work(std::min(n, block) + aug, aug);
    Eigen::Index carried = 0;  // rows of the triangle carried from the previous blocks
    for (Eigen::Index start = 0; start < n; start += block) {
        const Eigen::Index b = std::min(block, n - start);
        auto rows = work.middleRows(carried, b);
        rows.leftCols(m) = matrix_.middleRows(start, b);
        rows.col(m) = data.segment(start, b);
        if (weights != nullptr) rows.array().colwise() *= weights->segment(start, b).array();
        const Eigen::Index used = carried + b;
        internal::householder_qr_in_place(work, used);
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

}  // namespace velorin::core
