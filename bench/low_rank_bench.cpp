// SPDX-License-Identifier: MIT
// Dense kernel against the compressed (low-rank) kernel: wall time and peak
// resident memory of run_analysis on a simulated 65 536-bin record (Gaussian IRF
// with a tail, bi-exponential decay 0.4 / 3.2 ns, flat background, Poisson
// noise) at the default window (N = 64 978) with M = 500, or at the small size
// (4096-bin record, M = 100).
//
// Cases: manual λ for each method; a second manual-λ fit of the same record in
// the same process (the basis, and the kernel with its reduction, cached by the
// first); the 20-point L-curve; one round of the offset search. Every
// repetition runs in a forked child, so its peak RSS (wait4's ru_maxrss) is that
// case's alone; a cold low-rank case clears the basis and kernel caches first.
// With --phases, the cost of each step of one compressed fit.
//
// Usage: low_rank_bench [--size default|small] [--reps N] [--dense-reps N]
//                       [--cases manual,second,lcurve,offset,mle] [--phases]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/analysis.h"
#include "core/convolution_kernel.h"
#include "core/core_settings.h"
#include "core/fit_methods.h"
#include "core/data_preparation.h"
#include "core/decay_simulation.h"
#include "core/exponential_basis.h"
#include "core/low_rank_kernel.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "bench_support.h"

namespace {

using namespace velorin::bench;
using velorin::core::CoreSettings;
using velorin::core::KernelRepresentation;

struct Record {
    Eigen::VectorXd decay;
    Eigen::VectorXd irf;
};

Record simulate(std::int64_t bins) {
    velorin::core::DecaySimulationSettings s;
    s.bins = bins;
    s.seed = 20261215;
    const auto rec = velorin::core::simulate_decay(s);
    return {Eigen::Map<const Eigen::VectorXd>(rec.decay.data(), static_cast<Eigen::Index>(rec.decay.size())),
            Eigen::Map<const Eigen::VectorXd>(rec.irf.data(), static_cast<Eigen::Index>(rec.irf.size()))};
}

struct Case {
    std::string key;    // --cases name
    std::string label;  // table row
    std::string method;
    int n_lambda;
    bool auto_offset;
    bool second_fit;  // time a second fit after a first one in the same process
};

CoreSettings settings(bool small, const Case& c) {
    CoreSettings p;
    if (small) {
        p.maxtime = 4096 * p.dt;
        p.stop_data = static_cast<std::int64_t>(p.maxtime / p.dt);
        p.M = 100;
    }
    p.fit_method = *velorin::core::parse_fit_method(c.method);
    p.include_rise_time = false;  // the simulated decay has no rise
    p.n_lambda_test = c.n_lambda;
    p.auto_offset = c.auto_offset;
    p.n_alternating_iter = 1;
    if (!c.auto_offset) p.offset_irf = 0.0;  // the simulated IRF and decay share their origin
    return p;
}

struct Measured {
    double seconds = 0.0;
    double cpu_seconds = 0.0;
    double rss_mb = 0.0;
    std::string error;
};

Measured measure(const Record& rec, bool small, const Case& c, KernelRepresentation rep, int reps) {
    std::vector<double> times;
    std::vector<double> cpu;
    std::vector<double> rss;
    for (int i = 0; i < reps; ++i) {
        const Sample s = run_in_child([&] {
            velorin::core::clear_exponential_basis_cache();
            CoreSettings p = settings(small, c);
            p.kernel_representation = rep;
            velorin::core::KernelCache cache;  // the window's, kept between its runs
            if (c.second_fit) velorin::core::run_analysis(p, rec.decay, &rec.irf, {}, &cache);
            return timed([&] { velorin::core::run_analysis(p, rec.decay, &rec.irf, {}, &cache); });
        });
        if (!s.ok) return {0.0, 0.0, 0.0, s.error};
        times.push_back(s.seconds);
        cpu.push_back(s.cpu_seconds);
        rss.push_back(static_cast<double>(s.peak_rss_kb) / 1024.0);
    }
    return {median(times), median(cpu), *std::max_element(rss.begin(), rss.end()), {}};
}

// Times each step of one compressed fit in this process.
void phase_table(const Record& rec, bool small) {
    namespace vc = velorin::core;
    CoreSettings p = settings(small, {"", "", "poisson_wls", 1, false, false});
    PhaseTable table;
    const auto prepared = vc::prepare_data_quietly(p, rec.decay);
    const auto grid = vc::make_rate_grid(p.k_min, p.k_max, p.M);
    const Eigen::MatrixXd D2 = vc::second_derivative_matrix(p.M);
    const Eigen::VectorXd irf = vc::prepare_irf(p, rec.irf, 0.0);
    const Eigen::VectorXd active = vc::build_active_irf(prepared.signal_counts.size(), irf, std::nullopt, p.dt);
    const double alpha_scale = vc::alpha_regularization_scale(prepared.signal_counts);
    table.lap("prepare data, IRF, grid");

    vc::clear_exponential_basis_cache();
    const auto basis = vc::exponential_basis(active.size(), p.dt, grid.k_values);
    table.lap(velorin::format("exponential basis (once per N, dt, grid): rank {}", basis->rank()));
    const auto A = vc::build_low_rank_kernel(active, grid.k_values, p.dt);
    table.lap("kernel (columns regenerated on use, nothing stored)");
    const auto& reduced = vc::reduce_nnls_data(p, *A, prepared.signal_counts, &prepared.poisson_weights);
    table.lap("weighted QR of [W.B | W.y], then R_B.T");
    const Eigen::VectorXd alpha = vc::solve_nnls(p, reduced, D2, 0.1, alpha_scale);
    table.lap("Lawson-Hanson on (r + M - 2) x M");
    for (int i = 0; i < 20; ++i) (void)A->apply_transpose(A->apply(alpha));
    table.lap("one A.x plus one A^T.y (mean of 20)", 20);
    p.fit_method = vc::FitMethod::poisson_mle;
    const auto mle = vc::solve_poisson_mle(p, *A, prepared.raw_counts, prepared.background, D2, 0.1, alpha_scale);
    table.lap(velorin::format("Poisson MLE solve ({} iterations, {} evaluations)", mle.outcome.nit, mle.outcome.nfev));

    print("");
    print(velorin::format("Phases of one compressed fit (poisson_wls, then poisson_mle), N = {}, M = {}",
                          prepared.signal_counts.size(), p.M));
    table.print_rows();
}

}  // namespace

int main(int argc, char** argv) {
    bool small = false;
    bool phases = false;
    int reps = 3;
    int dense_reps = 1;
    std::vector<std::string> wanted = {"manual", "second", "lcurve", "offset", "mle"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--size") {
            small = next() == "small";
        } else if (arg == "--reps") {
            reps = std::max(1, std::atoi(next().c_str()));
        } else if (arg == "--dense-reps") {
            dense_reps = std::max(1, std::atoi(next().c_str()));
        } else if (arg == "--cases") {
            wanted = split(next());
        } else if (arg == "--phases") {
            phases = true;
        } else {
            const bool help = arg == "--help" || arg == "-h";
            if (!help) std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::fputs("usage: low_rank_bench [--size default|small] [--reps N] [--dense-reps N]\n"
                       "                      [--cases manual,second,lcurve,offset,mle] [--phases]\n",
                       help ? stdout : stderr);
            return help ? 0 : 2;
        }
    }

    const Record rec = simulate(small ? 4096 : 65536);
    const std::vector<Case> cases = {
        {"manual", "manual lambda, unweighted_nnls", "unweighted_nnls", 1, false, false},
        {"manual", "manual lambda, poisson_wls", "poisson_wls", 1, false, false},
        {"second", "second fit, same process and grid, poisson_wls", "poisson_wls", 1, false, true},
        {"lcurve", "20-point L-curve, poisson_wls", "poisson_wls", 20, false, false},
        {"offset", "auto_offset, one round, poisson_wls", "poisson_wls", 1, true, false},
        {"mle", "manual lambda, poisson_mle", "poisson_mle", 1, false, false},
    };

    print(velorin::format("Dense vs low-rank kernel, {} size; medians of {} (low-rank) / {} (dense) runs; peak RSS "
                          "per case",
                          small ? "small (4096 bins, M = 100)" : "default (65 536 bins, N = 64 978, M = 500)", reps,
                          dense_reps));
    print(velorin::format("{:<50} {:>9} {:>9} {:>9} {:>9} {:>8} {:>8} {:>8} {:>7}", "case", "dense s", "lr s",
                          "dense CPU", "lr CPU", "dense MB", "lr MB", "speed-up", "memory"));
    print("(speed-up from CPU seconds: the machine may be shared; wall seconds include waiting)");
    for (const Case& c : cases) {
        if (std::find(wanted.begin(), wanted.end(), c.key) == wanted.end()) continue;
        const Measured dense = measure(rec, small, c, KernelRepresentation::dense, dense_reps);
        const Measured low = measure(rec, small, c, KernelRepresentation::low_rank, reps);
        if (!dense.error.empty() || !low.error.empty()) {
            print(velorin::format("{:<50} failed: {} {}", c.label, dense.error, low.error));
            continue;
        }
        print(velorin::format("{:<50} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>8.1f} {:>8.1f} {:>7.1f}x {:>6.1f}%",
                              c.label, dense.seconds, low.seconds, dense.cpu_seconds, low.cpu_seconds, dense.rss_mb,
                              low.rss_mb, dense.cpu_seconds / low.cpu_seconds, 100.0 * low.rss_mb / dense.rss_mb));
    }
    if (phases) phase_table(rec, small);
    return 0;
}
