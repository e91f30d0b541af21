// SPDX-License-Identifier: MIT
// The fit settings for a simulated image (support/simulated_image.h): the
// whole sync period as the fit window, the pre-rise bins as background, the
// measured IRF at its own position, no rise time, 100 rates from 0.05 to 10 ns
// (less than one period: a longer lifetime is indistinguishable from background).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "laplace_fit_backend/fit_config.h"
#include "support/simulated_image.h"

namespace velorin::test {

inline backend::FitConfig image_fit_config(const SimulatedImage& image, const std::string& method) {
    backend::FitConfig c;
    c.fit_method = method;
    c.dt = image.dt;
    c.start_data = 0;
    c.maxtime = (static_cast<double>(image.cube.bins()) + 0.5) * image.dt;
    c.background_start_bin = 0;
    // The bins before the IRF rises to 1e-3 of its peak.
    std::int64_t rise = 0;
    while (rise + 1 < static_cast<std::int64_t>(image.irf.size()) && image.irf[static_cast<std::size_t>(rise)] < 10.0) ++rise;
    c.background_stop_bin = std::max<std::int64_t>(rise, 2);
    c.irf_background_start_bin = 0;
    c.irf_background_stop_bin = c.background_stop_bin;
    c.offset_irf = -0.5;  // bins: the simulator's bins integrate over [i·dt, (i + 1)·dt)
    c.auto_offset = false;
    c.include_rise_time = false;
    c.auto_rise = false;
    c.k_min = 0.1;
    c.k_max = 20.0;
    c.M = 100;
    c.n_lambda_test = 20;
    c.lambda_min = 1e-3;
    c.lambda_max = 1e3;
    return c;
}

}  // namespace velorin::test
