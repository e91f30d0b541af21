// SPDX-License-Identifier: MIT
#include "cli/cli.h"

// Hands the arguments to the shared command runner and returns its status.
int main(int argc, char** argv) { return velorin::cli::run(argc, argv); }
