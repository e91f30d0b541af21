// SPDX-License-Identifier: MIT
// Replicate records of one simulated lifetime, each fitted and bootstrapped:
// the coverage of the 68 % lifetime interval against the simulator's truth.
// Shared by the coverage test and the bootstrap bench's larger study.
//
// The records are the regime where a photon-noise interval can hold the truth:
// the fit's model is the simulator's (no rise time, IRF offset 0, no
// background, fine bins against the 0.2 ns IRF).
#pragma once

#include <cstdint>
#include <string>

#include "core/decay_simulation.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/populations.h"

namespace velorin::test {

inline constexpr double kReplicateTauNs = 4.0;

struct ReplicateOutcome {
    bool has_population = false;
    double tau_ns = 0.0;         // the fit's lifetime (geometric mean of its main population)
    backend::Interval interval;  // its 68 % interval
};

// Replicate r (0, 1, …) at the given peak counts, fitted by `method` at a fixed
// λ and bootstrapped with `samples` samples; the main population is the one
// holding the most photons.
inline ReplicateOutcome bootstrap_replicate(const std::string& method, double peak_counts, double lambda, int r,
                                            std::int64_t samples) {
    core::DecaySimulationSettings s;
    s.lifetimes_ns = {kReplicateTauNs};
    s.fractions = {1.0};
    s.bin_width_ns = 0.05;
    s.bins = 1024;
    s.irf_position_ns = 7.5;  // bin 150, past the background windows
    s.peak_counts = peak_counts;
    s.background = 0.0;
    s.seed = 1000 + static_cast<std::uint64_t>(r);
    const core::SimulatedRecord rec = core::simulate_decay(s);

    backend::FitConfig c;
    c.fit_method = method;
    c.dt = 0.05;
    c.start_data = 50;
    c.maxtime = 1024 * 0.05;
    c.offset_irf = 0.0;
    c.include_rise_time = false;
    c.M = 100;
    c.k_min = 0.01;
    c.k_max = 20.0;
    c.n_lambda_test = 1;
    c.lambda_start = lambda;
    const backend::FitResult base = backend::run_fit(rec.decay, rec.irf, c, "decay.phu", "irf.phu");
    const backend::PopulationAnalysis pops = backend::analyse_populations(base);
    if (pops.populations.empty()) return {};

    backend::BootstrapSettings bs;
    bs.samples = samples;
    bs.seed = 1 + static_cast<std::uint64_t>(r);
    const backend::BootstrapResult boot = backend::run_bootstrap(base, bs);
    std::size_t main = 0;
    for (std::size_t p = 0; p < pops.populations.size(); ++p)
        if (pops.populations[p].photon_fraction > pops.populations[main].photon_fraction) main = p;
    return {true, pops.populations[main].tau_geometric_ns, boot.populations[main].tau_geometric_ns};
}

}  // namespace velorin::test
