// SPDX-License-Identifier: MIT
// velorin-cli: the headless command line. Exit status 0 on success, 1 on a
// failure (the error's message is the last line of standard error), 2 on a
// usage error. Standard output that could not be written completely (a full
// disk, a closed pipe: SIGPIPE is ignored) turns a success into status 1 with
// "cannot write to standard output[: reason]" on standard error.
#pragma once

namespace velorin::cli {

int run(int argc, char** argv);

}  // namespace velorin::cli
