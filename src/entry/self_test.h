// SPDX-License-Identifier: MIT
// The packaged self-test run by "velorin --self-test DECAY IRF OUTDIR [PHD]":
// it checks the readers (on the given files and on samples it writes itself),
// all three fit methods, the main window's wiring and the exports, without any
// user interaction, and reports the outcome as the exit status.
#pragma once

#include <string>
#include <vector>

namespace velorin::entry {

// Names of the files written into the output folder, in the order of writing.
inline constexpr const char* SELF_TEST_GENERIC_FILE = "selftest_generic_two_column.txt";
inline constexpr const char* SELF_TEST_PHU_FILE = "selftest_four_channels.phu";
inline constexpr const char* SELF_TEST_WLS_ARCHIVE = "selftest_result.npz";
inline constexpr const char* SELF_TEST_NNLS_ARCHIVE = "selftest_unweighted_nnls_result.npz";
inline constexpr const char* SELF_TEST_MLE_ARCHIVE = "selftest_poisson_mle_result.npz";
inline constexpr const char* SELF_TEST_INPUT_PNG = "selftest_input.png";
inline constexpr const char* SELF_TEST_FIT_PNG = "selftest_fit.png";
inline constexpr const char* SELF_TEST_DIAGNOSTICS_PNG = "selftest_diagnostics.png";
inline constexpr const char* SELF_TEST_LOG_FILE = "selftest_log.txt";      // on success
inline constexpr const char* SELF_TEST_ERROR_FILE = "selftest_error.txt";  // on failure, instead of the log
// Every name above: removed from the output folder when a run starts, so that
// what a run leaves is only what that run wrote. Nothing else is touched.
inline constexpr const char* SELF_TEST_ARTEFACTS[] = {
    SELF_TEST_GENERIC_FILE, SELF_TEST_PHU_FILE,  SELF_TEST_WLS_ARCHIVE,     SELF_TEST_NNLS_ARCHIVE,
    SELF_TEST_MLE_ARCHIVE,  SELF_TEST_INPUT_PNG, SELF_TEST_FIT_PNG,         SELF_TEST_DIAGNOSTICS_PNG,
    SELF_TEST_LOG_FILE,     SELF_TEST_ERROR_FILE};

// The bin width the fits use when the decay declares none (or 0), ns.
inline constexpr double SELF_TEST_DEFAULT_DT_NS = 0.128;

namespace internal {

// Runs the self-test with the arguments that follow the switch: the decay file,
// the IRF file (any readable format; curve 0 of each is used), the output
// folder (created with its parents) and optionally a PicoHarp 300 .phd file.
// Returns the process exit status:
//   2  neither 3 nor 4 arguments; nothing is read or written;
//   1  the output folder cannot be created (reported on standard error, the
//      only output of its own), or any later step or check failed: the files
//      written so far stay and SELF_TEST_ERROR_FILE holds the captured fit
//      output followed by the error's kind, message and step;
//   0  every check passed and every artefact was written.
// Uses the running QApplication if there is one; otherwise it creates its own
// (on the "offscreen" platform unless QT_QPA_PLATFORM names another) with the
// settings store pointed at a temporary folder. The window is never shown and
// the user's persisted settings are never written.
int _self_test(const std::vector<std::string>& arguments);

}  // namespace internal

}  // namespace velorin::entry
