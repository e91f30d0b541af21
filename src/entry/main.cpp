// SPDX-License-Identifier: MIT
#include "entry/entry.h"

// This only forwards to velorin::entry::main, whose result becomes the exit status.
int main(int argc, char** argv) { return velorin::entry::main(argc, argv); }
