// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/fit_quality.h"
#include "laplace_fit_backend/fit_summary.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <numeric>

#include "common/format.h"
#include "core/fit_methods.h"

namespace velorin::backend {

namespace {

// Reads the region's per-bin deviance from the array indexed by the enum's underlying value, and
// labels the row with the name at the same index, so both arrays must follow the order of
// FitRegion.
SummaryRow region_row(const FitResult& r, FitRegion region) {
    const double value = r.region_deviance_per_bin[static_cast<std::size_t>(region)];
    const std::string quantity = format("Poisson deviance / bin, {}", FIT_REGION_NAMES[static_cast<std::size_t>(region)]);
    // Any non-finite value, not only an empty region's, is shown as "no bins" and has no number,
    // so the number column of these rows holds only finite values.
    if (!std::isfinite(value)) return {quantity, "no bins", std::nullopt};
    return {quantity, format("{:.8g}", value), value};
}

}  // namespace

// The fitted-bin count n is the length of time_ns. It is also the divisor for the unweighted
// per-bin value below.
std::vector<SummaryRow> summary_rows(const FitResult& r) {
    const auto n = static_cast<std::int64_t>(r.time_ns.size());

    // These defaults stand for poisson_wls and for any fit_method that is neither of the two
    // checked below, so such a method gets the weighted chi-square labels.
    std::string method_label = "Poisson-weighted chi-square (poisson_wls)";
    std::string primary_name = "Poisson-weighted chi-square";
    double primary = r.wls_chi_square;
    double primary_per_bin = r.wls_chi_square_per_bin;
    // For poisson_mle the primary rows repeat the Poisson deviance rows that appear further down.
    if (r.fit_method == core::FIT_METHOD_POISSON_MLE) {
        method_label = "Poisson MLE / MLS (poisson_mle)";
        primary_name = "Poisson deviance";
        primary = r.poisson_deviance;
        primary_per_bin = r.poisson_deviance_per_bin;
    } else if (r.fit_method == core::FIT_METHOD_UNWEIGHTED_NNLS) {
        method_label = "Unweighted NNLS (unweighted_nnls)";
        primary_name = "Unweighted sum of squared residuals";
        primary = r.sum_squared_residuals;
        // The result carries no per-bin value for the unweighted sum, so it is computed here.
        // Using max(n, 1) turns zero bins into the sum itself instead of a division by zero. For
        // example, a sum of 50 over 200 bins gives 0.25.
        primary_per_bin = r.sum_squared_residuals / static_cast<double>(std::max<std::int64_t>(n, 1));
    }

    // The fraction total is printed to ten significant digits, two more than the other statistics,
    // so a small departure from the expected total stays visible.
    const double photon_sum = std::accumulate(r.photon_fractions.begin(), r.photon_fractions.end(), 0.0);
    // An absent IRF name and an empty one both lead to the "experimental array" label.
    const bool irf_named = r.irf_name && !r.irf_name->empty();

    const std::optional<double> none;
    // The rows appear in the order documented in the header. The offset's number stays in bins,
    // while its text adds nanoseconds as offset × config.dt, so 2.5 bins at dt 0.016 ns reads
    // "+2.5 bins (+0.04 ns)". The rise-time number is the optional itself, so it is absent when no
    // rise time was fitted.
    return {
        {"Fit method", method_label, none},
        {"Decay", r.data_name, none},
        {"IRF", irf_named ? *r.irf_name : std::string("experimental array"), none},
        {"Fitted bins", grouped(n), static_cast<double>(n)},
        {"Elapsed time", format("{:.4g} s", r.elapsed_seconds), r.elapsed_seconds},
        {"Background", format("{:.8g} counts/bin", r.background), r.background},
        {"Selected lambda", format("{:.8g}", r.lambda_used), r.lambda_used},
        {"IRF offset", format("{:+.8g} bins  ({:+.8g} ns)", r.offset_used, r.offset_used * r.config.dt), r.offset_used},
        {"Rise time", r.tau_rise_used ? format("{:.8g} ns", *r.tau_rise_used) : std::string("not included"),
         r.tau_rise_used},
        {primary_name, format("{:.8g}", primary), primary},
        {primary_name + " / bin", format("{:.8g}", primary_per_bin), primary_per_bin},
        {"Pearson chi-square", format("{:.8g}", r.pearson_chi_square), r.pearson_chi_square},
        {"Pearson chi-square / bin", format("{:.8g}", r.pearson_chi_square_per_bin), r.pearson_chi_square_per_bin},
        {"Poisson deviance", format("{:.8g}", r.poisson_deviance), r.poisson_deviance},
        {"Poisson deviance / bin", format("{:.8g}", r.poisson_deviance_per_bin), r.poisson_deviance_per_bin},
        {"Photon fractions sum", format("{:.10g}", photon_sum), photon_sum},
        region_row(r, FitRegion::rise),
        region_row(r, FitRegion::body),
        region_row(r, FitRegion::tail),
    };
}

}  // namespace velorin::backend
