// SPDX-License-Identifier: MIT
#include "core/low_rank_kernel.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/amplitude_solvers.h"
#include "core/analysis.h"
#include "core/convolution_kernel.h"
#include "core/core_fixtures.h"
#include "core/exponential_basis.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "core/synthetic_records.h"

namespace velorin::core {
namespace {

using namespace velorin::core::testing;

// Builds the exact n×k.size() matrix e(i, j) = exp(−k_j·i·dt) with i running from 0, so row 0 is
// all ones; the skeleton test checks the compressed basis against it column by column.
Eigen::MatrixXd exponentials(Eigen::Index n, double dt, const Eigen::VectorXd& k) {
    Eigen::MatrixXd e(n, k.size());
    for (Eigen::Index j = 0; j < k.size(); ++j) {
        for (Eigen::Index i = 0; i < n; ++i) e(i, j) = std::exp(-k(j) * static_cast<double>(i) * dt);
    }
    return e;
}

// Returns ‖a − reference‖ / ‖reference‖, or the plain difference norm when the reference is all
// zero, so a zero reference never divides by zero: a = (1, 0) against (0, 0) gives 1.
double relative_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& reference) {
    const double scale = reference.norm();
    return scale > 0.0 ? (a - reference).norm() / scale : (a - reference).norm();
}

// One basis shape: n bins of width dt, m rates from k_min to k_max, and an upper bound on the rank
// the basis may use.
struct BasisCase {
    const char* name;
    Eigen::Index n;
    double dt;
    double k_min;
    double k_max;
    Eigen::Index m;
    Eigen::Index max_rank;  // the compression the case must show
};

TEST(ExponentialBasisTest, SkeletonInterpolatesEveryColumnToRoundOff) {
    // The cases cover one bin (rank must be 1), one rate, a record of 60 bins with 150 rates (rank
    // cannot exceed the 60 rows), and long records whose rank must stay well below the number of
    // rates (200 rates in at most 100 columns).
    const BasisCase cases[] = {
        {"single bin", 1, 0.1, 0.01, 10.0, 5, 1},
        {"single rate", 200, 0.1, 0.5, 0.5, 1, 1},
        {"record shorter than the sketch: exact QR", 30, 0.1, 1e-3, 1e2, 23, 23},
        {"fewer bins than rates", 60, 0.2, 1e-3, 1e2, 150, 60},
        {"medium", 3000, 0.05, 0.02, 20.0, 80, 70},
        {"long record, default grid span", 20000, 0.128, 1e-4, 1e3, 200, 100},
    };
    // For every case the basis must have a rank of at least 1 and at most max_rank, and an
    // interpolation matrix of rank × m.
    for (const BasisCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RateGrid grid = make_rate_grid(c.k_min, c.k_max, c.m);
        const auto basis = compute_exponential_basis(c.n, c.dt, grid.k_values);
        const Eigen::Index r = basis->rank();
        ASSERT_GE(r, 1);
        EXPECT_LE(r, c.max_rank);
        ASSERT_EQ(basis->interpolation.rows(), r);
        ASSERT_EQ(basis->interpolation.cols(), c.m);

        // The skeleton is rebuilt here from the exact exponentials, so the product below tests the
        // basis against the true matrix rather than against itself.
        const Eigen::MatrixXd e = exponentials(c.n, c.dt, grid.k_values);
        Eigen::MatrixXd skeleton(c.n, r);
        // Skeleton indices must rise strictly. Each skeleton rate must equal its grid rate bit for
        // bit. The interpolation column of a skeleton rate must be exactly the unit vector e_i:
        // isApprox with precision 0 accepts only equality. Skeleton columns are therefore
        // reproduced without error.
        for (Eigen::Index i = 0; i < r; ++i) {
            const Eigen::Index j = basis->skeleton[static_cast<std::size_t>(i)];
            if (i > 0) {
                EXPECT_LT(basis->skeleton[static_cast<std::size_t>(i - 1)], j);
            }
            EXPECT_EQ(basis->skeleton_rates(i), grid.k_values(j));
            EXPECT_TRUE(basis->interpolation.col(j).isApprox(Eigen::VectorXd::Unit(r, i), 0.0));
            skeleton.col(i) = e.col(j);
        }
        // Every column of skeleton × interpolation must match its exact exponential to 1e-11 of
        // that column's norm.
        const Eigen::MatrixXd approx = skeleton * basis->interpolation;
        for (Eigen::Index j = 0; j < c.m; ++j) {
            EXPECT_LE((approx.col(j) - e.col(j)).norm(), 1e-11 * e.col(j).norm()) << "column " << j;
        }
    }
}

// Zero bins, an empty rate vector, a zero or NaN bin width, and a negative or infinite rate each
// throw InvalidValueError.
TEST(ExponentialBasisTest, RejectsInvalidInputs) {
    const Eigen::VectorXd k = make_rate_grid(0.1, 10.0, 5).k_values;
    Eigen::VectorXd negative = k;
    negative(2) = -1.0;
    Eigen::VectorXd not_finite = k;
    not_finite(4) = std::numeric_limits<double>::infinity();
    EXPECT_THROW(compute_exponential_basis(0, 0.1, k), InvalidValueError);
    EXPECT_THROW(compute_exponential_basis(10, 0.1, Eigen::VectorXd()), InvalidValueError);
    EXPECT_THROW(compute_exponential_basis(10, 0.0, k), InvalidValueError);
    EXPECT_THROW(compute_exponential_basis(10, std::nan(""), k), InvalidValueError);
    EXPECT_THROW(compute_exponential_basis(10, 0.1, negative), InvalidValueError);
    EXPECT_THROW(compute_exponential_basis(10, 0.1, not_finite), InvalidValueError);
}

// Two fresh computations with the same inputs must give identical skeletons and interpolation
// matrices. The cached entry point is counted through exponential_basis_computations: a repeated
// key returns the same pointer after one computation.
TEST(ExponentialBasisTest, IsDeterministicAndCachedPerBinsWidthAndGrid) {
    const Eigen::VectorXd k = make_rate_grid(1e-3, 1e2, 60).k_values;
    const auto first = compute_exponential_basis(2000, 0.05, k);
    const auto again = compute_exponential_basis(2000, 0.05, k);
    EXPECT_EQ(first->skeleton, again->skeleton);
    EXPECT_TRUE(first->interpolation == again->interpolation);

    clear_exponential_basis_cache();
    const std::size_t before = exponential_basis_computations();
    const auto cached = exponential_basis(2000, 0.05, k);
    EXPECT_EQ(exponential_basis(2000, 0.05, k), cached);
    EXPECT_EQ(exponential_basis_computations(), before + 1);
    EXPECT_EQ(cached->skeleton, first->skeleton);

    // Each key component makes a new basis.
    Eigen::VectorXd other_grid = k;
    // Moving one rate by a single ulp must still miss the cache, so the key compares rates
    // exactly, not to a tolerance.
    other_grid(7) = std::nextafter(other_grid(7), 1.0);
    EXPECT_NE(exponential_basis(2001, 0.05, k), cached);
    EXPECT_NE(exponential_basis(2000, 0.05000001, k), cached);
    EXPECT_NE(exponential_basis(2000, 0.05, other_grid), cached);
    // Changing the bin count, the bin width or the grid gives three more computations, one for
    // each key component.
    EXPECT_EQ(exponential_basis_computations(), before + 4);

    // Only the most recent few are kept.
    for (std::size_t i = 0; i < EXPONENTIAL_BASIS_CACHE_SIZE; ++i) {
        // Fills the cache with EXPONENTIAL_BASIS_CACHE_SIZE new keys (bins 100, 101, …), which
        // must push the original key out.
        exponential_basis(100 + static_cast<Eigen::Index>(i), 0.05, k);
    }
    const std::size_t after_fill = exponential_basis_computations();
    // The evicted key must be computed again: a new pointer and exactly one more computation. The
    // final clear leaves the shared cache empty for other tests.
    EXPECT_NE(exponential_basis(2000, 0.05, k), cached);
    EXPECT_EQ(exponential_basis_computations(), after_fill + 1);
    clear_exponential_basis_cache();
}

// A medium kernel with a rise folded into a Gaussian IRF, in both forms.
class KernelPair : public ::testing::Test {
protected:
    // Both kernels are built from the same active IRF: 3000 bins of 0.05, 100 rates from 1e-3 to
    // 1e2, and a rise rate of 1/0.3. Any difference between them comes only from the
    // representation.
    void SetUp() override {
        const double dt = 0.05;
        const Eigen::Index n = 3000;
        const Eigen::VectorXd irf = gaussian_irf(n, 80.0, 3.0, dt);
        grid_ = make_rate_grid(1e-3, 1e2, 100);
        active_ = build_active_irf(n, irf, 1.0 / 0.3, dt);
        // The dense kernel is held by pointer so tests can call both forms through the same member
        // functions.
        dense_ = std::make_unique<DenseKernel>(build_dense_kernel_matrix(active_, grid_.k_values, dt));
        low_rank_ = build_low_rank_kernel(active_, grid_.k_values, dt);
    }

    RateGrid grid_;
    Eigen::VectorXd active_;
    std::unique_ptr<DenseKernel> dense_;
    std::unique_ptr<LowRankKernel> low_rank_;
};

// The low-rank form must need fewer than 70 of the 100 columns. Random amplitudes in [0, 1) and a
// random data vector in [−0.5, 0.5) use fixed seed 7, so a failure repeats. Products, transposed
// products and column sums must match to 1e-12.
TEST_F(KernelPair, ProductsAndColumnsMatchTheDenseKernel) {
    ASSERT_EQ(low_rank_->rows(), dense_->rows());
    ASSERT_EQ(low_rank_->cols(), dense_->cols());
    EXPECT_LT(low_rank_->rank(), 70);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Eigen::VectorXd alpha = Eigen::VectorXd::NullaryExpr(100, [&] { return u(rng); });
    const Eigen::VectorXd v = Eigen::VectorXd::NullaryExpr(3000, [&] { return u(rng) - 0.5; });

    EXPECT_LE(relative_difference(low_rank_->apply(alpha), dense_->apply(alpha)), 1e-12);
    EXPECT_LE(relative_difference(low_rank_->apply_transpose(v), dense_->apply_transpose(v)), 1e-12);
    EXPECT_LE(relative_difference(low_rank_->column_sums(), dense_->column_sums()), 1e-12);
    // Checks the first, a middle and the last rate column, which are rebuilt through interpolation
    // and so get the looser 1e-11 bound.
    for (Eigen::Index j : {Eigen::Index{0}, Eigen::Index{37}, Eigen::Index{99}}) {
        EXPECT_LE(relative_difference(low_rank_->column(j), dense_->column(j)), 1e-11) << j;
    }
    // The skeleton columns are the dense kernel's own columns, bit for bit.
    for (Eigen::Index i = 0; i < low_rank_->rank(); ++i) {
        const Eigen::Index j = low_rank_->basis().skeleton[static_cast<std::size_t>(i)];
        EXPECT_TRUE(low_rank_->skeleton_columns().col(i) == dense_->matrix().col(j)) << j;
    }
}

// The basis interpolates exp(−k·n·dt) for one dt: paired with an IRF sampled at
// another, the kernel would be silently wrong, so the pairing is refused.
TEST_F(KernelPair, RejectsABasisOfAnotherLengthOrBinWidth) {
    // One mismatched basis: a label, the basis's bin count and bin width, and the exact error text
    // expected.
    struct Case {
        const char* what;
        Eigen::Index bins;
        double basis_dt;
        const char* message;
    };
    // The first case differs only in bin width (0.1 against the IRF's 0.05), the second only in
    // length (3001 against 3000 bins).
    const Case cases[] = {
        {"bin width", active_.size(), 0.1, "An active IRF of bin width 0.05 ns does not fit a basis built for 0.1 ns."},
        {"length", active_.size() + 1, 0.05, "An active IRF of 3000 values does not fit a basis of 3001 bins."},
    };
    for (const Case& c : cases) {
        const auto basis = exponential_basis(c.bins, c.basis_dt, grid_.k_values);
        // The constructor must throw. Reaching ADD_FAILURE means it accepted the mismatched basis.
        // The message is compared word for word.
        try {
            LowRankKernel kernel(active_, basis, 0.05);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const InvalidValueError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
    // The matching basis builds the kernel the fixture holds.
    const LowRankKernel same(active_, exponential_basis(active_.size(), 0.05, grid_.k_values), 0.05);
    EXPECT_TRUE(same.skeleton_columns() == low_rank_->skeleton_columns());
}

// y is a kernel product of random positive amplitudes plus uniform noise in [−0.5, 0.5), and the
// weights lie in [0.5, 1.5). The reduction is checked both without weights (null pointer) and with
// them.
TEST_F(KernelPair, ReductionPreservesTheWeightedResidual) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Eigen::VectorXd y = dense_->apply(Eigen::VectorXd::NullaryExpr(100, [&] { return u(rng); })) +
                              Eigen::VectorXd::NullaryExpr(3000, [&] { return u(rng) - 0.5; });
    const Eigen::VectorXd w = Eigen::VectorXd::NullaryExpr(3000, [&] { return 0.5 + u(rng); });
    for (const Eigen::VectorXd* weights : {static_cast<const Eigen::VectorXd*>(nullptr), &w}) {
        SCOPED_TRACE(weights ? "weighted" : "unweighted");
        // The reduction must have one row per skeleton column and one column per rate.
        const LeastSquaresReduction& red = low_rank_->reduction(y, weights);
        EXPECT_EQ(red.r.rows(), low_rank_->rank());
        EXPECT_EQ(red.r.cols(), 100);
        // For three random amplitude vectors, ‖r·α − qty‖² + residual_sq must equal the full
        // weighted residual ‖W(Kα − y)‖² to 1e-10 relative. The reduced system thus stands in for
        // the full one for any α, not only at a solution.
        for (int trial = 0; trial < 3; ++trial) {
            const Eigen::VectorXd alpha = Eigen::VectorXd::NullaryExpr(100, [&] { return u(rng); });
            Eigen::VectorXd r = low_rank_->apply(alpha) - y;
            if (weights != nullptr) r = r.cwiseProduct(*weights);
            const double reduced = (red.r * alpha - red.qty).squaredNorm() + red.residual_sq;
            EXPECT_NEAR(reduced, r.squaredNorm(), 1e-10 * r.squaredNorm());
        }
    }
}

TEST_F(KernelPair, PoissonObjectiveAndGradientMatchTheDenseKernel) {
    // The counts are rounded values of the dense kernel applied to amplitudes up to 50, plus 2.0,
    // and 2.0 is also passed to the objective. Both kernels get identical arguments, so the
    // objective must agree to 1e-12 relative and its gradient to 1e-11.
    const Eigen::MatrixXd d2 = second_derivative_matrix(100);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Eigen::VectorXd truth = Eigen::VectorXd::NullaryExpr(100, [&] { return 50.0 * u(rng); });
    const Eigen::VectorXd y = (dense_->apply(truth).array() + 2.0).round().matrix();
    for (int trial = 0; trial < 3; ++trial) {
        const Eigen::VectorXd beta = Eigen::VectorXd::NullaryExpr(100, [&] { return u(rng); });
        Eigen::VectorXd g_dense;
        Eigen::VectorXd g_low;
        const double f_dense = internal::poisson_mle_objective(*dense_, y, 2.0, d2, 0.3, 40.0, 1.0 / 3000.0, 1e-12, beta,
                                                               &g_dense);
        const double f_low = internal::poisson_mle_objective(*low_rank_, y, 2.0, d2, 0.3, 40.0, 1.0 / 3000.0, 1e-12, beta,
                                                             &g_low);
        EXPECT_NEAR(f_low, f_dense, 1e-12 * f_dense);
        EXPECT_LE(relative_difference(g_low, g_dense), 1e-11);
    }
}

// In automatic mode the low-rank form is chosen only when rows × 100 columns reaches
// LOW_RANK_MIN_ENTRIES. (MIN/100 − 1) rows is below that threshold. (MIN + 99)/100 is the ceiling
// of MIN/100 and reaches it. With a threshold of 1001, 9 rows give 900 entries and 11 rows give
// 1100. An explicit low_rank or dense setting overrides the size.
TEST(KernelRepresentationTest, ChoiceAndBuilder) {
    EXPECT_FALSE(use_low_rank_kernel(KernelRepresentation::automatic, 400, 23));
    EXPECT_FALSE(use_low_rank_kernel(KernelRepresentation::automatic, LOW_RANK_MIN_ENTRIES / 100 - 1, 100));
    EXPECT_TRUE(use_low_rank_kernel(KernelRepresentation::automatic, (LOW_RANK_MIN_ENTRIES + 99) / 100, 100));
    EXPECT_TRUE(use_low_rank_kernel(KernelRepresentation::automatic, 64978, 500));
    EXPECT_TRUE(use_low_rank_kernel(KernelRepresentation::low_rank, 400, 23));
    EXPECT_FALSE(use_low_rank_kernel(KernelRepresentation::dense, 64978, 500));

    CoreSettings p;
    p.dt = 0.1;
    const Eigen::VectorXd irf = gaussian_irf(400, 40.0, 3.0, 0.1);
    const Eigen::VectorXd k = make_rate_grid(1e-3, 1e2, 23).k_values;
    const Eigen::VectorXd active = build_active_irf(400, irf, 1.0 / 1.5, p.dt);
    p.kernel_representation = KernelRepresentation::low_rank;
    // build_kernel must return the concrete type the setting asks for, checked by dynamic_cast.
    EXPECT_NE(dynamic_cast<const LowRankKernel*>(build_kernel(p, active, k).get()), nullptr);
    // An all-zero IRF without rise gives an all-zero kernel in both forms.
    EXPECT_EQ(build_kernel(p, Eigen::VectorXd::Zero(400), k)->column_sums().cwiseAbs().maxCoeff(), 0.0);
    p.kernel_representation = KernelRepresentation::dense;
    EXPECT_NE(dynamic_cast<const DenseKernel*>(build_kernel(p, active, k).get()), nullptr);
    EXPECT_EQ(build_kernel(p, Eigen::VectorXd::Zero(400), k)->column_sums().cwiseAbs().maxCoeff(), 0.0);
}

// cache.low_rank reuses its last kernel only for identical IRF, rates and bin width, and only
// while no caller still holds it. `first` comes from a temporary that is released at the end of
// its statement, so the next call finds the kernel free and returns the same object after one
// build.
TEST(KernelCacheTest, ReusesTheLastKernelOnlyForTheSameInputsAndOnlyWhenFree) {
    KernelCache cache;
    const Eigen::VectorXd irf = gaussian_irf(400, 40.0, 3.0, 0.1);
    const Eigen::VectorXd k = make_rate_grid(1e-3, 1e2, 23).k_values;
    const ConvolutionKernel* first = cache.low_rank(irf, k, 0.1).get();
    const auto again = cache.low_rank(irf, k, 0.1);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(cache.builds(), 1u);
    // Held by a caller: a second caller gets its own kernel, equal in value.
    const auto second = cache.low_rank(irf, k, 0.1);
    EXPECT_NE(second.get(), again.get());
    EXPECT_TRUE(second->skeleton_columns() == again->skeleton_columns());

    Eigen::VectorXd shifted = irf;
    // One-ulp changes to one IRF value and one rate make new keys, so equality is exact.
    shifted(100) = std::nextafter(shifted(100), 1.0);
    Eigen::VectorXd other_k = k;
    other_k(3) = std::nextafter(other_k(3), 0.0);
    const std::size_t held = cache.builds();
    {
        // Each block releases its kernel at the closing brace, leaving the cache free for the next
        // call.
        const auto a = cache.low_rank(shifted, k, 0.1);
        EXPECT_EQ(cache.builds(), held + 1);
    }
    {
        const auto b = cache.low_rank(shifted, other_k, 0.1);
        EXPECT_EQ(cache.builds(), held + 2);
    }
    (void)cache.low_rank(shifted, other_k, 0.2);
    EXPECT_EQ(cache.builds(), held + 3);
    (void)cache.low_rank(shifted, other_k, 0.2);
    EXPECT_EQ(cache.builds(), held + 3);
    cache.clear();
    (void)cache.low_rank(shifted, other_k, 0.2);
    EXPECT_EQ(cache.builds(), held + 4);

    // Through the builder: only compressed kernels go through the cache.
    CoreSettings p;
    p.dt = 0.2;
    p.kernel_representation = KernelRepresentation::low_rank;
    (void)build_kernel(p, shifted, other_k, &cache);
    EXPECT_EQ(cache.builds(), held + 4);
    p.kernel_representation = KernelRepresentation::dense;
    (void)build_kernel(p, shifted, other_k, &cache);
    EXPECT_EQ(cache.builds(), held + 4);
}

// A log line split into its text, with every number replaced by '#', and the
// numbers as printed ("-3.500", "1.2e-05", "+0.000").
struct SplitLine {
    // The line with each number replaced by '#'.
    std::string text;
    // The numbers in order, with sign, decimals and exponent exactly as printed.
    std::vector<std::string> numbers;
};

// Scans left to right. A number is an optional sign, digits, an optional '.' and digits, then an
// optional lowercase 'e' exponent. The exponent is taken only if digits follow its optional sign.
// "x=-3.5e" gives text "x=#e" and numbers {"-3.5"}. Multi-byte characters such as λ pass through
// byte by byte because no byte is a digit.
SplitLine split_numbers(const std::string& line) {
    SplitLine out;
    const std::size_t n = line.size();
    const auto digit = [&](std::size_t k) { return k < n && line[k] >= '0' && line[k] <= '9'; };
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        // A sign is taken only when a digit or '.digit' follows, so "---" and a lone '-' stay
        // text.
        if ((line[j] == '-' || line[j] == '+') && (digit(j + 1) || (j + 1 < n && line[j + 1] == '.' && digit(j + 2)))) {
            ++j;
        }
        // When no number starts here, one character (the sign, if one was skipped) goes to the
        // text and the scan moves on by one.
        if (!digit(j) && !(line[j] == '.' && digit(j + 1))) {
            out.text += line[i++];
            continue;
        }
        while (digit(j)) ++j;
        if (j < n && line[j] == '.') {
            ++j;
            while (digit(j)) ++j;
        }
        // Without digits after 'e' the exponent is dropped and j stays at the 'e', which then
        // stays in the text.
        if (j < n && line[j] == 'e') {
            std::size_t k = j + 1;
            if (k < n && (line[k] == '+' || line[k] == '-')) ++k;
            if (digit(k)) {
                j = k;
                while (digit(j)) ++j;
            }
        }
        out.numbers.push_back(line.substr(i, j - i));
        out.text += '#';
        i = j;
    }
    return out;
}

// Two logs agree when their texts are equal once numbers are taken out, and
// each pair of numbers differs at most by one unit in its last printed digit
// (round-off may flip a rounding); whole numbers (counts, indices) must be equal.
void expect_same_log_apart_from_round_off(const std::vector<std::string>& dense,
                                          const std::vector<std::string>& low_rank) {
    // Line counts must match. The loop stops at the shorter log, so a missing line is reported
    // once rather than read out of range.
    EXPECT_EQ(dense.size(), low_rank.size());
    for (std::size_t i = 0; i < std::min(dense.size(), low_rank.size()); ++i) {
        const SplitLine a = split_numbers(dense[i]);
        const SplitLine b = split_numbers(low_rank[i]);
        EXPECT_EQ(a.text, b.text) << "line " << i << "\n dense:    " << dense[i] << "\n low-rank: " << low_rank[i];
        // With different numbers of values the texts differ in their '#' count, so that line is
        // already reported and pairing its values is skipped.
        if (a.numbers.size() != b.numbers.size()) continue;
        for (std::size_t q = 0; q < a.numbers.size(); ++q) {
            const std::string& ta = a.numbers[q];
            const std::string& tb = b.numbers[q];
            if (ta == tb) continue;
            // Tokens without '.' or 'e' are counts or indices, which must match exactly. Any
            // difference fails.
            const bool whole = ta.find_first_of(".e") == std::string::npos;
            EXPECT_FALSE(whole) << "line " << i << ": " << ta << " vs " << tb;
            // One unit in the last printed digit of the dense token.
            const std::size_t e_pos = ta.find('e');
            const std::string mantissa = ta.substr(0, e_pos);
            const std::size_t dot = mantissa.find('.');
            const int decimals = dot == std::string::npos ? 0 : static_cast<int>(mantissa.size() - dot - 1);
            const int exponent = e_pos == std::string::npos ? 0 : std::stoi(ta.substr(e_pos + 1));
            const double unit = std::pow(10.0, exponent - decimals);
            EXPECT_LE(std::abs(std::stod(ta) - std::stod(tb)), 1.000001 * unit)
                << "line " << i << ": " << ta << " vs " << tb;
        }
    }
}

// Covers counts inside brackets, an exponent, a negative fixed value, a '+' sign, and dashes that
// must stay text.
TEST(LogComparisonTest, SplitsNumbersAsPrinted) {
    const SplitLine s = split_numbers("  [ 3/20]  idx= 2  λ = 1.234e-05  │  offset=-3.500 bins (+0.0000 ns) --- x");
    EXPECT_EQ(s.text, "  [ #/#]  idx= #  λ = #  │  offset=# bins (# ns) --- x");
    EXPECT_EQ(s.numbers, (std::vector<std::string>{"3", "20", "2", "1.234e-05", "-3.500", "+0.0000"}));
}

// One dense-versus-low-rank run. n_lambda of 1 means a manual λ. fit_tolerance, stat_tolerance and
// compare_log default to the least-squares level.
struct RunCase {
    const char* name;
    const char* method;
    int bins;
    int M;
    int n_lambda;     // 1: manual λ
    bool auto_offset;
    double lambda;      // λ of a manual fit and of the search; the smallest λ of an L-curve
    // Least squares: the exact active-set solution, so round-off level. Poisson
    // MLE: L-BFGS-B stops on a relative objective change of 1e-12 in a very flat
    // valley, and the dense path itself moves its fit by 1e-5 (small) to 1e-3
    // (medium) when the data change by one part in 1e13; these bounds are that
    // level, and its iteration counts and warning line are not compared. The
    // manual case uses a λ at which both paths converge well before the
    // iteration limit (at 0.1 one of them may stop on the limit and print its
    // warning line, at 3 the minimiser may stop far from the optimum).
    double fit_tolerance = 1e-9;   // relative difference of the fitted curves
    double stat_tolerance = 1e-9;  // relative difference of χ² and deviance
    // False skips the log comparison for a case where iteration counts and warning lines may
    // differ.
    bool compare_log = true;
};

class DenseVersusLowRank : public ::testing::TestWithParam<RunCase> {
protected:
    struct Run {
        AnalysisOutput out;
        std::vector<std::string> log;
    };

    // Takes the settings by value so each run sets its own representation. The log is captured per
    // run so the two runs can be compared line by line.
    Run run(CoreSettings p, KernelRepresentation representation, const Eigen::VectorXd& decay,
            const Eigen::VectorXd& irf) {
        p.kernel_representation = representation;
        LogCapture log;
        Run r{run_analysis(p, decay, &irf, log.control()), {}};
        r.log = log.lines();
        return r;
    }
};

// Builds a synthetic record with bins of 0.05 and background 3. When the offset search is on, the
// decay is delayed by 4 bins so the search has a shift to find. Seed 99 gives both runs the same
// Poisson counts.
TEST_P(DenseVersusLowRank, SameFitSameLogApartFromRoundOff) {
    const RunCase& c = GetParam();
    SyntheticShape shape;
    shape.bins = c.bins;
    shape.dt = 0.05;
    shape.background = 3.0;
    shape.decay_delay_bins = c.auto_offset ? 4 : 0;
    CoreSettings p = small_setup(shape, 20, c.M);
    p.fit_method = *parse_fit_method(c.method);
    p.include_rise_time = true;
    p.tau_rise_fixed = 0.15;
    p.n_lambda_test = c.n_lambda;
    // lambda_start and lambda_min are both c.lambda, so a manual fit uses that λ and an L-curve
    // starts its grid there, up to lambda_max = 100.
    p.lambda_start = c.lambda;
    p.lambda_min = c.lambda;
    p.lambda_max = 1e2;
    p.auto_offset = c.auto_offset;
    p.offset_search_min = -10.0;
    p.offset_search_max = 10.0;
    p.n_alternating_iter = 2;
    const Eigen::VectorXd irf = synthetic_irf(shape);
    const Eigen::VectorXd decay = poisson_sample(synthetic_decay_mean(shape), 99);

    const Run dense = run(p, KernelRepresentation::dense, decay, irf);
    const Run low = run(p, KernelRepresentation::low_rank, decay, irf);

    EXPECT_LE(relative_difference(low.out.fitted_curve, dense.out.fitted_curve), c.fit_tolerance);
    // λ is chosen from a discrete grid or corner, so it must match exactly, not to a tolerance.
    EXPECT_EQ(low.out.lambda_used, dense.out.lambda_used);
    // Brent's parabolic steps see residuals that differ in the last digits, so
    // the trial offsets agree to round-off, not bit for bit.
    EXPECT_NEAR(low.out.offset_used, dense.out.offset_used, 1e-6);
    ASSERT_EQ(low.out.lcurve_data.has_value(), dense.out.lcurve_data.has_value());
    if (dense.out.lcurve_data) {
        EXPECT_EQ(low.out.lcurve_data->corner_index, dense.out.lcurve_data->corner_index);
    }
    // Every trial offset visited by the search must match within 1e-6, and its stored value within
    // 1e-9 relative.
    ASSERT_EQ(low.out.offset_cache.size(), dense.out.offset_cache.size());
    for (std::size_t i = 0; i < dense.out.offset_cache.size(); ++i) {
        EXPECT_NEAR(low.out.offset_cache[i].first, dense.out.offset_cache[i].first, 1e-6) << i;
        EXPECT_NEAR(low.out.offset_cache[i].second, dense.out.offset_cache[i].second,
                    1e-9 * dense.out.offset_cache[i].second) << i;
    }

    // χ² against the Poisson σ and the deviance of the fitted mean.
    const auto chi2 = [&](const AnalysisOutput& o) {
        return ((o.fitted_curve - o.data).cwiseQuotient(o.poisson_sigma)).squaredNorm();
    };
    const auto deviance = [&](const AnalysisOutput& o) {
        return poisson_deviance(o.raw_counts, poisson_mean_from_signal(o.fitted_curve, o.background, p.poisson_mu_floor),
                                p.poisson_mu_floor);
    };
    EXPECT_NEAR(chi2(low.out), chi2(dense.out), c.stat_tolerance * chi2(dense.out));
    EXPECT_NEAR(deviance(low.out), deviance(dense.out), c.stat_tolerance * deviance(dense.out));
    if (dense.out.lcurve_data) {
        EXPECT_LE(relative_difference(low.out.lcurve_data->rho, dense.out.lcurve_data->rho), c.stat_tolerance);
        // The likelihood's amplitudes themselves are determined only to the
        // minimiser's stopping level, so η is compared for least squares only.
        if (std::string(c.method) != FIT_METHOD_POISSON_MLE) {
            EXPECT_LE(relative_difference(low.out.lcurve_data->eta, dense.out.lcurve_data->eta), 1e-9);
        }
    }

    if (c.compare_log) expect_same_log_apart_from_round_off(dense.log, low.log);
}

// Ten cases across small and medium records, both least-squares methods, manual λ, L-curve and
// offset search. The two Poisson MLE cases widen both tolerances to 1e-4, and the MLE L-curve case
// also skips the log. Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Runs, DenseVersusLowRank,
    ::testing::Values(RunCase{"small_unweighted_manual", "unweighted_nnls", 1024, 40, 1, false, 0.05},
                      RunCase{"small_wls_manual", "poisson_wls", 1024, 40, 1, false, 0.05},
                      RunCase{"medium_unweighted_manual", "unweighted_nnls", 4096, 100, 1, false, 0.05},
                      RunCase{"medium_wls_manual", "poisson_wls", 4096, 100, 1, false, 0.05},
                      RunCase{"medium_unweighted_lcurve", "unweighted_nnls", 4096, 100, 20, false, 1e-3},
                      RunCase{"medium_wls_lcurve", "poisson_wls", 4096, 100, 20, false, 1e-3},
                      RunCase{"medium_wls_offset_search", "poisson_wls", 4096, 100, 1, true, 0.05},
                      RunCase{"small_unweighted_offset_search", "unweighted_nnls", 1024, 40, 1, true, 0.05},
                      RunCase{"small_mle_manual", "poisson_mle", 1024, 40, 1, false, 1.0, 1e-4, 1e-4, true},
                      RunCase{"small_mle_lcurve", "poisson_mle", 1024, 40, 6, false, 0.3, 1e-4, 1e-4, false}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velorin::core
