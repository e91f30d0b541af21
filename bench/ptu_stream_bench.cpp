// SPDX-License-Identifier: MIT
// Streaming rate of the PTU reader against the rate at which `cat` reads the
// same file, measured side by side (alternating runs, the file in the page
// cache). Make a large file first, for example 1 GiB of generic T3 records:
//
//   velorin-cli simulate --format ptu --out-decay big.ptu --out-irf irf.ptu
//       --bins 4096 --peak-counts 35000000
//   ptu_stream_bench big.ptu [RUNS]          (default 5 runs of each)
//
// Prints the median seconds, MB/s and records/s of both and their ratio.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "histogram_file_io/ptu_reader.h"

int main(int argc, char** argv) {
    using namespace velorin::bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: ptu_stream_bench FILE.ptu [RUNS]\n");
        return 2;
    }
    const std::filesystem::path path = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto bytes = static_cast<double>(std::filesystem::file_size(path));
    const std::string cat = "cat '" + path.string() + "' > /dev/null";

    if (std::system(cat.c_str()) != 0) return 1;  // into the page cache
    double photons = 0;
    for (const auto& curve : velorin::histogram_file_io::read_ptu_curves(path)) {
        for (const double c : curve.counts) photons += c;
    }
    // Wall seconds, and CPU seconds (the shell and cat as children), which a
    // machine shared with other work disturbs less.
    const auto children_cpu = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    std::vector<double> cat_s, read_s, cat_cpu, read_cpu;
    for (int r = 0; r < runs; ++r) {
        const double before = children_cpu();
        cat_s.push_back(timed([&] {
                            if (std::system(cat.c_str()) != 0) std::abort();
                        }).first);
        cat_cpu.push_back(children_cpu() - before);
        const auto [wall, cpu] = timed([&] { velorin::histogram_file_io::read_ptu_curves(path); });
        read_s.push_back(wall);
        read_cpu.push_back(cpu);
    }
    const double records = bytes / 4;  // an upper bound: the header is a few kB
    const double c = median(cat_s), h = median(read_s);
    print(velorin::format("file {}: {:.1f} MB, {:.0f} records, {:.0f} photons; median of {} runs each", path.string(),
                          bytes / 1e6, records, photons, runs));
    print(velorin::format("cat > /dev/null   {:.3f} s  {:8.1f} MB/s  {:.3e} records/s", c, bytes / 1e6 / c, records / c));
    print(velorin::format("read_ptu_curves   {:.3f} s  {:8.1f} MB/s  {:.3e} records/s", h, bytes / 1e6 / h, records / h));
    print(velorin::format("histogramming rate / cat rate = {:.2f} (wall), {:.2f} (CPU: cat {:.3f} s, reader {:.3f} s)",
                          c / h, median(cat_cpu) / median(read_cpu), median(cat_cpu), median(read_cpu)));
    return 0;
}
