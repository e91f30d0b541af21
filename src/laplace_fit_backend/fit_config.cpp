// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/fit_config.h"

#include "common/errors.h"
#include "common/format.h"
#include "common/quoting.h"
#include "core/fit_methods.h"
#include "core/convolution_kernel.h"
#include "core/lambda_rule.h"
#include "laplace_fit_backend/decay_settings.h"

namespace velorin::backend {

namespace {

// Every check in this file reports through this one helper, so callers see InvalidValueError for
// any settings or count fault.
void fail(std::string message) { throw InvalidValueError(std::move(message)); }

bool has_nonfinite(CountView v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!v.is_finite(i)) return true;
    return false;
}

bool has_negative(CountView v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v.is_negative(i)) return true;
    return false;
}

// Bins are counted from the start of the fit window: with start_data 10 and stop bin 110 there are
// 100 fitted bins, so a background_stop_bin of 120 fails while 100 passes.
void check_background_window(std::string_view prefix, std::int64_t start, std::int64_t stop,
                             std::int64_t fitted_bins) {
    internal::_require_int(format("{}_start_bin", prefix), start, 0);
    internal::_require_int(format("{}_stop_bin", prefix), stop, 1);
    if (start >= stop) fail(format("{} start bin must be less than its stop bin", prefix));
    if (stop > fitted_bins) fail(format("{} stop bin {} exceeds the {}-bin fit window", prefix, stop, fitted_bins));
}

}  // namespace

// Finite and positive inputs are checked here first, so each of those faults gets its own message
// and a missing stop_bin result can only mean the quotient left the 64-bit range, e.g. maxtime
// 1e300 with dt 1e-10.
std::int64_t FitConfig::stop_data() const {
    if (!std::isfinite(maxtime) || !std::isfinite(dt)) fail("maxtime and dt must be finite before stop_data is computed");
    if (!(dt > 0.0)) fail("dt must be greater than zero");
    const std::optional<std::int64_t> stop = stop_bin(maxtime, dt);
    if (!stop.has_value())
        fail(format("maxtime / dt = {} does not fit a 64-bit integer stop bin", repr(maxtime / dt)));
    return *stop;
}

namespace {

// Fields whose FitConfig and core types match are copied; for a text field whose core counterpart
// is FitMethod, LambdaRule or KernelBins, deduction of T fails on the mismatched types and a
// parsing overload below is chosen.
template <typename T>
void set_core_field(T& field, const T& value) {
    field = value;
}

// An unknown identifier throws instead of leaving the field at its default.
void set_core_field(core::FitMethod& field, const std::string& text) {
    const std::optional<core::FitMethod> method = core::parse_fit_method(text);
    if (!method) fail("fit_method must be one of ['poisson_mle', 'poisson_wls', 'unweighted_nnls']");
    field = *method;
}

void set_core_field(core::LambdaRule& field, const std::string& text) {
    const std::optional<core::LambdaRule> rule = core::parse_lambda_rule(text);
    if (!rule) fail("lambda_rule must be one of ['discrepancy', 'lcurve']");
    field = *rule;
}

void set_core_field(core::KernelBins& field, const std::string& text) {
    const std::optional<core::KernelBins> bins = core::parse_kernel_bins(text);
    if (!bins) fail("kernel_bins must be one of ['integrated', 'sampled']");
    field = *bins;
}

}  // namespace

// Ends with stop_data(), so building the core settings throws on a non-finite, zero or oversized
// maxtime/dt as well as on an unparsable fit method, λ rule or kernel bins.
core::CoreSettings FitConfig::core_settings() const {
    core::CoreSettings s;
#define VELORIN_SET_CORE_FIELD(type, name, default_value, description) set_core_field(s.name, name);
    VELORIN_FIT_CONFIG_FIELDS(VELORIN_SET_CORE_FIELD)
#undef VELORIN_SET_CORE_FIELD
    s.stop_data = stop_data();
    return s;
}

void FitConfig::validate(CountView decay_counts, const std::optional<CountView>& irf_counts) const {
    internal::_validate_config_and_inputs(*this, decay_counts, irf_counts);
}

void internal::_require_finite(std::string_view name, double value) {
    if (!std::isfinite(value)) fail(format("{} must be finite", name));
}

void internal::_require_int(std::string_view name, std::int64_t value, std::int64_t minimum) {
    if (value < minimum) fail(format("{} must be at least {}", name, minimum));
}

// Checks run in a fixed order and the first failure throws, so the message names the earliest
// fault; stop_data is called only after dt and maxtime are known finite and positive.
void internal::_validate_config_and_inputs(const FitConfig& c, CountView decay, const std::optional<CountView>& irf) {
    // The fit method is one of the three identifiers.
    if (!core::is_allowed_fit_method(c.fit_method))
        fail("fit_method must be one of ['poisson_mle', 'poisson_wls', 'unweighted_nnls']");
    // The decay is non-empty and finite, and non-negative for the Poisson methods.
    if (decay.empty()) fail("decay_counts must be a non-empty one-dimensional array");
    if (has_nonfinite(decay)) fail("decay_counts must contain only finite values");
    // Unweighted NNLS is the only method that accepts negative counts.
    if (c.fit_method != core::FIT_METHOD_UNWEIGHTED_NNLS && has_negative(decay))
        fail("Poisson WLS/MLE requires non-negative raw decay counts. Use Unweighted NNLS for already "
             "background-subtracted signed data.");
    // Bin width and window end are finite and positive; the fit window lies inside the decay.
    _require_finite("dt", c.dt);
    _require_finite("maxtime", c.maxtime);
    if (!(c.dt > 0.0)) fail("dt must be greater than zero");
    if (!(c.maxtime > 0.0)) fail("maxtime must be greater than zero");
    _require_int("start_data", c.start_data, 0);
    // With dt and maxtime positive the stop is at least 0, so the unsigned casts below cannot
    // wrap: maxtime 10 ns with dt 0.128 ns gives 78, and a start_data of 78 is refused.
    const std::int64_t stop = c.stop_data();
    if (stop <= c.start_data)
        fail(format("int(maxtime / dt) must be greater than start_data; it is {} for the current settings", stop));
    if (static_cast<std::uint64_t>(stop) > decay.size())
        fail(format("fit stop bin {} exceeds the {} decay channels", stop, decay.size()));
    // Both background windows lie inside the fit window.
    const std::int64_t fitted_bins = stop - c.start_data;
    check_background_window("background", c.background_start_bin, c.background_stop_bin, fitted_bins);
    check_background_window("IRF background", c.irf_background_start_bin, c.irf_background_stop_bin, fitted_bins);
    // Variance floor positive; offset and its search bounds finite and ordered.
    _require_finite("poisson_variance_floor", c.poisson_variance_floor);
    if (!(c.poisson_variance_floor > 0.0)) fail("poisson_variance_floor must be greater than zero");
    _require_finite("offset_irf", c.offset_irf);
    _require_finite("offset_search_min", c.offset_search_min);
    _require_finite("offset_search_max", c.offset_search_max);
    // The search bounds are ordered and held within the record only when the offset search is
    // used; their finiteness is required regardless.
    if (c.auto_offset && !(c.offset_search_min < c.offset_search_max))
        fail("offset_search_min must be less than offset_search_max");
    // An offset beyond the record shifts the whole IRF out of it.
    const double record_bins = static_cast<double>(decay.size());
    // With a 4096-bin decay any offset from −4096 to 4096 bins passes; −5000 fails.
    const auto require_within_record = [&](std::string_view name, double offset) {
        if (!(std::abs(offset) <= record_bins))
            fail(format("{} must lie within ±{} bins (the decay's length); it is {:.6g}", name, decay.size(), offset));
    };
    require_within_record("offset_irf", c.offset_irf);
    if (c.auto_offset) {
        require_within_record("offset_search_min", c.offset_search_min);
        require_within_record("offset_search_max", c.offset_search_max);
    }
    // A Gaussian IRF has a positive width; otherwise a measured IRF covers the fit window.
    _require_finite("irf_sigma_ns", c.irf_sigma_ns);
    // A width or rise time beyond the whole record leaves a kernel that is
    // flat or zero over it: the fit would find nothing.
    const double record_ns = static_cast<double>(decay.size()) * c.dt;
    if (c.use_gaussian_irf) {
        if (!(c.irf_sigma_ns > 0.0)) fail("irf_sigma_ns must be greater than zero");
        if (!(c.irf_sigma_ns <= record_ns))
            fail(format("irf_sigma_ns must be at most the record's length, {:.6g} ns; it is {:.6g}", record_ns,
                        c.irf_sigma_ns));
    } else {
        // A measured IRF is examined only here; with a Gaussian IRF any supplied IRF counts are
        // ignored by validation.
        if (!irf) fail("an experimental IRF is required when use_gaussian_irf is False");
        if (irf->empty()) fail("irf_counts must be a non-empty one-dimensional array");
        if (has_nonfinite(*irf) || has_negative(*irf)) fail("irf_counts must contain finite, non-negative counts");
        if (static_cast<std::uint64_t>(stop) > irf->size())
            fail(format("fit stop bin {} exceeds the {} IRF channels", stop, irf->size()));
    }
    // Rise times finite; the ones in use positive and ordered.
    _require_finite("tau_rise_fixed", c.tau_rise_fixed);
    _require_finite("tau_rise_min", c.tau_rise_min);
    _require_finite("tau_rise_max", c.tau_rise_max);
    if (c.include_rise_time) {
        // An automatic rise search checks only the positivity and order of its bounds, not their
        // size against the record.
        if (c.auto_rise) {
            if (!(c.tau_rise_min > 0.0)) fail("tau_rise_min must be greater than zero");
            if (!(c.tau_rise_min < c.tau_rise_max)) fail("tau_rise_min must be less than tau_rise_max");
        } else if (!(c.tau_rise_fixed > 0.0)) {
            fail("tau_rise_fixed must be greater than zero");
        } else if (!(c.tau_rise_fixed <= record_ns)) {
            fail(format("tau_rise_fixed must be at most the record's length, {:.6g} ns; it is {:.6g}", record_ns,
                        c.tau_rise_fixed));
        }
    }
    // Search rounds, rate grid and number of λ values.
    _require_int("n_alternating_iter", c.n_alternating_iter, 1);
    _require_finite("k_min", c.k_min);
    _require_finite("k_max", c.k_max);
    if (!(0.0 < c.k_min && c.k_min < c.k_max)) fail("rate bounds must satisfy 0 < k_min < k_max");
    // The rate grid needs at least three points and the λ scan at least one strength.
    _require_int("M", c.M, 3);
    _require_int("n_lambda_test", c.n_lambda_test, 1);
    // Each strength is a full solve; far fewer than this are ever useful.
    if (c.n_lambda_test > MAX_LAMBDA_TESTS)
        fail(format("n_lambda_test must be at most {} (one fit per strength); it is {}", MAX_LAMBDA_TESTS,
                    c.n_lambda_test));
    // Regularisation strengths finite; the L-curve's bounds positive and ordered.
    _require_finite("lambda_start", c.lambda_start);
    _require_finite("lambda_min", c.lambda_min);
    _require_finite("lambda_max", c.lambda_max);
    if (!(c.lambda_start >= 0.0)) fail("lambda_start must be non-negative");
    // The L-curve bounds are checked only when more than one strength is tested.
    if (c.n_lambda_test > 1 && !(0.0 < c.lambda_min && c.lambda_min < c.lambda_max))
        fail("L-curve bounds must satisfy 0 < lambda_min < lambda_max");
    // The λ rule is one of the two identifiers.
    if (!core::parse_lambda_rule(c.lambda_rule)) fail("lambda_rule must be one of ['discrepancy', 'lcurve']");
    if (!core::parse_kernel_bins(c.kernel_bins)) fail("kernel_bins must be one of ['integrated', 'sampled']");
    // The periodic steady state needs every earlier pulse to have left the window.
    _require_finite("excitation_period_ns", c.excitation_period_ns);
    if (!(c.excitation_period_ns >= 0.0)) fail("excitation_period_ns must be non-negative (0: off)");
    // The window is the fitted bins times dt: 100 bins × 0.128 ns = 12.8 ns, so a period of 12.5
    // ns is refused while 12.8 or 0 passes.
    const double window_ns = static_cast<double>(fitted_bins) * c.dt;
    if (c.excitation_period_ns > 0.0 && c.excitation_period_ns < window_ns)
        fail(format("excitation_period_ns ({:.6g} ns) must be at least the fit window's length, {} bins × {:.6g} ns = "
                    "{:.6g} ns; shorten the window (maxtime, start_data) or set excitation_period_ns to 0",
                    c.excitation_period_ns, fitted_bins, c.dt, window_ns));
}

// Copies every value first and then checks the copy, so the returned vector is exactly what was
// validated; negative values are refused only when allow_negative is false.
std::vector<double> internal::_count_snapshot(std::string_view name, CountView values, bool allow_negative) {
    std::vector<double> copy(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) copy[i] = values.value(i);
    if (copy.empty()) fail(format("{} must not be empty", name));
    for (double v : copy)
        if (!std::isfinite(v)) fail(format("{} contains non-finite values", name));
    if (!allow_negative)
        for (double v : copy)
            if (v < 0.0) fail(format("{} contains negative counts", name));
    return copy;
}

// Linear, exact and case-sensitive search of CONFIG_FIELDS; returns a pointer into that table, or
// null for an unknown name.
const ConfigField* find_config_field(std::string_view name) {
    for (const auto& field : CONFIG_FIELDS)
        if (field.name == name) return &field;
    return nullptr;
}

namespace {

// Case-insensitive optimal string alignment distance: insertions, deletions, substitutions and
// swaps of adjacent characters each cost 1, so 'tua_rise_min' is 1 from 'tau_rise_min'. The table
// has (|a|+1)·(|b|+1) cells.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The transposition step looks two cells back diagonally; the i > 1 and j > 1 guard
            // keeps those indices in range.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

// Ties keep the earlier field in CONFIG_FIELDS, since only a strictly smaller distance replaces
// the best.
std::optional<std::string_view> nearest_config_field(std::string_view name) {
    // Names longer than any field by far are no misspelling; this also bounds the table's cost.
    if (name.empty() || name.size() > 64) return std::nullopt;
    const ConfigField* best = nullptr;
    std::size_t best_distance = 0;
    for (const auto& field : CONFIG_FIELDS) {
        // A typed prefix of three or more characters counts as distance 1, so 'lambda_m' is
        // matched though its edit distance to a full name is larger.
        const bool prefix = name.size() >= 3 && field.name.starts_with(name);
        const std::size_t distance = prefix ? 1 : edit_distance(name, field.name);
        if (best == nullptr || distance < best_distance) {
            best = &field;
            best_distance = distance;
        }
    }
    // The accepted distance grows with the name: 'lamda_min' (9 characters) allows max(2, 3) = 3,
    // so its distance 1 to lambda_min is accepted; a 4-character name allows only 2.
    if (best_distance > std::max<std::size_t>(2, name.size() / 3)) return std::nullopt;
    return best->name;
}

// The suggestion is added only when nearest_config_field finds one, so a far-off name gets the
// bare message.
std::string unknown_field_text(std::string_view name) {
    std::string text = format("unknown field {}", quoted_text(std::string(name)));
    if (const auto nearest = nearest_config_field(name)) text += format("; did you mean '{}'?", *nearest);
    return text;
}

}  // namespace velorin::backend
