// SPDX-License-Identifier: MIT
// A short simulated record and settings that fit it in a fraction of a second:
// the common input of the backend, window and worker tests.
#pragma once

#include <string>

#include "core/decay_simulation.h"
#include "laplace_fit_backend/fit_config.h"

namespace velorin::test {

// 512 bins of 0.128 ns, IRF peak at 6.4 ns, lifetimes 1 and 8 ns.
inline const core::SimulatedRecord& small_record() {
    static const core::SimulatedRecord record = [] {
        core::DecaySimulationSettings s;
        s.bins = 512;
        s.irf_position_ns = 6.4;
        s.lifetimes_ns = {1.0, 8.0};
        s.fractions = {0.5, 0.5};
        s.peak_counts = 2000.0;
        s.background = 1.0;
        return core::simulate_decay(s);
    }();
    return record;
}

// A 502-bin window over small_record(), 40 rates, fixed λ, offset 0, no rise time.
inline backend::FitConfig small_fit_config(const std::string& method = "poisson_wls") {
    backend::FitConfig c;
    c.fit_method = method;
    c.start_data = 10;
    c.maxtime = 512 * 0.128;
    c.background_stop_bin = 20;
    c.irf_background_stop_bin = 20;
    c.offset_irf = 0.0;
    c.include_rise_time = false;
    c.M = 40;
    c.k_min = 0.01;
    c.k_max = 20.0;
    c.n_lambda_test = 1;
    return c;
}

}  // namespace velorin::test
