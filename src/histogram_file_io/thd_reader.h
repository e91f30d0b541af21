// SPDX-License-Identifier: MIT
// Reader of legacy TimeHarp 200 histogram files (.thd, format version 6.0,
// interactive mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "histogram_file_io/loaded_curve.h"

namespace velorin::histogram_file_io {

// Layout (bytes from the start of the file, little-endian): a 328-byte text
// header, the file-wide binary fields below, one 48-byte block per board from
// byte 540, then per curve a 100-byte header followed by its counts.
inline constexpr std::size_t THD_VERSION_OFFSET = 16;          // 6 bytes of text, must begin with "6.0"
inline constexpr std::size_t THD_CHANNELS_OFFSET = 328;        // int32, bins of every curve
inline constexpr std::size_t THD_NUMBER_OF_CURVES_OFFSET = 332;  // int32
inline constexpr std::size_t THD_BITS_PER_CHANNEL_OFFSET = 336;  // int32, must be 32
inline constexpr std::size_t THD_NUMBER_OF_BOARDS_OFFSET = 344;  // int32, must be 1
inline constexpr std::size_t THD_MEASUREMENT_MODE_OFFSET = 352;  // int32, 0 = interactive (histograms)
inline constexpr std::size_t THD_BOARDS_OFFSET = 540;          // first board block
inline constexpr std::size_t THD_BOARD_SIZE = 48;
inline constexpr std::size_t THD_CURVE_HEADER_SIZE = 100;
inline constexpr std::size_t THD_CURVE_ROUTING_CHANNEL = 28;   // int32, within a curve header
inline constexpr std::size_t THD_CURVE_RESOLUTION = 88;        // float32 ns, within a curve header

// Every curve of a TimeHarp 200 file, curve 0 first: counts as uint32 per bin,
// bin_width_ns = the curve's float32 resolution widened exactly,
// channels_declared = the file's channel count, channel = the routing channel,
// source_format "TimeHarp 200 THD". Throws InvalidValueError "{path}: ..." for
// another kind of file, another version, a layout other than one board and
// 32-bit bins, a TTTR-mode file, a bad resolution, or curves that do not fit
// the file (checked before anything is read or allocated).
std::vector<LoadedCurve> read_thd_curves(const std::filesystem::path& path);

// Curve `curve_index` of read_thd_curves (the curve-index error otherwise).
LoadedCurve read_thd(const std::filesystem::path& path, std::int64_t curve_index = 0);

}  // namespace velorin::histogram_file_io
