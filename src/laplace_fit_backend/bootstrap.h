// SPDX-License-Identifier: MIT
// Uncertainty of a finished fit by Poisson bootstrap: the decay counts are
// redrawn from Poisson distributions with the fit's own means, each sample is
// refitted with λ, the IRF offset and the rise time held at the fitted values,
// and the spread of the samples gives 68 % intervals around the fit.
//
// Every sample is fitted as a new measurement would be at those fixed values
// (its own background and amplitude scale), with one exception: the rows keep
// the base fit's Poisson weights. The weights belong to the fitted model like
// λ, offset and rise time; holding them lets all samples share one reduction of
// the kernel (one QR of [W·A | W·y₁ … W·y_S] instead of one per sample).
#pragma once

#include <cstdint>
#include <vector>

#include "core/run_control.h"
#include "laplace_fit_backend/fit_result.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::backend {

struct BootstrapSettings {
    std::int64_t samples = 100;  // refits, ≥ 2
    std::uint64_t seed = 1;      // the same seed gives the same bits
    std::int64_t threads = 0;    // refits at once; 0: the machine's hardware threads. The bits do not depend on it.
};

// A 68 % interval of a population's value v, placed on the fit:
//   low = v − (q50 − q16),  high = v + (q84 − q50),
// with q the samples' percentiles (linear interpolation between order
// statistics), clamped to the quantity's range (≥ 0; a photon fraction ≤ 1).
// NaN when the fit or no sample had a value.
//
// Why not the samples' own 16th–84th percentile: the samples are drawn from the
// fitted model, which the regularisation has already broadened, and their refits
// broaden it again. Their median therefore sits off the fit (for a single 4 ns
// lifetime with poisson_mle, about one half-width below), even where the fit
// itself is unbiased, and the plain percentile interval held the simulator's
// truth in only 42–55 % of records. The samples' spread is what they measure
// well; the interval keeps that spread, asymmetry included, and its centre from
// the fit.
struct Interval {
    double low = 0.0;
    double high = 0.0;
};

struct PopulationIntervals {
    Interval tau_mean_ns;       // photon-weighted mean lifetime
    Interval tau_geometric_ns;  // photon-weighted geometric-mean lifetime
    Interval fwhm_ns;
    Interval photon_fraction;
};

struct BootstrapResult {
    std::int64_t samples = 0;
    std::uint64_t seed = 0;
    // Per grid point, in the result's grid order (as tau_ns): the 16th and 84th
    // percentile of the samples' photon fraction (a band of the refits, drawn
    // as they came out).
    std::vector<double> photon_fraction_p16;
    std::vector<double> photon_fraction_p84;
    // Per grid point, the 68 % band placed on the fitted photon fraction by the
    // rule of the intervals (Interval above): the band the window draws. The
    // percentiles themselves sit below the fit where the refits broaden a peak.
    std::vector<double> photon_fraction_low68;
    std::vector<double> photon_fraction_high68;
    // One per population of analyse_populations(base), in its order; samples are
    // measured on the base fit's regions.
    std::vector<PopulationIntervals> populations;
};

// Runs the bootstrap of `base` (a result of run_fit; its decay_raw and irf_raw
// are the inputs) on settings.threads threads. Reports progress as stage
// "bootstrap", step k of samples, on the calling thread; checks cancellation
// between samples (CancelledError). A likelihood refit's warnings go to the
// log in sample order. Throws InvalidValueError for samples < 2, and lets failures
// of the core pass unchanged.
BootstrapResult run_bootstrap(const FitResult& base, const BootstrapSettings& settings,
                              const core::RunControl& control = {});

// The q-quantile (0..1) of values by linear interpolation between order
// statistics (NaNs left out); NaN when no value is left.
double percentile(std::vector<double> values, double q);

}  // namespace velorin::backend
