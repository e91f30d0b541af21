// SPDX-License-Identifier: MIT
// The real coumarin record with its IRF at default settings: every L-curve
// point is the exact optimum of its stacked problem, so the corner the run picks
// is the one the method defines. Checked against an independent solver.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/amplitude_solvers.h"
#include "core/convolution_kernel.h"
#include "core/core_settings.h"
#include "core/data_preparation.h"
#include "core/lcurve.h"
#include "core/nnls.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "core/reference_nnls.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::backend {
namespace {

namespace fs = std::filesystem;

// Skips instead of failing when either fixture file is absent, so the test only runs where the
// real record has been supplied.
TEST(RealRecordOptimum, DefaultLCurveCornerIsTheExactOnes) {
    const fs::path dir = VELORIN_FIXTURES_DIR;
    const fs::path decay_path = dir / "c153_etoh_2mhz_440nm_4ps.phd";
    const fs::path irf_path = dir / "c153_etoh_irf_2mhz_440nm_4ps.phd";
    if (!fs::exists(decay_path) || !fs::exists(irf_path)) GTEST_SKIP() << "C153 record not found in " << dir;
    const LoadedCurve decay = load_histogram(decay_path);
    const LoadedCurve irf = load_histogram(irf_path);

    // Defaults, with the record's bin width and length (as the fit command adopts them).
    FitConfig config;
    config.dt = *decay.bin_width_ns;
    // The default window is clamped to the record's own length, so a record shorter than the
    // default shortens the window, while a longer one keeps the default.
    config.maxtime = std::min(config.maxtime, static_cast<double>(decay.counts.size()) * config.dt);
    const FitResult result = run_fit(decay.counts, irf.counts, config, decay_path, irf_path);
    ASSERT_TRUE(result.lcurve_data.has_value());
    const FitLCurve& lc = *result.lcurve_data;

    // The same stacked problems, rebuilt from the core's parts.
    const core::CoreSettings p = config.core_settings();
    const Eigen::Map<const Eigen::VectorXd> decay_raw(decay.counts.data(), static_cast<Eigen::Index>(decay.counts.size()));
    const Eigen::Map<const Eigen::VectorXd> irf_raw(irf.counts.data(), static_cast<Eigen::Index>(irf.counts.size()));
    // Prepared with the fit's own settings, the signal must match the fit's time axis in length,
    // as the next assertion checks; otherwise the rebuilt problems would not be the run's.
    const core::PreparedDecay prepared = core::prepare_data_quietly(p, decay_raw);
    ASSERT_EQ(prepared.signal_counts.size(), static_cast<Eigen::Index>(result.time_ns.size()));
    const core::RateGrid grid = core::make_rate_grid(p.k_min, p.k_max, p.M);
    const Eigen::MatrixXd D2 = core::second_derivative_matrix(p.M);
    const Eigen::VectorXd irf_vector = irf_raw;
    // The rise time enters the kernel only when the settings include it, matching how the fit
    // builds its model.
    const auto A = core::build_kernel_model(p, &irf_vector, p.offset_irf,
                                            p.include_rise_time ? std::optional<double>(p.tau_rise_fixed) : std::nullopt,
                                            grid.k_values)
                       .A;
    // red holds the reduced data term (r and qty) of the weighted least-squares fit, and each λ's
    // problem is built by stacking a penalty under it.
    const core::LeastSquaresReduction& red =
        core::reduce_nnls_data(p, *A, prepared.signal_counts, &prepared.poisson_weights);
    const double s = core::regularization_scale(p, core::alpha_regularization_scale(prepared.signal_counts));

    const auto n = static_cast<Eigen::Index>(lc.lambda_values.size());
    Eigen::VectorXd rho(n), eta(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        SCOPED_TRACE(::testing::Message() << "λ index " << i);
        const double lambda = lc.lambda_values[static_cast<std::size_t>(i)];
        // The stacked system is [r; (λ/s)·D2]·α ≈ [qty; 0], so its NNLS optimum is the exact point
        // the L-curve should hold at this λ.
        Eigen::MatrixXd e(red.r.rows() + D2.rows(), red.r.cols());
        e.topRows(red.r.rows()) = red.r;
        e.bottomRows(D2.rows()) = (lambda / s) * D2;
        Eigen::VectorXd f = Eigen::VectorXd::Zero(e.rows());
        f.head(red.r.rows()) = red.qty;
        const Eigen::VectorXd exact = core::testing::reference_nnls<double>(e, f);
        // The reference answer must itself meet the KKT conditions to 1e-11 before it can serve as
        // the yardstick.
        ASSERT_LE(core::nnls_kkt_residual(e, f, exact), 1e-11);
        rho[i] = core::reduced_residual_norm(red, exact);
        // η is divided by s, the same factor that divides λ in the stacked rows.
        eta[i] = (D2 * exact).norm() / s;
        EXPECT_NEAR(lc.rho[static_cast<std::size_t>(i)], rho[i], 1e-9 * rho[i]);
        EXPECT_NEAR(lc.eta[static_cast<std::size_t>(i)], eta[i], 1e-6 * eta[i]);
        // At the corner, the run's returned α must also meet this λ's KKT conditions, not merely
        // give matching norms.
        if (i == lc.corner_index) {
            const Eigen::Map<const Eigen::VectorXd> alpha(result.alpha.data(), static_cast<Eigen::Index>(result.alpha.size()));
            EXPECT_LE(core::nnls_kkt_residual(e, f, alpha), 1e-11);
        }
    }
    // The corner recomputed from the exact ρ and η must be the index the run picked.
    EXPECT_EQ(lc.corner_index, core::find_lcurve_corner(rho, eta));
}

}  // namespace
}  // namespace velorin::backend
