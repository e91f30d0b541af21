// SPDX-License-Identifier: MIT
#include "core/analysis.h"

#include <algorithm>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/convolution_kernel.h"
#include "core/data_preparation.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"
#include "core/lambda_rule.h"
#include "core/lcurve.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"

namespace velorin::core {

namespace internal {

// Amplitudes this far below zero are round-off of the solver and are clipped;
// anything lower means the solve went wrong.
constexpr double kNegativeAmplitudeTolerance = 1e-12;

void check_amplitude_sign(Eigen::VectorXd& alpha) {
    // Because smallest starts at 0, it stays 0 unless some element is negative, so an empty or
    // all-non-negative vector passes untouched.
    double smallest = 0.0;
    for (Eigen::Index j = 0; j < alpha.size(); ++j) smallest = std::min(smallest, alpha[j]);
    // For example, a minimum of −5e-13 is clipped to 0 below, while −2e-12 throws.
    if (smallest < -kNegativeAmplitudeTolerance) {
        throw RuntimeError(velorin::format("Non-negativity violated: min(alpha) = {:.6e}", smallest));
    }
    if (smallest < 0.0) alpha = alpha.cwiseMax(0.0);
}

}  // namespace internal

AnalysisOutput run_analysis(const CoreSettings& p, const Eigen::Ref<const Eigen::VectorXd>& decay_raw,
                            const Eigen::VectorXd* irf_raw, const RunControl& control, KernelCache* cache) {
    // A cancellation requested before the call stops it before any work is done.
    throw_if_cancelled(control);
    // Without the Gaussian IRF a measured one is mandatory; with it, irf_raw may be null and is
    // not passed to the search.
    if (!p.use_gaussian_irf && irf_raw == nullptr) {
        throw InvalidValueError("A measured IRF is required unless the Gaussian IRF is used.");
    }
    const bool mle = p.fit_method == FitMethod::poisson_mle;
    const auto log_line = [&](const std::string& line) { control.log_line(line); };

    log_line("\n--- Pre-processing data ---");
    log_line("  fit_method = " + std::string(fit_method_text(p.fit_method)));
    // Only the two NNLS methods print the solver line; the MLE path reports its data-term scale
    // instead.
    if (p.fit_method == FitMethod::unweighted_nnls || p.fit_method == FitMethod::poisson_wls) {
        log_line("  Solver: regularised NNLS with α_j >= 0 enforced.");
    }

    PreparedDecay prepared = prepare_data(p, decay_raw, control);

    // The scale is computed once from the background-subtracted signal and passed to the search,
    // the L-curve and the final solve, so all of them scale the penalty alike.
    const double alpha_scale = alpha_regularization_scale(prepared.signal_counts);
    if (p.regularize_normalized_alpha) {
        log_line(velorin::format("  α regularisation scale = {:.4f} counts (penalising D₂(α / scale))", alpha_scale));
    }
    if (mle) {
        // This c is computed only for the log; the MLE solver computes its own c from the counts
        // clipped at 0.
        const double c = poisson_objective_scale(p, prepared.raw_counts);
        log_line(velorin::format("  Poisson MLE data-term scale = {:.4e} ({})", c,
                                 p.poisson_mle_use_mean_deviance ? "mean deviance per bin" : "summed deviance"));
    }

    // The rate grid and D2 are built once and shared by every later solve.
    RateGrid grid = make_rate_grid(p.k_min, p.k_max, p.M);
    const Eigen::MatrixXd D2 = second_derivative_matrix(p.M);

    AnalysisOutput out;
    // Any automatic parameter triggers the search, which is given lambda_start as its λ; otherwise
    // offset and rise time come straight from the settings.
    const bool search = p.auto_offset || (p.include_rise_time && p.auto_rise);
    if (search) {
        const SearchData data{p, prepared.signal_counts, prepared.raw_counts, prepared.background,
                              &prepared.poisson_weights, alpha_scale, p.use_gaussian_irf ? nullptr : irf_raw,
                              grid.k_values, D2, p.lambda_start, &control};
        OffsetRiseResult found = find_optimal_params(data);
        out.offset_used = found.offset;
        out.tau_rise_used = found.tau_rise;
        out.offset_cache = std::move(found.offset_cache);
        out.rise_cache = std::move(found.rise_cache);
    } else {
        out.offset_used = p.offset_irf;
        // tau_rise_used stays empty when include_rise_time is off.
        if (p.include_rise_time) out.tau_rise_used = p.tau_rise_fixed;
        log_line(velorin::format("\n[Manual]  offset = {:+.3f} bins  ({:+.4f} ns)", out.offset_used,
                                 out.offset_used * p.dt));
        if (p.include_rise_time) log_line(velorin::format("[Manual]  τ_rise = {:.4f} ns", *out.tau_rise_used));
    }

    log_line("\n--- Building final kernel matrix ---");
    // The final kernel uses the offset and rise time just fixed; the rise time is dropped when
    // include_rise_time is off, whatever out holds.
    KernelModel model = build_kernel_model(p, irf_raw, out.offset_used,
                                           p.include_rise_time ? out.tau_rise_used : std::nullopt, grid.k_values, cache);
    if (p.use_gaussian_irf) {
        log_line(velorin::format("  Gaussian IRF: σ = {:.3f} ns,  centre = {:+.3f} bins ({:+.4f} ns)", p.irf_sigma_ns,
                                 out.offset_used, out.offset_used * p.dt));
    }
    if (const std::optional<double> k_rise = rise_rate(p.include_rise_time ? out.tau_rise_used : std::nullopt)) {
        log_line(velorin::format("  Rise time: τ_r = {:.4f} ns  (k_r = {:.4f} ns⁻¹)", *out.tau_rise_used, *k_rise));
        log_line("  Folded-IRF model: IRF_eff = normalise(IRF ⊛ exp(−t/τ_r))");
        log_line(velorin::format("  Standard exponential basis used — {} independent columns, no mirror artefact.", p.M));
    }
    // A refers into model, which stays alive until the end of the function.
    const ConvolutionKernel& A = *model.A;
    print_kernel_diagnostics(p, model.processed_irf, model.active_irf, A, grid.tau_values, control);

    Eigen::VectorXd alpha;
    // n_lambda_test ≤ 1 means no L-curve, so λ is lambda_start. The discrepancy rule, which needs
    // the sweep's norms, cannot apply.
    if (p.n_lambda_test <= 1) {
        out.lambda_used = p.lambda_start;
        log_line(velorin::format("\n[Manual λ]  λ = {:.3e}", out.lambda_used));
        if (p.lambda_rule == LambdaRule::discrepancy)
            log_line("  The discrepancy λ rule needs an L-curve (n_lambda_test > 1); λ is the manual value.");
        throw_if_cancelled(control);
        if (mle) {
            // This is a single cold MLE solve, with no warm start and no workspace.
            alpha = solve_poisson_mle(p, A, prepared.raw_counts, prepared.background, D2, out.lambda_used, alpha_scale,
                                      nullptr, nullptr, &control)
                        .alpha;
        } else {
            // The weights only take effect under poisson_wls (see reduce_nnls_data).
            alpha = solve_nnls(p, A, prepared.signal_counts, D2, out.lambda_used, &prepared.poisson_weights,
                               alpha_scale);
        }
    } else {
        LCurveData lcurve;
        lcurve.lambda_values = lcurve_lambda_grid(p.lambda_min, p.lambda_max, p.n_lambda_test);
        log_line(velorin::format("\n[L-curve]  sweeping {} values from {:.1e} to {:.1e}", p.n_lambda_test,
                                 p.lambda_min, p.lambda_max));
        // One solve per λ on the grid gives the misfit rho, the penalty norm eta and the
        // amplitudes of every λ.
        LCurveNorms norms = compute_lcurve_norms(p, A, prepared.signal_counts, prepared.raw_counts,
                                                 prepared.background, &prepared.poisson_weights, alpha_scale, D2,
                                                 lcurve.lambda_values, control);
        lcurve.corner_index = find_lcurve_corner(norms.rho, norms.eta);
        // The corner λ is always logged; the discrepancy rule may replace it below.
        out.lambda_used = lcurve.lambda_values[lcurve.corner_index];
        log_line(velorin::format("\n→ L-curve corner (noise-safety upper bound) at index {}/{}  →  λ_corner = {:.4e}",
                                 lcurve.corner_index, p.n_lambda_test - 1, out.lambda_used));
        log_line("   For discrete lifetimes, smaller stable λ are equally valid.");
        if (p.lambda_rule == LambdaRule::discrepancy) {
            const DiscrepancyProblem problem{p, A, prepared.signal_counts, prepared.raw_counts, prepared.background,
                                             prepared.bg_var, prepared.poisson_weights, alpha_scale, D2};
            DiscrepancyChoice choice = choose_discrepancy_lambda(problem, lcurve.lambda_values, norms, control);
            out.lambda_used = choice.lambda;
            alpha = std::move(choice.alpha);
            // Assigning an empty vector makes the stored choice hold no amplitudes, which a
            // moved-from vector alone does not promise.
            choice.alpha = Eigen::VectorXd();
            out.discrepancy = std::move(choice);
        } else {
            // The corner's amplitudes from the sweep are reused, so no extra solve is run.
            alpha = std::move(norms.solutions[static_cast<std::size_t>(lcurve.corner_index)]);
        }
        lcurve.rho = std::move(norms.rho);
        lcurve.eta = std::move(norms.eta);
        out.lcurve_data = std::move(lcurve);
    }

    // The sign check runs before the fitted curve, so A·α uses the clipped amplitudes.
    internal::check_amplitude_sign(alpha);
    // fitted_curve excludes the background, matching data rather than raw_counts.
    out.fitted_curve = A.apply(alpha);
    out.alpha = std::move(alpha);
    out.processed_irf = std::move(model.processed_irf);
    out.active_irf = std::move(model.active_irf);

    // prepared is moved out field by field and is not used afterwards.
    out.t = std::move(prepared.t);
    out.raw_counts = std::move(prepared.raw_counts);
    out.data = std::move(prepared.signal_counts);
    out.tau_values = std::move(grid.tau_values);
    out.poisson_sigma = std::move(prepared.poisson_sigma);
    out.poisson_weights = std::move(prepared.poisson_weights);
    out.background = prepared.background;
    out.background_variance = prepared.bg_var;
    out.alpha_scale = alpha_scale;
    return out;
}

}  // namespace velorin::core
