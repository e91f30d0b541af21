// SPDX-License-Identifier: MIT
// The self-test's own four-curve PHU file: written byte for byte from a fixed
// tag list, so the PHU reader is checked against a layout that does not come
// from the program's general PHU writer.
//
// Layout (960 bytes): 16-byte preamble, the file-wide tags
// HistoResult_NumberOfCurves (4), HistoResult_BitsPerBin (32) and HW_Type
// ("MultiHarp 150 4N"), then per curve HistResDscr_HistogramBins,
// HistResDscr_MDescResolution and HistResDscr_DataOffset, then Header_End;
// the header ends at byte 808 and the 32-bit counts follow curve after curve.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velorin::entry {

inline constexpr std::size_t SELF_TEST_PHU_CURVES = 4;
// Bin width of each curve, seconds (4, 8, 16 and 32 ps).
inline constexpr std::array<double, SELF_TEST_PHU_CURVES> SELF_TEST_PHU_RESOLUTIONS_S = {4e-12, 8e-12, 1.6e-11,
                                                                                         3.2e-11};
// Byte offset of each curve's first count; the header ends at the first one.
inline constexpr std::array<std::int64_t, SELF_TEST_PHU_CURVES> SELF_TEST_PHU_DATA_OFFSETS = {808, 840, 876, 916};
// Size of the whole file, bytes.
inline constexpr std::size_t SELF_TEST_PHU_SIZE = 960;

// The counts of curve i: 8 + i bins holding (i + 1) × 100 + k, k = 0, 1, ….
std::vector<std::uint32_t> self_test_phu_counts(std::size_t curve);

// The preamble and the tag list of the self-test file (up to and including
// Header_End, 808 bytes) with `offsets` as the four curves' data offsets.
std::string make_header(const std::array<std::int64_t, SELF_TEST_PHU_CURVES>& offsets);

namespace internal {

// Writes the whole file to `path` (replacing any file there) and returns the
// four count vectors written, in curve order. Throws FileAccessError /
// MissingFileError "{path}: cannot write the file: {reason}".
std::vector<std::vector<std::uint32_t>> _write_self_test_phu(const std::filesystem::path& path);

}  // namespace internal

}  // namespace velorin::entry
