// SPDX-License-Identifier: MIT
// The trace file of a fit: a tab-separated text of the fitted traces, one line
// per fitted bin after a "# " header line. Shared by the window's trace export
// and `velorin-cli fit --traces`.
#pragma once

#include <filesystem>
#include <string>

#include "laplace_fit_backend/fit_result.h"

namespace velorin::backend {

// The trace file's text: the header "# time_ns\tdata_minus_background_counts\t
// fit_counts\tfit_plus_background_counts", then per fitted bin i: time_ns[i],
// raw_counts[i] − background, fit_counts[i], fit_counts[i] + background, each
// as %.12g, tab-separated; every line ends with "\n".
// Throws InvalidValueError "Exported time, data, and fit traces differ in length."
// when the three vectors of the result differ in length.
std::string trace_file_text(const FitResult& result);

// Where a trace export typed as `path` goes: a leading "~" expanded, ".txt"
// appended when the file name has no extension, made absolute with symbolic
// links resolved as far as the path exists.
std::filesystem::path trace_file_path(const std::filesystem::path& path);

// Writes the trace file of `result` to exactly `destination` (already adjusted
// by trace_file_path), replacing any file of that name; an earlier file
// survives a failure. Throws as trace_file_text, and FileAccessError /
// MissingFileError with the platform's message when it cannot be written.
void write_trace_file(const FitResult& result, const std::filesystem::path& destination);

}  // namespace velorin::backend
