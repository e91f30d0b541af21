// SPDX-License-Identifier: MIT
#include "cli/cli.h"

#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/fit_command.h"
#include "cli/inspect_command.h"
#include "cli/simulate_command.h"
#include "common/errors.h"

namespace velorin::cli {

int run(int argc, char** argv) {
    CLI::App app{"velorin-cli: headless fluorescence lifetime analysis", "velorin-cli"};
    app.require_subcommand(1);
    // A usage error prints the message followed by the help of the command concerned.
    app.failure_message(CLI::FailureMessage::help);

    // One line per command; each lives in its own <name>_command.cpp.
    add_inspect_command(app);
    add_fit_command(app);
    add_simulate_command(app);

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

}  // namespace velorin::cli
