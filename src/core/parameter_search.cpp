// SPDX-License-Identifier: MIT
#include "core/parameter_search.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "common/log.h"
#include "core/amplitude_solvers.h"
#include "core/brent.h"
#include "core/convolution_kernel.h"
#include "core/core_parameters.h"
#include "core/data_preparation.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"

namespace velorin::core {

namespace internal {

OptState _opt_state;

void _reset_opt_state(double fixed_offset, std::optional<double> fixed_tau_rise) {
    _opt_state.eval_count = 0;
    _opt_state.best = std::numeric_limits<double>::infinity();
    _opt_state.fixed_offset = fixed_offset;
    _opt_state.fixed_tau_rise = fixed_tau_rise;
    _opt_state.last_alpha.reset();
}

SearchChoice choose_search_result(const SearchCache& cache, double reported_x, double reported_residual) {
    const std::pair<double, double>* best = nullptr;
    for (const auto& entry : cache) {
        if (best == nullptr || entry.second < best->second) best = &entry;
    }
    if (best != nullptr && best->second < reported_residual) return {best->first, best->second, true};
    return {reported_x, reported_residual, false};
}

}  // namespace internal

namespace {

constexpr int kBrentMaxCalls = 200;
constexpr double kRiseXatolNs = 0.01;

const std::string kRule = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "─";
    return s;
}();

// Counts one evaluation of the current 1-D search; true when it is a new best.
bool count_evaluation(double res) {
    auto& st = internal::_opt_state;
    ++st.eval_count;
    if (res < st.best) {
        st.best = res;
        return true;
    }
    return false;
}

SearchCache sorted_copy(const SearchCache& cache) {
    SearchCache sorted = cache;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return sorted;
}

}  // namespace

double internal::_residual_joint(double offset, std::optional<double> tau_rise, const SearchData& data) {
    const CoreParameters& p = core_parameters();
    if (!p.use_gaussian_irf && data.irf_raw == nullptr) {
        throw InvalidValueError("A measured IRF is required unless the Gaussian IRF is used.");
    }
    Eigen::VectorXd irf;
    try {
        irf = p.use_gaussian_irf ? prepare_gaussian_irf(offset) : prepare_irf(*data.irf_raw, offset);
    } catch (const InvalidValueError&) {
        // No IRF signal left in the shifted window: a very poor point, not a failure.
        return SEARCH_FAILED_RESIDUAL;
    }
    std::optional<double> k_rise;
    if (tau_rise && *tau_rise > 0.0) k_rise = 1.0 / *tau_rise;

    const auto A = build_convolution_matrix_irf(data.signal_counts.size(), irf, data.k_values, k_rise);
    if (p.fit_method == FIT_METHOD_POISSON_MLE) {
        const Eigen::VectorXd alpha = solve_alpha(*A, data.signal_counts, data.raw_counts, data.background, data.D2,
                                                  data.lambda_reg, data.weights, data.alpha_scale);
        const double c = poisson_objective_scale(data.raw_counts);
        return std::sqrt(c * poisson_deviance(data.raw_counts, poisson_mean_from_signal(A->apply(alpha), data.background)));
    }
    // The residual comes from the same reduction as the solve: no pass over N bins.
    auto& warm = internal::_opt_state.last_alpha;
    const LeastSquaresReduction& reduced = reduce_nnls_data(*A, data.signal_counts, data.weights);
    Eigen::VectorXd alpha =
        solve_nnls(reduced, data.D2, data.lambda_reg, data.alpha_scale, warm ? &*warm : nullptr, data.control);
    const double residual = reduced_residual_norm(reduced, alpha);
    warm = std::move(alpha);
    return residual;
}

double internal::_offset_objective(double offset, const SearchData& data) {
    auto& st = internal::_opt_state;
    const std::optional<double> tau_rise = st.fixed_tau_rise;
    if (data.control != nullptr) {
        throw_if_cancelled(*data.control);
        data.control->report("offset search", internal::_opt_state.eval_count + 1, 0);
    }
    const double res = internal::_residual_joint(offset, tau_rise, data);
    const bool new_best = count_evaluation(res);
    st.offset_cache.emplace_back(offset, res);
    const std::string tr_str = tau_rise ? velorin::format("τ_r={:.3f} ns", *tau_rise) : std::string("no rise");
    log_line(velorin::format("  eval {:>3d} │ offset={:+8.3f} bins ({:+7.4f} ns) │ {} │ residual={:.6f}{}",
                             st.eval_count, offset, offset * core_parameters().dt, tr_str, res,
                             new_best ? " ◄ best" : ""));
    return res;
}

double internal::_rise_objective(double tau_rise, const SearchData& data) {
    if (tau_rise <= 0.0) return SEARCH_FAILED_RESIDUAL;
    auto& st = internal::_opt_state;
    const double offset = st.fixed_offset;
    if (data.control != nullptr) {
        throw_if_cancelled(*data.control);
        data.control->report("rise-time search", internal::_opt_state.eval_count + 1, 0);
    }
    const double res = internal::_residual_joint(offset, tau_rise, data);
    const bool new_best = count_evaluation(res);
    st.rise_cache.emplace_back(tau_rise, res);
    log_line(velorin::format("  eval {:>3d} │ τ_rise={:9.4f} ns │ offset={:+7.3f} bins │ residual={:.6f}{}",
                             st.eval_count, tau_rise, offset, res, new_best ? " ◄ best" : ""));
    return res;
}

OffsetRiseResult find_optimal_params(const SearchData& data) {
    const CoreParameters& p = core_parameters();
    auto& st = internal::_opt_state;
    const bool search_rise = p.include_rise_time && p.auto_rise;

    double cur_offset = p.offset_irf;
    std::optional<double> cur_tau_rise;
    if (p.include_rise_time) cur_tau_rise = p.tau_rise_fixed;
    double effective_max = p.tau_rise_max;
    st.offset_cache.clear();
    st.rise_cache.clear();

    const std::int64_t n_iter = p.n_alternating_iter;
    for (std::int64_t it = 1; it <= n_iter; ++it) {
        const double prev_offset = cur_offset;
        const std::optional<double> prev_tau_rise = cur_tau_rise;

        log_line("\n" + kRule);
        log_line(velorin::format("  Alternating optimisation — round {}/{}", it, n_iter));
        log_line(kRule);

        if (p.auto_offset) {
            internal::_reset_opt_state(cur_offset, cur_tau_rise);
            const std::string tr_label =
                cur_tau_rise ? velorin::format("τ_r = {:.4f} ns", *cur_tau_rise) : std::string("no rise");
            log_line(velorin::format("\n  [Step 1]  optimising offset  ({} fixed)", tr_label));
            log_line(velorin::format("  Brent search in [{:.1f}, {:.1f}] bins  (λ = {:.2e})\n", p.offset_search_min,
                                     p.offset_search_max, p.lambda_start));
            const BrentResult r = minimize_bounded_brent([&](double x) { return internal::_offset_objective(x, data); },
                                                         p.offset_search_min, p.offset_search_max,
                                                         p.offset_xatol_bins, kBrentMaxCalls);
            // Earlier rounds (at another rise time) may have seen a better offset.
            const internal::SearchChoice taken = internal::choose_search_result(st.offset_cache, r.x, r.fx);
            if (taken.from_cache) {
                log_line(velorin::format("\n  [Brent override]  cached best ({:+.3f} bins, res={:.6f}) is better than "
                                         "Brent result ({:+.3f} bins, res={:.6f}) — using cached best.",
                                         taken.x, taken.residual, r.x, r.fx));
            }
            cur_offset = taken.x;
            log_line(velorin::format("\n  → offset = {:+.3f} bins  ({:+.4f} ns)  residual = {:.6f}  ({} evals)",
                                     cur_offset, cur_offset * p.dt, taken.residual, r.calls));

            if (it == 1 && search_rise && p.auto_tau_rise_max) {
                const Eigen::VectorXd& s = data.signal_counts;
                Eigen::Index peak_bin = 0;
                for (Eigen::Index i = 1; i < s.size(); ++i) {
                    if (s[i] > s[peak_bin]) peak_bin = i;
                }
                const double t_sig = static_cast<double>(peak_bin) * p.dt;
                const double t_irf = cur_offset * p.dt;
                const double delay = t_sig - t_irf;
                if (p.tau_rise_min < delay && delay < effective_max) {
                    effective_max = delay;
                    log_line(velorin::format("\n  [peak-delay bound]  t_peak(signal)={:.3f} ns, t_peak(IRF)={:.3f} ns  "
                                             "(optimised offset)",
                                             t_sig, t_irf));
                    log_line(velorin::format("  → tau_rise_max capped at {:.3f} ns", effective_max));
                } else {
                    log_line(velorin::format("\n  [peak-delay bound]  peak delay={:.3f} ns outside ({:.3f}, {:.3f}) ns "
                                             "— bound not applied",
                                             delay, p.tau_rise_min, effective_max));
                }
            }
        }

        if (search_rise) {
            internal::_reset_opt_state(cur_offset, cur_tau_rise);
            log_line(velorin::format("\n  [Step 2]  optimising τ_rise  (offset = {:+.3f} bins fixed)", cur_offset));
            log_line(velorin::format("  Brent search in [{:.4f}, {:.4f}] ns  (λ = {:.2e})\n", p.tau_rise_min,
                                     effective_max, p.lambda_start));
            const BrentResult r = minimize_bounded_brent([&](double x) { return internal::_rise_objective(x, data); },
                                                         p.tau_rise_min, effective_max, kRiseXatolNs, kBrentMaxCalls);
            const internal::SearchChoice taken = internal::choose_search_result(st.rise_cache, r.x, r.fx);
            if (taken.from_cache) {
                log_line(velorin::format("\n  [Brent override]  cached best ({:.4f} ns, res={:.6f}) is better than "
                                         "Brent result ({:.4f} ns, res={:.6f}) — using cached best.",
                                         taken.x, taken.residual, r.x, r.fx));
            }
            cur_tau_rise = taken.x;
            log_line(velorin::format("\n  → τ_rise = {:.4f} ns  residual = {:.6f}  ({} evals)", *cur_tau_rise,
                                     taken.residual, r.calls));
        }

        const double d_offset = std::abs(cur_offset - prev_offset);
        const double d_tau = (cur_tau_rise && prev_tau_rise) ? std::abs(*cur_tau_rise - *prev_tau_rise) : 0.0;
        log_line(velorin::format("\n  Δoffset = {:.4f} bins  Δτ_rise = {:.4f} ns", d_offset, d_tau));
        if (d_offset < 0.1 / p.dt && d_tau < 0.01) {
            log_line("  → Converged.\n");
            break;
        }
    }

    log_line("\n  ══ Final parameters ══");
    log_line(velorin::format("  offset   = {:+.3f} bins  ({:+.4f} ns)  [{}]", cur_offset, cur_offset * p.dt,
                             p.auto_offset ? "auto" : "manual"));
    if (p.include_rise_time) {
        log_line(velorin::format("  τ_rise   = {:.4f} ns  [{}]", *cur_tau_rise, p.auto_rise ? "auto" : "manual"));
    }
    log_line(velorin::format("  Copy to reuse:  offset_irf = {:.3f}    tau_rise_fixed = {}", cur_offset,
                             p.include_rise_time ? repr(*cur_tau_rise) : std::string("N/A")));

    return OffsetRiseResult{cur_offset, cur_tau_rise, sorted_copy(st.offset_cache), sorted_copy(st.rise_cache)};
}

}  // namespace velorin::core
