// SPDX-License-Identifier: MIT
// The curve-index check every reader applies before it returns a curve.
#pragma once

#include <cstdint>
#include <filesystem>

namespace velorin::histogram_file_io {

namespace internal {

// Returns `curve_index` when 0 <= curve_index < curve_count; otherwise throws
// InvalidValueError "{path}: histogram curve index {curve_index} is outside
// 0..{curve_count - 1}". `path` is the resolved path of the file.
std::int64_t _validate_curve_index(std::int64_t curve_index, std::int64_t curve_count,
                                   const std::filesystem::path& path);

}  // namespace internal

}  // namespace velorin::histogram_file_io
