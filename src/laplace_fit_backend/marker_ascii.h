// SPDX-License-Identifier: MIT
// Reader of PicoQuant ASCII histogram exports (one or more columns) with marker lines
// ("#ns/channel", "#channels per curve", "#counts", ...). Internal to the
// backend: the loading dispatch is its only caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "histogram_file_io/text_rules.h"
#include "laplace_fit_backend/picoharp_data.h"

namespace velorin::backend {

namespace internal {

// Reads curve `curve_index` of a marker export (see _load_marker_ascii_curves);
// a one-column export has only curve 0 and any other index fails with
// "{path}: marker-based ASCII contains only histogram curve 0" (after the file
// has been read).
PicoHarpData _load_marker_ascii(const std::filesystem::path& path, std::int64_t curve_index = 0);

// Every curve of a marker export. The number of fields on the first count row
// gives the number of curves (columns). One column: the single-curve rules below.
// Several columns: each metadata marker carries either one value for all
// columns or one value per column ("{path}: line {n} holds {m} values, but the
// counts have {k} columns" otherwise), each count row holds exactly one count
// per column ("{path}: expected {k} counts on line {n}, got {m}"), and column c
// becomes curve c with its own bin width.
// Single curve: Markers may stand anywhere, with or
// without "#", in any case; each is followed by its value on a later non-blank
// line. Numbers take a decimal point or a decimal comma.
// Returns counts read after the "counts" marker (until a "#" line or the end),
// channels_declared from "channels per curve" (or absent), bin_width_ns from
// "ns/channel", else "ns/bin" (or absent), source_format "PicoQuant marker ASCII".
// Throws InvalidValueError "{path}: ..." for
// bad content (metadata is checked before the counts); MissingFileError /
// FileAccessError from the file system.
std::vector<PicoHarpData> _load_marker_ascii_curves(const std::filesystem::path& path);

// ---- Internal machinery, exposed for tests ----

// The marker normalisation of one line.
std::u32string _normalise_marker(std::u32string_view line);

// The value belonging to the marker on line `marker_index` (from 0) of `lines`.
double _value_after_marker(const histogram_file_io::internal::TextLines& lines, std::size_t marker_index,
                           const std::filesystem::path& path);

// The finite number in one field; `line_number` (from 1) names the line in messages.
double _parse_number(std::u32string_view text, const std::filesystem::path& path, std::size_t line_number);

}  // namespace internal

}  // namespace velorin::backend
