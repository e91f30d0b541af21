// SPDX-License-Identifier: MIT
// The process-wide parameter block of the numerical core.
//
// Every core operation reads its settings from the one instance returned by
// core_parameters() at the moment it runs. The core's operations never write
// the block. Whoever sets it (the backend for a run, tests, benches) does so
// through one CoreParametersScope, which holds internal::CORE_LOCK, installs the
// settings and puts the previous block back however the scope ends. Reading or
// writing the block without holding that lock is a data race.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace velorin::core {

struct CoreParameters {
    // Recorded for the duration of a run; the analysis never reads them.
    std::string path;          // folder of the decay file, ending in a path separator
    std::string file;          // decay file name
    std::string irf_file;      // IRF file name (empty without one)
    std::string name_of_file;  // full path of the decay file
    std::string name_of_irf;   // full path of the IRF file (empty without one)

    bool back = true;                          // background subtraction for decay and measured IRF
    std::int64_t background_start_bin = 0;     // bins of the fit window
    std::int64_t background_stop_bin = 50;     // exclusive, bins of the fit window
    std::int64_t irf_background_start_bin = 0; // bins of the shifted IRF window
    std::int64_t irf_background_stop_bin = 50; // exclusive, bins of the shifted IRF window
    std::int64_t start_data = 100;             // first raw bin of the fit window
    double maxtime = 8330.0;                   // ns, end of the fit window in time
    double dt = 0.128;                         // ns per bin
    std::int64_t stop_data = 65078;            // exclusive raw bin: maxtime / dt truncated toward zero

    std::string fit_method = "unweighted_nnls";  // one of internal::_allowed_fit_methods (fit_methods.h)
    double poisson_variance_floor = 1.0;         // counts², lower bound of every bin's variance
    bool include_background_uncertainty = true;  // add the background mean's variance to every bin

    double poisson_mu_floor = 1e-12;           // counts, lower bound of a bin's Poisson mean
    int poisson_mle_maxiter = 2000;            // iteration limit of the likelihood minimiser
    double poisson_mle_ftol = 1e-12;           // relative objective-change tolerance
    double poisson_mle_gtol = 1e-08;           // projected-gradient tolerance
    bool poisson_mle_use_mean_deviance = true; // divide the deviance by the number of bins
    bool poisson_mle_multistart = true;        // also start from the NNLS solution when warm-started
    std::string poisson_mle_lcurve_direction = "high_to_low";  // L-curve sweep order in "poisson_mle"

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

    bool operator==(const CoreParameters&) const = default;
};

// The one process-wide block, holding the defaults from start-up.
CoreParameters& core_parameters();

namespace internal {

// The only guard of the core's process-wide state (the parameter block and the
// search state). Recursive, so a scope may be opened inside another on the same
// thread (a test fixture's scope around a run of the backend).
inline std::recursive_mutex CORE_LOCK;

}  // namespace internal

// For its lifetime: holds internal::CORE_LOCK (waiting for it), and the block
// holds the installed settings, writable through core_parameters(). On
// destruction, also during unwinding, the block saved at construction is put
// back and the lock released. Neither copyable nor movable.
class CoreParametersScope {
public:
    // Saves the block and leaves it as it is (for callers that change a few fields).
    CoreParametersScope() : lock_(internal::CORE_LOCK), saved_(core_parameters()) {}
    // Saves the block and installs `settings`.
    explicit CoreParametersScope(const CoreParameters& settings) : CoreParametersScope() {
        core_parameters() = settings;
    }
    ~CoreParametersScope() { core_parameters() = saved_; }
    CoreParametersScope(const CoreParametersScope&) = delete;
    CoreParametersScope& operator=(const CoreParametersScope&) = delete;

    // The block as it was before this scope.
    const CoreParameters& saved() const { return saved_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;  // declared first: released last
    CoreParameters saved_;
};

}  // namespace velorin::core
