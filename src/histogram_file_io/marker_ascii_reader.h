// SPDX-License-Identifier: MIT
// Reader of PicoQuant ASCII histogram exports (one or more columns) with marker
// lines ("#ns/channel", "#channels per curve", "#counts", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "histogram_file_io/loaded_curve.h"

namespace velorin::histogram_file_io {

// Every curve of a marker export. The number of fields on the first count row
// gives the number of curves (columns). One column: the single-curve rules below.
// Several columns: each metadata marker carries either one value for all
// columns or one value per column ("{path}: line {n} holds {m} values, but the
// counts have {k} columns" otherwise), each count row holds exactly one count
// per column ("{path}: expected {k} counts on line {n}, got {m}"), and column c
// becomes curve c with its own bin width.
// Single curve: markers may stand anywhere, with or without "#", in any case;
// each is followed by its value on a later non-blank line. Numbers take a
// decimal point or a decimal comma.
// Returns counts read after the first "counts" marker (until a "#" line or the
// end), channels_declared from "channels per curve" (or absent), bin_width_ns
// from "ns/channel", else "ns/bin" (or absent), source_format "PicoQuant marker
// ASCII". The file is read line by line: memory holds the counts and one line.
// Throws InvalidValueError "{path}: ..." for bad content (metadata is checked
// before the counts); MissingFileError / FileAccessError from the file system.
std::vector<LoadedCurve> read_marker_ascii_curves(const std::filesystem::path& path);

// Curve `curve_index` of a marker export; a one-column export has only curve 0
// and any other index fails with "{path}: marker-based ASCII contains only
// histogram curve 0" (after the file has been read).
LoadedCurve read_marker_ascii(const std::filesystem::path& path, std::int64_t curve_index = 0);

}  // namespace velorin::histogram_file_io
