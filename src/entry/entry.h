// SPDX-License-Identifier: MIT
// The process entry: the packaged self-test when "--self-test" is given,
// otherwise the main window.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace velorin::entry {

// Dispatches on the process arguments (program path first) and returns the
// process exit status: the self-test's (0, 1 or 2) or the window's event loop's.
int main(int argc, char** argv);

// Makes the stored start folder of the file dialogs (settings "Brannock" /
// "Velorin", key last_directory) name an existing folder: a stored value that
// names one, after a leading "~" is expanded, is left exactly as stored;
// anything else (absent, empty, a file, a deleted folder) is replaced by the
// absolute path of ~/Documents, or of the home folder when that does not exist.
namespace internal {

void _set_stable_initial_directory();

using SelfTest = std::function<int(const std::vector<std::string>& arguments)>;
using WindowStart = std::function<int()>;

// What `velorin --help` prints.
inline constexpr const char* USAGE =
    "Usage:\n"
    "  velorin                      open the window\n"
    "  velorin DECAY [IRF]          open the window with a decay (and its IRF) loaded\n"
    "  velorin --self-test DECAY IRF OUTDIR [PHD]\n"
    "                               check the program as installed; writes its artefacts\n"
    "                               into OUTDIR, exit status 0 when every check passed\n"
    "  velorin --help               print this text\n"
    "\n"
    "Headless fits and batch work: velorin-cli --help\n";

// The dispatch of main with its two destinations given: the first element equal
// to "--self-test" (the program path included) runs `self_test` with every
// element after it. Otherwise the arguments after the program path are the
// window's: "--help" or "-h" prints USAGE to `out` and gives 0; any other
// argument starting with "-", or more than two file names, prints the fault and
// USAGE to `err` and gives 2 (a usage error); else the start folder is made
// stable and `start_window` runs. Returns the status of whichever ran.
int dispatch(const std::vector<std::string>& arguments, const SelfTest& self_test, const WindowStart& start_window,
             std::ostream& out, std::ostream& err);

}  // namespace internal

}  // namespace velorin::entry
