// SPDX-License-Identifier: MIT
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/format.h"
#include "core/convolution_kernel.h"
#include "core/core_settings.h"
#include "core/kernel.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "core_fixtures.h"

namespace velorin::core {
namespace {

using testing::LogCapture;

// The kernel of the settings' representation for a prepared IRF and a rise rate.
std::shared_ptr<const ConvolutionKernel> kernel_for(const CoreSettings& p, Eigen::Index n, const Eigen::VectorXd& irf,
                                                    const Eigen::VectorXd& k_values, std::optional<double> k_rise) {
    // Any rise rate is folded into the IRF by build_active_irf before the rate columns are built
    // from it.
    return build_kernel(p, build_active_irf(n, irf, k_rise, p.dt), k_values);
}

// dt·Σ_{m≤n} f[m]·exp(−k(n−m)dt), straight from the definition.
Eigen::VectorXd direct_convolution(const Eigen::VectorXd& f, double k, double dt) {
    Eigen::VectorXd c = Eigen::VectorXd::Zero(f.size());
    for (Eigen::Index n = 0; n < f.size(); ++n) {
        // This is an O(n²) reference with no recursion; the factor dt is applied once, after the
        // inner sum.
        for (Eigen::Index m = 0; m <= n; ++m) c(n) += f(m) * std::exp(-k * static_cast<double>(n - m) * dt);
        c(n) *= dt;
    }
    return c;
}

TEST(RateGridTest, LogarithmicAscendingRatesDescendingLifetimes) {
    const RateGrid grid = make_rate_grid(1e-4, 1e3, 500);
    ASSERT_EQ(grid.k_values.size(), 500);
    EXPECT_NEAR(grid.k_values(0), 1e-4, 1e-18);
    EXPECT_NEAR(grid.k_values(499), 1e3, 1e-10);
    // Lifetimes are 1/k, so the first rate 1e-4 gives τ = 1e4 ns and the order reverses.
    EXPECT_NEAR(grid.tau_values(0), 1e4, 1e-8);
    EXPECT_NEAR(grid.tau_values(499), 1e-3, 1e-17);
    // 500 rates span 7 decades in 499 equal ratios, so each step multiplies k by 10^(7/499).
    const double step = std::pow(10.0, 7.0 / 499.0);
    for (Eigen::Index j = 1; j < 500; ++j) {
        EXPECT_NEAR(grid.k_values(j) / grid.k_values(j - 1), step, 1e-12);
        EXPECT_LT(grid.tau_values(j), grid.tau_values(j - 1));
    }
    // With a count of 1 only the lower bound 2.0 appears, and the upper bound goes unused.
    EXPECT_EQ(make_rate_grid(2.0, 5.0, 1).k_values, Eigen::VectorXd::Constant(1, 2.0));
    EXPECT_THROW(make_rate_grid(1.0, 2.0, 0), InvalidValueError);
}

TEST(SecondDerivativeMatrixTest, FiveColumns) {
    Eigen::MatrixXd expected(3, 5);
    // Each row is (1, −2, 1) shifted one column further, so n columns give n − 2 rows.
    expected << 1, -2, 1, 0, 0,  //
        0, 1, -2, 1, 0,          //
        0, 0, 1, -2, 1;
    EXPECT_EQ(second_derivative_matrix(5), expected);
    // Two columns leave no room for a single triple, so there are zero rows.
    EXPECT_EQ(second_derivative_matrix(2).rows(), 0);
    EXPECT_EQ(second_derivative_matrix(500).rows(), 498);
}

TEST(ConvolutionTest, RecursionEqualsDirectSummation) {
    CoreSettings p;
    p.dt = 0.128;
    std::mt19937 rng(7);
    // Negative values are drawn too, so the recursion is checked on signed input.
    const Eigen::VectorXd f = testing::random_vector(300, rng, -1.0, 5.0);
    // k = 0 reduces to a running sum. At k = 1000 each step multiplies by e^(−128), so only the
    // current bin counts.
    for (double k : {0.0, 1e-4, 0.05, 0.5, 10.0, 1000.0}) {
        SCOPED_TRACE(k);
        const Eigen::VectorXd direct = direct_convolution(f, k, 0.128);
        const Eigen::VectorXd fast = convolve_with_exponential(f, k, p.dt);
        // The error is measured against the largest direct value, not element by element, so tiny
        // tails cannot inflate it.
        EXPECT_LE((fast - direct).cwiseAbs().maxCoeff(), 1e-12 * direct.cwiseAbs().maxCoeff());
    }
}

TEST(ConvolutionTest, KernelColumnsEqualDirectSummationWithAndWithoutRise) {
    CoreSettings p;
    p.dt = 0.1;
    const Eigen::Index n = 400;
    const Eigen::VectorXd irf = testing::gaussian_irf(n, 40.0, 3.0, 0.1);
    const RateGrid grid = make_rate_grid(1e-3, 1e2, 23);  // an odd count exercises the column grouping tail

    for (std::optional<double> k_rise : {std::optional<double>(), std::optional<double>(1.0 / 1.5)}) {
        SCOPED_TRACE(k_rise ? "with rise" : "without rise");
        Eigen::VectorXd active = irf;
        if (k_rise) {
            // This is the reference active IRF: the IRF convolved with the rise exponential, then
            // scaled so that dt · Σ = 1.
            active = direct_convolution(irf, *k_rise, 0.1);
            active /= 0.1 * active.sum();
        }
        const auto kernel = kernel_for(p, n, irf, grid.k_values, k_rise);
        // Default settings must yield a dense kernel; the assert stops the test before a null
        // dereference.
        const auto* dense = dynamic_cast<const DenseKernel*>(kernel.get());
        ASSERT_NE(dense, nullptr);
        // Rows are time bins and columns are rates.
        ASSERT_EQ(dense->matrix().rows(), n);
        ASSERT_EQ(dense->matrix().cols(), 23);
        for (Eigen::Index j = 0; j < 23; ++j) {
            const Eigen::VectorXd direct = direct_convolution(active, grid.k_values(j), 0.1);
            EXPECT_LE((dense->matrix().col(j) - direct).cwiseAbs().maxCoeff(), 1e-12 * direct.cwiseAbs().maxCoeff())
                << j;
        }
    }
}

TEST(ActiveIrfTest, CopyWithoutRiseUnitAreaAndDelayWithRise) {
    CoreSettings p;
    p.dt = 0.05;
    const Eigen::Index n = 2000;
    const Eigen::VectorXd irf = testing::gaussian_irf(n, 100.0, 4.0, 0.05);

    const Eigen::VectorXd plain = build_active_irf(n, irf, std::nullopt, p.dt);
    // Without a rise the values are unchanged, but a separate buffer is returned.
    EXPECT_EQ(plain, irf);
    EXPECT_NE(plain.data(), irf.data());

    const double tau_rise = 2.0;
    const Eigen::VectorXd folded = build_active_irf(n, irf, 1.0 / tau_rise, p.dt);
    // With a rise the folded IRF is normalised to unit area.
    EXPECT_NEAR(0.05 * folded.sum(), 1.0, 1e-13);
    Eigen::VectorXd t(n);
    for (Eigen::Index i = 0; i < n; ++i) t(i) = 0.05 * static_cast<double>(i);
    const auto moments = [&](const Eigen::VectorXd& v) {
        const double mean = 0.05 * v.dot(t);
        const double var = 0.05 * v.dot((t.array() - mean).square().matrix());
        return std::pair{mean, var};
    };
    const auto [irf_mean, irf_var] = moments(irf);
    const auto [act_mean, act_var] = moments(folded);
    // Convolution with an exponential of mean τ_r adds τ_r to the mean and τ_r² to
    // the variance (the discrete sum shifts by about dt/2 less).
    EXPECT_NEAR(act_mean - irf_mean, tau_rise, 0.03);
    EXPECT_NEAR(act_var - irf_var, tau_rise * tau_rise, 0.1);
}

TEST(ActiveIrfTest, AllZeroIrf) {
    const CoreSettings p;
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(50);
    try {
        // With a rise the zero IRF cannot be normalised, so an error is raised.
        build_active_irf(50, zero, 0.5, p.dt);
        ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Folded IRF area is zero or negative.");
    }
    // kernel_for goes through build_active_irf and so throws the same error.
    EXPECT_THROW(kernel_for(p, 50, zero, Eigen::VectorXd::Constant(3, 1.0), 0.5), InvalidValueError);
    // Without a rise time nothing is normalised: an all-zero matrix, no error.
    const auto kernel = kernel_for(p, 50, zero, Eigen::VectorXd::Constant(3, 1.0), std::nullopt);
    // A tolerance of 0.0 demands exact zeros.
    EXPECT_TRUE(kernel->column_sums().isZero(0.0));
}

TEST(ConvolutionTest, ColumnAreasFollowTheLifetimes) {
    CoreSettings p;
    const double dt = 0.128;
    p.dt = dt;
    // 8000 bins of 0.128 ns make a window of 1024 ns.
    const Eigen::Index n = 8000;  // 1024 ns
    const Eigen::VectorXd irf = testing::gaussian_irf(n, 20.0, 2.0, dt);
    const RateGrid grid = make_rate_grid(1e-4, 1e3, 60);
    const auto kernel = kernel_for(p, n, irf, grid.k_values, std::nullopt);
    const Eigen::VectorXd area = dt * kernel->column_sums();
    for (Eigen::Index j = 0; j < 60; ++j) {
        const double tau = grid.tau_values(j);
        // Only lifetimes well above the bin width and well inside the window are compared with the
        // closed form.
        if (tau > 10 * dt && tau < 0.1 * 1024.0) {
            // The discrete sum is a geometric series, about τ + dt/2, cut off at the
            // window's end (the IRF sits at 2.56 ns).
            const double x = dt / tau;
            // With x = dt/τ, dt · Σ e^(−ix) = τ · x/(1 − e^(−x)). The truncation factor is added
            // because the IRF starts 20 × 0.128 = 2.56 ns in. For τ = 10, x = 0.0128 gives about
            // 1.0064.
            const double expected = x / (1.0 - std::exp(-x)) * (1.0 - std::exp(-(1024.0 - 2.56) / tau));
            EXPECT_NEAR(area(j) / tau, expected, 1e-6) << tau;
            EXPECT_NEAR(area(j) / tau, 1.0 + x / 2.0, 0.01) << tau;
        }
    }
    // Lifetimes far beyond the window are cut off at its end.
    EXPECT_LT(area(0) / grid.tau_values(0), 0.2);
    // The fastest column is dt times the IRF.
    EXPECT_LE((kernel->column(59) - dt * irf).cwiseAbs().maxCoeff(), 1e-12 * (dt * irf).maxCoeff());
}

TEST(DenseKernelTest, ProductsMatchTheMatrix) {
    std::mt19937 rng(3);
    Eigen::MatrixXd a(37, 9);
    for (Eigen::Index j = 0; j < 9; ++j) a.col(j) = testing::random_vector(37, rng, -1, 1);
    const DenseKernel kernel(a);
    const Eigen::VectorXd alpha = testing::random_vector(9, rng, 0, 2);
    const Eigen::VectorXd v = testing::random_vector(37, rng, -3, 3);
    EXPECT_TRUE(kernel.apply(alpha).isApprox(a * alpha, 1e-14));
    EXPECT_TRUE(kernel.apply_transpose(v).isApprox(a.transpose() * v, 1e-14));
    EXPECT_TRUE(kernel.column_sums().isApprox(a.colwise().sum().transpose(), 1e-14));
    EXPECT_EQ(kernel.column(4), a.col(4));
    EXPECT_EQ(kernel.rows(), 37);
    EXPECT_EQ(kernel.cols(), 9);
}

// ‖W(Aα − y)‖² = ‖Rα − Qᵀ(Wy)‖² + residual_sq for any α; shapes taller than one
// QR block, exactly one block, and wider than tall.
TEST(DenseKernelTest, ReductionPreservesTheWeightedResidual) {
    CoreSettings p;
    p.dt = 0.05;
    struct Shape {
        Eigen::Index n, m;
    } const shapes[] = {{9000, 12}, {4096, 30}, {31, 31}, {5, 12}};
    std::mt19937 rng(11);
    for (const auto& s : shapes) {
        for (bool weighted : {false, true}) {
            SCOPED_TRACE(::testing::Message() << s.n << "x" << s.m << (weighted ? " weighted" : ""));
            const auto kernel = testing::small_kernel(s.n, s.m, 1e-2, 1e2, std::min<double>(10.0, s.n / 2.0), 2.0, p.dt);
            const Eigen::VectorXd y = testing::random_vector(s.n, rng, -5, 100);
            const Eigen::VectorXd w = testing::random_vector(s.n, rng, 0.1, 2);
            const LeastSquaresReduction& red = kernel->reduction(y, weighted ? &w : nullptr);
            ASSERT_EQ(red.r.cols(), s.m);
            // R has min(n, m) rows, for example 5 for the 5 × 12 shape.
            ASSERT_EQ(red.r.rows(), std::min(s.n, s.m));
            EXPECT_TRUE(red.r.isUpperTriangular(0.0));
            if (s.n <= s.m) {
                // With no more rows than columns the data are fitted exactly, so no residual
                // remains outside R.
                EXPECT_EQ(red.residual_sq, 0.0);
            }
            for (int trial = 0; trial < 3; ++trial) {
                const Eigen::VectorXd alpha = testing::random_vector(s.m, rng, 0, 50);
                Eigen::VectorXd r = kernel->apply(alpha) - y;
                if (weighted) r.array() *= w.array();
                const double full = r.squaredNorm();
                const double reduced = (red.r * alpha - red.qty).squaredNorm() + red.residual_sq;
                // The tolerance is scaled by both the residual and ‖y‖², so cancellation in a
                // small residual does not fail the test.
                EXPECT_NEAR(reduced, full, 1e-11 * (full + y.squaredNorm()));
            }
        }
    }
}

TEST(DenseKernelTest, ReductionIsReusedOnlyForIdenticalInputs) {
    const auto kernel = testing::small_kernel(200, 10, 1e-2, 1e2);
    std::mt19937 rng(5);
    const Eigen::VectorXd y = testing::random_vector(200, rng, 0, 100);
    const Eigen::VectorXd w = testing::random_vector(200, rng, 0.5, 1.5);

    const LeastSquaresReduction* first = &kernel->reduction(y, nullptr);
    const Eigen::VectorXd qty_unweighted = first->qty;
    // The same y object with the same weights returns the cached reduction itself.
    EXPECT_EQ(&kernel->reduction(y, nullptr), first);
    // A fresh copy of y with equal values gives the same qty.
    EXPECT_EQ(kernel->reduction(Eigen::VectorXd(y), nullptr).qty, qty_unweighted);

    const Eigen::VectorXd qty_weighted = kernel->reduction(y, &w).qty;
    // Absolute values are compared so that a QR sign flip alone does not count as a difference.
    EXPECT_GT((qty_weighted.cwiseAbs() - qty_unweighted.cwiseAbs()).norm(), 1e-6);
    Eigen::VectorXd y2 = y;
    y2(100) += 1e-9;
    // A change of 1e-9 in one bin is enough to force a new reduction.
    EXPECT_NE(kernel->reduction(y2, nullptr).qty, qty_unweighted);
    // Returning to the original y reproduces the original qty.
    EXPECT_EQ(kernel->reduction(y, nullptr).qty, qty_unweighted);
    // A vector of length 199 does not match the kernel's 200 rows.
    EXPECT_THROW(kernel->reduction(Eigen::VectorXd::Zero(199), nullptr), InvalidValueError);
}

TEST(KernelDiagnosticsTest, LinesAndEmptyBand) {
    CoreSettings p;
    p.dt = 0.1;
    const Eigen::Index n = 3000;
    const Eigen::VectorXd irf = testing::gaussian_irf(n, 30.0, 2.0, 0.1);
    const RateGrid grid = make_rate_grid(1e-3, 1e3, 7);  // τ = 1000, 100, 10, 1, 0.1, 0.01, 0.001 ns
    const auto kernel = kernel_for(p, n, irf, grid.k_values, std::nullopt);

    // "<prefix><number><rest>": the number parsed from where the prefix ends.
    const auto number_after = [](const std::string& line, const std::string& prefix) {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        // rfind(prefix, 0) == 0 tests that the line starts with prefix. Otherwise NaN is returned
        // so the later comparison fails.
        return line.rfind(prefix, 0) == 0 ? std::stod(line.substr(prefix.size())) : std::nan("");
    };
    {
        p.maxtime = 300.0;  // band 1 ns < τ < 30 ns holds τ = 10 only (τ = 1 is not strictly inside)
        LogCapture capture;
        print_kernel_diagnostics(p, irf, irf, *kernel, grid.tau_values, capture.control());
        const std::vector<std::string> lines = capture.lines();
        // The 10 lines are: a blank line, the header, two IRF areas, the median, the range, and
        // four τ lines.
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1], "--- Kernel normalisation diagnostics ---");
        EXPECT_EQ(lines[2], "  ∫IRF dt        = 1  (target 1)");
        EXPECT_EQ(lines[3], "  ∫active IRF dt = 1  (target 1)");
        // τ = 10 ns, dt = 0.1 ns: the ratio is about 1 + dt/(2τ) = 1.005.
        const double median = number_after(lines[4], "  median[∫A_jdt / τ_j] over 1 ns < τ < 30 ns = ");
        EXPECT_NEAR(median, 1.005, 1e-4);
        const std::string range_prefix = "  range [∫A_jdt / τ_j] in that band = ";
        // With a single τ in the band, the minimum and maximum both equal the median.
        EXPECT_EQ(lines[5], range_prefix + velorin::format("{:.6g} .. {:.6g}", median, median));
        // τ is printed right-aligned in nine characters.
        const char* taus[] = {"        1", "       10", "      100", "     1000"};
        const double targets[] = {1.0, 10.0, 100.0, 1000.0};
        const Eigen::VectorXd area = 0.1 * kernel->column_sums();
        for (int i = 0; i < 4; ++i) {
            // The lines run from 1 ns up to 1000 ns, while grid indices descend because τ falls
            // with the index.
            const Eigen::Index idx = 3 - i;  // τ_3 = 1 ns … τ_0 = 1000 ns
            ASSERT_NEAR(grid.tau_values(idx), targets[i], 1e-9 * targets[i]);
            EXPECT_EQ(lines[static_cast<std::size_t>(6 + i)],
                      velorin::format("  τ≈{} ns: ∫A_jdt={:.6g}, ∫A_jdt/τ={:.6g}", taus[i], area(idx),
                                      area(idx) / grid.tau_values(idx)));
        }
    }
    {
        p.maxtime = 100 * p.dt;  // empty band: no median and range lines
        LogCapture capture;
        print_kernel_diagnostics(p, irf, irf, *kernel, grid.tau_values, capture.control());
        const std::vector<std::string> lines = capture.lines();
        // The two band lines are dropped, so the τ lines start at index 4.
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[4].rfind("  τ≈        1 ns: ∫A_jdt=", 0), 0u) << lines[4];
    }
}

}  // namespace
}  // namespace velorin::core
