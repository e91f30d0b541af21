// SPDX-License-Identifier: MIT
// A hand-made fit result for the result views' tests.
#pragma once

#include <string>

#include "laplace_fit_backend/fit_result.h"

namespace velorin::gui {

// A hand-made result of 6 fitted bins and 3 lifetimes: small enough to know
// every drawn value.
inline backend::FitResult small_result(const std::string& method = "poisson_wls") {
    backend::FitResult r;
    r.fit_method = method;
    r.config.fit_method = method;
    r.config.dt = 0.128;
    r.data_name = "decay.phd";
    r.data_path = "/data/decay.phd";
    r.time_ns = {0.0, 0.128, 0.256, 0.384, 0.512, 0.64};
    r.data_normalized = {1.0, 0.5, 0.0, -0.1, 0.2, 0.1};
    r.fit_normalized = {0.9, 0.6, 0.3, 0.2, 0.1, 0.05};
    r.raw_counts_normalized = {1.0, 0.5, 0.25, 0.1, 0.0, 0.05};
    r.fit_raw_mean_normalized = {0.9, 0.6, 0.3, 0.2, 0.1, 0.05};
    r.normalized_residuals = {0.3, -0.3, 0.3, -0.3, 0.3, -0.3};
    r.residuals_counts = {-2.0, -2.0, -2.0, -2.0, -2.0, -2.0};
    r.pearson_residuals = {1.0, -1.0, 2.0, -2.0, 0.5, 0.25};
    r.weighted_residuals = {0.5, -0.5, 1.5, -1.5, 0.5, -0.25};
    r.raw_counts = {10, 6, 3, 2, 1, 1};
    r.fit_counts = {9, 6, 3, 2, 1, 0.5};
    r.tau_ns = {10.0, 1.0, 0.1};  // descending, as the rate grid gives them
    r.photon_fractions = {0.2, 0.5, 0.3};
    r.lambda_used = 0.12345;
    r.offset_used = -3.024;
    r.pearson_chi_square_per_bin = 1.23456;
    r.wls_chi_square_per_bin = 0.987654;
    r.poisson_deviance = 12.5;
    r.poisson_deviance_per_bin = 2.0833333333;
    r.sum_squared_residuals = 24.0;
    return r;
}

}  // namespace velorin::gui
