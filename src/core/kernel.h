// SPDX-License-Identifier: MIT
// The kernel interface the solvers see: A is N × M (bins × rates), column j the
// active IRF convolved with exp(−k_j·t). The solvers only ever apply A or Aᵀ,
// ask for column sums, or ask for the reduced least-squares data block, so a
// compressed representation can replace the dense matrix without touching them.
#pragma once

#include <functional>
#include <memory>

#include <Eigen/Dense>

namespace velorin::core {

// The weighted data block of a least-squares problem reduced by a Householder QR
// of [W·A | W·y]: for every α,
//     ‖W(Aα − y)‖² = ‖r·α − qty‖² + residual_sq.
// k = rows of r ≤ M (k < M only when N < M, or for a compressed kernel).
// Move-only: a copy of a reduction is always a decision.
struct LeastSquaresReduction {
    Eigen::MatrixXd r;         // k × M, upper trapezoidal
    Eigen::VectorXd qty;       // k, Qᵀ(W·y) restricted to the rows of r
    double residual_sq = 0.0;  // counts², part of ‖W·y‖² outside the range of W·A

    LeastSquaresReduction() = default;
    LeastSquaresReduction(const LeastSquaresReduction&) = delete;
    LeastSquaresReduction& operator=(const LeastSquaresReduction&) = delete;
    LeastSquaresReduction(LeastSquaresReduction&&) = default;
    LeastSquaresReduction& operator=(LeastSquaresReduction&&) = default;
};

// A = columns·to_alpha: the N × m columns a streamed reduction reads instead of
// A itself, and the m × M map from their coefficients to α (empty: identity).
struct KernelFactors {
    Eigen::MatrixXd columns;
    Eigen::MatrixXd to_alpha;
};

class ConvolutionKernel {
public:
    virtual ~ConvolutionKernel();
    ConvolutionKernel(const ConvolutionKernel&) = delete;
    ConvolutionKernel& operator=(const ConvolutionKernel&) = delete;

    Eigen::Index rows() const { return rows_; }  // N, bins
    Eigen::Index cols() const { return cols_; }  // M, rates

    // A·α (N counts) for M amplitudes α.
    virtual Eigen::VectorXd apply(const Eigen::Ref<const Eigen::VectorXd>& alpha) const = 0;
    // Aᵀ·v (M values) for an N-vector v.
    virtual Eigen::VectorXd apply_transpose(const Eigen::Ref<const Eigen::VectorXd>& v) const = 0;
    // Σ_n A[n, j] per column (multiply by dt for the column's area in ns).
    virtual Eigen::VectorXd column_sums() const = 0;
    // Column j as N values (diagnostics and tests; default: A·e_j).
    virtual Eigen::VectorXd column(Eigen::Index j) const;
    // Aᵀ·diag(w)·A (M × M, symmetric) for N weights w: the data part of a
    // Newton step's Hessian. Fixed summation order (no threaded BLAS), so the
    // result does not depend on the thread count. Default: from the columns.
    virtual Eigen::MatrixXd weighted_gram(const Eigen::Ref<const Eigen::VectorXd>& w) const;
    // The factors above, as new matrices (a bootstrap reduces them together
    // with many samples at once).
    virtual KernelFactors factors() const = 0;

    // The reduced data block for data y (N counts) weighted by W = diag(weights)
    // (nullptr: unweighted). The most recent reduction is kept with the kernel and
    // returned again while data and weights are bit-for-bit the same, so an
    // L-curve or a series of likelihood starts pays for the QR once. The reference
    // stays valid until the next call with other data or weights, or until the
    // kernel is destroyed. Not thread-safe: a kernel whose reduction is asked
    // for belongs to one thread (its other members are safe to share).
    const LeastSquaresReduction& reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                           const Eigen::VectorXd* weights) const;

protected:
    ConvolutionKernel(Eigen::Index rows, Eigen::Index cols);
    virtual LeastSquaresReduction compute_reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                                    const Eigen::VectorXd* weights) const = 0;

private:
    Eigen::Index rows_;
    Eigen::Index cols_;
    struct CachedReduction;
    mutable std::unique_ptr<CachedReduction> cached_;
};

namespace internal {

// Column-major storage for large matrices. Allocations of a few MB and more are
// aligned to 2 MB and marked for transparent huge pages where the platform has
// them: a dense kernel is rebuilt at every search evaluation, and faulting in
// 260 MB of fresh 4 kB pages costs seconds on a virtual machine.
class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t doubles);
    double* data() const { return data_.get(); }

private:
    struct Free {
        void operator()(double* p) const noexcept;
    };
    std::unique_ptr<double[], Free> data_;
};

// Householder QR of the leading `rows` rows of `work` in place (Eigen's blocked
// QR, the same bits on every processor); afterwards the upper triangle holds R
// and the strictly lower part the Householder vectors.
void householder_qr_in_place(Eigen::Ref<Eigen::MatrixXd> work, Eigen::Index rows);

// Writes rows [start, start + out.rows()) of an n × m matrix into `out`; called
// for consecutive row blocks in order, so a generator may carry state.
using RowBlockSource = std::function<void(Eigen::Index start, Eigen::Ref<Eigen::MatrixXd> out)>;

// The reduced data block of ‖W(X·x − data)‖² (X: data.size() × m, its rows from
// `rows_of`; W = diag(weights), nullptr: unweighted) by a Householder QR
// streamed over row blocks: exact, with one block of working memory and X never
// held whole.
LeastSquaresReduction reduce_columns(Eigen::Index m, const RowBlockSource& rows_of,
                                     const Eigen::Ref<const Eigen::VectorXd>& data, const Eigen::VectorXd* weights);

// The same for a stored matrix.
LeastSquaresReduction reduce_columns(const Eigen::Ref<const Eigen::MatrixXd>& columns,
                                     const Eigen::Ref<const Eigen::VectorXd>& data, const Eigen::VectorXd* weights);

}  // namespace internal

// The dense N × M kernel: 8·N·M bytes (260 MB at N = 64978, M = 500).
class DenseKernel final : public ConvolutionKernel {
public:
    // Copies `matrix` (tests and small problems).
    explicit DenseKernel(const Eigen::Ref<const Eigen::MatrixXd>& matrix);
    // Allocates rows × cols and lets `fill` write every element in place.
    DenseKernel(Eigen::Index rows, Eigen::Index cols, const std::function<void(Eigen::Ref<Eigen::MatrixXd>)>& fill);

    Eigen::Map<const Eigen::MatrixXd> matrix() const { return {storage_.data(), rows(), cols()}; }

    Eigen::VectorXd apply(const Eigen::Ref<const Eigen::VectorXd>& alpha) const override;
    Eigen::VectorXd apply_transpose(const Eigen::Ref<const Eigen::VectorXd>& v) const override;
    Eigen::VectorXd column_sums() const override;
    Eigen::VectorXd column(Eigen::Index j) const override;
    Eigen::MatrixXd weighted_gram(const Eigen::Ref<const Eigen::VectorXd>& w) const override;
    KernelFactors factors() const override { return {Eigen::MatrixXd(matrix()), Eigen::MatrixXd()}; }

protected:
    // Streaming Householder QR over row blocks (TSQR): exact, and the working
    // memory is one block, never a weighted copy of the whole matrix.
    LeastSquaresReduction compute_reduction(const Eigen::Ref<const Eigen::VectorXd>& data,
                                            const Eigen::VectorXd* weights) const override;

private:
    internal::LargeBuffer storage_;
};

}  // namespace velorin::core
