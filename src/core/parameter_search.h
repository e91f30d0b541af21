// SPDX-License-Identifier: MIT
// The IRF offset and rise-time search: alternating bounded Brent searches of the
// fit residual at the fixed λ = lambda_start, first the offset (rise time held),
// then the rise time (offset held), until both stop moving or
// n_alternating_iter rounds have run. Every evaluation rebuilds the kernel,
// solves once, is written to the log as it happens and is recorded; a recorded
// evaluation strictly better than the minimiser's reported point overrides it.
//
// Uses the settings' auto_offset, offset_*, include_rise_time, auto_rise,
// tau_rise_*, auto_tau_rise_max, n_alternating_iter, lambda_start,
// use_gaussian_irf, fit_method and dt. Its state lives in the call, so searches
// may run at once on different threads.
#pragma once

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/core_settings.h"
#include "core/run_control.h"

namespace velorin::core {

// Recorded evaluations: (parameter, residual) — offset in bins or rise time in ns.
using SearchCache = std::vector<std::pair<double, double>>;

// Residual given to an IRF that cannot be prepared at a trial offset, and to a
// non-positive trial rise time.
inline constexpr double SEARCH_FAILED_RESIDUAL = 1e30;

// The data every objective evaluation receives. Non-owning: the referenced
// settings and vectors must outlive the search.
struct SearchData {
    const CoreSettings& settings;
    const Eigen::VectorXd& signal_counts;  // N counts, background subtracted
    const Eigen::VectorXd& raw_counts;     // N raw counts of the fit window
    double background;                     // counts per bin
    const Eigen::VectorXd* weights;        // N Poisson weights (used by "poisson_wls" only), or nullptr
    double alpha_scale;                    // counts, amplitude scale
    const Eigen::VectorXd* irf_raw;        // whole raw IRF histogram; nullptr with the Gaussian IRF
    const Eigen::VectorXd& k_values;       // M rates, ns⁻¹
    const Eigen::MatrixXd& D2;             // (M − 2) × M second differences
    double lambda_reg;                     // λ of every evaluation (lambda_start)
    const RunControl* control = nullptr;   // checked before every evaluation; progress per evaluation
};

// What find_optimal_params returns. The caches are sorted copies (stable, by
// parameter value, ascending) holding every evaluation of every round, 1e30 ones
// included; later searches never change them.
struct OffsetRiseResult {
    double offset = 0.0;                // bins
    std::optional<double> tau_rise;     // ns; absent when include_rise_time is off
    SearchCache offset_cache;           // (offset in bins, residual)
    SearchCache rise_cache;             // (rise time in ns, residual)
};

namespace internal {

// The state of one alternating search.
struct SearchState {
    int eval_count = 0;                             // evaluations of the current 1-D search
    double best = std::numeric_limits<double>::infinity();  // lowest residual of the current 1-D search
    SearchCache offset_cache;                       // every offset evaluation since the search began
    SearchCache rise_cache;                         // every rise-time evaluation since the search began
    double fixed_offset = 0.0;                      // bins, held during a rise-time search
    std::optional<double> fixed_tau_rise;           // ns, held during an offset search
    // Least-squares amplitudes of the previous evaluation: the next one's active
    // set starts from them (same optimum, fewer passive-set changes).
    std::optional<Eigen::VectorXd> last_alpha;

    // Starts a new one-dimensional search: count 0, best +∞, the fixed values
    // set; the caches are left alone.
    void start_search(double offset, std::optional<double> tau_rise);
};

// The point a one-dimensional search ends with: the minimiser's reported point,
// unless the first cache entry with the smallest residual is strictly better.
struct SearchChoice {
    double x = 0.0;
    double residual = 0.0;
    bool from_cache = false;
};
SearchChoice choose_search_result(const SearchCache& cache, double reported_x, double reported_residual);

// Residual of the fit at (offset bins, tau_rise ns or absent; a non-positive rise
// time means no rise): prepare the IRF (Gaussian or measured), build the kernel,
// solve once, and return √(c·deviance) for poisson_mle or the (weighted for
// poisson_wls) residual norm otherwise. The least-squares solve starts its
// active set from state.last_alpha and leaves its solution there. Only the IRF
// preparation's InvalidValueError becomes SEARCH_FAILED_RESIDUAL; every other
// failure (e.g. "Folded IRF area is zero or negative.") propagates.
double _residual_joint(double offset, std::optional<double> tau_rise, const SearchData& data, SearchState& state);

// Which parameter a one-dimensional search moves.
enum class SearchedParameter { offset, rise_time };

// One evaluation of the current 1-D search at x (offset bins, or rise time ns
// at the fixed offset; a rise time ≤ 0 returns SEARCH_FAILED_RESIDUAL
// silently): counted, recorded in the parameter's cache and written as its
// "  eval …" log line.
double _search_objective(SearchedParameter which, double x, const SearchData& data, SearchState& state);

}  // namespace internal

// The alternating search with its log block, ending with "  Copy to reuse: …".
// `data.lambda_reg` should be lambda_start. Empties both caches first.
OffsetRiseResult find_optimal_params(const SearchData& data);

}  // namespace velorin::core
