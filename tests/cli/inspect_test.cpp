// SPDX-License-Identifier: MIT
#include "cli/inspect_command.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "common/format.h"
#include "histogram_file_io/file_builders.h"
#include "histogram_file_io/ptu_reader.h"
#include "histogram_file_io/ptu_writer.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "support/cli_run.h"

namespace velorin::cli {
namespace {

using velorin::testing::make_four_curve_phu;
using velorin::testing::make_phd;
using velorin::testing::ScratchFolder;

using Outcome = test::CliOutcome;
using test::last_line;
using test::run_cli;

// Each input format goes through the inspect command. Its JSON must hold one object per curve,
// with the same counts and channel that backend::load_histogram_curves reports for the same file.
TEST(Inspect, EveryFormat) {
    ScratchFolder dir;
    struct Case {
        const char* file;
        std::string bytes;
        std::size_t curves;
        std::string source_format;
    };
    const Case cases[] = {
        {"g.txt", "t y\n-0.5 1\n0 2.5\n", 1, "Generic two-column ASCII (time in ns)"},
        {"m.dat", "#counts\n4\n5\n", 1, "PicoQuant marker ASCII"},
        {"p.phd", make_phd({1, 2, 3}, 0.004f), 1, "PicoHarp 300 PHD"},
        {"u.phu", make_four_curve_phu(), 4, "MultiHarp 150 PHU"},
        {"t.ptu", "", 2, "PTU"},
    };
    // Two channels of T3 photon records.
    histogram_file_io::write_ptu_t3(dir.path() / "t.ptu", {{{1, 5, 2}, 0.1}, {{0, 0, 7}, 0.1}},
                                    histogram_file_io::PTU_GENERIC_T3);
    for (const auto& c : cases) {
        // dir.write creates the file from the bytes and returns its path. The PTU file already
        // exists, so only its path is built.
        const auto path = c.bytes.empty() ? dir.path() / c.file : dir.write(c.file, c.bytes);
        const Outcome o = run_cli({"inspect", path.string()});
        ASSERT_EQ(o.status, 0) << c.file << o.err;
        EXPECT_EQ(o.err, "");
        // The output must be a single JSON array ending in one newline, with nothing printed after
        // it.
        ASSERT_TRUE(o.out.ends_with("]\n"));
        const auto json = nlohmann::json::parse(o.out);
        ASSERT_TRUE(json.is_array());
        ASSERT_EQ(json.size(), c.curves) << c.file;
        // The backend loader is the reference. The CLI must report exactly the counts and channels
        // the library reads.
        const auto expected = backend::load_histogram_curves(path);
        for (std::size_t i = 0; i < c.curves; ++i) {
            const auto& object = json[i];
            EXPECT_EQ(object["path"], path.string());
            EXPECT_EQ(object["counts"].get<std::vector<double>>(), expected[i].counts);
            EXPECT_EQ(object["source_format"], c.source_format);
            EXPECT_EQ(object["curve_index"], static_cast<std::int64_t>(i));
            EXPECT_EQ(object["curve_count"], static_cast<std::int64_t>(c.curves));
            // The input channel where the file names one: PHD routing channel 0, PTU channels 0 and 1.
            if (expected[i].channel) {
                EXPECT_EQ(object["channel"], *expected[i].channel);
            } else {
                EXPECT_TRUE(object["channel"].is_null());
            }
        }
    }
    // Key order and nulls, on the marker export (no channels, no bin width, no origin).
    const Outcome m = run_cli({"inspect", (dir.path() / "m.dat").string()});
    // Compared as raw text to pin down key order, "4.0" for whole reals, and null for each field a
    // marker export lacks.
    EXPECT_EQ(m.out, "[{\"path\":\"" + (dir.path() / "m.dat").string() +
                         "\",\"counts\":[4.0,5.0],\"channels_declared\":null,\"bin_width_ns\":null,"
                         "\"source_format\":\"PicoQuant marker ASCII\",\"curve_index\":0,\"curve_count\":1,"
                         "\"time_origin_ns\":null,\"channel\":null}]\n");
    const auto g = nlohmann::json::parse(run_cli({"inspect", (dir.path() / "g.txt").string()}).out)[0];
    // The times -0.5 and 0 give a bin width of 0.5 and an origin of -0.5. The two columns count as
    // two declared channels.
    EXPECT_EQ(g["channels_declared"], 2);
    EXPECT_EQ(g["bin_width_ns"].get<double>(), 0.5);
    EXPECT_EQ(g["time_origin_ns"].get<double>(), -0.5);
    const auto t = nlohmann::json::parse(run_cli({"inspect", (dir.path() / "t.ptu").string()}).out);
    // The second PTU channel written above, {0, 0, 7}, comes back as curve 1 on channel 1.
    EXPECT_EQ(t[1]["channel"], 1);
    EXPECT_EQ(t[1]["counts"].get<std::vector<double>>(), (std::vector<double>{0, 0, 7}));
    EXPECT_EQ(nlohmann::json::parse(run_cli({"inspect", (dir.path() / "p.phd").string()}).out)[0]["channel"], 0);
}

// --curve selects one curve, but curve_count still gives the file's total of 4. The 10 declared
// channels and the first count of 200 come from make_four_curve_phu.
TEST(Inspect, OneCurve) {
    ScratchFolder dir;
    const auto path = dir.write("u.phu", make_four_curve_phu());
    const Outcome o = run_cli({"inspect", path.string(), "--curve", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["curve_index"], 2);
    EXPECT_EQ(json[0]["curve_count"], 4);
    EXPECT_EQ(json[0]["channels_declared"], 10);
    EXPECT_EQ(json[0]["counts"][0].get<double>(), 200.0);
    // Accepts the --curve=+0 form with a leading plus, and the option may come before the path.
    EXPECT_EQ(nlohmann::json::parse(run_cli({"inspect", "--curve=+0", path.string()}).out)[0]["curve_index"], 0);
}

// Each value round-trips through repr and the JSON output bit for bit. The set includes the
// smallest subnormal (5e-324), the largest double, 2^32 − 1, and values like 0.1 that have no
// exact binary form.
TEST(Inspect, RealsReadBackExactly) {
    const std::vector<double> awkward = {0.1,     0.30000000000000004, 1e-300, 5e-324, 1.7976931348623157e308,
                                         -2.5e-8, 123456789.12345679,  1e16,   1e22,   4294967295.0};
    std::string text = "t y\n";
    for (std::size_t i = 0; i < awkward.size(); ++i) {
        // The times are written as 0e-1, 1e-1, 2e-1 and so on. Steps of 0.1 are inexact, so the
        // bin width is compared with the loader's value rather than with 0.1.
        text += std::to_string(i) + "e-1 " + velorin::repr(awkward[i]) + "\n";
    }
    ScratchFolder dir;
    const auto generic = dir.write("g.txt", text);
    const auto phd = dir.write("p.phd", make_phd({1}, 0.004f));
    // Whatever the C locale says about decimal separators.
    const char* german = std::setlocale(LC_ALL, "de_DE.UTF-8");
    const Outcome g = run_cli({"inspect", generic.string()});
    const Outcome p = run_cli({"inspect", phd.string()});
    // The C locale is restored before any ASSERT can return early, so a failure cannot leave later
    // tests in the German locale.
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(g.status, 0) << g.err;
    const auto curve = nlohmann::json::parse(g.out)[0];
    const auto loaded = backend::load_histogram(generic);
    EXPECT_EQ(curve["counts"].get<std::vector<double>>(), awkward);
    EXPECT_EQ(curve["bin_width_ns"].get<double>(), *loaded.bin_width_ns);  // a median of inexact steps
    // PHD stores the bin width as the float 0.004f. Widened to double it is 0.004000000189989805,
    // and the output must print every digit of it.
    EXPECT_EQ(nlohmann::json::parse(p.out)[0]["bin_width_ns"].get<double>(), 0.004000000189989805);
    EXPECT_NE(p.out.find("0.004000000189989805"), std::string::npos);
    // The skip comes after the checks, so the C-locale results still count. It only marks that the
    // comma-decimal locale went untested.
    if (german == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not installed; checked in the C locale only";
}

// Each failure exits with 1, prints nothing on standard output, and ends standard error with the
// path and reason.
TEST(Inspect, FailuresExitWithOneAndTheMessageLast) {
    ScratchFolder dir;
    const auto phu = dir.write("u.phu", make_four_curve_phu());
    const auto bad = dir.write("b.txt", "0 1\n1 2\nnope\n");
    struct Case {
        std::vector<std::string> args;
        std::string last_line;
    };
    const Case cases[] = {
        {{"inspect", phu.string(), "--curve", "4"}, phu.string() + ": histogram curve index 4 is outside 0..3"},
        {{"inspect", phu.string(), "--curve", "-1"}, phu.string() + ": histogram curve index -1 is outside 0..3"},
        {{"inspect", bad.string()}, bad.string() + ": expected exactly two numeric columns on line 3"},
        {{"inspect", (dir.path() / "none.phd").string()}, (dir.path() / "none.phd").string() + ": no such file"},
        {{"inspect", dir.path().string()}, dir.path().string() + ": cannot read the file: Is a directory"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_cli(c.args);
        EXPECT_EQ(o.status, 1) << c.last_line;
        EXPECT_EQ(o.out, "") << c.last_line;
        EXPECT_EQ(last_line(o.err), c.last_line);
    }
}

// Each malformed command line exits with 2 and nothing on standard output. Standard error gets
// exactly two lines: a prefixed message and a pointer to --help.
TEST(Inspect, UsageErrorsExitWithTwoAndUsage) {
    ScratchFolder dir;
    const std::string path = dir.write("g.txt", "0 1\n1 2\n").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"inspect"},
        {"inspect", path, "--curve", "1.5"},
        {"inspect", path, "--curve", "true"},
        {"inspect", path, "--curve", "0x1"},
        {"inspect", path, "--curve", "1e0"},
        {"inspect", path, "--curve", "99999999999999999999"},
        {"inspect", path, "--curve"},
        {"inspect", path, "--bogus"},
        {"inspect", path, path},
        {"frobnicate"},
    };
    for (const auto& args : cases) {
        const Outcome o = run_cli(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(o.status, 2) << joined;
        EXPECT_EQ(o.out, "") << joined;
        // One line naming the command and the problem, one pointing to its help.
        EXPECT_TRUE(o.err.starts_with(!args.empty() && args[0] == "inspect" ? "velorin-cli inspect: " : "velorin-cli: ")) << joined << o.err;
        EXPECT_TRUE(o.err.ends_with(" --help' for more information.\n")) << joined << o.err;
        // Exactly two newlines, so no stack of error lines and no stray blank line.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << joined << o.err;
        EXPECT_EQ(o.err.find("Error:"), std::string::npos) << joined << o.err;
    }
}

TEST(Inspect, HelpDocumentsTheCommand) {
    const Outcome top = run_cli({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("inspect"), std::string::npos);
    const Outcome o = run_cli({"inspect", "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("--curve"), std::string::npos);
    EXPECT_NE(o.out.find("time_origin_ns"), std::string::npos);
    EXPECT_EQ(o.err, "");
}

// A scanned image adds its pixels, frames and channels to each curve; a
// plain time-tagged file does not.
TEST(Inspect, ScannedImageReportsItsImage) {
    ScratchFolder dir;
    histogram_file_io::PtuScanSettings scan;
    scan.pixels_x = 6;
    scan.lines = 4;
    scan.frames = 2;
    // One line in a third frame makes it incomplete. The file then reports 3 frames found and 2
    // complete.
    scan.last_frame_lines = 1;
    scan.bidirectional = true;
    histogram_file_io::write_ptu_scan(dir.path() / "scan.ptu", scan,
                                      [](std::size_t, std::size_t, std::size_t x, auto& out) {
                                          out.push_back({0, static_cast<std::uint32_t>(x)});
                                          out.push_back({2, 3});
                                      });
    const Outcome o = run_cli({"inspect", (dir.path() / "scan.ptu").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    // Channels 0 and 2 give two curves. The image block is checked on the second.
    ASSERT_EQ(json.size(), 2u);  // channels 0 and 2
    const auto& image = json[1]["image"];
    EXPECT_EQ(image["width"], 6);
    EXPECT_EQ(image["height"], 4);
    EXPECT_EQ(image["frames_found"], 3);
    EXPECT_EQ(image["frames_complete"], 2);
    EXPECT_EQ(image["channels"], nlohmann::json::array({0, 2}));
    EXPECT_EQ(image["bidirectional"], true);
    // 2 photons × 2 complete frames × 6 × 4 pixels = 96. The partial frame holds 2 × 6 = 12.
    EXPECT_EQ(image["photons_in_image"], 2 * 2 * 6 * 4);
    EXPECT_EQ(image["photons_in_incomplete_frames"], 2 * 6);

    // A recorded file from the test data folder: 256 pixels wide, 5 complete frames, photons on
    // channel 1 only.
    const auto real = nlohmann::json::parse(
        run_cli({"inspect", (std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real/ptu/picoharp_t3_flim_image.ptu").string()})
            .out);
    EXPECT_EQ(real[0]["image"]["width"], 256);
    EXPECT_EQ(real[0]["image"]["frames_complete"], 5);
    EXPECT_EQ(real[0]["image"]["channels"], nlohmann::json::array({1}));
    histogram_file_io::write_ptu_t3(dir.path() / "plain.ptu", {{{1, 5, 2}, 0.1}}, histogram_file_io::PTU_GENERIC_T3);
    // A T3 file with no line or frame markers gets no "image" key at all.
    EXPECT_FALSE(nlohmann::json::parse(run_cli({"inspect", (dir.path() / "plain.ptu").string()}).out)[0].contains("image"));
}

}  // namespace
}  // namespace velorin::cli
