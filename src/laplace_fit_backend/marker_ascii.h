// SPDX-License-Identifier: MIT
// Reader of PicoQuant single-column ASCII histogram exports with marker lines
// ("#ns/channel", "#channels per curve", "#counts", ...). Internal to the
// backend: the loading dispatch is its only caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "laplace_fit_backend/picoharp_data.h"

namespace velorin::backend {

namespace internal {

// Reads the only curve of a marker export. Markers may stand anywhere, with or
// without "#", in any case; each is followed by its value on a later non-blank
// line. Numbers take a decimal point or a decimal comma.
// Returns counts read after the "counts" marker (until a "#" line or the end),
// channels_declared from "channels per curve" (or absent), bin_width_ns from
// "ns/channel", else "ns/bin" (or absent), source_format "PicoQuant marker ASCII".
// Throws InvalidValueError "{path}: ..." for a curve index other than 0 and for
// bad content (metadata is checked before the counts); MissingFileError /
// FileAccessError from the file system.
PicoHarpData _load_marker_ascii(const std::filesystem::path& path, std::int64_t curve_index = 0);

// ---- Internal machinery, exposed for tests ----

// The marker normalisation of one line.
std::u32string _normalise_marker(std::u32string_view line);

// The value belonging to the marker on line `marker_index` (from 0) of `lines`.
double _value_after_marker(const std::vector<std::u32string>& lines, std::size_t marker_index,
                           const std::filesystem::path& path);

// The finite number in one field; `line_number` (from 1) names the line in messages.
double _parse_number(std::u32string_view text, const std::filesystem::path& path, std::size_t line_number);

}  // namespace internal

}  // namespace velorin::backend
