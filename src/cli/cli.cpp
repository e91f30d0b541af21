// SPDX-License-Identifier: MIT
#include "cli/cli.h"

#include <iostream>

#include <CLI/CLI.hpp>

namespace velorin::cli {

int run(int argc, char** argv) {
    CLI::App app{"velorin-cli: headless fluorescence lifetime analysis"};
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    return 0;
}

}  // namespace velorin::cli
