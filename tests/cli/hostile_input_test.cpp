// SPDX-License-Identifier: MIT
// The command line against inputs, settings and destinations a hostile user
// would pick: each case ends in a clean refusal with the documented exit status
// and a message naming the file or the field, never a crash, a hang or a
// replaced node.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/config_assembly.h"
#include "core/decay_simulation.h"
#include "histogram_file_io/histogram_writers.h"
#include "support/cli_run.h"

namespace velorin::cli {
namespace {

namespace fs = std::filesystem;

using Outcome = test::CliOutcome;
using test::last_line;
using test::run_cli;

class HostileInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(fs::path(VELORIN_BINARY_DIR) / "test_output" / ("cli_hostile_" + std::to_string(::getpid())));
        fs::remove_all(*folder_);
        fs::create_directories(*folder_);
        const auto sim = test::cli_record();
        histogram_file_io::write_phu(*folder_ / "decay.phu", {{sim.decay, 0.128}});
        histogram_file_io::write_phu(*folder_ / "irf.phu", {{sim.irf, 0.128}});
    }
    static void TearDownTestSuite() {
        fs::remove_all(*folder_);
        delete folder_;
    }
    static std::string p(const std::string& name) { return (*folder_ / name).string(); }
    static std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(*folder_ / name, std::ios::binary) << bytes;
        return p(name);
    }
    // A fit of the small record that takes well under a second.
    static std::vector<std::string> fit(std::vector<std::string> extra) {
        std::vector<std::string> args = {"fit", p("decay.phu"), "--irf", p("irf.phu"), "--set", "start_data=10",
                                         "--set", "offset_irf=0", "--set", "M=30", "--set", "n_lambda_test=1",
                                         "--set", "include_rise_time=false", "--set", "background_stop_bin=20",
                                         "--set", "irf_background_stop_bin=20"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    static fs::path* folder_;
};

fs::path* HostileInput::folder_ = nullptr;

// Every configuration file or --set that cannot be read is a usage error (2)
// whose first line names the file or option and the field.
TEST_F(HostileInput, ConfigurationEdgeCasesAreUsageErrorsNamingFileAndField) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string deep = write("deep.json", "{\"M\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    const std::string deep_top = write("deep_top.json", std::string(100000, '[') + std::string(100000, ']'));
    const std::string deep_object = write("deep_object.json", "{\"dt\": {\"a\": {\"b\": {}}}}");
    const std::string empty = write("empty.json", "");
    const std::string blank = write("blank.json", " \n\t\n");
    const std::string overflow = write("overflow.json", "{\"dt\": 1e999}");
    const std::string duplicate = write("duplicate.json", "{\"M\": 30, \"dt\": 0.1, \"M\": 40}");
    const std::string escape_key = write("escape_key.json", "{\"M\\u001b[2J\": 1}");
    const std::string escape_value = write("escape_value.json", "{\"M\": \"\\u001b]0;x\\u0007\"}");
    const std::string big = write("big.json", "{\"M\": 30" + std::string(1u << 20, ' ') + "}");
    const Case cases[] = {
        {{"--config", deep}, deep + ": field 'M' expects a 64-bit integer, got an array"},
        {{"--config", deep_top}, deep_top + ": expected a JSON object of field names"},
        {{"--config", deep_object}, deep_object + ": field 'dt' expects a real number, got an object"},
        {{"--config", empty}, empty + ": the configuration file is empty"},
        {{"--config", blank}, blank + ": the configuration file is empty"},
        {{"--config", overflow}, overflow + ": field 'dt' expects a real number, got a number beyond the 64-bit range"},
        {{"--config", duplicate}, duplicate + ": field 'M' is given twice"},
        {{"--config", escape_key}, escape_key + ": unknown field 'M\\x1b[2J'"},
        {{"--config", escape_value}, escape_value + ": field 'M' expects a 64-bit integer, got '\\x1b]0;x\\x07'"},
        {{"--config", big}, big + ": a configuration file holds at most 1 MB (1048576 bytes)"},
        {{"--set", "M=\x1b[2J"}, "--set: field 'M' expects a 64-bit integer, got '\\x1b[2J'"},
        {{"--set", "dt=1e999"}, "--set: field 'dt' expects a real number, got '1e999'"},
        {{"--set", "\x1b"}, "--set: expected FIELD=VALUE, got '\\x1b'"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_cli(fit(c.args));
        EXPECT_EQ(o.status, 2) << c.message << "\n" << o.err;
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "ERROR: ValidationError: " + c.message);
        EXPECT_EQ(o.out, "") << c.message;
    }
}

// Inputs and configuration files that are not regular files are refused before
// a byte is read (a FIFO would block, /dev/zero never ends).
TEST_F(HostileInput, NonRegularInputsAreRefusedAtOnce) {
    const fs::path fifo = *folder_ / "fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", *folder_ / "zero.phd");
    fs::create_symlink("/dev/urandom", *folder_ / "random.json");
    fs::create_symlink(p("decay.phu"), *folder_ / "linked.phu");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"inspect", fifo.string()}, fifo.string() + ": not a regular file"},
        {{"inspect", p("zero.phd")}, "/dev/zero: not a regular file"},
        {{"inspect", "/dev/urandom"}, "/dev/urandom: not a regular file"},
        {{"fit", fifo.string()}, fifo.string() + ": not a regular file"},
        {{"fit", p("decay.phu"), "--config", "/dev/zero"}, "/dev/zero: not a regular file"},
        {{"fit", p("decay.phu"), "--config", p("random.json")}, "/dev/urandom: not a regular file"},
        {{"fit", p("decay.phu"), "--config", fifo.string()}, fifo.string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_cli(c.args);
        EXPECT_EQ(o.status, 1) << c.message << "\n" << o.err;
        EXPECT_EQ(last_line(o.err), c.message);
    }
    const Outcome linked = run_cli({"inspect", p("linked.phu")});  // a link to a regular file is fine
    EXPECT_EQ(linked.status, 0) << linked.err;
}

TEST_F(HostileInput, OutputsNeverReplaceNodesOrEachOther) {
    const fs::path fifo = *folder_ / "out_fifo.npz";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("/dev/null", *folder_ / "null.npz");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the last line for status 1, the first for 2
    };
    const Case cases[] = {
        {{"--out", p("null.npz")}, 1, "/dev/null: not a regular file"},
        {{"--traces", fifo.string()}, 1, fifo.string() + ": not a regular file"},
        {{"--out", p("same.npz"), "--traces", p("same.npz")}, 2,
         "ERROR: ValidationError: --out and --traces name the same file: " + p("same.npz")},
        {{"--out", p("same"), "--traces", p("same.npz")}, 2,
         "ERROR: ValidationError: --out and --traces name the same file: " + p("same.npz")},
        {{"--out", ""}, 2, "ERROR: ValidationError: --out: the output path is empty"},
        {{"--traces", ""}, 2, "ERROR: ValidationError: --traces: the output path is empty"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_cli(fit(c.args));
        EXPECT_EQ(o.status, c.status) << c.message << "\n" << o.err;
        EXPECT_EQ(c.status == 1 ? last_line(o.err) : o.err.substr(0, o.err.find('\n')), c.message);
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(*folder_ / "null.npz"));
    EXPECT_FALSE(fs::exists(*folder_ / "same.npz"));

    // A read-only archive is replaced with its mode kept (when the user may write it at all).
    const std::string kept = write("kept.npz", "old");
    ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
    if (::access(kept.c_str(), W_OK) == 0) {
        const Outcome o = run_cli(fit({"--out", kept}));
        EXPECT_EQ(o.status, 0) << o.err;
        struct stat info {};
        ASSERT_EQ(::stat(kept.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0444u);
        EXPECT_GT(info.st_size, 3);
    }
}

// Counts near the top of the 64-bit range: the fit fails with a message, never
// succeeds with NaN or an all-zero distribution.
TEST_F(HostileInput, FitsThatOverflowFail) {
    for (const double scale : {1e300, 1e308}) {
        std::string text;
        for (int i = 0; i < 600; ++i) {
            const double t = i * 0.128;
            const double shape = t > 38.4 ? std::exp(-(t - 38.4) / 2.0) : std::exp(-std::pow((t - 38.4) / 0.3, 2));
            text += std::to_string(t) + " " + std::to_string(scale * (shape + 1e-3)) + "\n";
        }
        const std::string decay = write("huge.txt", text);
        const Outcome o = run_cli({"fit", decay, "--set", "use_gaussian_irf=true", "--set", "offset_irf=200", "--set",
                                   "M=30", "--set", "n_lambda_test=1", "--set", "include_rise_time=false"});
        EXPECT_EQ(o.status, 1) << scale << "\n" << o.out;
        EXPECT_TRUE(last_line(o.err).starts_with("The fit's ")) << last_line(o.err);
        EXPECT_NE(last_line(o.err).find("is not finite: decay counts up to 1.00"), std::string::npos) << last_line(o.err);
        EXPECT_EQ(o.out.find("nan"), std::string::npos);
    }
}

}  // namespace
}  // namespace velorin::cli
