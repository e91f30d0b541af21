// SPDX-License-Identifier: MIT
#include "entry/self_test_phu.h"

#include "histogram_file_io/histogram_writers.h"
#include "histogram_file_io/phu_tag_types.h"
#include "common/file_replacement.h"

namespace velorin::entry {

namespace hfio = histogram_file_io;

// Curve i gets 8 + i bins holding (i + 1) × 100 + k, so curve 2 is the ten counts 300 … 309.
// Because each curve's values differ, a reader that starts at the wrong offset returns values that
// do not match.
std::vector<std::uint32_t> self_test_phu_counts(std::size_t curve) {
    std::vector<std::uint32_t> counts(8 + curve);
    for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = static_cast<std::uint32_t>((curve + 1) * 100 + k);
    return counts;
}

std::string make_header(const std::array<std::int64_t, SELF_TEST_PHU_CURVES>& offsets) {
    // The preamble starts all NUL at PHU_PREAMBLE_SIZE bytes, and only its first eleven bytes are
    // overwritten.
    std::string header(hfio::PHU_PREAMBLE_SIZE, '\0');
    header.replace(0, 7, "PQHISTO");  // then one NUL
    header.replace(8, 3, "1.0");      // then five NULs
    // File-wide tags pass −1 as their index, and per-curve tags pass the curve number.
    header += hfio::internal::_phu_fixed_tag("HistoResult_NumberOfCurves", -1, hfio::TY_INT8,
                                   static_cast<std::int64_t>(SELF_TEST_PHU_CURVES));
    header += hfio::internal::_phu_fixed_tag("HistoResult_BitsPerBin", -1, hfio::TY_INT8, std::int64_t{32});
    header += hfio::internal::_phu_string_tag("HW_Type", "MultiHarp 150 4N");
    for (std::size_t i = 0; i < SELF_TEST_PHU_CURVES; ++i) {
        const auto index = static_cast<std::int32_t>(i);
        // The bin count comes from the same self_test_phu_counts that _write_self_test_phu writes,
        // so header and data agree.
        header += hfio::internal::_phu_fixed_tag("HistResDscr_HistogramBins", index, hfio::TY_INT8,
                                       static_cast<std::int64_t>(self_test_phu_counts(i).size()));
        header += hfio::internal::_phu_fixed_tag("HistResDscr_MDescResolution", index, hfio::TY_FLOAT8,
                                       SELF_TEST_PHU_RESOLUTIONS_S[i]);
        // The offsets must equal the header size plus the bytes of the earlier curves: 808, 808 +
        // 8×4 = 840, 840 + 9×4 = 876, 876 + 10×4 = 916, and the file ends at 916 + 11×4 = 960.
        header += hfio::internal::_phu_fixed_tag("HistResDscr_DataOffset", index, hfio::TY_INT8, offsets[i]);
    }
    header += hfio::internal::_phu_fixed_tag("Header_End", -1, hfio::TY_EMPTY8);
    return header;
}

std::vector<std::vector<std::uint32_t>> internal::_write_self_test_phu(const std::filesystem::path& path) {
    std::vector<std::vector<std::uint32_t>> curves;
    // The header goes first and the counts follow it curve after curve, which is the order the
    // fixed offsets assume.
    std::string bytes = make_header(SELF_TEST_PHU_DATA_OFFSETS);
    for (std::size_t i = 0; i < SELF_TEST_PHU_CURVES; ++i) {
        curves.push_back(self_test_phu_counts(i));
        for (const std::uint32_t count : curves.back()) {
            // Each count is written little-endian, low byte first, so 100 becomes 64 00 00 00 in
            // hex.
            for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((count >> shift) & 0xFFu));
        }
    }
    velorin::replace_file_contents(path, bytes);
    // The counts are returned so the caller can compare what the reader yields against exactly
    // what was written.
    return curves;
}

}  // namespace velorin::entry
