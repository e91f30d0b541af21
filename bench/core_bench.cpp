// SPDX-License-Identifier: MIT
// Wall time and peak memory of run_analysis on a realistic simulated record
// (Gaussian IRF with an exponential tail, bi-exponential decay 0.4 / 3.2 ns,
// flat background, Poisson noise) at two sizes:
//   small:   4096-bin record, window [100, 4096), M = 100
//   default: 65 536-bin record, the default window [100, 65078), M = 500
// Cases per size: each method with manual λ, with the 20-point L-curve, and
// with the offset search (auto_offset on, manual λ).
//
// Every repetition runs in a forked child, so its peak resident memory
// (wait4's ru_maxrss) belongs to that case alone; the child measures the wall
// time of run_analysis and discards the analysis log. Its CPU time is printed
// too: on a busy machine it shows how much of the wall time was waiting. A second table times the
// phases of one default-size fit, to show where the time goes.
//
// Usage: core_bench [--sizes small,default] [--methods poisson_wls,unweighted_nnls,poisson_mle]
//                   [--modes manual,lcurve,auto_offset] [--kernel automatic|dense|low_rank]
//                   [--reps N] [--phases] [--phase-mle]
// --kernel picks the kernel representation (default: the program's automatic choice).
// --phases adds the phase table (one objective evaluation of the likelihood);
// --phase-mle also times one whole likelihood solve.
// The last column is the final amplitudes' KKT residual (see final_kkt_residual).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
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
#include "core/low_rank_kernel.h"
#include "core/nnls.h"
#include "core/poisson_newton.h"
#include "core/fit_statistics.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "bench_support.h"

namespace {

using namespace velorin::bench;
using velorin::core::CoreSettings;

struct Size {
    std::string name;
    std::int64_t bins;
    double maxtime;  // ns; the window ends at maxtime / dt
    int M;
};

struct Record {
    Eigen::VectorXd decay;
    Eigen::VectorXd irf;
};

Record simulate(const Size& size) {
    velorin::core::DecaySimulationSettings s;
    s.bins = size.bins;
    s.bin_width_ns = 0.128;
    s.lifetimes_ns = {0.4, 3.2};
    s.fractions = {0.6, 0.4};
    s.peak_counts = 10000.0;
    s.background = 2.0;
    s.irf_fwhm_ns = 0.3;
    s.irf_position_ns = 25.6;  // raw bin 200: window bin 100, after the background window
    s.seed = 20261215;
    const auto rec = velorin::core::simulate_decay(s);
    return {Eigen::Map<const Eigen::VectorXd>(rec.decay.data(), static_cast<Eigen::Index>(rec.decay.size())),
            Eigen::Map<const Eigen::VectorXd>(rec.irf.data(), static_cast<Eigen::Index>(rec.irf.size()))};
}

// The settings of a case on top of the defaults. The record's IRF and decay share
// their time origin, so the true offset is 0; the offset search starts from the
// default -3.024 bins. The simulated decay has no rise time.
CoreSettings settings(const Size& size, const std::string& method, const std::string& mode,
                      velorin::core::KernelRepresentation kernel) {
    CoreSettings p;
    p.kernel_representation = kernel;
    p.dt = 0.128;
    p.maxtime = size.maxtime;
    p.stop_data = static_cast<std::int64_t>(p.maxtime / p.dt);
    p.M = size.M;
    p.fit_method = *velorin::core::parse_fit_method(method);
    p.include_rise_time = false;
    p.n_lambda_test = mode == "lcurve" ? 20 : 1;
    p.auto_offset = mode == "auto_offset";
    if (!p.auto_offset) p.offset_irf = 0.0;
    return p;
}

// Times the phases of one fit at the default size, in this process.
void phase_table(const Size& size, const Record& rec, bool with_mle_solve,
                 velorin::core::KernelRepresentation kernel) {
    print("");
    CoreSettings p = settings(size, "poisson_wls", "manual", kernel);
    print(velorin::format("Phases of one fit, {} size (N = {}, M = {}), poisson_wls and poisson_mle at lambda 0.1",
                          size.name, p.stop_data - p.start_data, size.M));
    PhaseTable table;
    {
        table.restart();
        const auto prepared = velorin::core::prepare_data_quietly(p, rec.decay);
        const auto grid = velorin::core::make_rate_grid(p.k_min, p.k_max, p.M);
        const Eigen::MatrixXd D2 = velorin::core::second_derivative_matrix(size.M);
        const Eigen::VectorXd irf = velorin::core::prepare_irf(p, rec.irf, 0.0);
        table.lap("prepare data and IRF, grid, D2");

        const auto A = velorin::core::build_kernel(
            p, velorin::core::build_active_irf(prepared.signal_counts.size(), irf, std::nullopt, p.dt), grid.k_values);
        table.lap("kernel build (recursion, N x M)");

        const double scale = velorin::core::alpha_regularization_scale(prepared.signal_counts);
        table.restart();
        const auto& reduced = velorin::core::reduce_nnls_data(p, *A, prepared.signal_counts, &prepared.poisson_weights);
        table.lap("data-block reduction (weighted QR)");

        const Eigen::VectorXd alpha = velorin::core::solve_nnls(p, reduced, D2, 0.1, scale);
        table.lap("Lawson-Hanson on [R; (lambda/s) D2], one lambda");

        const Eigen::VectorXd fitted = A->apply(alpha);
        const Eigen::VectorXd back = A->apply_transpose(fitted);
        table.lap("one A*alpha plus one A^T*r");

        p.fit_method = velorin::core::FitMethod::poisson_mle;
        const Eigen::VectorXd y = prepared.raw_counts.cwiseMax(0.0);
        const double c = 1.0 / static_cast<double>(y.size());
        const Eigen::VectorXd beta = alpha / scale;
        Eigen::VectorXd gradient(beta.size());
        constexpr int kEvaluations = 10;
        table.restart();
        for (int i = 0; i < kEvaluations; ++i) {
            velorin::core::internal::poisson_mle_objective(*A, y, prepared.background, D2, 0.1, scale, c,
                                                           p.poisson_mu_floor, beta, &gradient);
        }
        table.lap("Poisson MLE objective + gradient, one evaluation", kEvaluations);

        if (with_mle_solve) {
            const auto mle = velorin::core::solve_poisson_mle(p, *A, prepared.raw_counts, prepared.background, D2, 0.1,
                                                              scale, nullptr);
            table.lap(velorin::format("Poisson MLE, one lambda ({} it, {} evals)", mle.outcome.nit, mle.outcome.nfev));
        }

        (void)back;
    }
    table.print_rows();
}

// How far the final amplitudes of one run (in this process) are from the
// optimality conditions of their problem: for the least-squares methods the
// per-column KKT residual of the stacked system [R; (λ/s)·D2], for the
// likelihood the largest projected-gradient component over its scale.
double final_kkt_residual(const CoreSettings& p, const Record& rec) {
    const auto out = velorin::core::run_analysis(p, rec.decay, &rec.irf);
    const auto prepared = velorin::core::prepare_data_quietly(p, rec.decay);
    const auto grid = velorin::core::make_rate_grid(p.k_min, p.k_max, p.M);
    const Eigen::MatrixXd D2 = velorin::core::second_derivative_matrix(p.M);
    const auto A = velorin::core::build_kernel(p, out.active_irf, grid.k_values);
    const double s = velorin::core::regularization_scale(p, out.alpha_scale);
    if (p.fit_method == velorin::core::FitMethod::poisson_mle) {
        velorin::core::PoissonNewtonProblem problem;
        problem.A = A.get();
        problem.y = prepared.raw_counts.cwiseMax(0.0);
        problem.background = prepared.background;
        problem.D2 = &D2;
        problem.lambda = out.lambda_used;
        problem.s = s;
        problem.c = velorin::core::poisson_objective_scale(p, prepared.raw_counts);
        problem.mu_floor = p.poisson_mu_floor;
        return velorin::core::minimize_poisson_newton(problem, out.alpha / s, 0).gradient_ratio;
    }
    const auto& red = velorin::core::reduce_nnls_data(p, *A, prepared.signal_counts, &prepared.poisson_weights);
    Eigen::MatrixXd e(red.r.rows() + D2.rows(), red.r.cols());
    e.topRows(red.r.rows()) = red.r;
    e.bottomRows(D2.rows()) = (out.lambda_used / s) * D2;
    Eigen::VectorXd f = Eigen::VectorXd::Zero(e.rows());
    f.head(red.r.rows()) = red.qty;
    return velorin::core::nnls_kkt_residual(e, f, out.alpha);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes = {"small", "default"};
    std::vector<std::string> methods = {"poisson_wls", "unweighted_nnls", "poisson_mle"};
    std::vector<std::string> modes = {"manual", "lcurve", "auto_offset"};
    int reps = 3;
    bool phases = false;
    bool phase_mle = false;
    std::string kernel = "automatic";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(("missing value for " + arg + "\n").c_str(), stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--sizes") sizes = split(value());
        else if (arg == "--methods") methods = split(value());
        else if (arg == "--modes") modes = split(value());
        else if (arg == "--reps") reps = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--kernel") kernel = value();
        else if (arg == "--phases") phases = true;
        else if (arg == "--phase-mle") phases = phase_mle = true;
        else {
            std::fputs("usage: core_bench [--sizes small,default] [--methods m1,m2] [--modes manual,lcurve,auto_offset] "
                       "[--kernel automatic|dense|low_rank] [--reps N] [--phases] [--phase-mle]\n", stderr);
            return 2;
        }
    }
    using velorin::core::KernelRepresentation;
    KernelRepresentation representation = KernelRepresentation::automatic;
    if (kernel == "automatic") representation = KernelRepresentation::automatic;
    else if (kernel == "dense") representation = KernelRepresentation::dense;
    else if (kernel == "low_rank") representation = KernelRepresentation::low_rank;
    else {
        std::fputs(("unknown kernel representation: " + kernel + "\n").c_str(), stderr);
        return 2;
    }

    const std::vector<Size> known = {{"small", 4096, 4096 * 0.128, 100}, {"default", 65536, 8330.0, 500}};
    print(velorin::format("core_bench: median of {} run(s) per case; kernel {}; one thread", reps, kernel));
    print(velorin::format("{:<8} {:<16} {:<12} {:>12} {:>12} {:>14} {:>12}", "size", "method", "mode", "median s",
                          "median CPU s", "peak RSS MB", "KKT resid"));
    for (const Size& size : known) {
        if (std::find(sizes.begin(), sizes.end(), size.name) == sizes.end()) continue;
        const Record rec = simulate(size);
        for (const auto& method : methods) {
            for (const auto& mode : modes) {
                std::vector<double> times;
                std::vector<double> cpu;
                long rss = 0;
                std::string error;
                for (int r = 0; r < reps && error.empty(); ++r) {
                    const Sample s = run_in_child([&] {
                        const CoreSettings p = settings(size, method, mode, representation);
                        return timed([&] {
                            const auto out = velorin::core::run_analysis(p, rec.decay, &rec.irf);
                            if (out.alpha.size() != size.M) throw std::runtime_error("unexpected result size");
                        });
                    });
                    if (!s.ok) error = s.error;
                    times.push_back(s.seconds);
                    cpu.push_back(s.cpu_seconds);
                    rss = std::max(rss, s.peak_rss_kb);
                }
                if (!error.empty()) {
                    print(velorin::format("{:<8} {:<16} {:<12} FAILED: {}", size.name, method, mode, error));
                    continue;
                }
                const double kkt = final_kkt_residual(settings(size, method, mode, representation), rec);
                print(velorin::format("{:<8} {:<16} {:<12} {:>12.3f} {:>12.3f} {:>14.1f} {:>12.2e}", size.name, method,
                                      mode, median(times), median(cpu), static_cast<double>(rss) / 1024.0, kkt));
            }
        }
        if (phases) phase_table(size, rec, phase_mle, representation);
    }
    return 0;
}
