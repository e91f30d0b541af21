// SPDX-License-Identifier: MIT
// The Poisson bootstrap on the real C153 record (65 436 fitted bins, M = 500):
// wall and CPU seconds of S refits per method, after one base fit at a fixed
// λ (the bootstrap's cost does not depend on how λ was found).
//
//   bootstrap_bench [DECAY IRF] [--samples S] [--repeats R] [--methods a,b,c] [--threads T]
//
// Each case runs in a child (peak memory of that case alone); medians over R.
//
//   bootstrap_bench --coverage N [--samples S] [--methods a,b,c] [--peaks 100,300,1000] [--lambda L]
//
// The coverage study instead: N simulated single-lifetime records (4 ns, no
// background, the fit's model) per method and peak count, each fitted at λ = L
// (default 0.3) and bootstrapped; how often the 68 % lifetime interval holds the
// truth, the fits' mean and spread (their bias is beyond any photon-noise
// interval), and the interval's mean half-width, to compare with that spread.
#include <cmath>
#include <iostream>

#include "bench_support.h"
#include "common/parallel.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "laplace_fit_backend/populations.h"
#include "support/bootstrap_replicates.h"

using namespace velorin;

namespace {

// The records and fits of the coverage test, more of them.
void coverage_study(int replicates, std::int64_t samples, const std::vector<std::string>& methods,
                    const std::vector<double>& peaks, double lambda) {
    bench::print(format("coverage of the 68 % lifetime interval: {} replicates of tau = 4 ns, {} samples each, "
                        "lambda {}", replicates, samples, lambda));
    bench::print("method         peak counts  inside  coverage  fit mean (ns)  fit sd (ns)  half-width (ns)");
    for (const std::string& method : methods) {
        for (double peak : peaks) {
            int inside = 0, n = 0;
            double sum = 0.0, sum2 = 0.0, half = 0.0;
            for (int r = 0; r < replicates; ++r) {
                const test::ReplicateOutcome o = test::bootstrap_replicate(method, peak, lambda, r, samples);
                if (!o.has_population) continue;
                const double tau = o.tau_ns;
                const backend::Interval iv = o.interval;
                inside += iv.low <= test::kReplicateTauNs && test::kReplicateTauNs <= iv.high;
                ++n;
                sum += tau;
                sum2 += tau * tau;
                half += 0.5 * (iv.high - iv.low);
            }
            if (n < 2) continue;
            const double mean = sum / n;
            const double sd = std::sqrt(std::max(0.0, (sum2 - n * mean * mean) / (n - 1)));
            bench::print(format("{:<14} {:>11.0f}  {:>3}/{:<3} {:>8.3f}  {:>13.4f}  {:>11.4f}  {:>15.4f}", method, peak,
                                inside, n, static_cast<double>(inside) / n, mean, sd, half / n));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string decay_path = "/work/shared/fixtures/real/c153_etoh_2mhz_440nm_4ps.phd";
    std::string irf_path = "/work/shared/fixtures/real/c153_etoh_irf_2mhz_440nm_4ps.phd";
    std::int64_t samples = 100;
    int repeats = 3;
    std::int64_t threads = 0;  // the machine's cores
    std::vector<std::string> methods = {"unweighted_nnls", "poisson_wls", "poisson_mle"};
    std::vector<std::string> positional;
    int coverage_replicates = 0;
    std::vector<double> peaks = {100.0, 300.0, 1000.0};
    double coverage_lambda = 0.3;
    bool methods_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--samples" && i + 1 < argc) samples = std::atoll(argv[++i]);
        else if (a == "--repeats" && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) threads = std::atoll(argv[++i]);
        else if (a == "--coverage" && i + 1 < argc) coverage_replicates = std::atoi(argv[++i]);
        else if (a == "--lambda" && i + 1 < argc) coverage_lambda = std::atof(argv[++i]);
        else if (a == "--peaks" && i + 1 < argc) {
            peaks.clear();
            std::stringstream in(argv[++i]);
            for (std::string p; std::getline(in, p, ',');) peaks.push_back(std::atof(p.c_str()));
        } else if (a == "--methods" && i + 1 < argc) {
            methods_given = true;
            methods.clear();
            std::stringstream in(argv[++i]);
            for (std::string m; std::getline(in, m, ',');) methods.push_back(m);
        } else if (a == "--help") {
            std::cout << "bootstrap_bench [DECAY IRF] [--samples S] [--repeats R] [--methods a,b,c] [--threads T]\n"
                         "bootstrap_bench --coverage N [--samples S] [--methods a,b,c] [--peaks 100,300,1000] "
                         "[--lambda L]\n";
            return 0;
        } else {
            positional.push_back(a);
        }
    }
    if (coverage_replicates > 0) {
        const std::vector<std::string> studied =
            methods_given ? methods : std::vector<std::string>{"poisson_mle", "poisson_wls"};
        coverage_study(coverage_replicates, samples, studied, peaks, coverage_lambda);
        return 0;
    }
    if (positional.size() == 2) {
        decay_path = positional[0];
        irf_path = positional[1];
    }
    const histogram_file_io::LoadedCurve decay = backend::load_histogram(decay_path);
    const histogram_file_io::LoadedCurve irf = backend::load_histogram(irf_path);

    bench::print(format("bootstrap of {} samples on {} threads, {} bins, median of {} runs", samples,
                        thread_count(threads), decay.counts.size() - 100, repeats));
    bench::print("method            base fit (s)  bootstrap wall (s)  bootstrap CPU (s)  per sample (ms)  peak RSS (MB)");
    for (const std::string& method : methods) {
        std::vector<double> wall, cpu, base_wall;
        long rss = 0;
        for (int r = 0; r < repeats; ++r) {
            double base_seconds = 0.0;
            int fds[2];
            if (pipe(fds) != 0) return 1;
            const bench::Sample s = bench::run_in_child([&] {
                backend::FitConfig c;
                c.fit_method = method;
                c.dt = *decay.bin_width_ns;
                c.maxtime = static_cast<double>(decay.counts.size()) * c.dt;
                c.include_rise_time = false;
                c.offset_irf = 0.874;
                c.n_lambda_test = 1;
                c.lambda_start = 162.0;
                backend::FitResult base;
                const auto [bw, bc] = bench::timed([&] { base = backend::run_fit(decay.counts, irf.counts, c, decay.path, irf.path); });
                const std::string text = repr(bw);
                if (write(fds[1], text.data(), text.size()) < 0) {}
                close(fds[1]);
                (void)bc;
                backend::BootstrapSettings settings;
                settings.samples = samples;
                settings.threads = threads;
                return bench::timed([&] { backend::run_bootstrap(base, settings); });
            });
            close(fds[1]);
            char buf[64] = {};
            if (read(fds[0], buf, sizeof buf - 1) > 0) base_seconds = std::atof(buf);
            close(fds[0]);
            if (!s.ok) {
                bench::print(method + ": " + s.error);
                break;
            }
            wall.push_back(s.seconds);
            cpu.push_back(s.cpu_seconds);
            base_wall.push_back(base_seconds);
            rss = std::max(rss, s.peak_rss_kb);
        }
        if (wall.empty()) continue;
        bench::print(format("{:<17} {:>12.3f}  {:>18.3f}  {:>17.3f}  {:>15.1f}  {:>13.0f}", method,
                            bench::median(base_wall), bench::median(wall), bench::median(cpu),
                            1e3 * bench::median(wall) / static_cast<double>(samples), static_cast<double>(rss) / 1024.0));
    }
    return 0;
}
