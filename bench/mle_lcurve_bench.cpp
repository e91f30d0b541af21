// SPDX-License-Identifier: MIT
// The likelihood's 20-point L-curve beside the least-squares (poisson_wls)
// L-curve of the same record, on every real record of the fixtures folder and
// on the simulated short records inside a long histogram (tests/support/
// mle_records.h). Each L-curve is timed in a forked child that builds the
// kernel first (not timed), so every repetition pays for its own reductions;
// the table shows the median of the repetitions' wall and CPU seconds.
// A second table gives, per record, the Newton steps of one cold likelihood
// solve at each decade of λ from 1e-3 to 1e3 ("!" after a count: the solve
// stopped short of the projected-gradient rule) and the slowest of those
// solves' wall times.
//
// Usage: mle_lcurve_bench [--reps N] [--maxiter N] [--records name,name] [--fixtures DIR]
// --maxiter lowers the likelihood's iteration limit (to bound a stalling solve);
// --records keeps the records whose names contain one of the given texts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "bench_support.h"
#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/core_settings.h"
#include "core/fit_methods.h"
#include "core/lcurve.h"
#include "support/mle_records.h"

namespace {

using namespace velorin::bench;
using velorin::core::CoreSettings;
using velorin::test::MleProblem;
using velorin::test::MleRecord;

CoreSettings settings(const MleRecord& r, const std::string& method, int maxiter) {
    CoreSettings p = r.settings;
    p.fit_method = *velorin::core::parse_fit_method(method);
    p.n_lambda_test = 20;
    if (maxiter > 0) p.poisson_mle_maxiter = maxiter;
    return p;
}

// Median wall and CPU seconds of the default L-curve of one method.
struct Timing {
    double wall = 0.0;
    double cpu = 0.0;
    std::string error;
};

Timing time_lcurve(const MleRecord& r, const std::string& method, int maxiter, int reps) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < reps; ++i) {
        const Sample s = run_in_child([&] {
            const CoreSettings p = settings(r, method, maxiter);
            const MleProblem pr = velorin::test::build_mle_problem(r, p);
            const Eigen::VectorXd grid = velorin::core::lcurve_lambda_grid(p.lambda_min, p.lambda_max, p.n_lambda_test);
            return timed([&] {
                const auto norms = velorin::core::compute_lcurve_norms(
                    p, *pr.A, pr.prepared.signal_counts, pr.prepared.raw_counts, pr.prepared.background,
                    &pr.prepared.poisson_weights, pr.alpha_scale, pr.D2, grid);
                if (!norms.rho.allFinite()) throw std::runtime_error("non-finite L-curve");
            });
        });
        if (!s.ok) return {0.0, 0.0, s.error};
        wall.push_back(s.seconds);
        cpu.push_back(s.cpu_seconds);
    }
    return {median(wall), median(cpu), {}};
}

std::string timing_text(const Timing& t) {
    return t.error.empty() ? velorin::format("{:>9.3f} {:>9.3f}", t.wall, t.cpu) : "FAILED: " + t.error;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 3;
    int maxiter = 0;
    std::vector<std::string> only;
    std::string fixtures = VELORIN_FIXTURES_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(("missing value for " + arg + "\n").c_str(), stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--reps") reps = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--maxiter") maxiter = std::max(0, std::atoi(value().c_str()));
        else if (arg == "--records") only = split(value());
        else if (arg == "--fixtures") fixtures = value();
        else {
            std::fputs("usage: mle_lcurve_bench [--reps N] [--maxiter N] [--records name,name] [--fixtures DIR]\n",
                       stderr);
            return 2;
        }
    }

    std::vector<std::string> missing;
    std::vector<MleRecord> records = velorin::test::real_mle_records(fixtures, &missing);
    for (MleRecord& r : velorin::test::simulated_mle_records()) records.push_back(std::move(r));
    const auto wanted = [&](const MleRecord& r) {
        if (only.empty()) return true;
        return std::any_of(only.begin(), only.end(), [&](const std::string& o) { return r.name.find(o) != std::string::npos; });
    };
    for (const std::string& name : missing) print("not found in " + fixtures + ": " + name);

    print(velorin::format("mle_lcurve_bench: 20-point L-curve, median of {} run(s); iteration limit {}; one thread",
                          reps, maxiter > 0 ? velorin::format("{}", maxiter) : std::string("default")));
    print(velorin::format("{:<32} {:>7} {:>9} {:>9} {:>9} {:>9}", "record", "bins", "MLE s", "MLE CPU", "LS s",
                          "LS CPU"));
    for (const MleRecord& r : records) {
        if (!wanted(r)) continue;
        const Timing mle = time_lcurve(r, "poisson_mle", maxiter, reps);
        const Timing ls = time_lcurve(r, "poisson_wls", maxiter, reps);
        print(velorin::format("{:<32} {:>7} {} {}", r.name, r.settings.stop_data - r.settings.start_data,
                              timing_text(mle), timing_text(ls)));
    }

    print("");
    print(velorin::format("{:<32} {:>40} {:>14}", "record", "Newton steps, cold solve at lambda 1e-3 ... 1e3",
                          "slowest s"));
    for (const MleRecord& r : records) {
        if (!wanted(r)) continue;
        const CoreSettings p = settings(r, "poisson_mle", maxiter);
        const MleProblem pr = velorin::test::build_mle_problem(r, p);
        std::string steps;
        double slowest = 0.0;
        for (const double lambda : {1e-3, 1e-2, 1e-1, 1.0, 1e1, 1e2, 1e3}) {
            velorin::core::PoissonMleSolution sol;
            const double seconds = timed([&] {
                sol = velorin::core::solve_poisson_mle(p, *pr.A, pr.prepared.raw_counts, pr.prepared.background, pr.D2,
                                                       lambda, pr.alpha_scale);
            }).first;
            slowest = std::max(slowest, seconds);
            steps += velorin::format(" {:>4}{}", sol.outcome.nit, sol.outcome.success ? " " : "!");
        }
        print(velorin::format("{:<32} {:>40} {:>14.3f}", r.name, steps, slowest));
    }
    return 0;
}
