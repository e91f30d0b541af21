// SPDX-License-Identifier: MIT
// The bin-integrated kernel (kernel_bins = integrated): every column against a
// direct numerical double integral of the model it stands for (an IRF photon
// anywhere in its bin with equal probability, the emission counted over the
// whole detection bin), in both representations, for one pulse and a pulse
// train; and NNLS through the compressed form against the dense problem's
// optimality conditions.
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/amplitude_solvers.h"
#include "core/convolution_kernel.h"
#include "core/core_fixtures.h"
#include "core/low_rank_kernel.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"

namespace velorin::core {
namespace {

using namespace velorin::core::testing;

// Gauss–Legendre nodes and weights on [0, 1] (Newton on Pₙ).
struct Quadrature {
    std::vector<double> x;
    std::vector<double> w;
};

Quadrature gauss_legendre(int n) {
    Quadrature q;
    for (int i = 1; i <= n; ++i) {
        double z = std::cos(M_PI * (i - 0.25) / (n + 0.5));
        double dp = 0.0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1.0;
            double p1 = z;
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = n * (z * p1 - p0) / (z * z - 1.0);
            const double step = p1 / dp;
            z -= step;
            if (std::abs(step) < 1e-16) break;
        }
        q.x.push_back(0.5 * (1.0 - z));
        q.w.push_back(1.0 / ((1.0 - z * z) * dp * dp));
    }
    return q;
}

// ∫_a^b g by `panels` Gauss–Legendre panels.
template <typename G>
long double integrate(const G& g, double a, double b, const Quadrature& q, int panels) {
    long double sum = 0.0L;
    const double h = (b - a) / panels;
    for (int p = 0; p < panels; ++p) {
        for (std::size_t i = 0; i < q.x.size(); ++i) sum += q.w[i] * h * g(a + (p + q.x[i]) * h);
    }
    return sum;
}

// (1/dt)·∫_{u ∈ [0, dt)} ∫_{t ∈ [s, s + dt), t > u} exp(−k·(t − u)) dt du: what one
// IRF count of density 1/dt in bin 0 gives the bin starting s ns later.
long double bin_weight(double k, double dt, double s) {
    static const Quadrature q = gauss_legendre(16);
    constexpr int panels = 8;
    const auto inner = [&](double u) {
        const double from = std::max(u, s);
        if (from >= s + dt) return 0.0L;
        return integrate([&](double t) { return static_cast<long double>(std::exp(-k * (t - u))); }, from, s + dt, q,
                         panels);
    };
    return integrate(inner, 0.0, dt, q, panels) / dt;
}

// The integrated column for f (1/ns per bin): the pulse in the window plus the
// earlier pulses of a train of period T (T = 0: none), less the mean over the
// excitation's background rows.
Eigen::VectorXd reference_column(const Eigen::VectorXd& f, double k, double dt, const PeriodicExcitation& e) {
    const Eigen::Index n_bins = f.size();
    std::vector<long double> lag(static_cast<std::size_t>(n_bins));
    for (Eigen::Index l = 0; l < n_bins; ++l) lag[static_cast<std::size_t>(l)] = bin_weight(k, dt, l * dt);
    // Earlier pulses: from every source bin m to every bin n, p·T earlier. Bins
    // that do not overlap see the exponential's shift only:
    // bin_weight(s) = exp(−k·(s − dt))·bin_weight(dt).
    std::vector<long double> earlier(static_cast<std::size_t>(2 * n_bins));
    if (e.on()) {
        const long double next = bin_weight(k, dt, dt);
        for (Eigen::Index d = -(n_bins - 1); d < n_bins; ++d) {
            long double sum = 0.0L;
            for (int p = 1; k * p * e.period_ns < 60.0; ++p) {
                sum += std::exp(-static_cast<long double>(k) * (d * dt + p * e.period_ns - dt));
            }
            earlier[static_cast<std::size_t>(d + n_bins)] = next * sum;
        }
    }
    std::vector<long double> col(static_cast<std::size_t>(n_bins), 0.0L);
    for (Eigen::Index n = 0; n < n_bins; ++n) {
        for (Eigen::Index m = 0; m < n_bins; ++m) {
            long double w = e.on() ? earlier[static_cast<std::size_t>(n - m + n_bins)] : 0.0L;
            if (m <= n) w += lag[static_cast<std::size_t>(n - m)];
            col[static_cast<std::size_t>(n)] += f(m) * w;
        }
    }
    long double mean = 0.0L;
    for (Eigen::Index n = e.background_begin; n < e.background_end; ++n) mean += col[static_cast<std::size_t>(n)];
    if (e.references_background()) mean /= static_cast<long double>(e.background_end - e.background_begin);
    Eigen::VectorXd out(n_bins);
    for (Eigen::Index n = 0; n < n_bins; ++n) out(n) = static_cast<double>(col[static_cast<std::size_t>(n)] - mean);
    return out;
}

struct BinsCase {
    const char* name;
    PeriodicExcitation excitation;
};

class IntegratedKernel : public ::testing::TestWithParam<BinsCase> {
protected:
    void SetUp() override {
        excitation_ = GetParam().excitation;
        // A narrow IRF (sigma 1.5 bins) where the half-bin matters most.
        active_ = gaussian_irf(kBins, 40.0, 1.5, kDt);
        // x = k·dt from 1e-5 (below the own weight's series switch) to 40.
        grid_ = make_rate_grid(1e-3, 400.0, 60);
        dense_ = std::make_unique<DenseKernel>(
            build_dense_kernel_matrix(active_, grid_.k_values, kDt, excitation_, KernelBins::integrated));
        low_rank_ = build_low_rank_kernel(active_, grid_.k_values, kDt, excitation_, KernelBins::integrated);
    }

    static constexpr Eigen::Index kBins = 240;
    static constexpr double kDt = 0.1;
    PeriodicExcitation excitation_;
    RateGrid grid_;
    Eigen::VectorXd active_;
    std::unique_ptr<DenseKernel> dense_;
    std::unique_ptr<LowRankKernel> low_rank_;
};

INSTANTIATE_TEST_SUITE_P(Excitations, IntegratedKernel,
                         ::testing::Values(BinsCase{"OnePulse", {}}, BinsCase{"Period", {30.0, 0, 0}},
                                           BinsCase{"PeriodAndBackground", {30.0, 0, 20}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(IntegratedKernel, ColumnsAreTheDoubleIntegral) {
    for (Eigen::Index j : {Eigen::Index{0}, Eigen::Index{20}, Eigen::Index{35}, Eigen::Index{48}, Eigen::Index{59}}) {
        const Eigen::VectorXd want = reference_column(active_, grid_.k_values(j), kDt, excitation_);
        const double scale = want.cwiseAbs().maxCoeff();
        EXPECT_LE((dense_->column(j) - want).cwiseAbs().maxCoeff(), 1e-10 * scale) << j;
        EXPECT_LE((low_rank_->column(j) - want).cwiseAbs().maxCoeff(), 1e-10 * scale) << j;
    }
}

TEST_P(IntegratedKernel, CompressedProductsMatchTheDenseKernel) {
    ASSERT_EQ(low_rank_->width(), (excitation_.on() ? 2 : 1) * low_rank_->rank() +
                                      (excitation_.references_background() ? 2 : 1));
    std::mt19937 rng(5);
    const Eigen::VectorXd alpha = random_vector(60, rng, 0.0, 1.0);
    const Eigen::VectorXd v = random_vector(kBins, rng, -0.5, 0.5);
    const Eigen::VectorXd w = random_vector(kBins, rng, 0.5, 1.5);
    const auto rel = [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) { return (a - b).norm() / b.norm(); };
    EXPECT_LE(rel(low_rank_->apply(alpha), dense_->apply(alpha)), 1e-11);
    EXPECT_LE(rel(low_rank_->apply_transpose(v), dense_->apply_transpose(v)), 1e-11);
    EXPECT_LE(rel(low_rank_->column_sums(), dense_->column_sums()), 1e-11);
    const Eigen::MatrixXd dense_gram = dense_->matrix().transpose() * w.asDiagonal() * dense_->matrix();
    EXPECT_LE((low_rank_->weighted_gram(w) - dense_gram).norm(), 1e-10 * dense_gram.norm());
    const Eigen::VectorXd y = dense_->apply(alpha) + v;
    const LeastSquaresReduction& red = low_rank_->reduction(y, &w);
    const Eigen::VectorXd a = random_vector(60, rng, 0.0, 1.0);
    const Eigen::VectorXd r = (dense_->apply(a) - y).cwiseProduct(w);
    EXPECT_NEAR((red.r * a - red.qty).squaredNorm() + red.residual_sq, r.squaredNorm(), 1e-9 * r.squaredNorm());
}

TEST_P(IntegratedKernel, NnlsSatisfiesTheDenseProblemsOptimalityConditions) {
    std::mt19937 rng(9);
    Eigen::VectorXd truth = Eigen::VectorXd::Zero(60);
    truth(30) = 400.0;
    truth(45) = 900.0;
    const Eigen::VectorXd y = dense_->apply(truth) + random_vector(kBins, rng, -2.0, 2.0);
    const Eigen::MatrixXd d2 = second_derivative_matrix(60);
    CoreSettings p;
    p.fit_method = FitMethod::unweighted_nnls;
    p.regularize_normalized_alpha = false;
    for (double lambda : {0.0, 0.5}) {
        SCOPED_TRACE(lambda);
        const Eigen::VectorXd got = solve_nnls(p, *low_rank_, y, d2, lambda, nullptr, 1.0);
        Eigen::MatrixXd e(kBins + d2.rows(), 60);
        e.topRows(kBins) = dense_->matrix();
        e.bottomRows(d2.rows()) = lambda * d2;
        Eigen::VectorXd f = Eigen::VectorXd::Zero(e.rows());
        f.head(kBins) = y;
        EXPECT_GE(got.minCoeff(), 0.0);
        EXPECT_LE(kkt_violation(e, f, got), 1e-8);
    }
}

// Each column's area is the IRF's over k (photon fractions read α·τ), for rates
// from far below a bin to far above it, where sinh(x/2)² would overflow; the
// sampled kernel is off by the half bin, about dt/2 per unit IRF.
TEST(IntegratedKernelArea, IsTheIrfAreaOverTheRate) {
    const double dt = 0.05;
    const Eigen::VectorXd irf = gaussian_irf(4000, 40.0, 2.0, dt);
    Eigen::VectorXd k(6);
    k << 0.05, 1.0, 19.9, 20.1, 1e3, 3e4;  // x = 0.0025 … 1500
    const Eigen::VectorXd irf_area = Eigen::VectorXd::Constant(6, dt * irf.sum());
    for (KernelRepresentation representation : {KernelRepresentation::dense, KernelRepresentation::low_rank}) {
        CoreSettings p;
        p.dt = dt;
        p.kernel_representation = representation;
        p.kernel_bins = KernelBins::integrated;
        const auto kernel = build_kernel(p, irf, k);
        const Eigen::VectorXd area = dt * kernel->column_sums();
        // The slowest column's tail beyond the 200 ns window is e^{−10} of it.
        const Eigen::VectorXd want = irf_area.cwiseQuotient(k);
        EXPECT_NEAR(area(0) / want(0), 1.0 - std::exp(-k(0) * (4000 * dt - 2.0)), 1e-6);
        for (Eigen::Index j = 1; j < 6; ++j) EXPECT_NEAR(area(j) / want(j), 1.0, 1e-12) << j;
        EXPECT_TRUE(kernel->column(5).allFinite());
        p.kernel_bins = KernelBins::sampled;
        EXPECT_NEAR(dt * build_kernel(p, irf, k)->column_sums()(1), irf_area(1) * (1.0 + 0.5 * dt), 0.1 * dt);
    }
}

TEST(KernelBinsText, RoundTripsAndRefusesOthers) {
    for (KernelBins bins : {KernelBins::sampled, KernelBins::integrated}) {
        EXPECT_EQ(parse_kernel_bins(kernel_bins_text(bins)), bins);
    }
    EXPECT_FALSE(parse_kernel_bins("Integrated").has_value());
    EXPECT_FALSE(parse_kernel_bins("").has_value());
}

}  // namespace
}  // namespace velorin::core
