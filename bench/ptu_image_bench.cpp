// SPDX-License-Identifier: MIT
// Image reconstruction rate of the PTU image reader against the rate at which
// `cat` reads the same file, side by side (alternating runs, the file in the
// page cache). Make a scan of about 1 GiB first (512 × 512 pixels, 256 bins,
// 16 frames of 64 photons per pixel, generic T3 records):
//
//   ptu_image_bench --make big_scan.ptu
//   ptu_image_bench big_scan.ptu [RUNS] [SPACE_BIN] [TIME_BIN]   (default 5 runs of each, no binning)
//
// With binning the cube shrinks (16 × 16 and 256 make it fit the caches),
// which separates the decoding cost from the cost of the cube's memory.
// Prints the median seconds, MB/s and records/s of both and their ratio.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "histogram_file_io/ptu_image_reader.h"
#include "histogram_file_io/ptu_writer.h"

namespace {

void make_scan(const std::filesystem::path& path) {
    velorin::histogram_file_io::PtuScanSettings s;
    s.pixels_x = 512;
    s.lines = 512;
    s.frames = 16;
    s.pixel_syncs = 96;
    s.line_gap_syncs = 200;
    s.bin_width_ns = 0.05;
    s.sync_period_ns = 12.8;  // 256 bins
    s.bidirectional = true;
    // A decay-like spread of micro times from a cheap fixed sequence.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    velorin::histogram_file_io::write_ptu_scan(
        path, s, [&](std::size_t, std::size_t, std::size_t, std::vector<velorin::histogram_file_io::PtuScanPhoton>& out) {
            for (int i = 0; i < 64; ++i) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const auto a = static_cast<std::uint32_t>(state >> 56), b = static_cast<std::uint32_t>((state >> 48) & 0xFF);
                out.push_back({0, std::min(a, b)});
            }
        });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velorin::bench;
    if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
        make_scan(argv[2]);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: ptu_image_bench FILE.ptu [RUNS] | ptu_image_bench --make FILE.ptu\n");
        return 2;
    }
    const std::filesystem::path path = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    velorin::histogram_file_io::PtuImageOptions options;
    if (argc > 3) options.space_bin = static_cast<std::size_t>(std::atoi(argv[3]));
    if (argc > 4) options.time_bin = static_cast<std::size_t>(std::atoi(argv[4]));
    const auto bytes = static_cast<double>(std::filesystem::file_size(path));
    const std::string cat = "cat '" + path.string() + "' > /dev/null";

    if (std::system(cat.c_str()) != 0) return 1;  // into the page cache
    const auto image = velorin::histogram_file_io::read_ptu_image(path, options);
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
        const auto [wall, cpu] = timed([&] { velorin::histogram_file_io::read_ptu_image(path, options); });
        read_s.push_back(wall);
        read_cpu.push_back(cpu);
    }
    const double records = bytes / 4;
    const double c = median(cat_s), h = median(read_s);
    print(velorin::format("file {}: {:.1f} MB, {:.0f} records; image {} x {} x {} bins, {} frames, {} photons; "
                          "median of {} runs each",
                          path.string(), bytes / 1e6, records, image.cube.width(), image.cube.height(),
                          image.cube.bins(), image.frames_used, image.photons_in_image, runs));
    print(velorin::format("cat > /dev/null   {:.3f} s  {:8.1f} MB/s  {:.3e} records/s", c, bytes / 1e6 / c, records / c));
    print(velorin::format("read_ptu_image    {:.3f} s  {:8.1f} MB/s  {:.3e} records/s", h, bytes / 1e6 / h, records / h));
    print(velorin::format("reconstruction rate / cat rate = {:.2f} (wall), {:.2f} (CPU: cat {:.3f} s, reader {:.3f} s)",
                          c / h, median(cat_cpu) / median(read_cpu), median(cat_cpu), median(read_cpu)));
    return 0;
}
