// SPDX-License-Identifier: MIT
// Turning raw histograms into fit-ready vectors: the decay cropped to the fit
// window with its background and Poisson statistics, and the IRF (measured at a
// fractional offset, or a synthetic Gaussian) of unit area, all by the given
// settings (start_data, stop_data, dt, back, the background windows,
// fit_method, poisson_variance_floor, include_background_uncertainty,
// irf_sigma_ns).
//
// Preconditions guaranteed by the backend's validation and not checked here:
// 0 ≤ start_data < stop_data ≤ decay length; both background windows inside the
// fit window; a measured IRF at least stop_data long; dt > 0; finite inputs.
#pragma once

#include <Eigen/Dense>

#include "core/core_settings.h"
#include "core/run_control.h"

namespace velorin::core {

// The prepared decay, N = stop_data − start_data bins. Counts per bin.
struct PreparedDecay {
    Eigen::VectorXd raw_counts;       // raw counts of the fit window
    Eigen::VectorXd signal_counts;    // raw_counts − background (may be negative)
    Eigen::VectorXd t;                // ns, i·dt (0 at the first bin of the window)
    Eigen::VectorXd poisson_sigma;    // counts, per-bin Poisson standard deviation (≥ √floor)
    Eigen::VectorXd poisson_weights;  // 1 / poisson_sigma
    double background = 0.0;          // counts per bin subtracted from the decay
    double bg_var = 0.0;              // variance of the background mean
};

// Crops [start_data, stop_data) of the whole raw decay, subtracts the mean of the
// background window (× back) and estimates σ_i = √max(max(raw_i, 0) + bg_var, floor).
// Writes the "  background (data) = …" and "  data max after …" lines, and the
// "  Poisson σ range = …" line for "poisson_mle" / "poisson_wls", to the log.
PreparedDecay prepare_data(const CoreSettings& settings, const Eigen::Ref<const Eigen::VectorXd>& decay_raw,
                           const RunControl& control);

// The same without the log lines (a bootstrap prepares hundreds of samples).
PreparedDecay prepare_data_quietly(const CoreSettings& settings, const Eigen::Ref<const Eigen::VectorXd>& decay_raw);

// The measured IRF for the fit window, sampled at raw positions
// i + start_data + offset_float (bins, any real; positive takes later raw bins) by
// piecewise-linear interpolation, 0 outside the histogram; the mean of the
// IRF background window of the sampled vector (× back) is subtracted, negatives
// clipped to 0, and the result scaled to dt·Σ = 1. N = stop_data − start_data values.
// Throws InvalidValueError "IRF area is zero for offset=… bins. …" when the
// clipped area is ≤ 0 (the offset search turns exactly this into a huge residual).
Eigen::VectorXd prepare_irf(const CoreSettings& settings, const Eigen::Ref<const Eigen::VectorXd>& irf_raw,
                            double offset_float);

// A Gaussian of σ = irf_sigma_ns centred at offset_float bins of the fit window,
// scaled to dt·Σ = 1; all zeros (no error) when it underflows everywhere.
Eigen::VectorXd prepare_gaussian_irf(const CoreSettings& settings, double offset_float);

// The IRF the analysis uses at an offset: the Gaussian with use_gaussian_irf,
// else the measured `irf_raw` (required then: InvalidValueError "A measured IRF
// is required unless the Gaussian IRF is used." without it), prepared as above.
Eigen::VectorXd prepare_irf_at(const CoreSettings& settings, const Eigen::VectorXd* irf_raw, double offset_float);

}  // namespace velorin::core
