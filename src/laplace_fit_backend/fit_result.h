// SPDX-License-Identifier: MIT
// FitResult: everything one fit produced, built once by run_fit and read-only
// afterwards. The record owns every vector; none is shared with the core, the
// caller or another result. N = fitted bins (stop_data − start_data), M = grid
// rates. Times in ns, offsets in bins, counts per bin.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "laplace_fit_backend/fit_config.h"

namespace velorin::backend {

// The L-curve of a run, in grid order (ascending strength).
struct FitLCurve {
    std::vector<double> lambda_values;  // strengths tried
    std::vector<double> rho;            // data-misfit norm per strength
    std::vector<double> eta;            // regularisation norm per strength
    std::int64_t corner_index = 0;      // index of the chosen corner into the three above
};

// One (position, objective value) evaluation of a search, in ascending position.
using SearchEvaluation = std::pair<double, double>;

struct FitResult {
    FitConfig config;                          // independent copy of the run's configuration
    std::filesystem::path data_path;           // absolute decay source path
    std::optional<std::filesystem::path> irf_path;  // absolute IRF source path; absent without one
    std::string data_name;                     // file name of data_path
    std::string data_region;                   // image region whose summed decay was fitted; empty for a whole decay
    std::optional<std::string> irf_name;       // IRF file name, "Synthetic Gaussian", or absent
    std::string fit_method;                    // config.fit_method
    std::int64_t stop_data = 0;                // derived exclusive raw stop channel
    std::vector<double> decay_raw;             // whole validated decay snapshot, not cropped
    std::optional<std::vector<double>> irf_raw;  // whole validated IRF snapshot; absent without one
    std::vector<double> time_ns;               // N: k·dt, 0 at the first fitted bin
    std::vector<double> irf_time_ns;           // k·dt over the processed IRF
    std::vector<double> raw_counts;            // N: raw decay counts of the window
    std::vector<double> data_counts;           // N: background-subtracted signal that was fitted
    std::vector<double> fit_counts;            // N: fitted signal (kernel × amplitudes)
    std::vector<double> fit_raw_mean;          // N: Poisson mean of the raw counts (fit + background)
    std::vector<double> processed_irf;         // N: IRF of the final kernel before the rise time (1/ns)
    std::vector<double> active_irf;            // N: IRF with the rise time folded in (1/ns)
    std::vector<double> tau_ns;                // M: lifetimes, descending
    std::vector<double> alpha;                 // M: non-negative amplitudes
    std::vector<double> photon_fractions;      // M: normalised photon fraction per lifetime
    std::vector<double> poisson_sigma;         // N: per-bin Poisson standard deviation
    std::vector<double> poisson_weights;       // N: 1 / sigma
    std::vector<double> residuals_counts;      // N: data − fit
    std::vector<double> normalized_residuals;  // N: residual / signal factor
    std::vector<double> weighted_residuals;    // N: residual × weight
    std::vector<double> pearson_residuals;     // N: (raw − mean) / sqrt(mean)
    std::vector<double> raw_counts_normalized;     // N: raw / raw factor
    std::vector<double> fit_raw_mean_normalized;   // N: mean / raw factor
    std::vector<double> data_normalized;       // N: signal / signal factor
    std::vector<double> fit_normalized;        // N: fit / signal factor
    double raw_normalization_factor = 1.0;     // max(max raw, max mean, 1)
    double signal_normalization_factor = 1.0;  // max(max signal, 1)
    double lambda_used = 0.0;                  // strength of the final solve
    double offset_used = 0.0;                  // bins, IRF offset of the final kernel
    std::optional<double> tau_rise_used;       // ns; absent exactly without rise time
    std::optional<FitLCurve> lcurve_data;      // absent with a fixed strength
    std::vector<SearchEvaluation> offset_cache;  // (offset bins, objective); empty unless searched
    std::vector<SearchEvaluation> rise_cache;    // (rise time ns, objective); empty unless searched
    double background = 0.0;                   // counts per bin subtracted from the decay
    double background_variance = 0.0;         // variance of the background mean
    double alpha_regularization_scale = 0.0;   // counts, amplitude scale of the penalty
    double sum_squared_residuals = 0.0;
    double wls_chi_square = 0.0;
    double wls_chi_square_per_bin = 0.0;
    double pearson_chi_square = 0.0;
    double pearson_chi_square_per_bin = 0.0;
    double poisson_deviance = 0.0;             // raw counts against fit_raw_mean
    double poisson_deviance_per_bin = 0.0;
    double elapsed_seconds = 0.0;              // the core's work only (no validation, no lock wait)
    std::array<double, 3> region_deviance_per_bin{};  // Poisson deviance / bin of the rise, body and tail (fit_quality.h)
    std::vector<std::string> warnings;         // doubts about the fit, one line each (fit_quality.h, then populations.h's resolution_warnings)
    std::int64_t data_curve_index = 0;         // curve of the decay within its file
    std::optional<std::int64_t> irf_curve_index;  // curve of the IRF within its file

    // The same vectors under their short names (no copies).
    const std::vector<double>& t() const { return time_ns; }
    const std::vector<double>& tau() const { return tau_ns; }
    const std::vector<double>& nph() const { return photon_fractions; }
};

}  // namespace velorin::backend
