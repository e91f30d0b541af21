// SPDX-License-Identifier: MIT
#include "cli/cli.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/fit_command.h"
#include "cli/image_command.h"
#include "common/errors.h"
#include "cli/inspect_command.h"
#include "cli/simulate_command.h"

namespace velorin::cli {

namespace {

// Output that did not reach standard output (a full disk, a reader that went
// away) is a failure: what was printed is incomplete. The stream states are
// cleared afterwards so that the next run in this process starts clean.
int checked_standard_output(int status) {
    std::cout.flush();
    errno = 0;
    const bool flush_failed = std::fflush(stdout) != 0;
    const int error = errno;
    const bool failed = flush_failed || std::ferror(stdout) != 0 || !std::cout;
    std::cout.clear();
    std::clearerr(stdout);
    if (!failed) return status;
    std::string message = "cannot write to standard output";
    if (flush_failed && error != 0) message += std::string(": ") + std::strerror(error);
    std::cerr << message << std::endl;
    return status == 0 ? 1 : status;
}

int run_command(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();  // a command's own exit status (a batch with failures)
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);  // --help prints to standard output and gives 0
        return status == 0 ? 0 : 2;
    } catch (const velorin::CancelledError& e) {
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        return 130;  // as a shell reports a program stopped by SIGINT
    } catch (const std::exception& e) {  // Velorin's own errors and any other failure alike
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    // A closed pipe (velorin-cli ... | head -1) is a write error to report,
    // not a signal that ends the program silently.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"velorin-cli: headless fluorescence lifetime analysis", "velorin-cli"};
    app.require_subcommand(1);
    // A usage error is one line naming the command and the problem, and one
    // pointing to that command's help.
    app.failure_message([](const CLI::App* top, const CLI::Error& e) {
        std::string command = top->get_name();
        for (const CLI::App* sub : top->get_subcommands()) command += " " + sub->get_name();
        return command + ": " + e.what() + "\nRun '" + command + " --help' for more information.\n";
    });

    // One line per command; each lives in its own <name>_command.cpp.
    add_inspect_command(app);
    add_fit_command(app);
    add_simulate_command(app);
    add_image_command(app);
    return checked_standard_output(run_command(app, argc, argv));
}

}  // namespace velorin::cli
