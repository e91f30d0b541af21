// SPDX-License-Identifier: MIT
// How true the fitted lifetimes are, per fit method and λ rule, on simulated
// records whose truth is known (core::simulate_decay, as `velorin-cli
// simulate` writes them): one, two and three lifetimes, a 5 % minor
// component, a broad log-normal distribution; peak counts 300 to 100 000; bins
// of 16 and 128 ps; with and without background.
//
// Each record is fitted as the command line fits it (run_fit, then the
// populations), with rise time off, by the sampled kernel with the IRF offset
// at −0.5 bins (it takes each exponential at its bin's start where the
// simulator integrates over the bin: half a bin apart) and by the
// bin-integrated kernel at offset 0, the model the simulator draws from; with
// --search-offset the offset is searched instead, as --auto has it (from that
// start, within ± (2 IRF FWHM + 2 bins)). The background is in the decay
// only: the IRF's clipped background would leave a floor under the whole
// kernel (README, Bootstrap), a model error of its own.
//
// Per record, each true component is matched with the population nearest in
// log τ; populations left over with more than 1 % of the photons are fake.
// The summary, per peak-count level and method × rule: the largest and the
// median lifetime error of the components holding ≥ 20 % of the photons, the
// largest photon-fraction error, the lifetime error of the 5 % component, the
// median FWHM/τ of the single lifetime, the log-normal's width error, how many
// records have a fake population (> 1 %) and how many miss a component.
//
// Usage: truth_study_bench [--detail] [-j N] [--counts 300,1000,...] [--shapes single,pair,...]
//                          [--pairs poisson_mle:lcurve,...] [--kernels sampled,integrated] [--search-offset]
// (--counts takes levels of the grid above; a filtered run repeats the full run's rows.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/format.h"
#include "common/parallel.h"
#include "core/decay_simulation.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/populations.h"

namespace {

using namespace velorin::bench;
using velorin::format;

struct Shape {
    std::string name;
    std::vector<double> lifetimes_ns;
    std::vector<double> fractions;
    bool broad = false;          // a log-normal: judged by its one population's centre and width
    double centre_ns = 0.0;      // broad: geometric centre
    double fwhm_ns = 0.0;        // broad: FWHM of the photon-fraction density over ln τ, in ns
};

// A log-normal of photon fractions over ln τ, σ in ln τ, as 41 lifetimes over ±4σ.
Shape log_normal(double centre_ns, double sigma) {
    Shape s{"lognormal", {}, {}, true, centre_ns, 0.0};
    double total = 0.0;
    for (int i = -20; i <= 20; ++i) {
        const double z = 4.0 * i / 20.0;
        s.lifetimes_ns.push_back(centre_ns * std::exp(z * sigma));
        s.fractions.push_back(std::exp(-0.5 * z * z));
        total += s.fractions.back();
    }
    for (double& f : s.fractions) f /= total;
    const double half = std::sqrt(2.0 * std::log(2.0)) * sigma;
    s.fwhm_ns = centre_ns * (std::exp(half) - std::exp(-half));
    return s;
}

std::vector<Shape> all_shapes() {
    return {
        {"single", {2.5}, {1.0}},
        {"pair", {0.4, 3.2}, {0.6, 0.4}},
        {"minor5", {1.0, 6.0}, {0.95, 0.05}},
        {"triple", {0.15, 1.5, 12.0}, {0.3, 0.3, 0.4}},
        log_normal(3.0, 0.25),
    };
}

struct Record {
    Shape shape;
    double peak = 0.0;
    double dt = 0.0;
    double background = 0.0;
    std::uint64_t seed = 0;  // from the record's place in the whole grid, so a filtered run repeats its rows
};

struct Outcome {
    std::string method, rule, kernel;
    double lambda = 0.0;
    double offset = 0.0;                 // bins, the IRF offset used
    std::vector<double> tau_error;       // per true component (relative); NaN when missed
    std::vector<double> fraction_error;  // per true component (absolute)
    std::vector<double> fwhm_ratio;      // per true component: FWHM / τ of its population
    double fake = 0.0;                   // largest photon fraction of a population matching no component
    bool missed = false;
    double broad_width_error = std::numeric_limits<double>::quiet_NaN();  // log-normal: FWHM / true − 1
    std::string error;
};

constexpr std::int64_t kIrfBin = 100;  // the IRF's centre; the background window ends well before it

struct Variant {
    std::string method, rule, kernel;
};

Outcome fit_one(const Record& rec, const Variant& v, bool search_offset, std::uint64_t seed) {
    const std::string& method = v.method;
    const std::string& rule = v.rule;
    velorin::core::DecaySimulationSettings s;
    s.lifetimes_ns = rec.shape.lifetimes_ns;
    s.fractions = rec.shape.fractions;
    s.bin_width_ns = rec.dt;
    s.bins = rec.dt < 0.05 ? 4096 : 1024;
    s.peak_counts = rec.peak;
    s.background = rec.background;
    s.irf_position_ns = static_cast<double>(kIrfBin) * rec.dt;
    s.seed = seed;
    const velorin::core::SimulatedRecord noisy = velorin::core::simulate_decay(s);
    s.background = 0.0;
    const velorin::core::SimulatedRecord clean = velorin::core::simulate_decay(s);

    velorin::backend::FitConfig c;
    c.fit_method = method;
    c.lambda_rule = rule;
    c.dt = rec.dt;
    c.start_data = 0;
    c.maxtime = static_cast<double>(s.bins) * rec.dt;
    c.background_start_bin = 0;
    c.background_stop_bin = 60;
    c.irf_background_start_bin = 0;
    c.irf_background_stop_bin = 60;
    c.include_rise_time = false;
    c.kernel_bins = v.kernel;
    c.offset_irf = v.kernel == "integrated" ? 0.0 : -0.5;
    if (search_offset) {
        const double reach = 2.0 * s.irf_fwhm_ns / rec.dt + 2.0;
        c.auto_offset = true;
        c.offset_search_min = c.offset_irf - reach;
        c.offset_search_max = c.offset_irf + reach;
    }

    Outcome o;
    o.method = method;
    o.rule = rule;
    o.kernel = v.kernel;
    try {
        const velorin::backend::FitResult r = velorin::backend::run_fit(
            noisy.decay, std::optional<velorin::backend::CountView>(clean.irf), c, "simulated");
        o.lambda = r.lambda_used;
        o.offset = r.offset_used;
        const auto pops = velorin::backend::analyse_populations(r).populations;
        const std::size_t n = rec.shape.lifetimes_ns.size();
        std::vector<int> owner(pops.size(), -1);
        if (rec.shape.broad) {
            // The one population nearest the centre is the distribution.
            std::size_t best = pops.size();
            for (std::size_t j = 0; j < pops.size(); ++j)
                if (!pops[j].at_grid_end &&
                    (best == pops.size() || std::abs(std::log(pops[j].tau_geometric_ns / rec.shape.centre_ns)) <
                                                std::abs(std::log(pops[best].tau_geometric_ns / rec.shape.centre_ns))))
                    best = j;
            o.tau_error.assign(1, std::numeric_limits<double>::quiet_NaN());
            o.fraction_error.assign(1, std::numeric_limits<double>::quiet_NaN());
            o.fwhm_ratio.assign(1, std::numeric_limits<double>::quiet_NaN());
            if (best == pops.size()) {
                o.missed = true;
            } else {
                owner[best] = 0;
                o.tau_error[0] = pops[best].tau_geometric_ns / rec.shape.centre_ns - 1.0;
                o.fraction_error[0] = pops[best].photon_fraction - 1.0;
                o.broad_width_error = pops[best].fwhm_ns / rec.shape.fwhm_ns - 1.0;
            }
        } else {
            // Each population goes to the true lifetime nearest in log τ; a
            // component's match is the largest of its populations.
            std::vector<int> match(n, -1);
            for (std::size_t j = 0; j < pops.size(); ++j) {
                if (pops[j].at_grid_end) continue;
                std::size_t nearest = 0;
                for (std::size_t i = 1; i < n; ++i)
                    if (std::abs(std::log(pops[j].tau_geometric_ns / rec.shape.lifetimes_ns[i])) <
                        std::abs(std::log(pops[j].tau_geometric_ns / rec.shape.lifetimes_ns[nearest])))
                        nearest = i;
                if (match[nearest] < 0 || pops[j].photon_fraction > pops[static_cast<std::size_t>(match[nearest])].photon_fraction)
                    match[nearest] = static_cast<int>(j);
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (match[i] < 0) {
                    o.missed = true;
                    o.tau_error.push_back(std::numeric_limits<double>::quiet_NaN());
                    o.fraction_error.push_back(std::numeric_limits<double>::quiet_NaN());
                    o.fwhm_ratio.push_back(std::numeric_limits<double>::quiet_NaN());
                    continue;
                }
                const auto& p = pops[static_cast<std::size_t>(match[i])];
                owner[static_cast<std::size_t>(match[i])] = static_cast<int>(i);
                o.tau_error.push_back(p.tau_geometric_ns / rec.shape.lifetimes_ns[i] - 1.0);
                o.fraction_error.push_back(p.photon_fraction - rec.shape.fractions[i]);
                o.fwhm_ratio.push_back(p.fwhm_ns / rec.shape.lifetimes_ns[i]);
            }
        }
        for (std::size_t j = 0; j < pops.size(); ++j)
            if (owner[j] < 0) o.fake = std::max(o.fake, pops[j].photon_fraction);
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

std::string pct(double v) { return std::isnan(v) ? "—" : format("{:+.1f}", 100.0 * v); }
std::string pct_abs(double v) { return std::isnan(v) ? "—" : format("{:.1f}", 100.0 * v); }

}  // namespace

int main(int argc, char** argv) {
    bool detail = false;
    std::int64_t jobs = 1;
    std::vector<double> counts = {300.0, 1000.0, 10000.0, 100000.0};
    std::vector<std::string> shape_filter;
    std::vector<std::string> pairs = {"poisson_mle:lcurve", "poisson_mle:discrepancy", "poisson_wls:lcurve",
                                      "poisson_wls:discrepancy", "unweighted_nnls:lcurve", "unweighted_nnls:discrepancy"};
    std::vector<std::string> kernels = {"sampled", "integrated"};
    bool search_offset = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--detail") detail = true;
        else if (a == "-j" && i + 1 < argc) jobs = std::atoll(argv[++i]);
        else if (a == "--counts" && i + 1 < argc) {
            counts.clear();
            for (const auto& t : split(argv[++i])) counts.push_back(std::atof(t.c_str()));
        } else if (a == "--shapes" && i + 1 < argc) shape_filter = split(argv[++i]);
        else if (a == "--pairs" && i + 1 < argc) pairs = split(argv[++i]);
        else if (a == "--kernels" && i + 1 < argc) kernels = split(argv[++i]);
        else if (a == "--search-offset") search_offset = true;
        else {
            print("Usage: truth_study_bench [--detail] [-j N] [--counts 300,1000,...] [--shapes single,pair,...] "
                  "[--pairs poisson_mle:lcurve,...] [--kernels sampled,integrated] [--search-offset]");
            return 2;
        }
    }

    std::vector<Record> records;
    const std::vector<double> all_counts = {300.0, 1000.0, 10000.0, 100000.0};
    std::uint64_t seed = 3;
    for (const Shape& shape : all_shapes()) {
        const bool shape_kept = shape_filter.empty() ||
                                std::find(shape_filter.begin(), shape_filter.end(), shape.name) != shape_filter.end();
        for (double peak : all_counts)
            for (double dt : {0.016, 0.128})
                for (double bg : {0.0, 1.0}) {
                    const bool kept = shape_kept && std::find(counts.begin(), counts.end(), peak) != counts.end();
                    if (kept) records.push_back({shape, peak, dt, bg, seed});
                    ++seed;
                }
    }
    std::vector<Variant> variants;
    for (const auto& pair : pairs) {
        const std::size_t colon = pair.find(':');
        if (colon == std::string::npos) {
            print(format("A pair is method:rule, not {}", pair));
            return 2;
        }
        for (const auto& kernel : kernels) variants.push_back({pair.substr(0, colon), pair.substr(colon + 1), kernel});
    }
    const std::size_t per_record = variants.size();
    std::vector<Outcome> outcomes(records.size() * per_record);

    const auto t0 = std::chrono::steady_clock::now();
    velorin::parallel_for(static_cast<std::int64_t>(outcomes.size()), velorin::thread_count(jobs), [&](std::int64_t k) {
        const auto idx = static_cast<std::size_t>(k);
        const Record& rec = records[idx / per_record];
        const std::size_t m = idx % per_record;
        outcomes[idx] = fit_one(rec, variants[m], search_offset, rec.seed);
    });
    const double seconds = seconds_since(t0);

    if (detail) {
        print(format("{:<10} {:>7} {:>6} {:>3} {:<16} {:<12} {:<10} {:>9} {:>7}  {}", "shape", "peak", "dt ns", "bg",
                     "method", "rule", "kernel", "λ", "offset",
                     "τ error % | fraction error (points) | FWHM/τ % per component; fake %"));
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
            const Record& rec = records[k / per_record];
            const Outcome& o = outcomes[k];
            std::string parts;
            for (std::size_t i = 0; i < o.tau_error.size(); ++i)
                parts += format("{} | {} | {}   ", pct(o.tau_error[i]), pct(o.fraction_error[i]), pct_abs(o.fwhm_ratio[i]));
            if (rec.shape.broad) parts += format("width {}   ", pct(o.broad_width_error));
            print(format("{:<10} {:>7} {:>6} {:>3} {:<16} {:<12} {:<10} {:>9.3g} {:>7.3f}  {}fake {}{}", rec.shape.name,
                         rec.peak, rec.dt, rec.background, o.method, o.rule, o.kernel, o.lambda, o.offset, parts,
                         pct_abs(o.fake),
                         o.error.empty() ? "" : "  FAILED: " + o.error));
        }
        print("");
    }

    print(format("Truth study: {} records × {} fits in {:.0f} s", records.size(), per_record, seconds));
    // One table per bin width: the coarse bins' own model error would hide the rules' differences.
    std::map<std::pair<double, double>, std::pair<double, std::string>> best;
    for (double dt : {0.016, 0.128}) {
        print(format("\nbins of {} ps", std::lround(dt * 1000.0)));
        print(format("{:>7} {:<16} {:<12} {:<10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>6} {:>6}", "peak", "method",
                     "rule", "kernel", "max|Δτ|%", "med|Δτ|%", "max|Δf|pt", "5%-comp%", "FWHM/τ%", "LN width%", "fakes",
                     "missed"));
        for (double peak : counts) {
            for (const Variant& variant : variants) {
                {
                    const std::string& method = variant.method;
                    const std::string& rule = variant.rule;
                    std::vector<double> major, fraction, minor, fwhm, width;
                    int fakes = 0, missed = 0, failed = 0, n = 0;
                    for (std::size_t k = 0; k < outcomes.size(); ++k) {
                        const Record& rec = records[k / per_record];
                        const Outcome& o = outcomes[k];
                        if (rec.dt != dt || rec.peak != peak || o.method != method || o.rule != rule ||
                            o.kernel != variant.kernel)
                            continue;
                        ++n;
                        if (!o.error.empty()) {
                            ++failed;
                            continue;
                        }
                        fakes += o.fake > 0.01 ? 1 : 0;
                        missed += o.missed ? 1 : 0;
                        if (rec.shape.broad) {
                            if (!std::isnan(o.broad_width_error)) width.push_back(std::abs(o.broad_width_error));
                            if (!std::isnan(o.tau_error[0])) major.push_back(std::abs(o.tau_error[0]));
                            continue;
                        }
                        for (std::size_t i = 0; i < o.tau_error.size(); ++i) {
                            if (std::isnan(o.tau_error[i])) continue;
                            if (rec.shape.fractions[i] >= 0.2) major.push_back(std::abs(o.tau_error[i]));
                            else minor.push_back(std::abs(o.tau_error[i]));
                            fraction.push_back(std::abs(o.fraction_error[i]));
                            if (rec.shape.name == "single") fwhm.push_back(o.fwhm_ratio[i]);
                        }
                    }
                    const auto max_of = [](const std::vector<double>& v) {
                        return v.empty() ? std::numeric_limits<double>::quiet_NaN() : *std::max_element(v.begin(), v.end());
                    };
                    const auto med = [](const std::vector<double>& v) {
                        return v.empty() ? std::numeric_limits<double>::quiet_NaN() : median(v);
                    };
                    const double worst = max_of(major);
                    print(format("{:>7} {:<16} {:<12} {:<10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>6} {:>6}{}", peak,
                                 method, rule, variant.kernel, pct_abs(worst), pct_abs(med(major)), pct_abs(max_of(fraction)), pct_abs(max_of(minor)),
                                 pct_abs(med(fwhm)), pct_abs(med(width)), format("{}/{}", fakes, n), missed,
                                 failed > 0 ? format("  ({} failed)", failed) : ""));
                    // The truest: the smallest worst major-lifetime error, fake populations counting as a miss.
                    const double score = worst + (fakes + missed) * 1.0;
                    auto it = best.find({dt, peak});
                    if (!std::isnan(worst) && (it == best.end() || score < it->second.first))
                        best[{dt, peak}] = {score, method + " + " + rule + " + " + variant.kernel};
                }
            }
        }
    }
    for (const auto& [key, choice] : best)
        print(format("truest at {} ps, peak {}: {}", std::lround(key.first * 1000.0), key.second, choice.second));
    return 0;
}
