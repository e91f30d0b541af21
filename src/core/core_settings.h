// SPDX-License-Identifier: MIT
// The settings of one analysis, passed by value or const reference to every
// core operation that needs them. The core keeps no settings of its own, so any
// number of analyses may run at once on different threads.
#pragma once

#include <cstdint>

namespace velorin::core {

// The fit methods. Their texts ("poisson_wls", …) live in fit_methods.h and are
// what files, JSON and messages carry; the core compares only these values.
enum class FitMethod {
    poisson_wls,      // NNLS with rows weighted by the Poisson weights
    unweighted_nnls,  // NNLS without weights
    poisson_mle,      // penalised Poisson maximum likelihood on the raw counts
};

// Order of the likelihood L-curve's sweep over λ.
enum class LCurveDirection {
    high_to_low,  // from the largest λ down, each solve warm-started from the previous one
    low_to_high,
};

// How an L-curve run picks its λ (texts "lcurve", "discrepancy" in lambda_rule.h).
enum class LambdaRule {
    lcurve,       // the corner of the L-curve: the largest curvature of (log ρ, log η)
    discrepancy,  // the largest λ whose misfit is still within the Poisson noise (lambda_rule.h)
};

// Which kernel representation the analysis builds.
enum class KernelRepresentation {
    automatic,  // low_rank when N·M ≥ LOW_RANK_MIN_ENTRIES (low_rank_kernel.h), dense below
    dense,      // the reference: the full N × M matrix
    low_rank,   // always the compressed kernel
};

// What a kernel column's value in a bin stands for (texts "sampled",
// "integrated" in convolution_kernel.h).
enum class KernelBins {
    sampled,     // exp(−k·t) taken at each bin's start: the IRF bin and the detection bin share one instant
    integrated,  // each IRF bin's photons spread evenly over it, detection counted over the whole bin
};

struct CoreSettings {
    bool back = true;                          // background subtraction for decay and measured IRF
    std::int64_t background_start_bin = 0;     // bins of the fit window
    std::int64_t background_stop_bin = 50;     // exclusive, bins of the fit window
    std::int64_t irf_background_start_bin = 0; // bins of the shifted IRF window
    std::int64_t irf_background_stop_bin = 50; // exclusive, bins of the shifted IRF window
    std::int64_t start_data = 100;             // first raw bin of the fit window
    double maxtime = 8330.0;                   // ns, end of the fit window in time
    double dt = 0.128;                         // ns per bin
    std::int64_t stop_data = 65078;            // exclusive raw bin: maxtime / dt truncated toward zero

    FitMethod fit_method = FitMethod::unweighted_nnls;
    double poisson_variance_floor = 1.0;         // counts², lower bound of every bin's variance
    bool include_background_uncertainty = true;  // add the background mean's variance to every bin

    double poisson_mu_floor = 1e-12;           // counts, lower bound of a bin's Poisson mean
    int poisson_mle_maxiter = 2000;            // iteration limit of the likelihood minimiser
    double poisson_mle_ftol = 1e-12;           // relative objective-change tolerance (no longer enters)
    double poisson_mle_gtol = 1e-08;           // projected-gradient tolerance (no longer enters)
    bool poisson_mle_use_mean_deviance = true; // divide the deviance by the number of bins
    bool poisson_mle_multistart = true;        // a warm start whose run falls short of the rule is retried from the NNLS solution
    LCurveDirection poisson_mle_lcurve_direction = LCurveDirection::high_to_low;

    bool regularize_normalized_alpha = true;  // penalise D2·(α / alpha_scale) instead of D2·α

    bool auto_offset = false;          // search the IRF offset
    double offset_irf = -3.024;        // bins, offset when not searched / start of the search
    double offset_search_min = -50.0;  // bins
    double offset_search_max = 50.0;   // bins
    double offset_xatol_bins = 0.5;    // bins, position tolerance of the offset search

    bool use_gaussian_irf = false;  // synthetic Gaussian IRF instead of the measured one
    double irf_sigma_ns = 0.25;     // ns, standard deviation of the Gaussian IRF

    bool include_rise_time = true;    // fold a rise time into the IRF
    bool auto_rise = false;           // search the rise time
    double tau_rise_fixed = 1.896;    // ns, rise time when not searched / start of the search
    double tau_rise_min = 0.01;       // ns
    double tau_rise_max = 1.9;        // ns
    bool auto_tau_rise_max = false;   // lower the search's upper bound to the peak delay
    std::int64_t n_alternating_iter = 20;  // maximum alternating search rounds

    double k_min = 0.0001;  // ns⁻¹, smallest rate of the grid
    double k_max = 1000.0;  // ns⁻¹, largest rate of the grid
    std::int64_t M = 500;   // number of rates (amplitudes)

    std::int64_t n_lambda_test = 20;  // 1: manual λ; > 1: number of L-curve λ values
    double lambda_start = 0.1;  // λ in manual mode and of every search evaluation
    double lambda_min = 0.01;   // smallest λ of the L-curve grid
    double lambda_max = 1000.0; // largest λ of the L-curve grid
    LambdaRule lambda_rule = LambdaRule::lcurve;  // how an L-curve run (n_lambda_test > 1) picks λ

    KernelRepresentation kernel_representation = KernelRepresentation::automatic;
    KernelBins kernel_bins = KernelBins::sampled;

    // ns between excitation pulses; 0: one pulse (each column the single pulse's
    // response); > 0: each column the periodic steady state, which needs a fit
    // window no longer than the period.
    double excitation_period_ns = 0.0;

    bool operator==(const CoreSettings&) const = default;
};

}  // namespace velorin::core
