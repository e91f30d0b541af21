// SPDX-License-Identifier: MIT
// The kernel under periodic excitation: every column is the steady state of a
// pulse train, checked against a direct sum over earlier pulses, in both
// representations.
#include <cmath>
#include <vector>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/amplitude_solvers.h"
#include "core/convolution_kernel.h"
#include "core/core_fixtures.h"
#include "core/low_rank_kernel.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"

namespace velorin::core {
namespace {

using namespace velorin::core::testing;

// Column j at bin n: the pulse inside the window, dt·Σ_{m≤n} f[m]·e^{−k(n−m)dt},
// plus `pulses` earlier ones, each a whole IRF that fired p·T before it.
Eigen::MatrixXd pulse_train_sum(const Eigen::VectorXd& f, const Eigen::VectorXd& k, double dt, double period,
                                int pulses) {
    const Eigen::Index n_bins = f.size();
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n_bins, k.size());
    for (Eigen::Index j = 0; j < k.size(); ++j) {
        double earlier = 0.0;
        for (int p = 1; p <= pulses; ++p) earlier += std::exp(-k(j) * p * period);
        for (Eigen::Index n = 0; n < n_bins; ++n) {
            double own = 0.0;
            double all = 0.0;
            for (Eigen::Index m = 0; m < n_bins; ++m) {
                const double term = dt * f(m) * std::exp(-k(j) * static_cast<double>(n - m) * dt);
                if (m <= n) own += term;
                all += term;
            }
            a(n, j) = own + earlier * all;
        }
    }
    return a;
}

Eigen::MatrixXd kernel_matrix(const ConvolutionKernel& kernel) {
    Eigen::MatrixXd a(kernel.rows(), kernel.cols());
    for (Eigen::Index j = 0; j < kernel.cols(); ++j) a.col(j) = kernel.column(j);
    return a;
}

TEST(PeriodicKernelTest, ColumnsAreTheSumOverEarlierPulses) {
    struct Case {
        const char* name;
        Eigen::Index bins;
        double dt;
        double period;
        KernelRepresentation representation;
        double tolerance;  // relative to each column's norm
        bool back = false;  // the decay's background window, rows [0, 20), is subtracted
    };
    // Rates from 0.02 ns⁻¹: 200 earlier pulses leave < e^{-48} of the sum out.
    const Case cases[] = {
        {"dense, period a fraction of a bin longer", 150, 0.08, 12.5, KernelRepresentation::dense, 1e-12},
        {"dense, period equal to the window", 150, 0.08, 150 * 0.08, KernelRepresentation::dense, 1e-12},
        {"dense, period far beyond the window", 150, 0.08, 40.0, KernelRepresentation::dense, 1e-12},
        {"compressed, period a fraction of a bin longer", 150, 0.08, 12.5, KernelRepresentation::low_rank, 1e-11},
        {"compressed, period equal to the window", 150, 0.08, 150 * 0.08, KernelRepresentation::low_rank, 1e-11},
        {"compressed, a sketched basis", 400, 0.03, 12.5, KernelRepresentation::low_rank, 1e-11},
        {"dense, referenced to the background window", 150, 0.08, 12.5, KernelRepresentation::dense, 1e-12, true},
        {"compressed, referenced to the background window", 400, 0.03, 12.5, KernelRepresentation::low_rank, 1e-11,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd k = make_rate_grid(0.02, 50.0, 40).k_values;
        // An IRF with a rise folded in and counts up to the window's last bin,
        // so the wrapped part is more than a pure exponential tail.
        Eigen::VectorXd irf = gaussian_irf(c.bins, 0.2 * static_cast<double>(c.bins), 3.0, c.dt);
        irf.array() += 0.01 * irf.maxCoeff();
        const Eigen::VectorXd active = build_active_irf(c.bins, irf, 1.0 / 0.2, c.dt);
        CoreSettings p;
        p.dt = c.dt;
        p.kernel_representation = c.representation;
        p.excitation_period_ns = c.period;
        p.back = c.back;
        p.background_start_bin = 0;
        p.background_stop_bin = 20;
        const auto kernel = build_kernel(p, active, k);
        const Eigen::MatrixXd got = kernel_matrix(*kernel);
        Eigen::MatrixXd want = pulse_train_sum(active, k, c.dt, c.period, 200);
        if (c.back) want.rowwise() -= want.topRows(20).colwise().mean();
        for (Eigen::Index j = 0; j < k.size(); ++j) {
            EXPECT_LE((got.col(j) - want.col(j)).norm(), c.tolerance * want.col(j).norm()) << "column " << j;
        }
        // The slowest rate's earlier pulses hold most of its column: a kernel
        // without them would be far off.
        if (!c.back) {
            EXPECT_GT(want(0, 0), 10.0 * pulse_train_sum(active, k.head(1), c.dt, c.period, 0)(0, 0));
        }
    }
}

TEST(PeriodicKernelTest, AWindowLongerThanThePeriodIsRefused) {
    const Eigen::VectorXd k = make_rate_grid(0.01, 10.0, 12).k_values;
    const Eigen::VectorXd irf = gaussian_irf(100, 20.0, 2.0, 0.1);
    for (const KernelRepresentation representation : {KernelRepresentation::dense, KernelRepresentation::low_rank}) {
        CoreSettings p;
        p.dt = 0.1;
        p.kernel_representation = representation;
        p.excitation_period_ns = 9.99;
        try {
            (void)build_kernel(p, irf, k);
            ADD_FAILURE() << "no error";
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "excitation_period_ns (9.99 ns) must be at least the fit window's length, 100 bins × 0.1 ns = "
                      "10.0 ns");
        }
        p.excitation_period_ns = 10.0;
        EXPECT_NO_THROW((void)build_kernel(p, irf, k));
    }
}

// A long window: the compressed periodic kernel against the dense one, for
// every product the solvers use, without and with the background reference.
struct PairCase {
    const char* name;
    PeriodicExcitation excitation;
    // Referenced to the background, the slowest columns are a step of about 1
    // left after subtracting a level of about 1/(k·T) = 80: both forms carry the
    // double round-off of that level (the long-double test below), so they
    // agree only to it.
    double tolerance;
};

class PeriodicKernelPair : public ::testing::TestWithParam<PairCase> {
protected:
    void SetUp() override {
        excitation_ = GetParam().excitation;
        const Eigen::VectorXd irf = gaussian_irf(kBins, 400.0, 20.0, kDt);
        grid_ = make_rate_grid(1e-3, 1e2, 100);
        active_ = build_active_irf(kBins, irf, 1.0 / 0.3, kDt);
        dense_ = std::make_unique<DenseKernel>(build_dense_kernel_matrix(active_, grid_.k_values, kDt, excitation_));
        low_rank_ = build_low_rank_kernel(active_, grid_.k_values, kDt, excitation_);
    }

    static constexpr Eigen::Index kBins = 3000;
    static constexpr double kDt = 0.004;  // a 12 ns window
    PeriodicExcitation excitation_;
    RateGrid grid_;
    Eigen::VectorXd active_;
    std::unique_ptr<DenseKernel> dense_;
    std::unique_ptr<LowRankKernel> low_rank_;
};

// 80 MHz; the IRF's peak is at 1.6 ns, the first 300 bins (1.2 ns) lie before its rise.
INSTANTIATE_TEST_SUITE_P(Excitations, PeriodicKernelPair,
                         ::testing::Values(PairCase{"Period", {12.5, 0, 0}, 1e-12},
                                           PairCase{"PeriodAndBackground", {12.5, 0, 300}, 1e-10}),
                         [](const auto& info) { return std::string(info.param.name); });

double relative_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& reference) {
    return (a - reference).norm() / reference.norm();
}

TEST_P(PeriodicKernelPair, ProductsGramAndReductionMatchTheDenseKernel) {
    const double tol = GetParam().tolerance;
    ASSERT_EQ(low_rank_->width(), 2 * low_rank_->rank() + (excitation_.references_background() ? 1 : 0));
    std::mt19937 rng(3);
    const Eigen::VectorXd alpha = random_vector(100, rng, 0.0, 1.0);
    const Eigen::VectorXd v = random_vector(3000, rng, -0.5, 0.5);
    const Eigen::VectorXd w = random_vector(3000, rng, 0.5, 1.5);

    EXPECT_LE(relative_difference(low_rank_->apply(alpha), dense_->apply(alpha)), tol);
    EXPECT_LE(relative_difference(low_rank_->apply_transpose(v), dense_->apply_transpose(v)), tol);
    EXPECT_LE(relative_difference(low_rank_->column_sums(), dense_->column_sums()), tol);
    for (Eigen::Index j : {Eigen::Index{0}, Eigen::Index{37}, Eigen::Index{99}}) {
        EXPECT_LE(relative_difference(low_rank_->column(j), dense_->column(j)), 10.0 * tol) << j;
    }
    const Eigen::MatrixXd gram = low_rank_->weighted_gram(w);
    const Eigen::MatrixXd dense_gram = dense_->matrix().transpose() * w.asDiagonal() * dense_->matrix();
    EXPECT_LE((gram - dense_gram).norm(), 10.0 * tol * dense_gram.norm());

    const Eigen::VectorXd y = dense_->apply(random_vector(100, rng, 0.0, 1.0)) + v;
    const LeastSquaresReduction& red = low_rank_->reduction(y, &w);
    for (int trial = 0; trial < 3; ++trial) {
        const Eigen::VectorXd a = random_vector(100, rng, 0.0, 1.0);
        const Eigen::VectorXd r = (dense_->apply(a) - y).cwiseProduct(w);
        EXPECT_NEAR((red.r * a - red.qty).squaredNorm() + red.residual_sq, r.squaredNorm(), 100.0 * tol * r.squaredNorm());
    }
}

// Column j of the periodic kernel over a long window, summed directly in long
// double: the single pulse's convolution plus 20 000 earlier pulses, less the
// column's mean over the background rows.
Eigen::VectorXd long_double_column(const Eigen::VectorXd& f, double k, double dt, const PeriodicExcitation& e) {
    const Eigen::Index n_bins = f.size();
    std::vector<long double> decay(static_cast<std::size_t>(n_bins));
    for (Eigen::Index i = 0; i < n_bins; ++i) decay[static_cast<std::size_t>(i)] = std::exp(-(long double)k * i * dt);
    long double earlier = 0.0L;
    for (int p = 1; p <= 20000; ++p) earlier += std::exp(-(long double)k * p * e.period_ns);
    std::vector<long double> col(static_cast<std::size_t>(n_bins));
    for (Eigen::Index n = 0; n < n_bins; ++n) {
        long double own = 0.0L;
        long double all = 0.0L;
        for (Eigen::Index m = 0; m < n_bins; ++m) {
            const long double shift = m <= n ? decay[static_cast<std::size_t>(n - m)]
                                             : 1.0L / decay[static_cast<std::size_t>(m - n)];
            const long double term = (long double)dt * f(m) * shift;
            if (m <= n) own += term;
            all += term;
        }
        col[static_cast<std::size_t>(n)] = own + earlier * all;
    }
    long double mean = 0.0L;
    for (Eigen::Index n = e.background_begin; n < e.background_end; ++n) mean += col[static_cast<std::size_t>(n)];
    if (e.background_end > e.background_begin) mean /= (long double)(e.background_end - e.background_begin);
    Eigen::VectorXd out(n_bins);
    for (Eigen::Index n = 0; n < n_bins; ++n) out(n) = static_cast<double>(col[static_cast<std::size_t>(n)] - mean);
    return out;
}

TEST_P(PeriodicKernelPair, BothFormsMatchALongDoubleSum) {
    // The slowest rate, one in the middle and the fastest: each form as close
    // to the sum as the problem's round-off allows (the pair's tolerance).
    for (Eigen::Index j : {Eigen::Index{0}, Eigen::Index{37}, Eigen::Index{99}}) {
        const Eigen::VectorXd want = long_double_column(active_, grid_.k_values(j), kDt, excitation_);
        EXPECT_LE(relative_difference(dense_->column(j), want), GetParam().tolerance) << j;
        EXPECT_LE(relative_difference(low_rank_->column(j), want), GetParam().tolerance) << j;
    }
}

// NNLS through the compressed periodic kernel solves the dense periodic
// problem: the KKT conditions of the stacked least-squares problem hold.
TEST_P(PeriodicKernelPair, NnlsSatisfiesTheDenseProblemsOptimalityConditions) {
    std::mt19937 rng(9);
    Eigen::VectorXd truth = Eigen::VectorXd::Zero(100);
    truth(60) = 400.0;
    truth(80) = 900.0;
    const Eigen::VectorXd y = dense_->apply(truth) + random_vector(3000, rng, -2.0, 2.0);
    const Eigen::MatrixXd d2 = second_derivative_matrix(100);
    CoreSettings p;
    p.fit_method = FitMethod::unweighted_nnls;
    p.regularize_normalized_alpha = false;
    for (double lambda : {0.0, 0.5}) {
        SCOPED_TRACE(lambda);
        const Eigen::VectorXd got = solve_nnls(p, *low_rank_, y, d2, lambda, nullptr, 1.0);
        Eigen::MatrixXd e(3000 + d2.rows(), 100);
        e.topRows(3000) = dense_->matrix();
        e.bottomRows(d2.rows()) = lambda * d2;
        Eigen::VectorXd f = Eigen::VectorXd::Zero(e.rows());
        f.head(3000) = y;
        EXPECT_GE(got.minCoeff(), 0.0);
        EXPECT_LE(kkt_violation(e, f, got), 1e-8);
    }
}

}  // namespace
}  // namespace velorin::core
