// SPDX-License-Identifier: MIT
// Reader of generic two-column text histograms: time in ns, signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "histogram_file_io/loaded_curve.h"

namespace velorin::histogram_file_io {

// Reads the only curve of a two-column text file (UTF-8 or Windows-1252).
// Blank lines and comment lines ("#", "%", "//", ";") are skipped everywhere;
// lines without a numeric pair are skipped before the first data row and are
// an error after it. Fields are split at ";", else at white space, else at a
// single ","; a "," inside a number is a decimal point.
// Returns counts = the signal column as read (negative and fractional values
// kept), channels_declared = number of data rows, bin_width_ns = the median
// time step in ns (which must be uniform to 1e-4 relative), time_origin_ns =
// the first time, source_format "Generic two-column ASCII (time in ns)".
// Throws InvalidValueError (message "{path}: ...") for any curve index but 0
// and for bad content; MissingFileError / FileAccessError from the file system.
LoadedCurve read_generic_ascii(const std::filesystem::path& path, std::int64_t curve_index = 0);

namespace internal {

// The finite number in one field, or nothing (internal; exposed for tests).
std::optional<double> _parse_generic_number(std::u32string_view token);

// The (time, signal) pair held by an already stripped line, or nothing
// (internal; exposed for tests).
std::optional<std::pair<double, double>> _numeric_pair(std::u32string_view line);

}  // namespace internal

}  // namespace velorin::histogram_file_io
