// SPDX-License-Identifier: MIT
// FitConfig: the 35 user-facing settings of one fit, their validation against
// the count vectors they will be applied to, and the validated count snapshot.
//
// The fields are declared once, in VELORIN_FIT_CONFIG_FIELDS. The record, the
// core's settings of a run, the JSON text and the result archive all expand
// that one list, so a field is never typed out twice and
// the order (which is part of the archive format) cannot drift.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/core_settings.h"

namespace velorin::backend {

// X(type, name, default, description). The description gives the unit, the
// meaning and the accepted range (validate() is the authority). The defaults are the core's own
// (core_settings.h, typed once there), except fit_method: a fit from the
// window or the command line weights by Poisson variance unless told otherwise.
// lambda_rule, excitation_period_ns and then kernel_bins came last, after the
// archive's layout was fixed: their members follow the others'.
// Order matters: it is the order of the "config_<name>" archive members. Units: window bins are
// indices into the fit window (bin 0 = raw channel start_data); raw channels
// index the count vector as loaded.
namespace internal {
// Default core settings, built on first use (so a FitConfig made during static
// initialisation anywhere still sees the defaults).
inline const core::CoreSettings& core_defaults() {
    static const core::CoreSettings defaults;
    return defaults;
}
}  // namespace internal

#define VELORIN_CORE_DEFAULT(name) (::velorin::backend::internal::core_defaults().name)
#define VELORIN_FIT_CONFIG_FIELDS(X)                                                                                                                       \
    X(std::string, fit_method, "poisson_wls", "poisson_wls (Poisson-weighted least squares), unweighted_nnls or poisson_mle (Poisson likelihood)") \
    X(bool, back, VELORIN_CORE_DEFAULT(back), "subtract the decay and IRF background means") \
    X(std::int64_t, background_start_bin, VELORIN_CORE_DEFAULT(background_start_bin), "window bin, inclusive; >= 0, below background_stop_bin") \
    X(std::int64_t, background_stop_bin, VELORIN_CORE_DEFAULT(background_stop_bin), "window bin, exclusive; at most the fitted bins") \
    X(std::int64_t, irf_background_start_bin, VELORIN_CORE_DEFAULT(irf_background_start_bin), "window bin of the aligned IRF, inclusive; >= 0, below irf_background_stop_bin") \
    X(std::int64_t, irf_background_stop_bin, VELORIN_CORE_DEFAULT(irf_background_stop_bin), "window bin of the aligned IRF, exclusive; at most the fitted bins") \
    X(std::int64_t, start_data, VELORIN_CORE_DEFAULT(start_data), "raw channel, first of the fit window; >= 0, below stop_data") \
    X(double, maxtime, VELORIN_CORE_DEFAULT(maxtime), "ns from raw channel 0 to the window end; > 0") \
    X(double, dt, VELORIN_CORE_DEFAULT(dt), "ns per channel; > 0") \
    X(double, poisson_variance_floor, VELORIN_CORE_DEFAULT(poisson_variance_floor), "counts^2, lower bound of the per-bin variance; > 0") \
    X(bool, include_background_uncertainty, VELORIN_CORE_DEFAULT(include_background_uncertainty), "add the background mean's variance (with back)") \
    X(bool, regularize_normalized_alpha, VELORIN_CORE_DEFAULT(regularize_normalized_alpha), "penalise alpha / amplitude scale") \
    X(bool, auto_offset, VELORIN_CORE_DEFAULT(auto_offset), "search the IRF offset") \
    X(double, offset_irf, VELORIN_CORE_DEFAULT(offset_irf), "bins; fixed offset and search start; within ± the decay's bins") \
    X(double, offset_search_min, VELORIN_CORE_DEFAULT(offset_search_min), "bins; below offset_search_max") \
    X(double, offset_search_max, VELORIN_CORE_DEFAULT(offset_search_max), "bins") \
    X(bool, use_gaussian_irf, VELORIN_CORE_DEFAULT(use_gaussian_irf), "synthetic Gaussian instead of a measured IRF") \
    X(double, irf_sigma_ns, VELORIN_CORE_DEFAULT(irf_sigma_ns), "ns, sigma of the synthetic IRF; > 0, at most the record") \
    X(bool, include_rise_time, VELORIN_CORE_DEFAULT(include_rise_time), "fold exp(-t / tau_rise) into the IRF") \
    X(bool, auto_rise, VELORIN_CORE_DEFAULT(auto_rise), "search the rise time") \
    X(double, tau_rise_fixed, VELORIN_CORE_DEFAULT(tau_rise_fixed), "ns; fixed rise time and search start; > 0, at most the record") \
    X(double, tau_rise_min, VELORIN_CORE_DEFAULT(tau_rise_min), "ns; > 0, below tau_rise_max") \
    X(double, tau_rise_max, VELORIN_CORE_DEFAULT(tau_rise_max), "ns") \
    X(bool, auto_tau_rise_max, VELORIN_CORE_DEFAULT(auto_tau_rise_max), "cap the rise bound at the peak delay, round 1") \
    X(std::int64_t, n_alternating_iter, VELORIN_CORE_DEFAULT(n_alternating_iter), "rounds of the alternating search; >= 1") \
    X(double, k_min, VELORIN_CORE_DEFAULT(k_min), "1/ns, smallest grid rate; 0 < k_min < k_max") \
    X(double, k_max, VELORIN_CORE_DEFAULT(k_max), "1/ns, largest grid rate") \
    X(std::int64_t, M, VELORIN_CORE_DEFAULT(M), "number of grid rates; >= 3") \
    X(std::int64_t, n_lambda_test, VELORIN_CORE_DEFAULT(n_lambda_test), "1: fixed lambda_start; > 1: L-curve points; 1 to 10000") \
    X(double, lambda_start, VELORIN_CORE_DEFAULT(lambda_start), "fixed strength, and the searches' strength; >= 0") \
    X(double, lambda_min, VELORIN_CORE_DEFAULT(lambda_min), "smallest L-curve strength; > 0, below lambda_max") \
    X(double, lambda_max, VELORIN_CORE_DEFAULT(lambda_max), "largest L-curve strength") \
    X(std::string, lambda_rule, "lcurve", "lcurve (the L-curve's corner) or discrepancy (the largest strength whose misfit stays within the noise)") \
    X(double, excitation_period_ns, VELORIN_CORE_DEFAULT(excitation_period_ns), "ns between excitation pulses; 0: off; > 0: the earlier pulses' tails are modelled, at least the fit window's length") \
    X(std::string, kernel_bins, "sampled", "sampled (each decay taken at its bin's start) or integrated (each IRF bin's photons spread over it, detection integrated over the bin)")

// A read-only, non-owning view of a caller's count vector of any arithmetic
// element type. Checks run in the incoming type; values convert to double on
// demand. The viewed storage must outlive the view.
class CountView {
public:
    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
    CountView(std::span<const T> values)  // NOLINT: implicit by design
        : data_(values.data()), size_(values.size()), ops_(&ops_for<T>) {}
    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
    CountView(const std::vector<T>& values)  // NOLINT: implicit by design
        : CountView(std::span<const T>(values)) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double value(std::size_t i) const { return ops_->value(data_, i); }
    bool is_finite(std::size_t i) const { return ops_->finite(data_, i); }
    // Strictly below zero in the incoming type (-0.0 is not).
    bool is_negative(std::size_t i) const { return ops_->negative(data_, i); }

private:
    struct Ops {
        double (*value)(const void*, std::size_t);
        bool (*finite)(const void*, std::size_t);
        bool (*negative)(const void*, std::size_t);
    };
    template <typename T>
    static constexpr Ops ops_for{
        [](const void* p, std::size_t i) { return static_cast<double>(static_cast<const T*>(p)[i]); },
        [](const void* p, std::size_t i) {
            if constexpr (std::is_floating_point_v<T>) return static_cast<bool>(std::isfinite(static_cast<const T*>(p)[i]));
            else return true;
        },
        [](const void* p, std::size_t i) {
            if constexpr (std::is_signed_v<T>) return static_cast<const T*>(p)[i] < T(0);
            else return false;
        },
    };

    const void* data_;
    std::size_t size_;
    const Ops* ops_;
};

struct FitConfig {
#define VELORIN_DECLARE_CONFIG_FIELD(type, name, default_value, description) type name = default_value;
    VELORIN_FIT_CONFIG_FIELDS(VELORIN_DECLARE_CONFIG_FIELD)
#undef VELORIN_DECLARE_CONFIG_FIELD

    // Exclusive raw stop channel of the fit window: maxtime / dt truncated
    // toward zero (8330.0 / 0.128 = 65078.125 gives 65078; 0.3 / 0.1 gives 2).
    // Throws InvalidValueError when maxtime or dt is not finite, dt <= 0, or
    // the quotient lies beyond the signed 64-bit range.
    std::int64_t stop_data() const;

    // The core's settings of a run of this configuration: every field, the
    // method as its enum and the stop channel; the core's own fields that the
    // configuration does not carry (the Poisson solver's limits, the kernel
    // representation) keep their defaults. Throws as stop_data() does, and
    // InvalidValueError for an unknown fit method or λ rule.
    core::CoreSettings core_settings() const;

    // Judges this configuration against the decay and the optional IRF; the
    // first violated rule throws InvalidValueError with its message. Changes
    // nothing. Besides types and orders it bounds what would only fail deep in
    // the fit: offset_irf (and the offset search bounds when searching) within
    // ± the decay's bin count, n_lambda_test at most MAX_LAMBDA_TESTS, and the
    // Gaussian IRF's irf_sigma_ns and a fixed tau_rise_fixed (when used) at
    // most the record's length (bins × dt).
    // Delegates to internal::_validate_config_and_inputs.
    void validate(CountView decay_counts, const std::optional<CountView>& irf_counts = std::nullopt) const;

    bool operator==(const FitConfig&) const = default;
};

// Largest n_lambda_test that validate accepts: each strength is one full fit.
inline constexpr std::int64_t MAX_LAMBDA_TESTS = 10000;

// The field table: name plus a pointer to the member, in declaration order.
using ConfigMember = std::variant<std::string FitConfig::*, bool FitConfig::*, std::int64_t FitConfig::*,
                                  double FitConfig::*>;
struct ConfigField {
    std::string_view name;
    ConfigMember member;
    std::string_view description;  // unit, meaning and range, for help texts
};

inline constexpr std::array CONFIG_FIELDS = {
#define VELORIN_CONFIG_FIELD_ENTRY(type, name, default_value, description) \
    ConfigField{#name, ConfigMember{&FitConfig::name}, description},
    VELORIN_FIT_CONFIG_FIELDS(VELORIN_CONFIG_FIELD_ENTRY)
#undef VELORIN_CONFIG_FIELD_ENTRY
};
static_assert(CONFIG_FIELDS.size() == 35);

// The field named `name`, or null.
const ConfigField* find_config_field(std::string_view name);

// The field a misspelt `name` most likely meant: the nearest by edits
// (insert, delete, replace, swap of neighbours; case-folded), a prefix of at
// least three letters counting as one edit, when at most max(2, |name| / 3)
// edits away; beyond that a guess misleads more than it helps.
std::optional<std::string_view> nearest_config_field(std::string_view name);

// "unknown field '{name}'", with "; did you mean '{nearest}'?" when there is one.
std::string unknown_field_text(std::string_view name);

namespace internal {

// The rules of FitConfig::validate, in order; throws InvalidValueError.
void _validate_config_and_inputs(const FitConfig& config, CountView decay_counts,
                                 const std::optional<CountView>& irf_counts);

// Throws InvalidValueError "{name} must be finite" unless value is finite.
void _require_finite(std::string_view name, double value);

// Throws InvalidValueError "{name} must be at least {minimum}" when value < minimum.
// ("{name} must be an integer" cannot arise for a statically typed integer.)
void _require_int(std::string_view name, std::int64_t value, std::int64_t minimum);

// A new contiguous vector of doubles owned by the caller, copied from values.
// Throws InvalidValueError "{name} must not be empty", "{name} contains
// non-finite values", or (unless allow_negative) "{name} contains negative counts".
std::vector<double> _count_snapshot(std::string_view name, CountView values, bool allow_negative = false);

}  // namespace internal

}  // namespace velorin::backend
