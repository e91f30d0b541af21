// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/populations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/fixed_math.h"
#include "common/errors.h"
#include "common/format.h"

namespace velorin::backend {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A run of equal values that is higher than the runs on both sides: indices
// [first, last] of the plateau (one index for an ordinary peak).
struct PeakRun {
    std::size_t first = 0;
    std::size_t last = 0;
    double value = 0.0;
};

// Walks runs of equal neighbours so a flat top counts once: {0, 2, 2, 1} gives the run [1, 2] of
// value 2. A run is kept only when lower values or a grid end bound it on both sides, and only
// when positive, so an all-zero distribution has no maxima.
std::vector<PeakRun> local_maxima(const std::vector<double>& v) {
    std::vector<PeakRun> out;
    const std::size_t n = v.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j + 1 < n && v[j + 1] == v[i]) ++j;
        const bool left_lower = i == 0 || v[i - 1] < v[i];
        const bool right_lower = j + 1 == n || v[j + 1] < v[i];
        if (left_lower && right_lower && v[i] > 0.0) out.push_back({i, j, v[i]});
        i = j + 1;
    }
    return out;
}

// ln τ where the distribution crosses `half` between grid points a and b (adjacent).
double crossing_log_tau(const std::vector<double>& log_tau, const std::vector<double>& v, std::size_t a,
                        std::size_t b, double half) {
    // Linear interpolation in ln τ: v[a] = 1, v[b] = 3 and half = 2 give t = 0.5, the midpoint in
    // ln τ. Callers pass v[a] ≤ half < v[b], so the denominator is never zero.
    const double t = (half - v[a]) / (v[b] - v[a]);
    return log_tau[a] + t * (log_tau[b] - log_tau[a]);
}

struct HalfWidth {
    double low_ns = 0.0;
    double high_ns = 0.0;
    bool low_reached_grid_end = false;
    bool high_reached_grid_end = false;
};

// Half-maximum points of a peak run within the region [first, last]: walks
// outward while the distribution stays above half the peak. Not falling to half
// inside the region gives the region's end (a lower bound of the width).
HalfWidth half_width(const std::vector<double>& log_tau, const std::vector<double>& v, std::size_t first,
                     std::size_t last, std::size_t run_first, std::size_t run_last, double peak) {
    const double half = 0.5 * peak;
    HalfWidth w;
    // The walk starts from the plateau's ends, so a flat top lies wholly inside the half-maximum
    // span.
    std::size_t i = run_first;
    while (i > first && v[i - 1] > half) --i;
    if (i > first) {
        w.low_ns = fixed_math::exp(crossing_log_tau(log_tau, v, i - 1, i, half));
    } else {
        w.low_ns = fixed_math::exp(log_tau[first]);
        // Flagged only when the region begins at the first grid point and the distribution there
        // still exceeds half the peak, so the grid rather than a neighbouring region cuts the peak
        // off.
        w.low_reached_grid_end = first == 0 && v[0] > half;
    }
    std::size_t j = run_last;
    while (j < last && v[j + 1] > half) ++j;
    if (j < last) {
        w.high_ns = fixed_math::exp(crossing_log_tau(log_tau, v, j + 1, j, half));
    } else {
        w.high_ns = fixed_math::exp(log_tau[last]);
        // The same test at the long end: the region must end on the last grid point with the
        // distribution still above half there.
        w.high_reached_grid_end = last + 1 == v.size() && v[last] > half;
    }
    return w;
}

// The lowest point strictly between two peak runs (the first of equal lows).
std::size_t minimum_between(const std::vector<double>& v, std::size_t after, std::size_t before) {
    // Consecutive peak runs always have at least one point between them, since each run is higher
    // than its neighbours, so `best` starts on a valid index.
    std::size_t best = after + 1;
    for (std::size_t k = after + 1; k < before; ++k)
        if (v[k] < v[best]) best = k;
    return best;
}

double weighted_mean(const std::vector<double>& w, const std::vector<double>& x, std::size_t first,
                     std::size_t last) {
    double sw = 0.0, swx = 0.0;
    for (std::size_t k = first; k <= last; ++k) {
        sw += w[k];
        swx += w[k] * x[k];
    }
    // A region of zero weight has no mean; NaN marks it, and exp of it stays NaN.
    return sw > 0.0 ? swx / sw : kNaN;
}

}  // namespace

// Reorders the distribution to ascending τ, finds peaks in the photon fractions, splits the grid
// into one region per peak, then measures each region and the whole distribution.
PopulationAnalysis analyse_populations(std::span<const double> tau_ns, std::span<const double> photon_fractions,
                                       std::span<const double> amplitudes) {
    const std::size_t n = tau_ns.size();
    if (photon_fractions.size() != n || amplitudes.size() != n)
        throw InvalidValueError(format("Populations need one photon fraction and one amplitude per lifetime; got "
                                       "{} lifetimes, {} photon fractions and {} amplitudes.",
                                       n, photon_fractions.size(), amplitudes.size()));
    // Work in ascending τ, so "left" is shorter lifetimes.
    const bool descending = n > 1 && tau_ns[0] > tau_ns[n - 1];
    PopulationAnalysis out;
    std::vector<double> nph(n), alpha(n), log_tau(n);
    out.tau_ns.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t src = descending ? n - 1 - k : k;
        out.tau_ns[k] = tau_ns[src];
        // Negative fractions and amplitudes count as zero throughout, so sums and means weigh only
        // positive parts.
        nph[k] = std::max(photon_fractions[src], 0.0);
        alpha[k] = std::max(amplitudes[src], 0.0);
        log_tau[k] = fixed_math::log(tau_ns[src]);
    }

    const double total_nph = [&] {
        double s = 0.0;
        for (double x : nph) s += x;
        return s;
    }();
    const double total_alpha = [&] {
        double s = 0.0;
        for (double x : alpha) s += x;
        return s;
    }();
    // The peak thresholds are relative to the largest photon fraction; on an empty grid this is 0.
    const double largest = n ? *std::max_element(nph.begin(), nph.end()) : 0.0;

    // Peaks: those of at least the threshold, and any that sits against an end
    // of the grid (its run includes the end point).
    std::vector<PeakRun> peaks;
    for (const PeakRun& run : local_maxima(nph)) {
        // A run touching the first or last grid point passes when it reaches either the ordinary
        // threshold or END_PEAK_FLOOR times the largest value.
        const bool at_end = run.first == 0 || run.last + 1 == n;
        if (run.value >= POPULATION_PEAK_THRESHOLD * largest || (at_end && run.value >= END_PEAK_FLOOR * largest)) peaks.push_back(run);
    }

    // Regions: from the minimum after the previous peak to the minimum before the
    // next; a minimum point goes to the population on its left.
    std::vector<std::size_t> firsts(peaks.size()), lasts(peaks.size());
    for (std::size_t p = 0; p < peaks.size(); ++p) {
        // Regions tile the grid without gaps: the first starts at 0, the last ends at n - 1, and
        // each inner boundary is the lowest point between neighbouring peaks, kept by the left
        // region. Peaks at 2 and 7 with the minimum at 5 give [0, 5] and [6, n - 1].
        firsts[p] = p == 0 ? 0 : lasts[p - 1] + 1;
        lasts[p] = p + 1 == peaks.size() ? n - 1 : minimum_between(nph, peaks[p].last, peaks[p + 1].first);
    }

    for (std::size_t p = 0; p < peaks.size(); ++p) {
        const PeakRun& run = peaks[p];
        Population pop;
        pop.first = firsts[p];
        pop.last = lasts[p];
        // A plateau's peak is the geometric midpoint of its ends; a single point gives its own τ.
        pop.tau_peak_ns = fixed_math::exp(0.5 * (log_tau[run.first] + log_tau[run.last]));
        pop.tau_mean_ns = weighted_mean(nph, out.tau_ns, pop.first, pop.last);
        pop.tau_geometric_ns = fixed_math::exp(weighted_mean(nph, log_tau, pop.first, pop.last));
        const HalfWidth w = half_width(log_tau, nph, pop.first, pop.last, run.first, run.last, run.value);
        pop.tau_half_low_ns = w.low_ns;
        pop.tau_half_high_ns = w.high_ns;
        pop.fwhm_ns = w.high_ns - w.low_ns;
        // The flag comes only from the half-width walk, so a population that reaches a grid end
        // but drops below half before it counts as interior.
        pop.at_grid_end = w.low_reached_grid_end || w.high_reached_grid_end;
        double sn = 0.0, sa = 0.0;
        for (std::size_t k = pop.first; k <= pop.last; ++k) {
            sn += nph[k];
            sa += alpha[k];
        }
        // Shares of the clamped totals over the whole grid; with a zero total they are NaN.
        pop.photon_fraction = total_nph > 0.0 ? sn / total_nph : kNaN;
        pop.amplitude_fraction = total_alpha > 0.0 ? sa / total_alpha : kNaN;
        out.populations.push_back(pop);
    }

    LifetimeAverages& avg = out.averages;
    avg.intensity_mean_ns = n ? weighted_mean(nph, out.tau_ns, 0, n - 1) : kNaN;
    avg.amplitude_mean_ns = n ? weighted_mean(alpha, out.tau_ns, 0, n - 1) : kNaN;
    // The interior averages weigh the same distribution with every grid-end population's region
    // zeroed; when all populations are at a grid end no weight remains and they are NaN.
    std::vector<double> nph_kept = nph, alpha_kept = alpha;
    for (const Population& pop : out.populations) {
        if (!pop.at_grid_end) continue;
        for (std::size_t k = pop.first; k <= pop.last; ++k) nph_kept[k] = alpha_kept[k] = 0.0;
    }
    avg.intensity_mean_interior_ns = n ? weighted_mean(nph_kept, out.tau_ns, 0, n - 1) : kNaN;
    avg.amplitude_mean_interior_ns = n ? weighted_mean(alpha_kept, out.tau_ns, 0, n - 1) : kNaN;
    return out;
}

PopulationAnalysis analyse_populations(const FitResult& result) {
    return analyse_populations(result.tau_ns, result.photon_fractions, result.alpha);
}

// Measures fixed regions, given in ascending τ, on another distribution over the same grid; first,
// grid-end peaks of this distribution are zeroed where they fall in a region that is not itself at
// a grid end and that also holds an interior peak of this distribution.
std::vector<RegionMeasure> measure_regions(std::span<const double> tau_ascending_ns,
                                           std::span<const double> photon_fractions_ascending,
                                           const std::vector<Population>& regions) {
    const std::size_t n = tau_ascending_ns.size();
    std::vector<double> nph(n), log_tau(n);
    double total = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        nph[k] = std::max(photon_fractions_ascending[k], 0.0);
        log_tau[k] = fixed_math::log(tau_ascending_ns[k]);
        total += nph[k];
    }
    // Grid-end components of this distribution that share an interior region
    // with a component of its own that is not at the grid end.
    const PopulationAnalysis own = analyse_populations(tau_ascending_ns, nph, nph);
    // regions.size() marks a peak that lies in no region.
    std::vector<std::size_t> holder(own.populations.size(), regions.size());
    std::vector<bool> holds_interior(regions.size(), false);
    for (std::size_t q = 0; q < own.populations.size(); ++q) {
        const Population& pop = own.populations[q];
        // Each own population is placed by its highest point; were regions to overlap, the last
        // one containing it would win.
        const auto top = static_cast<std::size_t>(
            std::max_element(nph.begin() + static_cast<std::ptrdiff_t>(pop.first),
                             nph.begin() + static_cast<std::ptrdiff_t>(pop.last) + 1) -
            nph.begin());
        for (std::size_t r = 0; r < regions.size(); ++r)
            if (regions[r].first <= top && top <= regions[r].last) holder[q] = r;
        if (holder[q] < regions.size() && !pop.at_grid_end) holds_interior[holder[q]] = true;
    }
    for (std::size_t q = 0; q < own.populations.size(); ++q) {
        const Population& pop = own.populations[q];
        const std::size_t r = holder[q];
        // Skipped: interior peaks, peaks outside every region, regions that are grid-end
        // populations themselves, and regions with no interior peak here; only the rest have their
        // points zeroed.
        if (!pop.at_grid_end || r == regions.size() || regions[r].at_grid_end || !holds_interior[r]) continue;
        for (std::size_t k = pop.first; k <= pop.last; ++k) nph[k] = 0.0;
    }
    std::vector<RegionMeasure> out;
    for (const Population& region : regions) {
        RegionMeasure m;
        double sn = 0.0;
        std::size_t top = region.first;
        // k < n keeps the sum inside the grid; top ends on the first highest point of the region.
        for (std::size_t k = region.first; k <= region.last && k < n; ++k) {
            sn += nph[k];
            if (nph[k] > nph[top]) top = k;
        }
        // total was summed before the zeroing, so a dropped grid-end peak still counts in the
        // denominator.
        m.photon_fraction = total > 0.0 ? sn / total : kNaN;
        m.tau_geometric_ns = fixed_math::exp(weighted_mean(nph, log_tau, region.first, region.last));
        {
            // weighted_mean takes vectors, so the span is copied.
            std::vector<double> tau(tau_ascending_ns.begin(), tau_ascending_ns.end());
            m.tau_mean_ns = weighted_mean(nph, tau, region.first, region.last);
        }
        // A region without photons here has no width; NaN marks it rather than a walk around a
        // zero peak.
        if (nph[top] > 0.0) {
            const HalfWidth w = half_width(log_tau, nph, region.first, region.last, top, top, nph[top]);
            m.fwhm_ns = w.high_ns - w.low_ns;
        } else {
            m.fwhm_ns = kNaN;
        }
        out.push_back(m);
    }
    return out;
}

// Gives at most one warning, by case: no populations, every population at a grid end, or grid-end
// populations holding at least kGridEndShareWarned of the photons beside an interior one.
std::vector<std::string> resolution_warnings(const PopulationAnalysis& analysis) {
    std::vector<std::string> warnings;
    // The grid is quoted by its first and last lifetimes, ascending since the analysis reordered
    // them.
    const std::string grid =
        analysis.tau_ns.empty() ? std::string("empty")
                                : format("{:.6g} to {:.6g} ns", analysis.tau_ns.front(), analysis.tau_ns.back());
    if (analysis.populations.empty()) {
        warnings.push_back(format("the fitted lifetime distribution is zero everywhere on the grid ({}), so no "
                                  "lifetime was resolved; check the fit window, the background window, the IRF "
                                  "offset and the grid's k_min and k_max",
                                  grid));
    } else if (std::all_of(analysis.populations.begin(), analysis.populations.end(),
                           [](const Population& p) { return p.at_grid_end; })) {
        warnings.push_back(format("every population lies at an end of the lifetime grid ({}), so no lifetime was "
                                  "resolved; check the fit window, the background window, the IRF offset and the "
                                  "grid's k_min and k_max",
                                  grid));
    } else {
        // Beside a resolved lifetime, a grid end holding a real share of the light
        // is rarely a lifetime: more often a background, an IRF offset or a period
        // the model does not hold. A speck there is common and harmless.
        double at_end = 0.0, total = 0.0;
        for (const Population& p : analysis.populations) {
            total += p.photon_fraction;
            if (p.at_grid_end) at_end += p.photon_fraction;
        }
        // The share is taken against the populations' summed fractions rather than 1: 0.3 at the
        // ends out of 0.9 is a third.
        if (total > 0.0 && at_end / total >= kGridEndShareWarned)
            warnings.push_back(format("populations at an end of the lifetime grid ({}) hold {:.3g} % of the photons, "
                                      "so the lifetimes inside it may not be the record's; check the fit window, the "
                                      "background window, the IRF offset and the grid's k_min and k_max",
                                      grid, 100.0 * at_end / total));
    }
    return warnings;
}

}  // namespace velorin::backend
