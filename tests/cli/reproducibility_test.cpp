// SPDX-License-Identifier: MIT
// The same fit gives the same result bits whatever the processor offers: each
// method, an L-curve, an offset search and bootstraps (on one and on two
// threads) run by velorin-cli in child processes with the C library told to
// pick its builds for older processors (no fused multiply-add, no AVX2; no AVX
// or SSE4 at all), each archive compared with the default run's member by
// member (all but the wall-clock time), and the bootstrap's tables byte for
// byte.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/decay_simulation.h"
#include "histogram_file_io/histogram_writers.h"

namespace velorin::cli {
namespace {

namespace fs = std::filesystem;

TEST(Reproducibility, ArchivesDoNotDependOnTheProcessorOrThreads) {
    const fs::path cli = fs::path(VELORIN_BINARY_DIR) / "src" / "cli" / "velorin-cli";
    if (!fs::exists(cli)) GTEST_SKIP() << "velorin-cli not built at " << cli;
    if (std::system("python3 -c 'import zipfile' > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    const fs::path dir = fs::path(VELORIN_BINARY_DIR) / "test_output" / ("cli_repro_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    core::DecaySimulationSettings s;
    s.bins = 2048;
    s.irf_position_ns = 6.4;
    s.lifetimes_ns = {0.7, 4.0};
    s.fractions = {0.4, 0.6};
    s.peak_counts = 5000.0;
    s.background = 2.0;
    const auto sim = core::simulate_decay(s);
    histogram_file_io::write_phu(dir / "decay.phu", {{sim.decay, 0.128}});
    histogram_file_io::write_phu(dir / "irf.phu", {{sim.irf, 0.128}});

    struct Case {
        const char* name;
        const char* sets;
    };
    const Case cases[] = {
        {"wls_lcurve", "--set fit_method=poisson_wls --set n_lambda_test=8"},
        {"nnls_offset_search", "--set fit_method=unweighted_nnls --set auto_offset=true --set n_lambda_test=1"},
        {"mle_manual", "--set fit_method=poisson_mle --set n_lambda_test=1"},
        {"mle_lcurve", "--set fit_method=poisson_mle --set n_lambda_test=6"},
        {"wls_bootstrap", "--set fit_method=poisson_wls --set n_lambda_test=1 --set M=500 --bootstrap 12 -j 1"},
        {"nnls_bootstrap", "--set fit_method=unweighted_nnls --set n_lambda_test=1 --set M=500 --bootstrap 12 -j 2"},
    };
    const auto contents = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The environment of each run; the first is the reference. The C library
    // reads its tunables when the process starts, hence one child per run.
    struct Run {
        const char* tag;
        const char* env;
    };
    const Run runs[] = {
        {"default", ""},
        {"no_fma", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4"},
        {"sse2", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX,-SSE4_1,-SSE4_2,-SSSE3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> archives;
        for (const Run& run : runs) {
            const fs::path out = dir / (std::string(c.name) + "_" + run.tag + ".npz");
            const fs::path tables = dir / (std::string(c.name) + "_" + run.tag);
            const std::string cmd = std::string("env -u GLIBC_TUNABLES ") + run.env + " '" + cli.string() +
                                    "' fit '" + (dir / "decay.phu").string() + "' --irf '" + (dir / "irf.phu").string() +
                                    "' --set M=120 --set start_data=20 --set background_stop_bin=20 "
                                    "--set irf_background_stop_bin=20 --set include_rise_time=false " +
                                    c.sets + " --out '" + out.string() + "' --populations '" + tables.string() +
                                    "_populations.csv' --distribution '" + tables.string() + "_distribution.csv' > '" +
                                    out.string() + ".log' 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            archives.push_back(out);
        }
        for (std::size_t i = 1; i < archives.size(); ++i) {
            SCOPED_TRACE(runs[i].tag);
            const std::string compare =
                "python3 -c \"import sys, zipfile\n"
                "a, b = (zipfile.ZipFile(p) for p in sys.argv[1:3])\n"
                "names = [n for n in a.namelist() if n != 'elapsed_seconds.npy']\n"
                "sys.exit(0 if len(names) > 10 and sorted(a.namelist()) == sorted(b.namelist()) and "
                "all(a.read(n) == b.read(n) for n in names) else 1)\" '" +
                archives[0].string() + "' '" + archives[i].string() + "'";
            EXPECT_EQ(std::system(compare.c_str()), 0) << archives[0] << " and " << archives[i] << " differ";
            for (const char* table : {"_populations.csv", "_distribution.csv"}) {
                const std::string reference = contents(dir / (std::string(c.name) + "_" + runs[0].tag + table));
                EXPECT_FALSE(reference.empty()) << table;
                EXPECT_TRUE(reference == contents(dir / (std::string(c.name) + "_" + runs[i].tag + table)))
                    << table << " differs";
            }
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velorin::cli
