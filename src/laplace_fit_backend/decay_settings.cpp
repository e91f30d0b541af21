// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/decay_settings.h"

#include <algorithm>
#include <cmath>

namespace velorin::backend {

// Both inputs are checked before dividing, so the quotient is finite unless it overflows: 1e300 /
// 1e-10 gives infinity, which the range test below refuses.
std::optional<std::int64_t> stop_bin(double maxtime_ns, double dt_ns) {
    if (!std::isfinite(maxtime_ns) || !std::isfinite(dt_ns) || !(dt_ns > 0.0)) return std::nullopt;
    // 2^63 is exactly representable as a double, unlike INT64_MAX, which would round up to it; the
    // strict upper bound keeps the cast below defined.
    constexpr double int64_limit = 9223372036854775808.0;  // 2^63
    const double quotient = maxtime_ns / dt_ns;
    if (!(quotient < int64_limit && quotient >= -int64_limit)) return std::nullopt;
    return static_cast<std::int64_t>(quotient);  // truncation toward zero, never rounding
}

// An empty record yields 0.0 ns when a bin width is present.
std::optional<double> record_stop_ns(const histogram_file_io::LoadedCurve& decay) {
    if (!decay.bin_width_ns.has_value()) return std::nullopt;
    return static_cast<double>(decay.counts.size()) * *decay.bin_width_ns;
}

DecayAdoption adopt_decay_settings(FitConfig& config, const histogram_file_io::LoadedCurve& decay, KeptDecaySettings kept) {
    DecayAdoption adoption;
    adoption.record_stop = record_stop_ns(decay);
    if (decay.bin_width_ns.has_value() && !kept.dt) {
        adoption.previous_dt = config.dt;
        config.dt = *decay.bin_width_ns;
    }
    // The record's end uses the file's bin width, not config.dt, so maxtime is still clamped when
    // dt is kept.
    if (adoption.record_stop.has_value() && !kept.maxtime && config.maxtime > *adoption.record_stop) {
        config.maxtime = *adoption.record_stop;
        adoption.maxtime_lowered = true;
    }
    const auto bins = static_cast<std::int64_t>(decay.counts.size());
    // With 1000 bins a start_data of 1500 becomes 999; an empty decay gives max(0, −1) = 0.
    if (!kept.start_data && config.start_data >= bins) {
        config.start_data = std::max<std::int64_t>(0, bins - 1);
        adoption.start_data_lowered = true;
    }
    if (decay.excitation_period_ns.has_value() && !kept.excitation_period_ns && config.excitation_period_ns > 0.0) {
        adoption.previous_excitation_period_ns = config.excitation_period_ns;
        config.excitation_period_ns = *decay.excitation_period_ns;
    }
    return adoption;
}

}  // namespace velorin::backend
