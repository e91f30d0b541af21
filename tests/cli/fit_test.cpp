// SPDX-License-Identifier: MIT
#include "cli/fit_command.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "core/decay_simulation.h"
#include "histogram_file_io/histogram_writers.h"
#include "laplace_fit_backend/fit_quality.h"
#include "laplace_fit_backend/npz_probe.h"
#include "support/cli_run.h"

namespace velorin::cli {
namespace {

namespace fs = std::filesystem;
using test::last_line;

// All tests share one folder and the input records, which are written once per process before the
// first test runs.
class FitCommand : public ::testing::Test {
protected:
    // irf.phu holds two curves: a 10-bin all-zero curve 0, then the real IRF as curve 1, which is
    // why the tests pass --irf-curve 1. dark_irf.txt has 600 zero bins, so its IRF area is zero.
    static void SetUpTestSuite() {
        // One folder per process: CTest runs the tests of this suite in parallel processes.
        folder_ = new fs::path(fs::path(VELORIN_BINARY_DIR) / "test_output" / ("cli_fit_" + std::to_string(::getpid())));
        // Clears output left by an earlier process with the same pid, e.g. a cancelled.npz that
        // would defeat the existence checks.
        fs::remove_all(*folder_);
        fs::create_directories(*folder_);
        const auto sim = test::cli_record();
        histogram_file_io::write_phu(*folder_ / "decay.phu", {{sim.decay, 0.128}});
        histogram_file_io::write_phu(*folder_ / "irf.phu", {{std::vector<double>(10, 0.0), 0.128}, {sim.irf, 0.128}});
        histogram_file_io::write_generic_ascii(*folder_ / "dark_irf.txt", {std::vector<double>(600, 0.0), 0.128});
    }
    // Only the path object is freed; the files stay on disk for inspection.
    static void TearDownTestSuite() { delete folder_; }

    using Outcome = test::CliOutcome;

    // Prepends the subcommand, so each test passes only the arguments of fit.
    static Outcome run_cli(std::vector<std::string> args) {
        args.insert(args.begin(), "fit");
        return test::run_cli(std::move(args));
    }

    // std::getline drops the final newline, so text ending in "\n" yields no empty last line.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    static std::string p(const char* name) { return (*folder_ / name).string(); }

    // The window of the small record: 590 fitted bins, a short grid, fixed strength.
    static std::vector<std::string> small_settings() {
        // Each setting is a separate "--set" pair. Tests append more pairs after these, and a
        // later pair for the same field overrides the earlier one.
        return {"--set", "start_data=10",     "--set", "background_stop_bin=20", "--set", "irf_background_stop_bin=20",
                "--set", "offset_irf=0",      "--set", "M=30",                   "--set", "k_min=0.01",
                "--set", "k_max=20",          "--set", "n_lambda_test=1",        "--set", "include_rise_time=false"};
    }

    static fs::path* folder_;
};

fs::path* FitCommand::folder_ = nullptr;

TEST_F(FitCommand, EachMethodRunsEndToEnd) {
    for (const char* method : {"poisson_wls", "unweighted_nnls", "poisson_mle"}) {
        // Given without an extension: the command appends ".npz" to the archive and ".txt" to the
        // traces, as the checks further down expect.
        const std::string archive = p(method);
        std::vector<std::string> args = {p("decay.phu"), "--irf", p("irf.phu"), "--irf-curve", "1", "--set",
                                         std::string("fit_method=") + method, "--out", archive, "--traces",
                                         p((std::string(method) + "_traces").c_str())};
        for (const auto& s : small_settings()) args.push_back(s);
        const Outcome o = run_cli(args);
        ASSERT_EQ(o.status, 0) << method << "\n" << o.err;
        // Standard error holds only the fit's doubts (this record's offset of 0 misses the rise by half a bin).
        for (const std::string& line : lines(o.err)) EXPECT_TRUE(line.starts_with("Warning: ")) << line;
        const auto out = lines(o.out);
        // At least the 16 summary rows, 3 deviance rows, the mean lifetime row and the 2 export
        // lines must be present, besides the core's log.
        ASSERT_GE(out.size(), 21u);
        EXPECT_NE(o.out.find("  fit_method = " + std::string(method)), std::string::npos);  // the core's log

        // The 16 summary rows and the 3 regions' deviances, the averages and populations, then the two export lines.
        const auto first = std::find_if(out.begin(), out.end(),
                                        [](const std::string& l) { return l.rfind("Fit method\t", 0) == 0; });
        ASSERT_GE(out.end() - first, 21);
        const std::vector<std::string> rows(first, first + 16);
        // rfind(prefix, 0) == 0 tests whether a line starts with the prefix.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(first[16 + k].rfind(std::string("Poisson deviance / bin, ") + backend::FIT_REGION_NAMES[static_cast<std::size_t>(k)] + "\t", 0), 0u)
                << first[16 + k];
        EXPECT_EQ(first[19].rfind("Intensity-weighted mean lifetime\t", 0), 0u) << first[19];
        // Only the labels of the first nine rows are checked, in order; rows 9 to 14 go unchecked
        // apart from the last, which is tested below.
        const char* quantities[] = {"Fit method", "Decay", "IRF", "Fitted bins", "Elapsed time", "Background",
                                    "Selected lambda", "IRF offset", "Rise time"};
        for (std::size_t i = 0; i < std::size(quantities); ++i)
            EXPECT_EQ(rows[i].substr(0, rows[i].find('\t')), quantities[i]) << rows[i];
        EXPECT_EQ(rows[1], "Decay\tdecay.phu");
        EXPECT_EQ(rows[2], "IRF\tirf.phu");
        // 590 is the 600-bin record minus start_data=10.
        EXPECT_EQ(rows[3], "Fitted bins\t590");
        EXPECT_EQ(rows[8], "Rise time\tnot included");
        EXPECT_EQ(rows[15].substr(0, 21), "Photon fractions sum\t");
        EXPECT_EQ(out[out.size() - 2], "Results exported to: " + archive + ".npz");
        EXPECT_EQ(out.back(), "Traces exported to: " + p(method) + "_traces.txt");
        // One line more than the 590 fitted bins.
        EXPECT_EQ(lines([&] {
                      std::ifstream in(p(method) + "_traces.txt");
                      return std::string(std::istreambuf_iterator<char>(in), {});
                  }())
                      .size(),
                  591u);

        // continue skips only the archive checks, and the loop goes on to the next method.
        if (!test::numpy_available()) continue;
        const auto members = test::read_npz(archive + ".npz");
        ASSERT_TRUE(members.has_value()) << method;
        EXPECT_EQ(members->size(), 87u);
        // Only the length of the stored method string is compared.
        EXPECT_EQ(test::member(*members, "config_fit_method")["value"].size(), std::string(method).size());
        EXPECT_EQ(test::member(*members, "irf_curve_index")["value"], 1);
        EXPECT_EQ(test::member(*members, "config_M")["value"], 30);
        EXPECT_EQ(test::member(*members, "t")["shape"], nlohmann::json({590}));
    }
}

// A fit whose populations all sit at an end of the grid resolves no lifetime:
// it still exits 0 (its nan averages are documented), but says so on stderr.
TEST_F(FitCommand, AFitWithNoLifetimeInsideTheGridSaysSo) {
    // Baseline run: the small settings' grid must not trigger the warning.
    std::vector<std::string> args = {p("decay.phu"), "--irf", p("irf.phu"), "--irf-curve", "1"};
    for (const auto& s : small_settings()) args.push_back(s);
    const Outcome inside = run_cli(args);
    ASSERT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.err.find("Warning: every population"), std::string::npos) << inside.err;

    // Lifetimes of 0.01–0.1 ns only: the record's 1 and 8 ns lie beyond the grid's long end.
    for (const char* s : {"k_min=10", "k_max=100"}) {
        args.push_back("--set");
        args.push_back(s);
    }
    const Outcome beyond = run_cli(args);
    ASSERT_EQ(beyond.status, 0) << beyond.err;
    // The end-of-grid note appears in the summary on standard output, and the warning below
    // appears on standard error.
    EXPECT_NE(beyond.out.find("end of grid"), std::string::npos) << beyond.out;
    EXPECT_NE(beyond.err.find("Warning: every population lies at an end of the lifetime grid (0.01 to 0.1 ns), so "
                              "no lifetime was resolved"),
              std::string::npos)
        << beyond.err;
}

TEST_F(FitCommand, GaussianIrfNeedsNoIrfFile) {
    std::vector<std::string> args = {p("decay.phu")};
    for (const auto& s : small_settings()) args.push_back(s);
    // Later items win: the Gaussian sits on the IRF peak, 40 bins into the window.
    for (const char* s : {"use_gaussian_irf=true", "offset_irf=40", "irf_sigma_ns=0.13"}) {
        args.push_back("--set");
        args.push_back(s);
    }
    const Outcome o = run_cli(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("IRF\tSynthetic Gaussian\n"), std::string::npos);
    // 40 bins × 0.128 ns = 5.12 ns.
    EXPECT_NE(o.out.find("IRF offset\t+40 bins  (+5.12 ns)\n"), std::string::npos);
}

TEST_F(FitCommand, FailuresExitOneWithTheMessageLast) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string decay = p("decay.phu");
    // Each case must exit with status 1 and end its standard error with exactly the message. The
    // IRF-channel case omits --irf-curve, so the 10-bin curve 0 is used.
    const std::vector<Case> cases = {
        {{p("absent.phu")}, p("absent.phu") + ": no such file"},
        {{decay}, "an experimental IRF is required when use_gaussian_irf is False"},
        // The default window is cut to the record (600 × 0.128 ns) and start_data 100 stays.
        {{decay, "--irf", p("irf.phu"), "--irf-curve", "1", "--set", "M=2"}, "M must be at least 3"},
        {{decay, "--irf", p("irf.phu")}, "fit stop bin 600 exceeds the 10 IRF channels"},
        {{decay, "--irf", p("dark_irf.txt"), "--set", "offset_irf=0", "--set", "n_lambda_test=1"},
         "IRF area is zero for offset=0.000 bins. Check bounds keep the IRF peak inside the window."},
        {{decay, "--config", p("absent.json")}, p("absent.json") + ": no such file"},
        {{decay, "--irf", p("irf.phu"), "--irf-curve", "1", "--set", "lambda_rule=gcv"},
         "lambda_rule must be one of ['discrepancy', 'lcurve']"},
    };
    // EXPECT rather than ASSERT, so every case runs even when one fails.
    for (const auto& c : cases) {
        const Outcome o = run_cli(c.args);
        EXPECT_EQ(o.status, 1) << c.message << "\n" << o.err;
        EXPECT_EQ(last_line(o.err), c.message);
    }
}

// The λ rule from --set reaches the core (its decision is in the log) and the archive.
TEST_F(FitCommand, DiscrepancyRuleFromTheCommandLine) {
    std::vector<std::string> args = {p("decay.phu"), "--irf", p("irf.phu"), "--irf-curve", "1", "--out",
                                     p("discrepancy"), "--set", "fit_method=poisson_mle"};
    for (const auto& s : small_settings()) args.push_back(s);
    // n_lambda_test=5 replaces the small settings' value of 1.
    for (const char* s : {"n_lambda_test=5", "lambda_rule=discrepancy"}) {
        args.push_back("--set");
        args.push_back(s);
    }
    const Outcome o = run_cli(args);
    ASSERT_EQ(o.status, 0) << o.err;
    // The core's log names the rule and its deviance bound, showing that the --set value reached
    // the fit.
    EXPECT_NE(o.out.find("[λ rule: discrepancy]  deviance must be ≤ N_eff + 2·√(2·N_eff) = "), std::string::npos)
        << o.out;
    if (!test::numpy_available()) return;
    const auto members = test::read_npz(p("discrepancy.npz"));
    ASSERT_TRUE(members.has_value());
    // The archive stores the rule as a string; only its length is compared.
    EXPECT_EQ(test::member(*members, "config_lambda_rule")["value"].size(), std::string("discrepancy").size());
}

TEST_F(FitCommand, UsageErrorsExitTwoNamingTheField) {
    // The temporary ofstream is closed at the end of each statement, so the file is complete
    // before the command reads it.
    std::ofstream(*folder_ / "bad_type.json") << R"({"M": 3.5})";
    std::ofstream(*folder_ / "unknown.json") << R"({"dt": 0.1, "lambda": 1})";
    std::ofstream(*folder_ / "broken.json") << R"({"dt": )";
    struct Case {
        std::vector<std::string> args;
        std::string field;
    };
    const std::string decay = p("decay.phu");
    // Status 2 marks a usage error, and the message must name the offending field or option.
    // "--set M" lacks "=", start_data=1.5 is not a whole number, and --irf-curve without --irf
    // names --irf.
    const std::vector<Case> cases = {
        {{decay, "--set", "Mx=3"}, "Mx"},
        {{decay, "--set", "M=three"}, "M"},
        {{decay, "--set", "back=maybe"}, "back"},
        {{decay, "--set", "dt=0.1ns"}, "dt"},
        {{decay, "--set", "start_data=1.5"}, "start_data"},
        {{decay, "--set", "M"}, "FIELD=VALUE"},
        {{decay, "--config", p("bad_type.json")}, "'M'"},
        {{decay, "--config", p("unknown.json")}, "'lambda'"},
        {{decay, "--config", p("broken.json")}, "not valid JSON"},
        {{decay, "--decay-curve", "one"}, "--decay-curve"},
        {{decay, "--irf-curve", "1"}, "--irf"},
        {{decay, "--bogus"}, "--bogus"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_cli(c.args);
        EXPECT_EQ(o.status, 2) << c.field << "\n" << o.out << o.err;
        EXPECT_NE(o.err.find(c.field), std::string::npos) << o.err;
    }
}

TEST(FitConfigAssembly, FileThenSetsInOrderAndAdoptedDecaySettings) {
    std::set<std::string> given;
    // The JSON is applied first, then the --set items in order: M goes 40, 50, 60 and ends at 60,
    // and "x" for lambda_rule is replaced by discrepancy. given collects the names from both
    // sources.
    backend::FitConfig c = assemble_fit_config(
        R"({"fit_method": "poisson_mle", "M": 40, "dt": 1, "back": false, "lambda_start": 0.5, "lambda_rule": "x"})",
        {"M=50", "lambda_start=1e-3", "fit_method=unweighted_nnls", "M=60", "lambda_rule=discrepancy"}, given);
    EXPECT_EQ(c.fit_method, "unweighted_nnls");
    EXPECT_EQ(c.lambda_rule, "discrepancy");
    EXPECT_EQ(c.M, 60);
    EXPECT_EQ(c.dt, 1.0);
    EXPECT_FALSE(c.back);
    EXPECT_EQ(c.lambda_start, 1e-3);
    EXPECT_EQ(given, (std::set<std::string>{"fit_method", "M", "dt", "back", "lambda_start", "lambda_rule"}));

    histogram_file_io::LoadedCurve decay;
    decay.counts.assign(65536, 1.0);
    decay.bin_width_ns = 0.004;
    backend::FitConfig adopted;
    // Nothing is given, so dt becomes the bin width 0.004 and maxtime becomes 65536 × 0.004 =
    // 262.144, while start_data 100 stays because it lies inside the record.
    adopt_decay_settings(adopted, {}, decay);
    EXPECT_EQ(adopted.dt, 0.004);
    EXPECT_EQ(adopted.maxtime, 262.144);
    EXPECT_EQ(adopted.start_data, 100);

    histogram_file_io::LoadedCurve short_decay;
    short_decay.counts.assign(50, 1.0);  // no bin width: dt and maxtime stay, as in the window
    backend::FitConfig cut;
    // A curve without a bin width keeps the default dt and maxtime, and start_data is cut to 49,
    // the last index of the 50 bins.
    adopt_decay_settings(cut, {}, short_decay);
    EXPECT_EQ(cut.dt, 0.128);
    EXPECT_EQ(cut.maxtime, 8330.0);
    EXPECT_EQ(cut.start_data, 49);

    backend::FitConfig kept;
    kept.dt = 0.5;
    kept.maxtime = 9000.0;
    kept.start_data = 70;
    // All three names are given, so nothing is adopted, even the start_data of 70 that lies past
    // the 50 bins.
    adopt_decay_settings(kept, {"dt", "maxtime", "start_data"}, short_decay);
    EXPECT_EQ(kept.dt, 0.5);
    EXPECT_EQ(kept.maxtime, 9000.0);
    EXPECT_EQ(kept.start_data, 70);
}

}  // namespace
}  // namespace velorin::cli

namespace velorin::cli {
namespace {

// A batch of three decays (one of them missing), two at a time: the two fits
// give the numbers of lone runs bit for bit, the missing one its row with the
// message, and the exit status is 1.
TEST_F(FitCommand, BatchMatchesLoneRunsAndReportsFailures) {
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    // A byte copy, so both batched fits see identical data.
    fs::copy_file(p("decay.phu"), p("second.phu"), fs::copy_options::overwrite_existing);
    std::vector<std::string> common = {"--irf", p("irf.phu"), "--irf-curve", "1"};
    for (const auto& s : small_settings()) common.push_back(s);

    std::vector<std::string> batch = {p("decay.phu"), p("missing.phu"), p("second.phu"), "-j", "2",
                                      "--table",      p("batch/results.csv"), "--out-dir", p("batch")};
    batch.insert(batch.end(), common.begin(), common.end());
    const Outcome b = run_cli(batch);
    // One failed input makes the whole batch exit 1, while the other inputs are still fitted.
    EXPECT_EQ(b.status, 1) << b.err;

    // Binary mode keeps the "\r\n" row endings. Only rows ending in "\r\n" are collected, so an
    // unterminated last row would not be counted.
    std::ifstream table_in(p("batch/results.csv"), std::ios::binary);
    const std::string table((std::istreambuf_iterator<char>(table_in)), {});
    std::vector<std::string> rows;
    for (std::size_t start = 0, end; (end = table.find("\r\n", start)) != std::string::npos; start = end + 2)
        rows.push_back(table.substr(start, end - start));
    // A header plus one row per input, in the order given, even with two fits running at once.
    ASSERT_EQ(rows.size(), 4u) << table;
    EXPECT_EQ(rows[0].substr(0, 34), "file,curve,method,lambda,offset_bi");
    EXPECT_EQ(rows[1].substr(0, p("decay.phu").size() + 1), p("decay.phu") + ",");
    // The failed row carries file, curve 0 and method, then 32 commas, i.e. 31 empty columns, then
    // the message in the last column.
    EXPECT_EQ(rows[2], p("missing.phu") + ",0,poisson_wls" + std::string(32, ',') + p("missing.phu") +
                           ": no such file");
    EXPECT_EQ(rows[3].substr(0, p("second.phu").size() + 1), p("second.phu") + ",");

    for (const char* name : {"decay", "second"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> lone = {p((std::string(name) + ".phu").c_str()), "--out",
                                         p((std::string("lone_") + name + ".npz").c_str())};
        lone.insert(lone.end(), common.begin(), common.end());
        ASSERT_EQ(run_cli(lone).status, 0);
        const auto alone = test::read_npz(p((std::string("lone_") + name + ".npz").c_str()));
        // Batched archives are named after the input's stem and the method, inside --out-dir.
        const auto batched = test::read_npz(p((std::string("batch/") + name + "_poisson_wls_results.npz").c_str()));
        ASSERT_TRUE(alone && batched);
        ASSERT_EQ(alone->size(), batched->size());
        // Members are compared by position, so both archives must list them in the same order.
        for (std::size_t i = 0; i < alone->size(); ++i) {
            const std::string key = (*alone)[i]["name"];
            if (key == "elapsed_seconds.npy" || key.rfind("data_", 0) == 0) continue;  // clock; own path
            EXPECT_EQ((*alone)[i]["value"], (*batched)[i]["value"]) << key;
        }
        EXPECT_TRUE(fs::exists(p((std::string("batch/") + name + "_poisson_wls_populations.csv").c_str())));
    }
}

// SIGINT while the fit runs: "Fit cancelled.", status 130, and none of the
// requested files exists. The signal comes from a helper thread once the
// command's handler is installed and the fit has had time to start.
TEST_F(FitCommand, SigintCancelsWithStatus130AndNoFiles) {
    std::vector<std::string> args = {p("decay.phu"), "--irf", p("irf.phu"), "--irf-curve", "1",
                                     "--out", p("cancelled.npz"), "--populations", p("cancelled.csv"),
                                     "--bootstrap", "200000"};  // far longer than the 300 ms before the signal
    for (const auto& s : small_settings()) args.push_back(s);
    std::thread interrupter([] {
        // Not before the command's handler is in place: until then the signal
        // would end the test, or be ignored where the test runs in the background.
        struct sigaction current {};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // The command runs in this process, so its handler shows up here. The loop polls every
        // millisecond until the handler is neither SIG_DFL nor SIG_IGN, or a minute has passed.
        while (::sigaction(SIGINT, nullptr, &current) == 0 &&
               (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
    });
    const Outcome o = run_cli(args);
    // The thread is joined before the checks, so it has finished by the time they run.
    interrupter.join();
    // 130 is the shell convention of 128 plus the signal number 2 of SIGINT.
    EXPECT_EQ(o.status, 130);
    EXPECT_EQ(last_line(o.err), "Fit cancelled.");
    EXPECT_FALSE(fs::exists(p("cancelled.npz")));
    EXPECT_FALSE(fs::exists(p("cancelled.csv")));
}

}  // namespace
}  // namespace velorin::cli
