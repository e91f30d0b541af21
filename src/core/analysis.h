// SPDX-License-Identifier: MIT
// The core's single entry point for one complete analysis: prepare the decay,
// fix or search the IRF offset and rise time, build the final IRF and kernel,
// fix λ or choose it on the L-curve (its corner, or by the discrepancy rule),
// solve, check the sign.
//
// Takes its settings as a value and keeps no state between calls, so analyses
// may run at once on different threads. Everything it reports goes to the log
// sink of its RunControl, one line at a time.
#pragma once

#include <cstdint>
#include <optional>

#include <Eigen/Dense>

#include "core/core_settings.h"
#include "core/lambda_rule.h"
#include "core/parameter_search.h"
#include "core/run_control.h"

namespace velorin::core {

class KernelCache;

// The L-curve of a run, in grid order (ascending λ).
struct LCurveData {
    Eigen::VectorXd lambda_values;  // the λ grid, n_lambda_test values
    Eigen::VectorXd rho;            // data-misfit norm per λ
    Eigen::VectorXd eta;            // regularisation norm ‖D2·(α/s)‖ per λ
    std::int64_t corner_index = 0;  // index of the chosen corner into the three above
};

// The ordered result of run_analysis (N bins of the fit window, M rates). Owns
// all its vectors.
struct AnalysisOutput {
    Eigen::VectorXd t;                  // ns, i·dt
    Eigen::VectorXd raw_counts;         // counts, raw decay of the fit window
    Eigen::VectorXd data;               // counts, raw_counts − background
    Eigen::VectorXd tau_values;         // ns, grid lifetimes 1/k_j, descending
    Eigen::VectorXd alpha;              // amplitudes ≥ 0, grid order
    Eigen::VectorXd fitted_curve;       // counts, A·α (background not included)
    Eigen::VectorXd processed_irf;      // 1/ns, N values: the IRF of the final kernel at offset_used
    Eigen::VectorXd active_irf;         // 1/ns, N values: processed_irf folded with the rise time
    double lambda_used = 0.0;           // λ of the final solve
    double offset_used = 0.0;           // bins, IRF offset (Gaussian: its centre)
    std::optional<double> tau_rise_used;  // ns; absent exactly when include_rise_time is off
    std::optional<LCurveData> lcurve_data;  // absent with manual λ
    // Present when the discrepancy rule chose λ (lambda_rule "discrepancy" with
    // an L-curve); its amplitudes are moved into `alpha` and left empty here.
    std::optional<DiscrepancyChoice> discrepancy;
    SearchCache offset_cache;           // (offset bins, residual), sorted; empty unless searched
    SearchCache rise_cache;             // (rise time ns, residual), sorted; empty unless searched
    Eigen::VectorXd poisson_sigma;      // counts per bin
    Eigen::VectorXd poisson_weights;    // 1 / poisson_sigma
    double background = 0.0;            // counts per bin subtracted from the decay
    double background_variance = 0.0;   // variance of the background mean
    double alpha_scale = 0.0;           // counts, amplitude scale
};

// Runs one analysis on the whole raw decay histogram (counts per raw bin) and,
// unless use_gaussian_irf is on, the whole raw IRF histogram (ignored with the
// Gaussian; may be nullptr then). The backend's validation guarantees the
// preconditions of the preparation (a long enough IRF when it is needed).
// Throws, unchanged: InvalidValueError "IRF area is zero for offset=…" and
// "Folded IRF area is zero or negative.", a failing NNLS solve's RuntimeError,
// and RuntimeError "Non-negativity violated: min(alpha) = {:.6e}" when the
// smallest amplitude is below −1e-12 (amplitudes in [−1e-12, 0) are set to 0).
// `control` carries the caller's cancellation token, progress callback and log
// sink; a requested cancellation throws CancelledError at the next safe point.
// `cache` (optional) keeps the final compressed kernel for the caller's next
// analysis of the same record.
AnalysisOutput run_analysis(const CoreSettings& settings, const Eigen::Ref<const Eigen::VectorXd>& decay_raw,
                            const Eigen::VectorXd* irf_raw = nullptr, const RunControl& control = {},
                            KernelCache* cache = nullptr);

namespace internal {

// The sign check of the final amplitudes: a smallest element below −1e-12 throws
// RuntimeError "Non-negativity violated: min(alpha) = {:.6e}"; otherwise negative
// elements (round-off of the solver) are set to 0. An empty vector passes.
void check_amplitude_sign(Eigen::VectorXd& alpha);

}  // namespace internal

}  // namespace velorin::core
