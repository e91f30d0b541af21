// SPDX-License-Identifier: MIT
// velorin-cli: the headless command line. Exit status 0 on success, 1 on a
// failure (the error's message is the last line of standard error), 2 on a
// usage error.
#pragma once

namespace velorin::cli {

int run(int argc, char** argv);

}  // namespace velorin::cli
