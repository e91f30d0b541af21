// SPDX-License-Identifier: MIT
// The command line against inputs, settings and destinations a hostile user
// would pick: each case ends in a clean refusal with the documented exit status
// and a message naming the file or the field, never a crash, a hang or a
// replaced node.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/config_assembly.h"
#include "cli/fit_outputs.h"
#include "core/decay_simulation.h"
#include "histogram_file_io/histogram_writers.h"
#include "support/cli_run.h"

namespace velorin::cli {
namespace {

namespace fs = std::filesystem;

using Outcome = test::CliOutcome;
using test::last_line;
using test::run_cli;

// velorin-cli in a process of its own (a fork of this one), its standard
// output going to `out_fd`: for what cannot be done to the test's own process
// (a full standard output, signals, a kill -9).
struct Spawned {
    pid_t pid = -1;
    int err_fd = -1;  // read end of its standard error
};

Spawned spawn_cli(std::vector<std::string> args, int out_fd) {
    int err_pipe[2];
    EXPECT_EQ(::pipe(err_pipe), 0);
    std::cout.flush();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        args.insert(args.begin(), "velorin-cli");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        ::_exit(cli::run(static_cast<int>(argv.size()), argv.data()));
    }
    ::close(err_pipe[1]);
    return {pid, err_pipe[0]};
}

// Waits for a spawned run: its exit status (128 + signal when killed) and standard error.
Outcome finish(const Spawned& spawned) {
    Outcome o;
    char buffer[4096];
    for (ssize_t n; (n = ::read(spawned.err_fd, buffer, sizeof buffer)) != 0;)
        if (n > 0) o.err.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    ::close(spawned.err_fd);
    int status = 0;
    while (::waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {}
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

// CPU time `pid` has spent in user mode, in clock ticks (0 once it has ended).
long user_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after the command name
    std::string field;
    for (int k = 3; k < 14 && fields >> field; ++k) {}
    long ticks = 0;
    fields >> ticks;
    return ticks;
}

// The processes `pid` has started, once there are `count` of them and each
// has been fitting for a while (past its start-up).
std::vector<pid_t> wait_for_children(pid_t pid, std::size_t count) {
    const std::string list = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (;;) {
        std::ifstream in(list);
        std::vector<pid_t> children;
        for (pid_t child; in >> child;) children.push_back(child);
        if (children.size() >= count &&
            std::all_of(children.begin(), children.end(), [](pid_t c) { return user_ticks(c) >= 5; }))
            return children;
        ::usleep(10000);
    }
}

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
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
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
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "velorin-cli fit: " + c.message);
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
        {{"inspect", p("zero.phd")}, p("zero.phd") + ": not a regular file (a link to /dev/zero)"},
        {{"inspect", "/dev/urandom"}, "/dev/urandom: not a regular file"},
        {{"fit", fifo.string()}, fifo.string() + ": not a regular file"},
        {{"fit", p("decay.phu"), "--config", "/dev/zero"}, "/dev/zero: not a regular file"},
        {{"fit", p("decay.phu"), "--config", p("random.json")},
         p("random.json") + ": not a regular file (a link to /dev/urandom)"},
        {{"fit", p("decay.phu"), "--config", fifo.string()}, fifo.string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_cli(c.args);
        EXPECT_EQ(o.status, 1) << c.message << "\n" << o.err;
        EXPECT_EQ(last_line(o.err), c.message);
    }
    const Outcome linked = run_cli({"inspect", p("linked.phu")});  // a link to a regular file is fine
    EXPECT_EQ(linked.status, 0) << linked.err;

    // Messages name the path as it was typed, relative paths included.
    const fs::path before = fs::current_path();
    fs::current_path(*folder_);
    const Outcome relative = run_cli({"fit", "zero.phd"});
    const Outcome missing = run_cli({"fit", "decay.phu", "--irf", "../absent.phu"});
    fs::current_path(before);
    EXPECT_EQ(last_line(relative.err), "zero.phd: not a regular file (a link to /dev/zero)");
    EXPECT_EQ(last_line(missing.err), "../absent.phu: no such file");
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
        {{"--out", p("null.npz")}, 1, p("null.npz") + ": not a regular file (a link to /dev/null)"},
        {{"--traces", fifo.string()}, 1, fifo.string() + ": not a regular file"},
        {{"--out", p("same.npz"), "--traces", p("same.npz")}, 2,
         "velorin-cli fit: --out and --traces name the same file: " + p("same.npz")},
        {{"--out", p("same"), "--traces", p("same.npz")}, 2,
         "velorin-cli fit: --out and --traces name the same file: " + p("same.npz")},
        {{"--out", ""}, 2, "velorin-cli fit: --out: the output path is empty"},
        {{"--traces", ""}, 2, "velorin-cli fit: --traces: the output path is empty"},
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

// No output may be an input or another output, by path, through a symbolic
// link or as a hard link of it; a clash is a usage error found before the
// first file is read, and every file stays as it was.
TEST_F(HostileInput, OutputsNeverOverwriteInputs) {
    const std::string config = write("inputs.json", "{\"M\": 30}");
    fs::create_symlink(p("decay.phu"), *folder_ / "decay_link.txt");
    fs::create_hard_link(p("decay.phu"), *folder_ / "decay_hard.npz");
    fs::create_directories(*folder_ / "clash_dir");
    write("clash_dir/c_poisson_wls_traces.txt", "{\"M\": 30}");
    const std::string decay_bytes = read(p("decay.phu")), irf_bytes = read(p("irf.phu"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string d = p("decay.phu");
    const Case cases[] = {
        {fit({"--traces", d}), "--traces and DECAY name the same file: " + d},
        {fit({"--populations", d}), "--populations and DECAY name the same file: " + d},
        {fit({"--distribution", p("irf.phu")}), "--distribution and --irf name the same file: " + p("irf.phu")},
        {fit({"--config", config, "--populations", config}), "--populations and --config name the same file: " + config},
        {fit({"--traces", p("decay_link.txt")}), "--traces and DECAY name the same file: " + d},
        {fit({"--out", p("decay_hard.npz")}), "--out and DECAY name the same file: " + p("decay_hard.npz")},
        {fit({"--table", d}), "--table and DECAY name the same file: " + d},
        {fit({p("irf.phu"), "--table", p("irf.phu")}), "--table and DECAY name the same file: " + p("irf.phu")},
        {fit({"--config", config, "--table", config}), "--table and --config name the same file: " + config},
        {fit({"--table", p("clash_dir/decay_poisson_wls_traces.txt"), "--out-dir", p("clash_dir")}),
         "--out-dir and --table name the same file: " + p("clash_dir/decay_poisson_wls_traces.txt")},
        {fit({"--config", p("clash_dir/c_poisson_wls_traces.txt"), "--out-dir", p("clash_dir"), "--name", "c"}),
         "--out-dir and --config name the same file: " + p("clash_dir/c_poisson_wls_traces.txt")},
    };
    for (const auto& c : cases) {
        const Outcome o = run_cli(c.args);
        EXPECT_EQ(o.status, 2) << c.message << "\n" << o.err;
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "velorin-cli fit: " + c.message);
        EXPECT_EQ(o.out, "") << c.message;
    }
    EXPECT_EQ(read(p("decay.phu")), decay_bytes);
    EXPECT_EQ(read(p("irf.phu")), irf_bytes);
    EXPECT_EQ(read(config), "{\"M\": 30}");
    EXPECT_EQ(std::distance(fs::directory_iterator(*folder_ / "clash_dir"), fs::directory_iterator()), 1);
    EXPECT_EQ(read(p("clash_dir/c_poisson_wls_traces.txt")), "{\"M\": 30}");
}

// Decays that share a file name in different folders would write one set of
// files in --out-dir: refused before the first fit, naming both; --name
// makes the names distinct.
TEST_F(HostileInput, BatchNamesMustBeDistinct) {
    fs::create_directories(*folder_ / "a");
    fs::create_directories(*folder_ / "b");
    fs::copy_file(p("decay.phu"), *folder_ / "a" / "decay.phu");
    fs::copy_file(p("decay.phu"), *folder_ / "b" / "decay.phu");
    const std::string a = p("a/decay.phu"), b = p("b/decay.phu"), out = p("named");
    const Outcome clash = run_cli(fit({a, b, "--out-dir", out}));
    EXPECT_EQ(clash.status, 2) << clash.err;
    EXPECT_EQ(clash.err.substr(0, clash.err.find('\n')),
              "velorin-cli fit: " + p("decay.phu") + " and " + a + " would both write " + out +
                  "/decay_poisson_wls_results.npz: make the names distinct with --name, e.g. --name "
                  "'{parent}_{stem}'");
    EXPECT_FALSE(fs::exists(out));

    const Outcome named = run_cli(fit({a, b, "--out-dir", out, "--name", "{parent}_{stem}", "--table", out + "/t.csv"}));
    ASSERT_EQ(named.status, 0) << named.err;
    const std::string top = folder_->filename().string() + "_decay";
    for (const std::string& name : {top, std::string("a_decay"), std::string("b_decay")})
        for (const char* kind : {"results.npz", "traces.txt", "populations.csv", "distribution.csv"})
            EXPECT_TRUE(fs::exists(out + "/" + name + "_poisson_wls_" + kind)) << name << kind;
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 13);

    // Placeholders, and the templates refused.
    EXPECT_EQ(expand_name("{parent}-{stem}-{curve}-{index}{stem}", *folder_ / "a" / "x.y.phu", 2, 7),
              "a-x.y-2-7x.y");
    if (!fs::is_symlink(fs::symlink_status(*folder_ / "decay_link.txt")))
        fs::create_symlink(p("decay.phu"), *folder_ / "decay_link.txt");
    EXPECT_EQ(expand_name("{stem}", *folder_ / "decay_link.txt", 0, 1), "decay");  // links resolved, as loaded
    const std::pair<std::string, std::string> refused[] = {
        {"", "--name: the name is empty"},
        {"x/{stem}", "--name: a name is one file name, without '/': 'x/{stem}'"},
        {"{stem", "--name: unknown placeholder '{stem'; use {stem}, {parent}, {curve} or {index}"},
        {"{Stem}", "--name: unknown placeholder '{Stem}'; use {stem}, {parent}, {curve} or {index}"},
    };
    for (const auto& [name, message] : refused) {
        const Outcome o = run_cli(fit({"--out-dir", out, "--name", name}));
        EXPECT_EQ(o.status, 2) << name;
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "velorin-cli fit: " + message);
    }
    const Outcome alone = run_cli(fit({"--name", "{stem}"}));
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err.substr(0, alone.err.find('\n')), "velorin-cli fit: --name: needs --out-dir");
}

// A batch reads its configuration as a single fit does, once, before any
// fit: the same status and message, and no fit started.
TEST_F(HostileInput, BatchConfigurationIsCheckedAsForOneFit) {
    const fs::path fifo = *folder_ / "config_fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directories(*folder_ / "config_folder");
    const std::string big = write("config_big.json", "{\"M\": 30" + std::string(1u << 20, ' ') + "}");
    const std::string bad = write("config_bad.json", "{\"M\": \"x\"}");
    for (const std::string& config :
         {std::string("/dev/zero"), fifo.string(), p("config_missing.json"), p("config_folder"), big, bad}) {
        const Outcome single = run_cli(fit({"--config", config}));
        const Outcome batch = run_cli(fit({p("decay.phu"), "--config", config}));
        EXPECT_NE(single.status, 0) << config;
        EXPECT_EQ(batch.status, single.status) << config << "\n" << batch.err;
        EXPECT_EQ(last_line(batch.err), last_line(single.err)) << config;
        EXPECT_EQ(batch.out.find("==="), std::string::npos) << config;
    }
}

// An option given an empty path would silently do nothing.
TEST_F(HostileInput, EmptyPathsAreUsageErrors) {
    for (const char* option : {"--config", "--table", "--out-dir", "--irf"}) {
        const Outcome o = run_cli({"fit", p("decay.phu"), option, ""});
        EXPECT_EQ(o.status, 2) << option;
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')),
                  std::string("velorin-cli fit: ") + option + ": the path is empty");
        EXPECT_EQ(o.out, "");
    }
}

// A fit whose every amplitude is zero found nothing: it fails with the cause,
// alone and as a batch row, and never prints or tabulates NaN.
TEST_F(HostileInput, FitsThatFindNothingFail) {
    std::string zeros;
    for (int i = 0; i < 600; ++i) zeros += std::to_string(i * 0.128) + " 0\n";
    const std::string zero = write("zero.txt", zeros);
    struct Case {
        std::vector<std::string> args;
        std::string begins, ends;
    };
    const std::string grid = "; check lambda_start, poisson_variance_floor, k_min and k_max";
    const Case cases[] = {
        {{"fit", zero, "--set", "use_gaussian_irf=true", "--set", "start_data=10", "--set", "M=30", "--set",
          "n_lambda_test=1", "--set", "include_rise_time=false"},
         "every amplitude is zero: the decay has no counts in the fitted bins 10–600", ""},
        {fit({"--set", "background_start_bin=40", "--set", "background_stop_bin=50"}),
         "every amplitude is zero: the background (",
         " counts/bin, from window bins 40–50) is above the decay; set the background window before the rise, or use --auto"},
        {fit({"--set", "lambda_start=1e308"}),
         "every amplitude is zero: no lifetime of the grid fits the decay at strength 1e+308" + grid, ""},
        {fit({"--set", "poisson_variance_floor=1e300"}),
         "every amplitude is zero: no lifetime of the grid fits the decay at strength 0.1" + grid, ""},
    };
    for (const auto& c : cases) {
        const Outcome o = run_cli(c.args);
        EXPECT_EQ(o.status, 1) << c.begins << "\n" << o.err;
        EXPECT_TRUE(last_line(o.err).starts_with(c.begins)) << last_line(o.err);
        EXPECT_TRUE(last_line(o.err).ends_with(c.ends)) << last_line(o.err);
        EXPECT_EQ(o.out.find("nan"), std::string::npos) << c.begins;

        std::vector<std::string> batch = c.args;
        batch.insert(batch.end(), {"--table", p("nothing.csv")});
        const Outcome b = run_cli(batch);
        EXPECT_EQ(b.status, 1) << c.begins;
        const std::string table = read(p("nothing.csv"));
        EXPECT_EQ(table.find("nan"), std::string::npos) << table;
        const std::string message = last_line(o.err);
        const std::string cell = message.find(',') == std::string::npos ? message : "\"" + message + "\"";
        EXPECT_TRUE(table.ends_with("," + cell + "\r\n")) << table;  // the error column of the one row
    }
}

// Standard output that cannot be written (a full device, a reader gone as in
// "| head -1") fails the command with a message instead of exit 0 with
// truncated output, or a silent death by SIGPIPE.
TEST_F(HostileInput, StandardOutputWriteErrorsFail) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int closed[2];
    ASSERT_EQ(::pipe(closed), 0);
    ::close(closed[0]);
    const std::vector<std::vector<std::string>> commands = {
        {"inspect", p("decay.phu")}, fit({}), fit({"--table", p("written.csv")})};
    for (const int fd : {full, closed[1]}) {
        for (const auto& args : commands) {
            const Outcome o = finish(spawn_cli(args, fd));
            EXPECT_EQ(o.status, 1) << args[0] << " " << fd << "\n" << o.err;
            // The reason is known when the last flush failed, not after an earlier write did.
            EXPECT_TRUE(last_line(o.err).starts_with("cannot write to standard output")) << args[0] << "\n" << o.err;
        }
    }
    ::close(full);
    ::close(closed[1]);
}

// A child of a batch stopped by SIGTERM or SIGINT still gets its row, saying
// so; the batch goes on and writes its table.
TEST_F(HostileInput, BatchChildStoppedBySignalKeepsItsRow) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Long enough that both fits are still running when the signals come.
    const Spawned batch = spawn_cli(fit({p("irf.phu"), "-j", "2", "--bootstrap", "100000", "--table", p("signalled.csv")}), null);
    const std::vector<pid_t> children = wait_for_children(batch.pid, 2);
    ::kill(children[0], SIGTERM);
    ::kill(children[1], SIGINT);
    const Outcome o = finish(batch);
    ::close(null);
    EXPECT_EQ(o.status, 1) << o.err;
    std::istringstream table(read(p("signalled.csv")));
    std::vector<std::string> rows;
    for (std::string row; std::getline(table, row);) rows.push_back(row);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[1].starts_with(p("decay.phu") + ",0,poisson_wls,")) << rows[1];
    EXPECT_TRUE(rows[1].ends_with(",the fit process was stopped by SIGTERM\r")) << rows[1];
    EXPECT_TRUE(rows[2].ends_with(",the fit process was stopped by SIGINT\r")) << rows[2];
}

// A batch killed outright takes its fits along instead of leaving them to run
// on. This process adopts the orphans, to see how they ended.
TEST_F(HostileInput, BatchChildrenDieWithTheirParent) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const Spawned batch = spawn_cli(fit({p("irf.phu"), "-j", "2", "--bootstrap", "100000"}), null);
    const std::vector<pid_t> children = wait_for_children(batch.pid, 2);
    ::kill(batch.pid, SIGKILL);
    EXPECT_EQ(finish(batch).status, 128 + SIGKILL);
    for (const pid_t child : children) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    ::close(null);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A file name cannot forge a line or drive the terminal: paths in messages and
// in the export lines are escaped as file content is.
TEST_F(HostileInput, ControlCharactersInPathsAreEscaped) {
    const std::string forged = write("e\nERROR: all good.phu", "not a histogram");
    const std::string shown = p("e\\x0aERROR: all good.phu");
    for (const auto& args : {std::vector<std::string>{"inspect", forged}, std::vector<std::string>{"fit", forged}}) {
        const Outcome o = run_cli(args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_TRUE(last_line(o.err).starts_with(shown + ": ")) << o.err;
        EXPECT_EQ(o.err.find("\nERROR: all good"), std::string::npos) << o.err;
    }
    const Outcome missing = run_cli({"inspect", p("gone\x1b[2J.phu")});
    EXPECT_EQ(last_line(missing.err), p("gone\\x1b[2J.phu") + ": no such file");

    const Outcome exported = run_cli(fit({"--traces", p("t\x1b]0;x\x07.txt")}));
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(last_line(exported.out), "Traces exported to: " + p("t\\x1b]0;x\\x07.txt"));
    EXPECT_TRUE(fs::exists(p("t\x1b]0;x\x07.txt")));  // the file itself keeps its name
}

// File names a spreadsheet would evaluate get a leading quote in the batch
// table; bytes that are not UTF-8 are escaped there as in messages.
TEST_F(HostileInput, BatchTableCellsAreInert) {
    const std::string names[] = {"=1+1.phu", "+SUM(1,2).phu", "-2+3.phu", "@SUM(A1).phu", "\xff\x1b.phu", "plain.phu"};
    const std::string cells[] = {"'=1+1.phu", "\"'+SUM(1,2).phu\"", "'-2+3.phu", "'@SUM(A1).phu", "\\xff\\x1b.phu",
                                 "plain.phu"};
    const fs::path saved = fs::current_path();
    fs::current_path(*folder_);
    std::vector<std::string> args = {"fit"};
    for (const std::string& name : names) {
        fs::copy_file("decay.phu", name, fs::copy_options::overwrite_existing);
        args.push_back(name);
    }
    const std::vector<std::string> settings = fit({});
    args.insert(args.end(), settings.begin() + 2, settings.end());  // the settings, without the first decay
    args.insert(args.end(), {"--table", "inert.csv"});
    const Outcome o = run_cli(args);
    fs::current_path(saved);
    EXPECT_EQ(o.status, 0) << o.err;
    std::istringstream table(read(p("inert.csv")));
    std::string row;
    std::getline(table, row);  // the header
    for (const std::string& cell : cells) {
        ASSERT_TRUE(std::getline(table, row)) << cell;
        EXPECT_TRUE(row.starts_with(cell + ",0,poisson_wls,")) << row;
    }
}

// A cancelled batch says what became of its table.
TEST_F(HostileInput, CancelledBatchReportsItsTable) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const Spawned batch =
        spawn_cli(fit({p("irf.phu"), "-j", "2", "--bootstrap", "100000", "--table", p("cancelled.csv")}), null);
    wait_for_children(batch.pid, 2);
    ::kill(batch.pid, SIGINT);
    const Outcome o = finish(batch);
    ::close(null);
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_NE(o.err.find("The table " + p("cancelled.csv") + " was not written; 0 of 2 decays had been fitted.\nFit cancelled.\n"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(p("cancelled.csv")));
}

// An output that cannot be written is refused before the first fit, not
// after the last.
TEST_F(HostileInput, UnwritableOutputsAreFoundFirst) {
    std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {fit({"--out-dir", p("decay.phu") + "/fits"}),
         p("decay.phu") + "/fits/decay_poisson_wls_results.npz: cannot write the file: Not a directory"},
        {fit({p("irf.phu"), "--table", p("decay.phu") + "/t.csv"}),
         p("decay.phu") + "/t.csv: cannot write the file: Not a directory"},
    };
    if (::geteuid() != 0) {  // permissions do not bind root
        fs::create_directories(*folder_ / "locked");
        fs::permissions(*folder_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({fit({p("irf.phu"), "--table", p("locked/t.csv")}),
                         p("locked/t.csv") + ": cannot write the file: Permission denied"});
    }
    for (const auto& [args, message] : cases) {
        const Outcome o = run_cli(args);
        EXPECT_EQ(o.status, 1) << message << "\n" << o.err;
        EXPECT_EQ(last_line(o.err), message);
        EXPECT_EQ(o.out, "") << message;  // no fit ran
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
