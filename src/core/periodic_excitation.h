// SPDX-License-Identifier: MIT
// What the kernel needs to know about a pulse train. Under periodic excitation
// every bin holds the tails of earlier pulses, the background window included:
// its mean is no longer the flat background alone but also each population's
// tail there. Subtracting that mean from the decay is then matched by
// subtracting each column's own mean over the same rows from the kernel, so
// y − mean_W(y) = (A − 1·mean_W(A))·α for any flat background.
#pragma once

#include <Eigen/Dense>

#include "core/core_settings.h"

namespace velorin::core {

struct PeriodicExcitation {
    double period_ns = 0.0;             // ns between pulses; ≤ 0: a single pulse, nothing below applies
    Eigen::Index background_begin = 0;  // window rows [begin, end) whose mean each column loses;
    Eigen::Index background_end = 0;    // begin ≥ end: none

    bool on() const { return period_ns > 0.0; }
    bool references_background() const { return on() && background_end > background_begin; }
    bool operator==(const PeriodicExcitation&) const = default;
};

// The settings' pulse train: excitation_period_ns, and with `back` the decay's
// background window; all zero when the period is off, so every single-pulse
// kernel has the same excitation (the kernel cache's key).
inline PeriodicExcitation periodic_excitation(const CoreSettings& settings) {
    PeriodicExcitation p;
    if (!(settings.excitation_period_ns > 0.0)) return p;
    p.period_ns = settings.excitation_period_ns;
    if (settings.back) {
        p.background_begin = static_cast<Eigen::Index>(settings.background_start_bin);
        p.background_end = static_cast<Eigen::Index>(settings.background_stop_bin);
    }
    return p;
}

}  // namespace velorin::core
