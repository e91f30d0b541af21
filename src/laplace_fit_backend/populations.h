// SPDX-License-Identifier: MIT
// Lifetime populations and average lifetimes of a finished fit: the numbers a
// paper reports, computed once here for the window and the command line.
//
// A population is a peak of the photon-fraction distribution over the τ grid.
// Its region is the run of grid points between the minima on either side of
// its peak; every quantity of a population is a sum over its region. A
// component piled against either end of the grid (scatter, background) is the
// typical artefact of such fits: it is kept and flagged whatever its height,
// because a 1 ps component with a photon fraction of 1e-5 can still carry half
// of the amplitudes, and the averages are given with and without it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "laplace_fit_backend/fit_result.h"

namespace velorin::backend {

// A peak counts when it reaches this share of the largest photon fraction.
inline constexpr double POPULATION_PEAK_THRESHOLD = 0.01;
// A peak against an end of the grid counts from this share of the largest
// (far below the threshold above, just above round-off of the solvers).
inline constexpr double END_PEAK_FLOOR = 1e-9;

struct Population {
    double tau_peak_ns = 0.0;       // τ at the maximum (a plateau: its geometric centre)
    double tau_mean_ns = 0.0;       // Σ nph·τ / Σ nph over the region
    double tau_geometric_ns = 0.0;  // exp(Σ nph·ln τ / Σ nph) over the region
    double fwhm_ns = 0.0;           // τ_high − τ_low at half the peak, interpolated in ln τ
    double tau_half_low_ns = 0.0;   // lower half-maximum point (the region's or grid's end when not reached)
    double tau_half_high_ns = 0.0;  // upper half-maximum point
    double photon_fraction = 0.0;   // Σ nph over the region / Σ nph
    double amplitude_fraction = 0.0;  // Σ α over the region / Σ α
    bool at_grid_end = false;       // the peak does not fall to half its height before an end of the grid
    // Region in ascending-τ grid order: indices [first, last] into the sorted grid.
    std::size_t first = 0;
    std::size_t last = 0;
};

struct LifetimeAverages {
    double intensity_mean_ns = 0.0;  // Σ nph·τ / Σ nph over the whole grid
    double amplitude_mean_ns = 0.0;  // Σ α·τ / Σ α over the whole grid
    // The same without the regions of the flagged end-of-grid populations
    // (equal to the above when none is flagged; NaN when nothing is left).
    double intensity_mean_interior_ns = 0.0;
    double amplitude_mean_interior_ns = 0.0;
};

struct PopulationAnalysis {
    std::vector<double> tau_ns;  // the grid in ascending τ (the result's grid reversed when it descends)
    std::vector<Population> populations;  // ascending τ_peak
    LifetimeAverages averages;
};

// Populations and averages of a distribution given on a τ grid (ns, > 0,
// strictly monotonic, either direction), its photon fractions and its
// amplitudes (same length, ≥ 0; negatives are treated as 0). An all-zero
// distribution gives no populations and NaN averages. Throws InvalidValueError
// when the lengths differ.
PopulationAnalysis analyse_populations(std::span<const double> tau_ns, std::span<const double> photon_fractions,
                                       std::span<const double> amplitudes);

// The same for a fit's result (tau_ns, photon_fractions, alpha).
PopulationAnalysis analyse_populations(const FitResult& result);

// For a distribution on the same grid (e.g. a bootstrap sample's): the photon
// fraction, geometric-mean lifetime and FWHM within the given regions (a fit's
// populations), in the order given. Regions are in ascending-τ index order as in
// Population. The distribution's own populations are found by the same rule, and
// one that sits against a grid end is left out of the region holding its peak
// unless that region's population is flagged at the grid end too: a sample's
// faint component at 10⁴ ns is background, not part of a 4 ns lifetime, yet on
// a one-population fit it lies inside that population's region and pulled its
// geometric mean 5 % long. It still counts in the total of the photon fractions.
struct RegionMeasure {
    double tau_mean_ns = 0.0;       // NaN when the region holds no photons
    double tau_geometric_ns = 0.0;  // NaN when the region holds no photons
    double fwhm_ns = 0.0;
    double photon_fraction = 0.0;
};
std::vector<RegionMeasure> measure_regions(std::span<const double> tau_ascending_ns,
                                           std::span<const double> photon_fractions_ascending,
                                           const std::vector<Population>& regions);

// What makes a finished fit's numbers unfit to be taken at face value, as
// sentences without a "Warning: " prefix (the window and the command line
// show the same ones): a distribution that is zero everywhere, and one whose
// populations all lie at an end of the grid, and one whose populations at a
// grid end hold at least kGridEndShareWarned of the photons beside resolved
// ones. Empty when none holds; the fit itself stands either way.
inline constexpr double kGridEndShareWarned = 0.10;
std::vector<std::string> resolution_warnings(const PopulationAnalysis& analysis);

}  // namespace velorin::backend
