// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/trace_file.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/paths.h"

namespace fs = std::filesystem;

namespace velorin::backend {
namespace {

// The three bins test number formatting. 1234567.125 must survive exactly, and 1/3 is printed to
// 12 significant digits.
FitResult trace_result(double background) {
    FitResult r;
    r.time_ns = {0.0, 0.128, 0.256};
    r.raw_counts = {100.0, 1234567.125, 7.0};
    r.fit_counts = {95.5, 1234560.0, 1.0 / 3.0};
    r.background = background;
    return r;
}

TEST(TraceFile, HeaderAndOneLinePerFittedBin) {
    // The columns are derived from the background. Column 2 is raw minus background (100 − 2.5 =
    // 97.5), and column 4 is fit plus background (95.5 + 2.5 = 98).
    EXPECT_EQ(trace_file_text(trace_result(2.5)),
              "# time_ns\tdata_minus_background_counts\tfit_counts\tfit_plus_background_counts\n"
              "0\t97.5\t95.5\t98\n"
              "0.128\t1234564.625\t1234560\t1234562.5\n"
              "0.256\t4.5\t0.333333333333\t2.83333333333\n");
    // Without a background, columns 2 and 4 are the raw counts and the fit.
    const std::string plain = trace_file_text(trace_result(0.0));
    // The 18 characters after the header cover the whole first row and the start of the second.
    EXPECT_EQ(plain.substr(plain.find('\n') + 1, 18), "0\t100\t95.5\t95.5\n0.");
}

TEST(TraceFile, LengthMismatchFails) {
    FitResult r = trace_result(0.0);
    // This leaves 2 fit values against 3 times and 3 counts.
    r.fit_counts.pop_back();
    try {
        (void)trace_file_text(r);
        // Reached only if no exception was thrown. An exception of any other type propagates and
        // fails the test.
        ADD_FAILURE() << "no failure";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Exported time, data, and fit traces differ in length.");
    }
}

TEST(TraceFile, DestinationRuleAndWriting) {
    const fs::path folder = fs::path(VELORIN_BINARY_DIR) / "test_output" / "trace_file";
    // Leftovers from earlier runs are cleared so the existing-file case starts from a known state.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // ".txt" is added only when the name has no extension, and "~" resolves to the home folder.
    EXPECT_EQ(trace_file_path(folder / "traces"), folder / "traces.txt");
    EXPECT_EQ(trace_file_path(folder / "traces.dat"), folder / "traces.dat");
    EXPECT_EQ(trace_file_path("~/t"), resolve_path(home_folder() / "t.txt"));

    const fs::path destination = trace_file_path(folder / "traces");
    // The old content must be replaced, not appended to, for the comparison below to hold.
    std::ofstream(destination) << "old content";
    write_trace_file(trace_result(1.0), destination);
    std::ifstream in(destination);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, trace_file_text(trace_result(1.0)));
    // A missing parent folder makes the write fail rather than create the folder.
    EXPECT_THROW(write_trace_file(trace_result(1.0), folder / "missing" / "t.txt"), MissingFileError);
}

}  // namespace
}  // namespace velorin::backend
