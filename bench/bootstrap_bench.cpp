// SPDX-License-Identifier: MIT
// The Poisson bootstrap on the real C153 record (65 436 fitted bins, M = 500):
// wall and CPU seconds of S refits per method, after one base fit at a fixed
// λ (the bootstrap's cost does not depend on how λ was found).
//
//   bootstrap_bench [DECAY IRF] [--samples S] [--repeats R] [--methods a,b,c]
//
// Each case runs in a child (peak memory of that case alone); medians over R.
#include <iostream>

#include "bench_support.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/histogram_loading.h"

using namespace velorin;

int main(int argc, char** argv) {
    std::string decay_path = "/work/shared/fixtures/real/c153_etoh_2mhz_440nm_4ps.phd";
    std::string irf_path = "/work/shared/fixtures/real/c153_etoh_irf_2mhz_440nm_4ps.phd";
    std::int64_t samples = 100;
    int repeats = 3;
    std::vector<std::string> methods = {"unweighted_nnls", "poisson_wls", "poisson_mle"};
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--samples" && i + 1 < argc) samples = std::atoll(argv[++i]);
        else if (a == "--repeats" && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (a == "--methods" && i + 1 < argc) {
            methods.clear();
            std::stringstream in(argv[++i]);
            for (std::string m; std::getline(in, m, ',');) methods.push_back(m);
        } else if (a == "--help") {
            std::cout << "bootstrap_bench [DECAY IRF] [--samples S] [--repeats R] [--methods a,b,c]\n";
            return 0;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() == 2) {
        decay_path = positional[0];
        irf_path = positional[1];
    }
    const backend::PicoHarpData decay = backend::load_histogram(decay_path);
    const backend::PicoHarpData irf = backend::load_histogram(irf_path);

    bench::print(format("bootstrap of {} samples, {} bins, median of {} runs", samples, decay.counts.size() - 100,
                        repeats));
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
