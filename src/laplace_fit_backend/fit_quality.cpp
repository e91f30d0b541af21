// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/fit_quality.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/fixed_math.h"
#include "common/format.h"
#include "laplace_fit_backend/fit_result.h"

namespace velorin::backend {

namespace {

using Index = std::int64_t;

// The peak and full width at half maximum of the IRF the fit used, in window bins.
std::pair<Index, double> irf_peak_and_width(const std::vector<double>& irf) {
    // An empty IRF yields peak 0 and width 1, so regions_of still marks a rise of bins 0 to 3
    // (reach ceil(3 × 1) = 3).
    if (irf.empty()) return {0, 1.0};
    // std::max_element returns the first maximum, so ties resolve to the earliest bin.
    const Index peak = std::max_element(irf.begin(), irf.end()) - irf.begin();
    const double half = 0.5 * irf[static_cast<std::size_t>(peak)];
    // Walk outward while neighbours stay at or above half the peak. The width is a count of
    // contiguous bins, not an interpolated FWHM. Example: {1, 4, 10, 6, 2} has half 5; left stops
    // at index 2 because 4 < 5, right reaches index 3 because 6 ≥ 5, so the width is 2.
    Index left = peak;
    while (left > 0 && irf[static_cast<std::size_t>(left - 1)] >= half) --left;
    Index right = peak;
    while (right + 1 < static_cast<Index>(irf.size()) && irf[static_cast<std::size_t>(right + 1)] >= half) ++right;
    // right − left + 1 counts the bins from left to right inclusive, so the width is at least one
    // bin.
    return {peak, std::max(1.0, static_cast<double>(right - left + 1))};
}

// Indexes active_irf and fit_counts in the same window bins as raw_counts. fit_counts must hold at
// least raw_counts.size() values, because the body loop reads it up to n.
std::vector<FitRegion> regions_of(const FitResult& r) {
    const Index n = static_cast<Index>(r.raw_counts.size());
    // Every bin starts as tail; the rise and body loops overwrite their stretches.
    std::vector<FitRegion> region(static_cast<std::size_t>(n), FitRegion::tail);
    const auto [peak, fwhm] = irf_peak_and_width(r.active_irf);
    // Example: FWHM 2 gives reach 6, so with the peak at bin 40 the rise covers bins 34 to 46
    // (rise_to 47 is exclusive). Both ends are clamped to the window.
    const Index reach = static_cast<Index>(std::ceil(3.0 * fwhm));
    const Index rise_from = std::max<Index>(0, peak - reach);
    const Index rise_to = std::min(n, peak + reach + 1);
    for (Index i = rise_from; i < rise_to; ++i) region[static_cast<std::size_t>(i)] = FitRegion::rise;
    // When the fitted peak is 0, the threshold 0.05 × top is 0, so every non-negative bin after
    // the rise becomes body until the first negative one.
    const double top = r.fit_counts.empty() ? 0.0 : *std::max_element(r.fit_counts.begin(), r.fit_counts.end());
    // The body ends at the first bin below 5 % of the fitted peak. Later bins stay tail even if
    // the curve rises again.
    for (Index i = rise_to; i < n && r.fit_counts[static_cast<std::size_t>(i)] >= 0.05 * top; ++i)
        region[static_cast<std::size_t>(i)] = FitRegion::body;
    return region;
}

}  // namespace

// bins and per_bin start zeroed; per_bin is overwritten for all three regions below.
RegionDeviance region_deviance(const FitResult& r) {
    RegionDeviance out;
    std::array<double, 3> sum{};
    const std::vector<FitRegion> region = regions_of(r);
    // raw_counts and fit_raw_mean must be at least as long as region, which is sized from
    // raw_counts.
    for (std::size_t i = 0; i < region.size(); ++i) {
        // The total's own terms (core poisson_deviance): y = max(raw, 0), μ floored as the fit floored it.
        const double y = std::max(r.raw_counts[i], 0.0);
        const double m = r.fit_raw_mean[i];
        const auto k = static_cast<std::size_t>(region[i]);
        // The term is 2[y ln(y/m) − (y − m)], which reduces to 2m at y = 0; m must be positive.
        // Example: y = 4, m = 2 gives 2(4 ln 2 − 2) ≈ 1.545. k follows the enum order rise = 0,
        // body = 1, tail = 2.
        sum[k] += 2.0 * (y > 0.0 ? y * fixed_math::log(y / m) - (y - m) : m);
        ++out.bins[k];
    }
    // An empty region gets NaN rather than 0, so it cannot read as a perfect fit.
    for (std::size_t k = 0; k < 3; ++k)
        out.per_bin[k] = out.bins[k] > 0 ? sum[k] / static_cast<double>(out.bins[k])
                                         : std::numeric_limits<double>::quiet_NaN();
    return out;
}

// Checks run in a fixed order, and the warnings come out in that order.
std::vector<std::string> fit_warnings(const FitResult& r, const RegionDeviance& regions) {
    std::vector<std::string> out;
    const FitConfig& c = r.config;
    // The IRF peak is a raw channel, compared against the half-open window [start_data,
    // stop_data).
    if (r.irf_raw && !r.irf_raw->empty()) {
        const Index peak = std::max_element(r.irf_raw->begin(), r.irf_raw->end()) - r.irf_raw->begin();
        if (peak < c.start_data || peak >= r.stop_data)
            out.push_back(format("the IRF peak (raw bin {}) lies outside the fit window (bins {} to {}); the decay's "
                                 "rise is not fitted",
                                 peak, c.start_data, r.stop_data - 1));
    }
    // data_counts is background-subtracted, so adding the background back estimates the raw peak.
    // Example: a signal peak of 970 plus a background of 30 gives 1000; 30 is exactly 3 % and does
    // not warn, while 31 would.
    const double peak_signal = r.data_counts.empty() ? 0.0 : *std::max_element(r.data_counts.begin(), r.data_counts.end());
    const double decay_peak = peak_signal + r.background;
    if (decay_peak > 0.0 && r.background > 0.03 * decay_peak)
        out.push_back(format("the background ({:.4g} counts/bin, window bins {} to {}) is {:.3g} % of the decay's peak: "
                             "the background window may overlap the rise",
                             r.background, c.background_start_bin, c.background_stop_bin - 1,
                             100.0 * r.background / decay_peak));
    // The bounded search ends within its own tolerance of a bound, not on it:
    // the outer 5 % of the range count as the bound.
    const auto at_bound = [](double value, double low, double high) {
        // Example: a range of −2 to 8 gives a tolerance of 0.5, so offsets ≤ −1.5 or ≥ 7.5 warn.
        const double tolerance = 0.05 * (high - low);
        return value <= low + tolerance || value >= high - tolerance;
    };
    if (c.auto_offset && at_bound(r.offset_used, c.offset_search_min, c.offset_search_max))
        out.push_back(format("the offset search stopped at a bound of its range ({:.4g} bins in {:.4g} to {:.4g}); "
                             "widen the range",
                             r.offset_used, c.offset_search_min, c.offset_search_max));
    // A rise time is only checked when one was used and searched.
    if (c.include_rise_time && c.auto_rise && r.tau_rise_used &&
        at_bound(*r.tau_rise_used, c.tau_rise_min, c.tau_rise_max))
        out.push_back(format("the rise-time search stopped at a bound of its range ({:.4g} ns in {:.4g} to {:.4g} ns)",
                             *r.tau_rise_used, c.tau_rise_min, c.tau_rise_max));
    // The window's last bins: still well above the background, the decay is cut.
    const std::size_t n = r.data_counts.size();
    // Averages the last max(10, n/50) bins, capped at n. Examples: n = 3000 gives 60 bins; n = 100
    // gives 10.
    const std::size_t last = std::min<std::size_t>(n, std::max<std::size_t>(10, n / 50));
    // The window must be more than twice that span long. With n = 20 and last = 10 the test 20 >
    // 20 fails, so no warning.
    if (n > 2 * last && peak_signal > 0.0) {
        double end_mean = 0.0;
        for (std::size_t i = n - last; i < n; ++i) end_mean += r.data_counts[i];
        end_mean /= static_cast<double>(last);
        // Three standard errors of the tail mean under Poisson variance (signal plus background,
        // floored at 1). Example: end mean 5, background 20 and 60 bins give 3·√(25/60) ≈ 1.94.
        const double noise = 3.0 * std::sqrt(std::max(end_mean + r.background, 1.0) / static_cast<double>(last));
        // The tail must exceed both the noise and 1 % of the signal peak.
        if (end_mean > std::max(noise, 0.01 * peak_signal))
            out.push_back(format("the fit window stops at raw bin {} while the decay is still {:.3g} % of its peak "
                                 "above the background; the window cuts the decay",
                                 r.stop_data, 100.0 * end_mean / peak_signal));
    }
    // An empty rise region gives NaN, and NaN > 3 is false, so it never warns.
    const double rise = regions.per_bin[static_cast<std::size_t>(FitRegion::rise)];
    if (rise > 3.0)
        out.push_back(format("the Poisson deviance around the rise is {:.3g} per bin: the IRF, its offset or the "
                             "rise time does not match the decay's rise",
                             rise));
    return out;
}

}  // namespace velorin::backend
