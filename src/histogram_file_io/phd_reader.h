// SPDX-License-Identifier: MIT
// Reader of PicoHarp 300 binary histogram files (.phd, format version 2.0,
// one board, any number of curves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "histogram_file_io/loaded_curve.h"

namespace velorin::histogram_file_io {

// Offsets of the only fields read (bytes from the start of the file, little-endian).
inline constexpr std::size_t PHD_IDENT_AREA_SIZE = 64;       // must contain "PicoHarp 300"
inline constexpr std::size_t PHD_VERSION_OFFSET = 16;        // 6 bytes of text, must begin with "2.0"
inline constexpr std::size_t PHD_NUMBER_OF_CURVES_OFFSET = 328;  // int32, must be 1
inline constexpr std::size_t PHD_BITS_PER_RECORD_OFFSET = 332;   // int32, must be 32
inline constexpr std::size_t PHD_NUMBER_OF_BOARDS_OFFSET = 340;  // int32, must be 1
inline constexpr std::size_t PHD_RESOLUTION_OFFSET = 784;    // float32, bin width in ns
inline constexpr std::size_t PHD_CHANNELS_OFFSET = 788;      // int32, number of bins
inline constexpr std::size_t PHD_DATA_OFFSET_OFFSET = 828;   // int32, byte position of the first count
inline constexpr std::size_t PHD_HEADER_SIZE = 864;          // counts never start before this
inline constexpr std::size_t PHD_ROUTING_CHANNEL_OFFSET = 752;  // int32, routing channel of curve 0
inline constexpr std::size_t PHD_SYNC_RATE_OFFSET = 804;   // int32, InpRate0: the sync input's rate in 1/s
inline constexpr std::size_t PHD_CURVE_HEADER_SIZE = 172;    // curve k's fields lie k × 172 bytes after curve 0's

// Reads curve `curve_index` of a PicoHarp 300 PHD file: counts as uint32 per bin,
// bin width = the stored float32 resolution widened exactly (no rounding), so a
// stored 0.004 ns is 0.004000000189989805. Returns channels_declared = bins,
// source_format "PicoHarp 300 PHD", channel = the curve's routing channel,
// curve_count = the declared number of curves. Each curve's fields (resolution,
// channels, data offset) lie 172 bytes after the previous curve's, so every
// curve has its own bin width. Header checks run in a fixed order and the
// first failure throws InvalidValueError "{path}: ..."; the curve index is
// checked after the file-wide header facts. Only the headers and the selected
// counts are read, each after its extent is checked against the file's size.
LoadedCurve read_phd(const std::filesystem::path& path, std::int64_t curve_index = 0);

// Every curve of the file, curve 0 first, from one read of the headers.
std::vector<LoadedCurve> read_phd_curves(const std::filesystem::path& path);

}  // namespace velorin::histogram_file_io
