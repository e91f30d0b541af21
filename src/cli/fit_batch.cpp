// SPDX-License-Identifier: MIT
// velorin-cli fit with several decays: one child process per decay (the core's
// parameter block is process-wide, so fits cannot share a process), at most
// `jobs` at once; SIGINT / SIGTERM handling for the whole fit command.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <cstring>
#include <map>
#include <set>

#include "cli/fit_command.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/quoting.h"
#include "laplace_fit_backend/result_tables.h"

namespace fs = std::filesystem;

namespace velorin::cli {

namespace {

// Shared by the signal handler, fit_cancellation() and the batch loop; it is cleared by each
// ScopedCancelSignals constructor.
core::CancellationToken g_cancel;
volatile std::sig_atomic_t g_cancel_signal = 0;  // the signal that cancelled, for a child's row

// Runs as the SIGINT / SIGTERM handler, so it only records the signal and requests cancellation; a
// second signal overwrites the first.
extern "C" void request_cancel(int signal) {
    g_cancel_signal = signal;
    g_cancel.request();
}

// One slot per decay, in decay order. A descriptor of -1 means not yet opened or already at end of
// file; started is set by the parent after the fork, done after waitpid, and status holds the exit
// code or 128 plus the signal number.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;  // the child's standard output and error
    int row_fd = -1;  // its table row
    std::string out;
    std::string row;
    bool started = false;
    bool done = false;
    int status = 0;
};

// Loops until every byte is written: a partial write advances and retries, EINTR retries, and any
// other error gives up silently.
void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Reads what is there; returns false at end of file (and closes the descriptor).
bool drain(int& fd, std::string& into) {
    // EINTR and EAGAIN leave the pipe open for the next poll; end of file or any other error
    // closes it and sets fd to -1, which the batch loop reads as that pipe being finished.
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    ::close(fd);
    fd = -1;
    return false;
}

// Runs only in the forked child and never returns. Standard output and error both go into the
// output pipe, so the parent can print each decay's text as one block.
[[noreturn]] void run_child(const FitRequest& request, const fs::path& decay, std::size_t index,
                            const std::string& method, int out_fd, int row_fd) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(out_fd, STDERR_FILENO);
    ::close(out_fd);
    // A copy of the request for one decay, with its 1-based position in the batch.
    FitRequest mine = request;
    mine.decay = decay;
    mine.index = index;
    int status = 0;
    std::string row;
    try {
        row = run_fit_command(mine).table_row;
    } catch (const CancelledError& e) {
        // A signal to this child alone still leaves its row; when the whole
        // batch is cancelled the parent writes no table.
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        // The row names the signal that cancelled: SIGINT when it was SIGINT, otherwise SIGTERM.
        row = backend::batch_table_failure_row(
            table_text_cell(decay.native()), request.decay_curve, method,
            format("the fit process was stopped by {}", g_cancel_signal == SIGINT ? "SIGINT" : "SIGTERM"),
            request.bootstrap > 0);
        status = 130;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        row = backend::batch_table_failure_row(table_text_cell(decay.native()), request.decay_curve, method,
                                               table_text_cell(e.what()), request.bootstrap > 0);
        status = 1;
    }
    // _exit does not flush the C++ or stdio buffers, so both streams are flushed first or their
    // last lines would be lost.
    std::cout.flush();
    std::cerr.flush();
    // The row goes through its own pipe; closing it gives the parent end of file on that pipe.
    write_all(row_fd, row);
    ::close(row_fd);
    ::_exit(status);
}

}  // namespace

const core::CancellationToken& fit_cancellation() { return g_cancel; }

// Holds the handlers that were in place before, which the destructor puts back.
struct ScopedCancelSignals::Saved {
    struct sigaction interrupt {};
    struct sigaction terminate {};
};

// reset() clears a cancellation left from an earlier run in the same process.
ScopedCancelSignals::ScopedCancelSignals() : saved_(new Saved) {
    g_cancel.reset();
    struct sigaction action {};
    action.sa_handler = request_cancel;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting poll returns at once
    ::sigaction(SIGINT, &action, &saved_->interrupt);
    ::sigaction(SIGTERM, &action, &saved_->terminate);
}

ScopedCancelSignals::~ScopedCancelSignals() {
    ::sigaction(SIGINT, &saved_->interrupt, nullptr);
    ::sigaction(SIGTERM, &saved_->terminate, nullptr);
    delete saved_;
}

int run_fit_batch(const FitRequest& request, const std::vector<fs::path>& decays, int jobs,
                  const std::optional<fs::path>& table) {
    // The configuration is read once, as a single fit reads it; its errors and
    // clashing outputs stop the batch before any child starts.
    std::set<std::string> given;
    // The configuration is read here only for its fit method; each child reads it again inside
    // run_fit_command.
    const std::string method = assemble_fit_config_from(request.config, request.sets, given).fit_method;
    std::vector<LabelledFile> outputs;
    if (table) outputs.push_back({"--table", *table});
    if (request.out_dir) {
        std::map<std::string, std::size_t> first_with_name;
        for (std::size_t k = 0; k < decays.size(); ++k) {
            // Names use the 1-based index; two decays whose expanded names are equal would write
            // the same files, so this is refused before anything starts.
            const std::string name = expand_name(request.name, decays[k], request.decay_curve, k + 1);
            const std::vector<fs::path> files = out_dir_files(*request.out_dir, name, method);
            const auto [at, fresh] = first_with_name.emplace(name, k);
            if (!fresh)
                throw UsageError(format("{} and {} would both write {}: make the names distinct with --name, "
                                        "e.g. --name '{{parent}}_{{stem}}'",
                                        escaped(decays[at->second].native()), escaped(decays[k].native()),
                                        escaped(resolve_path(files.front()).native())));
            for (const fs::path& file : files) outputs.push_back({"--out-dir", file});
        }
    }
    check_outputs_apart(fit_inputs(request, decays), outputs);
    // A table or folder that cannot be written is found now, not after every fit.
    for (const LabelledFile& output : outputs) check_writable(output.path);

    // `next` is the first decay not yet started and `printed` the first not yet printed, so output
    // is printed in decay order whatever order the fits finish in.
    std::vector<Child> children(decays.size());
    std::size_t next = 0, printed = 0;
    int running = 0;
    bool stopping = false;
    while (printed < children.size()) {
        // On the first cancellation every running child gets SIGTERM and no new child starts.
        if (g_cancel.requested() && !stopping) {
            stopping = true;
            for (Child& c : children)
                if (c.started && !c.done) ::kill(c.pid, SIGTERM);
        }
        // At most `jobs` children run at once; another starts only after one is reaped.
        while (!stopping && running < jobs && next < children.size()) {
            Child& c = children[next];
            int out_pipe[2], row_pipe[2];
            if (::pipe(out_pipe) != 0 || ::pipe(row_pipe) != 0)
                throw FileAccessError(format("cannot start a fit process: {}", std::strerror(errno)));
            // Buffered output is flushed before fork, or the child would inherit it and print it a
            // second time.
            std::cout.flush();
            std::cerr.flush();
            const pid_t parent = ::getpid();
            const pid_t pid = ::fork();
            if (pid < 0) throw FileAccessError(format("cannot start a fit process: {}", std::strerror(errno)));
            // The child sets PR_SET_PDEATHSIG so that a parent killed outright takes it along.
            if (pid == 0) {
                // A parent killed outright (SIGKILL) takes its fits along. One
                // that died before the request took effect shows in getppid():
                // the child then ends at once instead of running on orphaned.
                if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
                ::close(out_pipe[0]);
                ::close(row_pipe[0]);
                // The child closes the read ends inherited from earlier children and keeps only
                // its own write ends.
                for (const Child& other : children) {
                    if (other.out_fd >= 0) ::close(other.out_fd);
                    if (other.row_fd >= 0) ::close(other.row_fd);
                }
                run_child(request, decays[next], next + 1, method, out_pipe[1], row_pipe[1]);
            }
            ::close(out_pipe[1]);
            ::close(row_pipe[1]);
            // The parent closed its copies of the write ends, so each read end reaches end of file
            // once the child has exited.
            c.pid = pid;
            c.out_fd = out_pipe[0];
            c.row_fd = row_pipe[0];
            c.started = true;
            ++running;
            ++next;
        }

        // The poll list is rebuilt on each pass from the descriptors still open; owners[k] tells
        // which child and pipe fds[k] belongs to.
        std::vector<pollfd> fds;
        std::vector<std::pair<Child*, bool>> owners;  // (child, is the row pipe)
        for (Child& c : children) {
            if (c.out_fd >= 0) {
                fds.push_back({c.out_fd, POLLIN, 0});
                owners.emplace_back(&c, false);
            }
            if (c.row_fd >= 0) {
                fds.push_back({c.row_fd, POLLIN, 0});
                owners.emplace_back(&c, true);
            }
        }
        // The 200 ms timeout and signals that interrupt poll both bring the loop round to check
        // cancellation and reap children, even when no output arrives.
        if (!fds.empty() && ::poll(fds.data(), fds.size(), 200) > 0) {
            for (std::size_t k = 0; k < fds.size(); ++k) {
                // POLLHUP and POLLERR are handled too, so a closed pipe is read until drain sees
                // end of file.
                if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                Child& c = *owners[k].first;
                if (owners[k].second) drain(c.row_fd, c.row);
                else drain(c.out_fd, c.out);
            }
        }
        for (Child& c : children) {
            // A child is reaped only after both of its pipes reached end of file; waitpid then
            // blocks until it exits.
            if (!c.started || c.done || c.out_fd >= 0 || c.row_fd >= 0) continue;
            int status = 0;
            while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {}
            c.done = true;
            --running;
            // For example, a child killed by SIGTERM (15) gets status 143.
            if (WIFEXITED(status)) c.status = WEXITSTATUS(status);
            else c.status = 128 + WTERMSIG(status);
            // A child that died without sending a row, because it was killed or crashed, still
            // gets a failure row; its decay is found by the child's position in the vector.
            if (c.row.empty() && c.status != 0)
                c.row = backend::batch_table_failure_row(
                    table_text_cell(decays[static_cast<std::size_t>(&c - children.data())].native()),
                    request.decay_curve, method,
                    format("the fit process ended with status {}", c.status), request.bootstrap > 0);
        }
        // The output of decay 2 waits until decay 1 is done, so blocks appear in command-line
        // order.
        while (printed < children.size() && children[printed].done) {
            std::cout << "=== " << escaped(decays[printed].native()) << " ===\n" << children[printed].out;
            std::cout.flush();
            ++printed;
        }
        // When stopping, the loop ends once every started child is reaped; children that never
        // started are never done, so the outer condition alone would not end it.
        if (stopping && running == 0) break;
    }

    if (stopping) {
        std::cout.flush();
        if (table) {
            // Counts children that finished with status 0 before the batch stopped.
            const auto fitted = std::count_if(children.begin(), children.end(),
                                              [](const Child& c) { return c.done && c.status == 0; });
            std::cerr << format("The table {} was not written; {} of {} decays had been fitted.",
                                escaped(resolve_path(*table).native()), fitted, children.size())
                      << '\n';
        }
        // A cancelled batch writes no table and exits with 130.
        std::cerr << CancelledError().what() << std::endl;
        return 130;
    }
    bool failed = false;
    // The table is the header followed by one row per decay in decay order, whether the fit
    // succeeded or failed.
    std::string text = backend::batch_table_header(request.bootstrap > 0);
    for (const Child& c : children) {
        // Any child with a nonzero status makes the batch exit with 1, while its row still goes
        // into the table.
        failed = failed || c.status != 0;
        text += c.row;
    }
    if (table) {
        // write_table returns the path it wrote, which is then logged.
        const fs::path written = backend::write_table(*table, text);
        log_line("Table written to: " + escaped(written.native()));
    }
    return failed ? 1 : 0;
}

}  // namespace velorin::cli
