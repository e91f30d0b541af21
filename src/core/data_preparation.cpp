// SPDX-License-Identifier: MIT
#include "core/data_preparation.h"

#include <algorithm>
#include <cmath>

#include "common/fixed_math.h"
#include "common/errors.h"
#include "common/format.h"
#include "core/core_settings.h"
#include "core/fit_methods.h"

namespace velorin::core {

namespace {

double window_mean(const Eigen::VectorXd& v, std::int64_t start, std::int64_t stop) {
    const Eigen::Index n = static_cast<Eigen::Index>(stop - start);
    // A window with stop ≤ start gives a mean of 0, so the background becomes zero instead of NaN.
    if (n <= 0) return 0.0;  // excluded by validation; an empty mean must not be NaN here
    return v.segment(static_cast<Eigen::Index>(start), n).mean();
}

}  // namespace

PreparedDecay prepare_data_quietly(const CoreSettings& p, const Eigen::Ref<const Eigen::VectorXd>& decay_raw) {
    const Eigen::Index start = static_cast<Eigen::Index>(p.start_data);
    const Eigen::Index n = static_cast<Eigen::Index>(p.stop_data - p.start_data);
    // When subtraction is off, this factor zeroes both the background and, through it, bg_var.
    const double back = p.back ? 1.0 : 0.0;

    PreparedDecay out;
    out.raw_counts = decay_raw.segment(start, n);
    // The background bins index the cut fit window, not the raw record.
    out.background = window_mean(out.raw_counts, p.background_start_bin, p.background_stop_bin) * back;
    out.signal_counts = out.raw_counts.array() - out.background;

    // The bin count is clamped to 1 so an empty window cannot divide by zero.
    const double n_bg = static_cast<double>(std::max<std::int64_t>(p.background_stop_bin - p.background_start_bin, 1));
    // This is the variance of the background mean under Poisson counts, with a negative background
    // clamped to 0. For example, background 10 over 50 bins gives 0.2.
    out.bg_var = (p.back && p.include_background_uncertainty) ? std::max(out.background, 0.0) / n_bg : 0.0;

    const double floor = p.poisson_variance_floor;
    const double bg_var = out.bg_var;
    // σ = √max(max(raw, 0) + bg_var, floor). With bg_var 0.2 and floor 1, raw 0 gives 1 and raw
    // 100 gives √100.2.
    out.poisson_sigma = out.raw_counts.unaryExpr([floor, bg_var](double raw) {
        return std::sqrt(std::max(std::max(raw, 0.0) + bg_var, floor));
    });
    out.poisson_weights = out.poisson_sigma.cwiseInverse();
    out.t.resize(n);
    // Time is 0 at the window's first bin, not at raw bin 0.
    for (Eigen::Index i = 0; i < n; ++i) out.t(i) = static_cast<double>(i) * p.dt;
    return out;
}

PreparedDecay prepare_data(const CoreSettings& p, const Eigen::Ref<const Eigen::VectorXd>& decay_raw,
                           const RunControl& control) {
    PreparedDecay out = prepare_data_quietly(p, decay_raw);
    control.log_line(format("  background (data) = {:.4f} counts/bin", out.background));
    control.log_line(format("  data max after background subtraction = {:.4f} counts", out.signal_counts.maxCoeff()));
    if (p.fit_method == FitMethod::poisson_mle || p.fit_method == FitMethod::poisson_wls) {
        control.log_line(format("  Poisson σ range = {:.4f} to {:.4f} counts", out.poisson_sigma.minCoeff(),
                        out.poisson_sigma.maxCoeff()));
    }
    return out;
}

Eigen::VectorXd prepare_irf(const CoreSettings& p, const Eigen::Ref<const Eigen::VectorXd>& irf_raw,
                            double offset_float) {
    const Eigen::Index n = static_cast<Eigen::Index>(p.stop_data - p.start_data);
    const Eigen::Index last = irf_raw.size() - 1;

    Eigen::VectorXd samples(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // Linear interpolation at a fractional raw position. With start_data 100, offset −3.024
        // and i = 0, pos = 96.976 gives irf[96] + 0.976·(irf[97] − irf[96]). Positions outside [0,
        // last], or an empty IRF (last = −1), give 0.
        const double pos = static_cast<double>(i + p.start_data) + offset_float;
        double value = 0.0;
        if (last >= 0 && pos >= 0.0 && pos <= static_cast<double>(last)) {
            const double base = std::floor(pos);
            const Eigen::Index k = static_cast<Eigen::Index>(base);
            const double frac = pos - base;
            // k ≥ last happens only when pos equals last. That value is taken as it is, so k + 1
            // is never read past the end.
            value = (k >= last || frac == 0.0) ? irf_raw(k) : irf_raw(k) + frac * (irf_raw(k + 1) - irf_raw(k));
        }
        samples(i) = value;
    }

    const double background =
        window_mean(samples, p.irf_background_start_bin, p.irf_background_stop_bin) * (p.back ? 1.0 : 0.0);
    // Values that go negative after the background is subtracted are clipped to zero before the
    // area is taken.
    samples = (samples.array() - background).cwiseMax(0.0);

    const double area = p.dt * samples.sum();
    // `!(area > 0)` also refuses a NaN area.
    if (!(area > 0.0)) {
        throw InvalidValueError(format(
            "IRF area is zero for offset={:.3f} bins. Check bounds keep the IRF peak inside the window.",
            offset_float));
    }
    return samples / area;
}

Eigen::VectorXd prepare_gaussian_irf(const CoreSettings& p, double offset_float) {
    const Eigen::Index n = static_cast<Eigen::Index>(p.stop_data - p.start_data);
    const double sigma_bins = p.irf_sigma_ns / p.dt;

    Eigen::VectorXd g(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // The Gaussian is centred at window bin offset_float, counted from the fit window's start,
        // not from raw bins.
        const double z = (static_cast<double>(i) - offset_float) / sigma_bins;
        g(i) = fixed_math::exp(-0.5 * z * z);
    }
    const double area = p.dt * g.sum();
    // A zero area leaves the Gaussian unscaled instead of throwing.
    if (area > 0.0) g /= area;
    return g;
}

Eigen::VectorXd prepare_irf_at(const CoreSettings& settings, const Eigen::VectorXd* irf_raw, double offset_float) {
    // With the Gaussian selected, irf_raw is ignored and may be null.
    if (settings.use_gaussian_irf) return prepare_gaussian_irf(settings, offset_float);
    if (irf_raw == nullptr) throw InvalidValueError("A measured IRF is required unless the Gaussian IRF is used.");
    return prepare_irf(settings, *irf_raw, offset_float);
}

}  // namespace velorin::core
