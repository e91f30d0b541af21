// SPDX-License-Identifier: MIT
#include "core/parameter_search.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/brent.h"
#include "core/convolution_kernel.h"
#include "core/data_preparation.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"

namespace velorin::core {

namespace internal {

// Resets the per-search counters before each one-dimensional search, so eval_count and best
// compare evaluations only within that search. The caches keep growing across rounds. Clearing
// last_alpha makes the first least-squares solve of the new search start without amplitudes from
// the other parameter's search.
void SearchState::start_search(double offset, std::optional<double> tau_rise) {
    eval_count = 0;
    best = std::numeric_limits<double>::infinity();
    fixed_offset = offset;
    fixed_tau_rise = tau_rise;
    last_alpha.reset();
}

// Scans the whole cache for its smallest residual; the strict < keeps the first entry among ties.
// The cache overrides the reported point only when that entry is strictly lower. Example: cache
// {(2.0, 0.5), (3.0, 0.4), (4.0, 0.4)} with a reported (3.5, 0.45) gives (3.0, 0.4, true). With a
// reported residual of 0.4, or an empty cache, the reported point is returned with false.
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

// Upper limit on objective calls in each Brent search. The rise-time search uses a fixed absolute
// tolerance in ns, while the offset tolerance comes from the settings in bins.
constexpr int kBrentMaxCalls = 200;
constexpr double kRiseXatolNs = 0.01;

// Built once at static initialisation from 48 box-drawing characters; it frames each round's
// heading in the log.
const std::string kRule = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "─";
    return s;
}();

// Counts one evaluation of the current 1-D search; true when it is a new best.
bool count_evaluation(internal::SearchState& st, double res) {
    ++st.eval_count;
    // best is +∞ after start_search, so the first evaluation of a search is always a new best; an
    // equal residual is not.
    if (res < st.best) {
        st.best = res;
        return true;
    }
    return false;
}

SearchCache sorted_copy(const SearchCache& cache) {
    SearchCache sorted = cache;
    // Compares only the parameter, so the stable sort keeps repeated evaluations at the same value
    // in the order they were made.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return sorted;
}

}  // namespace

double internal::_residual_joint(double offset, std::optional<double> tau_rise, const SearchData& data,
                                 SearchState& state) {
    const CoreSettings& p = data.settings;
    // A missing measured IRF is a caller error and throws, unlike an IRF that merely vanishes at
    // this offset.
    if (!p.use_gaussian_irf && data.irf_raw == nullptr) {
        throw InvalidValueError("A measured IRF is required unless the Gaussian IRF is used.");
    }
    Eigen::VectorXd irf;
    try {
        irf = prepare_irf_at(p, data.irf_raw, offset);
    } catch (const InvalidValueError&) {
        // No IRF signal left in the shifted window: a very poor point, not a failure.
        return SEARCH_FAILED_RESIDUAL;
    }
    const Eigen::Index N = data.signal_counts.size();
    // The rise rate from tau_rise shapes the active IRF before the kernel is built over the M
    // rates in k_values.
    const auto A = build_kernel(p, build_active_irf(N, irf, rise_rate(tau_rise), p.dt, p.kernel_bins), data.k_values);
    // The Poisson path passes no warm start and leaves state.last_alpha untouched.
    if (p.fit_method == FitMethod::poisson_mle) {
        const Eigen::VectorXd alpha = solve_alpha(p, *A, data.signal_counts, data.raw_counts, data.background, data.D2,
                                                  data.lambda_reg, data.weights, data.alpha_scale, nullptr, data.control);
        const double c = poisson_objective_scale(p, data.raw_counts);
        const Eigen::VectorXd mu = poisson_mean_from_signal(A->apply(alpha), data.background, p.poisson_mu_floor);
        // The square root of the scaled deviance is returned, so this path also yields a norm-like
        // value.
        return std::sqrt(c * poisson_deviance(data.raw_counts, mu, p.poisson_mu_floor));
    }
    // The residual comes from the same reduction as the solve: no pass over N bins.
    auto& warm = state.last_alpha;
    const LeastSquaresReduction& reduced = reduce_nnls_data(p, *A, data.signal_counts, data.weights);
    Eigen::VectorXd alpha =
        solve_nnls(p, reduced, data.D2, data.lambda_reg, data.alpha_scale, warm ? &*warm : nullptr, data.control);
    const double residual = reduced_residual_norm(reduced, alpha);
    // alpha is stored only after the residual has been computed from it.
    warm = std::move(alpha);
    return residual;
}

double internal::_search_objective(SearchedParameter which, double x, const SearchData& data, SearchState& st) {
    const bool offset_search = which == SearchedParameter::offset;
    // A non-positive rise time returns before the cancellation check and logging, so it is neither
    // counted nor cached.
    if (!offset_search && x <= 0.0) return SEARCH_FAILED_RESIDUAL;
    if (data.control != nullptr) {
        throw_if_cancelled(*data.control);
        // eval_count + 1 is the number of the evaluation about to run.
        data.control->report(offset_search ? "offset search" : "rise-time search", st.eval_count + 1, 0);
    }
    const double offset = offset_search ? x : st.fixed_offset;
    // The searched parameter comes from x; the other is the value start_search fixed.
    const std::optional<double> tau_rise = offset_search ? st.fixed_tau_rise : std::optional<double>(x);
    const double res = internal::_residual_joint(offset, tau_rise, data, st);
    const bool new_best = count_evaluation(st, res);
    std::string line;
    if (offset_search) {
        // Every evaluation is cached, SEARCH_FAILED_RESIDUAL ones included, so the caches can
        // override later Brent results.
        st.offset_cache.emplace_back(x, res);
        const std::string tr_str = tau_rise ? velorin::format("τ_r={:.3f} ns", *tau_rise) : std::string("no rise");
        // The offset is also shown in ns as bins × dt.
        line = velorin::format("  eval {:>3d} │ offset={:+8.3f} bins ({:+7.4f} ns) │ {} │ residual={:.6f}{}",
                               st.eval_count, x, x * data.settings.dt, tr_str, res, new_best ? " ◄ best" : "");
    } else {
        st.rise_cache.emplace_back(x, res);
        line = velorin::format("  eval {:>3d} │ τ_rise={:9.4f} ns │ offset={:+7.3f} bins │ residual={:.6f}{}",
                               st.eval_count, x, offset, res, new_best ? " ◄ best" : "");
    }
    if (data.control != nullptr) data.control->log_line(line);
    return res;
}

OffsetRiseResult find_optimal_params(const SearchData& data) {
    const CoreSettings& p = data.settings;
    // All search state is local to this call.
    internal::SearchState st;
    const auto log_line = [&](const std::string& line) {
        if (data.control != nullptr) data.control->log_line(line);
    };
    // The rise time is searched only when it is both included and automatic. Otherwise it stays at
    // tau_rise_fixed, or absent.
    const bool search_rise = p.include_rise_time && p.auto_rise;

    double cur_offset = p.offset_irf;
    std::optional<double> cur_tau_rise;
    if (p.include_rise_time) cur_tau_rise = p.tau_rise_fixed;
    // May be lowered once, in round 1, by the peak-delay bound below; later rise-time searches
    // keep that cap.
    double effective_max = p.tau_rise_max;

    const std::int64_t n_iter = p.n_alternating_iter;
    // With n_iter ≤ 0 no round runs, and the starting values come back with empty caches.
    for (std::int64_t it = 1; it <= n_iter; ++it) {
        const double prev_offset = cur_offset;
        const std::optional<double> prev_tau_rise = cur_tau_rise;

        log_line("\n" + kRule);
        log_line(velorin::format("  Alternating optimisation — round {}/{}", it, n_iter));
        log_line(kRule);

        if (p.auto_offset) {
            st.start_search(cur_offset, cur_tau_rise);
            const std::string tr_label =
                cur_tau_rise ? velorin::format("τ_r = {:.4f} ns", *cur_tau_rise) : std::string("no rise");
            log_line(velorin::format("\n  [Step 1]  optimising offset  ({} fixed)", tr_label));
            log_line(velorin::format("  Brent search in [{:.1f}, {:.1f}] bins  (λ = {:.2e})\n", p.offset_search_min,
                                     p.offset_search_max, p.lambda_start));
            const BrentResult r = minimize_bounded_brent(
                [&](double x) { return internal::_search_objective(internal::SearchedParameter::offset, x, data, st); },
                                                         p.offset_search_min, p.offset_search_max,
                                                         p.offset_xatol_bins, kBrentMaxCalls);
            // Earlier rounds (at another rise time) may have seen a better offset.
            const internal::SearchChoice taken = internal::choose_search_result(st.offset_cache, r.x, r.fx);
            if (taken.from_cache) {
                log_line(velorin::format("\n  [Brent override]  cached best ({:+.3f} bins, res={:.6f}) is better than "
                                         "Brent result ({:+.3f} bins, res={:.6f}) — using cached best.",
                                         taken.x, taken.residual, r.x, r.fx));
            }
            // The logged residual is the chosen one, while the call count is the Brent count.
            cur_offset = taken.x;
            log_line(velorin::format("\n  → offset = {:+.3f} bins  ({:+.4f} ns)  residual = {:.6f}  ({} evals)",
                                     cur_offset, cur_offset * p.dt, taken.residual, r.calls));

            // Nested inside the offset step, so the bound is applied only when the offset is
            // searched, and only in round 1.
            if (it == 1 && search_rise && p.auto_tau_rise_max) {
                const Eigen::VectorXd& s = data.signal_counts;
                Eigen::Index peak_bin = 0;
                for (Eigen::Index i = 1; i < s.size(); ++i) {
                    // Strict > keeps the first bin among equal peak counts.
                    if (s[i] > s[peak_bin]) peak_bin = i;
                }
                const double t_sig = static_cast<double>(peak_bin) * p.dt;
                const double t_irf = cur_offset * p.dt;
                const double delay = t_sig - t_irf;
                // Example: dt = 0.05 ns, peak_bin = 120 gives t_sig = 6.0 ns; an offset of 100
                // bins gives t_irf = 5.0 ns. The delay is then 1.0 ns. With tau_rise_min = 0.01
                // and a maximum of 5 ns, the rise-time search range becomes [0.01, 1.0] ns.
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
            // Holds the offset just chosen in step 1 of this round.
            st.start_search(cur_offset, cur_tau_rise);
            log_line(velorin::format("\n  [Step 2]  optimising τ_rise  (offset = {:+.3f} bins fixed)", cur_offset));
            log_line(velorin::format("  Brent search in [{:.4f}, {:.4f}] ns  (λ = {:.2e})\n", p.tau_rise_min,
                                     effective_max, p.lambda_start));
            const BrentResult r = minimize_bounded_brent(
                [&](double x) { return internal::_search_objective(internal::SearchedParameter::rise_time, x, data, st); },
                                                         p.tau_rise_min, effective_max, kRiseXatolNs, kBrentMaxCalls);
            // The rise cache holds evaluations from earlier rounds made at other offsets as well.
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
        // Zero when either value is absent; without a rise time only the offset can stop the loop.
        const double d_tau = (cur_tau_rise && prev_tau_rise) ? std::abs(*cur_tau_rise - *prev_tau_rise) : 0.0;
        log_line(velorin::format("\n  Δoffset = {:.4f} bins  Δτ_rise = {:.4f} ns", d_offset, d_tau));
        // 0.1 / dt is 0.1 ns expressed in bins, e.g. 2 bins at dt = 0.05 ns, and the rise time
        // must move less than 0.01 ns. With neither parameter automatic, both deltas are zero and
        // the loop stops after round 1.
        if (d_offset < 0.1 / p.dt && d_tau < 0.01) {
            log_line("  → Converged.\n");
            break;
        }
    }

    log_line("\n  ══ Final parameters ══");
    log_line(velorin::format("  offset   = {:+.3f} bins  ({:+.4f} ns)  [{}]", cur_offset, cur_offset * p.dt,
                             p.auto_offset ? "auto" : "manual"));
    if (p.include_rise_time) {
        // cur_tau_rise is set whenever include_rise_time is on, from tau_rise_fixed or from the
        // search.
        log_line(velorin::format("  τ_rise   = {:.4f} ns  [{}]", *cur_tau_rise, p.auto_rise ? "auto" : "manual"));
    }
    log_line(velorin::format("  Copy to reuse:  offset_irf = {:.3f}    tau_rise_fixed = {}", cur_offset,
                             p.include_rise_time ? repr(*cur_tau_rise) : std::string("N/A")));

    // The state's caches are in evaluation order; the result gets sorted copies.
    return OffsetRiseResult{cur_offset, cur_tau_rise, sorted_copy(st.offset_cache), sorted_copy(st.rise_cache)};
}

}  // namespace velorin::core
