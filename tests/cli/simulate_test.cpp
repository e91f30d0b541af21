// SPDX-License-Identifier: MIT
#include "cli/simulate_command.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "core/decay_simulation.h"
#include "histogram_file_io/ptu_image_reader.h"
#include <nlohmann/json.hpp>
#include "laplace_fit_backend/histogram_loading.h"
#include "support/scratch_folder.h"
#include "support/cli_run.h"

namespace velorin::cli {
namespace {

namespace fs = std::filesystem;

using test::ScratchFolder;

using Outcome = test::CliOutcome;
using test::last_line;
using test::run_cli;

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty string, so
// comparing two missing files would pass.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A short record, quick to simulate, with every setting away from its default.
const std::vector<std::string> kSmall = {"--bins",       "1024", "--bin-width",    "0.064", "--irf-position",
                                         "9.6",          "--irf-fwhm", "0.25",     "--peak-counts", "5000",
                                         "--background", "1.5",  "--lifetimes",    "0.5,2.5", "--fractions",
                                         "0.3,0.7",      "--seed", "42"};

// Mirrors kSmall flag for flag. If one changes without the other, the counts in
// WritesEveryFormatReadableByTheLoader stop matching.
core::DecaySimulationSettings small_settings() {
    core::DecaySimulationSettings s;
    s.bins = 1024;
    s.bin_width_ns = 0.064;
    s.irf_position_ns = 9.6;
    s.irf_fwhm_ns = 0.25;
    s.peak_counts = 5000;
    s.background = 1.5;
    s.lifetimes_ns = {0.5, 2.5};
    s.fractions = {0.3, 0.7};
    s.seed = 42;
    return s;
}

// Takes args by value and appends more to that copy, so shared lists such as outs stay unchanged.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Every option reaches the simulation, and every format reads back as the
// same counts through our own loader.
TEST(SimulateCommand, WritesEveryFormatReadableByTheLoader) {
    ScratchFolder folder;
    const core::SimulatedRecord expected = core::simulate_decay(small_settings());
    struct Case {
        const char* format;
        const char* extension;
        double bin_width_ns;
        // Formats other than PTU are also given --ptu-records generic, so the command must accept
        // the option with every format.
        const char* ptu_records = "generic";
    };
    const Case cases[] = {
        {"phu", ".phu", 0.064},
        {"phd", ".phd", static_cast<double>(0.064f)},
        {"marker", ".dat", 0.064},
        {"generic", ".txt", 0.064},
        {"ptu", ".ptu", 0.064},              // one generic T3 photon record per count
        {"ptu", ".ptu", 0.064, "picoharp"},  // PicoHarp T3 records
    };
    for (const auto& c : cases) {
        const fs::path decay = folder.path() / (std::string("decay") + c.extension);
        const fs::path irf = folder.path() / (std::string("irf") + c.extension);
        const Outcome o = run_cli(with({"simulate", "--out-decay", decay.string(), "--out-irf", irf.string(),
                                        "--format", c.format, "--ptu-records", c.ptu_records},
                                       kSmall));
        ASSERT_EQ(o.status, 0) << c.format << ": " << o.err;
        EXPECT_EQ(o.err, "");
        const auto d = backend::load_histogram_curves(decay);
        const auto i = backend::load_histogram_curves(irf);
        ASSERT_EQ(d.size(), 1u);
        ASSERT_EQ(i.size(), 1u);
        // Exact equality: the command and core::simulate_decay draw the same counts from seed 42.
        EXPECT_EQ(d[0].counts, expected.decay) << c.format;
        EXPECT_EQ(i[0].counts, expected.irf) << c.format;
        // value_or(0.0) turns a missing bin width into a failure of the 1e-12 check rather than a
        // crash.
        EXPECT_NEAR(d[0].bin_width_ns.value_or(0.0), c.bin_width_ns, 1e-12) << c.format;
        // The summary line repeats each setting as the command parsed it, so an option that never
        // reached the simulation would show here.
        EXPECT_NE(o.out.find("Simulated decay: lifetimes 0.5, 2.5 ns; photon fractions 0.3, 0.7; 1024 bins of "
                             "0.064 ns; peak 5000.0 counts; background 1.5 counts per bin; IRF FWHM 0.25 ns at "
                             "9.6 ns; seed 42\n"),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find("Decay written to: " + decay.string() + " ("), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("IRF written to: " + irf.string() + " ("), std::string::npos) << o.out;
    }
}

TEST(SimulateCommand, SameSeedSameBytesOtherSeedOtherBytes) {
    ScratchFolder folder;
    const auto run_into = [&](const std::string& stem, const std::string& seed) {
        const fs::path decay = folder.path() / (stem + ".phd");
        const fs::path irf = folder.path() / (stem + "_irf.phd");
        const Outcome o = run_cli(with(
            {"simulate", "--out-decay", decay.string(), "--out-irf", irf.string(), "--bins", "2048", "--seed", seed},
            {}));
        EXPECT_EQ(o.status, 0) << o.err;
        return file_bytes(decay) + file_bytes(irf);
    };
    const std::string first = run_into("a", "7");
    // For PHD, 864 header bytes plus 4 bytes per bin, for two files: 2 × (864 + 8192) = 18112
    // bytes.
    EXPECT_EQ(first.size(), 2u * (864u + 2048u * 4u));  // the .phd name chose PHD
    EXPECT_EQ(run_into("b", "7"), first);
    EXPECT_NE(run_into("c", "8"), first);
}

// With three lifetimes and no fractions, each fraction is 1/3, printed as the double
// 0.3333333333333333.
TEST(SimulateCommand, LifetimesWithoutFractionsShareThePhotonsEqually) {
    ScratchFolder folder;
    const Outcome o = run_cli({"simulate", "--out-decay", (folder.path() / "d.phu").string(), "--out-irf",
                               (folder.path() / "i.phu").string(), "--bins", "512", "--lifetimes", "1,2,4"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("lifetimes 1.0, 2.0, 4.0 ns; photon fractions 0.3333333333333333, 0.3333333333333333, "
                         "0.3333333333333333;"),
              std::string::npos)
        << o.out;
}

// Malformed arguments are usage errors (status 2); settings that parse but
// make no sense fail with status 1 and their message as the last line of
// standard error. Either way nothing is written.
TEST(SimulateCommand, BadArgumentsAndSettingsWriteNothing) {
    ScratchFolder folder;
    const std::string decay = (folder.path() / "decay.phu").string();
    const std::string irf = (folder.path() / "irf.phu").string();
    const std::vector<std::string> outs = {"simulate", "--out-decay", decay, "--out-irf", irf};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // last line of standard error, for status 1
    };
    // Status-2 cases leave message empty, since only status-1 messages are compared.
    const Case cases[] = {
        {{"simulate", "--out-decay", decay}, 2, ""},
        {with(outs, {"--format", "tiff"}), 2, ""},
        {with(outs, {"--lifetimes", "0.4,abc"}), 2, ""},
        {with(outs, {"--lifetimes", "0.4,"}), 2, ""},
        {with(outs, {"--bin-width", "0,128"}), 2, ""},  // a decimal comma is no number here
        {with(outs, {"--background", "nan"}), 2, ""},
        {with(outs, {"--bins", "many"}), 2, ""},
        {with(outs, {"--seed", "-1"}), 2, ""},
        {with(outs, {"--seed", "18446744073709551616"}), 2, ""},
        {with(outs, {"--fractions", "0.6,0.3"}), 1, "fractions must sum to 1, they sum to 0.8999999999999999"},
        {with(outs, {"--lifetimes", "1,2,3", "--fractions", "0.5,0.5"}), 1,
         "fractions must give one value per lifetime (3 lifetimes, 2 fractions)"},
        {with(outs, {"--bins", "1"}), 1, "bins must be between 2 and 1048576, got 1"},
        {with(outs, {"--bins", "100"}), 1, "IRF position must lie inside the record (0 to 12.8 ns), got 25.6"},
        {with(outs, {"--format", "phd"}), 1, decay + ": a PHD file must be named *.phd to be read back as PHD"},
        // Two outputs naming one file is a usage error, found before anything is simulated.
        {{"simulate", "--out-decay", decay, "--out-irf", decay}, 2, ""},
        {{"simulate", "--out-decay", "", "--out-irf", irf}, 2, ""},
    };
    // Every case uses the same two paths. Checking after each case shows that no case, whether a
    // usage error or a failed setting, left a file behind.
    for (const auto& c : cases) {
        const Outcome o = run_cli(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(o.status, c.status) << joined << "\n" << o.err;
        if (c.status == 1) {
            EXPECT_EQ(last_line(o.err), c.message) << joined;
        }
        EXPECT_FALSE(fs::exists(decay)) << joined;
        EXPECT_FALSE(fs::exists(irf)) << joined;
    }
    const std::string text_decay = (folder.path() / "decay.phd").string();
    const Outcome o = run_cli({"simulate", "--out-decay", text_decay, "--out-irf", irf, "--format", "generic"});
    EXPECT_EQ(o.status, 1);
    // Output file names are checked against the format, because the loader picks its reader from
    // the extension.
    EXPECT_EQ(last_line(o.err), text_decay + ": a generic text file must not be named *.phd; it would be read as binary");
    const std::string ptu_decay = (folder.path() / "decay.phu").string();
    const Outcome named_phu = run_cli({"simulate", "--out-decay", ptu_decay, "--out-irf", irf, "--format", "ptu"});
    EXPECT_EQ(last_line(named_phu.err), ptu_decay + ": a PTU file must not be named *.phu; it would be read as PHU");
    // PicoHarp T3 records hold 4096 micro-time bins; the default record has 65536.
    const std::string wide = (folder.path() / "wide.ptu").string();
    const std::string wide_irf = (folder.path() / "wide_irf.ptu").string();
    const Outcome too_wide =
        run_cli({"simulate", "--out-decay", wide, "--out-irf", wide_irf, "--ptu-records", "picoharp"});
    // The default curve of 65536 bins is too wide for PicoHarp T3 records, which hold at most
    // 4096. Neither file may be written.
    EXPECT_EQ(last_line(too_wide.err), wide + ": these T3 records hold 1 to 4096 micro-time bins; the curve has 65536");
    EXPECT_FALSE(fs::exists(wide));
    EXPECT_FALSE(fs::exists(wide_irf));
}

TEST(SimulateCommand, UnwritableFileFailsWithTheSystemsReason) {
    ScratchFolder folder;
    // The parent folder "missing" does not exist. Opening the file fails with the system's
    // no-such-file reason.
    const fs::path decay = folder.path() / "missing" / "decay.phu";
    const Outcome o = run_cli({"simulate", "--out-decay", decay.string(), "--out-irf",
                               (folder.path() / "irf.phu").string(), "--bins", "512"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(last_line(o.err), decay.string() + ": cannot write the file: No such file or directory");
}

TEST(SimulateCommand, HelpDocumentsEveryOption) {
    const Outcome o = run_cli({"simulate", "--help"});
    EXPECT_EQ(o.status, 0);
    for (const char* option : {"--out-decay", "--out-irf", "--format", "--lifetimes", "--fractions", "--bin-width",
                               "--bins", "--peak-counts", "--background", "--irf-fwhm", "--irf-position", "--seed",
                               "--ptu-records", "--image", "--region", "--out-truth", "--frames",
                               "--bidirectional", "--sin-correction", "--incomplete-first"}) {
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
    }
    // The help must show the default bin count, not just the option name.
    EXPECT_NE(o.out.find("65536"), std::string::npos);  // defaults are shown
}

// The bundled examples must be exactly what the commands in their README
// make: each "velorin-cli simulate ..." line is run again in a scratch
// folder and the files compared byte for byte.
TEST(SimulateCommand, BundledExamplesRegenerateByteForByte) {
    // The examples folder sits two levels above the test data folder.
    const fs::path examples = fs::path(VELORIN_TEST_DATA_DIR).parent_path().parent_path() / "examples";
    std::ifstream readme(examples / "README.md");
    ASSERT_TRUE(readme) << "examples/README.md is missing";
    std::vector<std::vector<std::string>> commands;
    for (std::string line; std::getline(readme, line);) {
        const auto at = line.find("velorin-cli simulate ");
        // Only lines that begin with the command after leading spaces count, so prose that
        // mentions it mid-line is skipped.
        if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
        // Drops "velorin-cli " and splits the rest on whitespace. A quoted argument with spaces
        // would not survive this split.
        std::istringstream words(line.substr(at + std::string("velorin-cli ").size()));
        std::vector<std::string> args{std::istream_iterator<std::string>(words), {}};
        commands.push_back(args);
    }
    ASSERT_EQ(commands.size(), 2u) << "one command for the PHU pair, one for the PHD pair";

    ScratchFolder folder;
    // The README's output paths are relative, such as examples/…, so the runs must happen inside
    // the scratch folder, which is given its own examples subfolder. The working directory is
    // restored afterwards; only EXPECTs sit between, so the restore always runs.
    const fs::path previous = fs::current_path();
    fs::create_directory(folder.path() / "examples");
    fs::current_path(folder.path());
    int compared = 0;
    for (const auto& args : commands) {
        const Outcome o = run_cli(args);
        EXPECT_EQ(o.status, 0) << o.err;
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] != "--out-decay" && args[i] != "--out-irf") continue;
            const fs::path made = folder.path() / args[i + 1];
            // The shipped file is the same relative path taken from the folder that contains
            // examples.
            const fs::path shipped = examples.parent_path() / args[i + 1];
            EXPECT_EQ(file_bytes(made), file_bytes(shipped)) << args[i + 1];
            ++compared;
        }
    }
    fs::current_path(previous);
    // Two commands, each naming a decay and an IRF: 4 files compared.
    EXPECT_EQ(compared, 4);
}

// A simulated scan reads back as an image whose regions hold the decays
// the truth file promises (Poisson scatter around them), in the frames it names.
TEST(SimulateCommand, ImageScanReadsBackWithItsTruth) {
    ScratchFolder folder;
    const fs::path scan = folder.path() / "scan.ptu";
    // 32 × 24 pixels. A sync period of 12.5 ns with 0.1 ns bins gives 125 bins. The third region
    // (columns 8–23, rows 6–17) overlaps both halves. --incomplete-first adds a partial leading
    // frame.
    const Outcome o = run_cli({"simulate", "--image", "32x24", "--out-decay", scan.string(), "--out-irf",
                               (folder.path() / "irf.ptu").string(), "--frames", "2", "--incomplete-first", "3",
                               "--bidirectional", "--sync-period", "12.5", "--bin-width", "0.1", "--region",
                               "0,0,16,24@0.5", "--region", "16,0,32,24@6.0@1@0@400", "--region",
                               "8,6,24,18@1.0,3.0@0.3,0.7@0.2", "--background", "0.01", "--seed", "7"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::ifstream truth_file(folder.path() / "scan.truth.json");
    const auto truth = nlohmann::json::parse(truth_file);
    // Frame 0 is the incomplete leading frame, so only frames 1 and 2 are complete.
    EXPECT_EQ(truth["frames"]["complete_frame_numbers"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(truth["micro_times_folded_over_period"], true);

    const histogram_file_io::PtuImage image = histogram_file_io::read_ptu_image(scan);
    ASSERT_EQ(image.cube.width(), 32u);
    ASSERT_EQ(image.cube.height(), 24u);
    ASSERT_EQ(image.cube.bins(), 125u);
    EXPECT_EQ(image.frames_found, 3u);
    EXPECT_EQ(image.frames_used, 2u);
    // Every photon written is either in the image or in a dropped frame, and none falls outside
    // the lines.
    EXPECT_EQ(image.photons_in_image + image.photons_in_dropped_frames, truth["photons_written"].get<std::uint64_t>());
    EXPECT_EQ(image.photons_outside_lines, 0u);

    const auto& regions = truth["regions"];
    // The per-pixel background is spread evenly over the 125 bins.
    const double background = truth["background_per_pixel"].get<double>() / 125.0;
    for (std::size_t r = 0; r < regions.size(); ++r) {
        std::vector<double> observed(125, 0.0), expected(125, 0.0);
        for (std::size_t y = 0; y < 24; ++y)
            for (std::size_t x = 0; x < 32; ++x) {
                // Later regions paint over earlier ones. Each pixel belongs only to the last
                // region that covers it, so overlapping pixels are not counted twice.
                int top = -1;  // the last region covering the pixel
                for (std::size_t q = 0; q < regions.size(); ++q)
                    if (x >= regions[q]["x0"] && x < regions[q]["x1"] && y >= regions[q]["y0"] && y < regions[q]["y1"])
                        top = static_cast<int>(q);
                if (top != static_cast<int>(r)) continue;
                // Adds the pixel's decay into observed. The index y × 32 + x is row-major over the
                // 32-pixel width.
                image.cube.add_pixel_decay(0, y * 32 + x, observed);
                for (std::size_t i = 0; i < 125; ++i)
                    expected[i] += background + regions[r]["photons_per_pixel"].get<double>() *
                                                    regions[r]["expected_decay"][i].get<double>();
            }
        // Pearson χ² against the summed expected counts. Under Poisson scatter alone, χ² per bin
        // is about 1, hence the 0.7 to 1.4 window.
        double chi2 = 0.0;
        for (std::size_t i = 0; i < 125; ++i)
            chi2 += (observed[i] - expected[i]) * (observed[i] - expected[i]) / expected[i];
        EXPECT_GT(chi2 / 125.0, 0.7) << "region " << r;
        EXPECT_LT(chi2 / 125.0, 1.4) << "region " << r;
    }
}

TEST(SimulateCommand, ImageOptionsAreCheckedBeforeAnythingIsWritten) {
    ScratchFolder folder;
    const std::string scan = (folder.path() / "scan.ptu").string(), irf = (folder.path() / "irf.ptu").string();
    // The cases: a malformed size, a bin count with --image, a region reaching column 9 of an
    // 8-wide image, and a region without a lifetime. Each must be rejected as a usage error before
    // the scan file exists.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--image", "32by24"}, {"--image", "8x8", "--bins", "100"},
          {"--image", "8x8", "--region", "0,0,9,8@1"}, {"--image", "8x8", "--region", "0,0,4,4"}}) {
        std::vector<std::string> args = {"simulate", "--out-decay", scan, "--out-irf", irf};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome o = run_cli(args);
        EXPECT_EQ(o.status, 2) << extra.back() << o.err;
        EXPECT_FALSE(fs::exists(scan));
    }
}

}  // namespace
}  // namespace velorin::cli
