// SPDX-License-Identifier: MIT
#include "histogram_file_io/histogram_writers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "histogram_file_io/file_builders.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/generic_ascii_reader.h"
#include "histogram_file_io/phd_reader.h"
#include "histogram_file_io/phu_reader.h"
#include "histogram_file_io/phu_tag_types.h"
#include "histogram_file_io/ptu_reader.h"
#include "histogram_file_io/ptu_writer.h"
#include "support/file_size_limit.h"

namespace velorin::histogram_file_io {
namespace {

using velorin::testing::ScratchFolder;

// Copies sizeof(T) bytes at offset into a T. The caller must keep offset + sizeof(T) within bytes;
// nothing here checks it.
template <typename T>
T field(const std::string& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));  // the test machine is little-endian
    return value;
}

// Returns n evenly spaced values starting at start, e.g. ramp(9, 200, 3) gives 200, 203, ..., 224.
std::vector<double> ramp(std::size_t n, double start, double step) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
    return v;
}

// The first curve holds 4294967295.0, the largest count that fits 32 bits. The curves also differ
// in length (4, 9, 1 and 300 bins) so that each one's offset and bin count must be kept apart.
TEST(HistogramWriters, PhuRoundTripOfSeveralCurves) {
    ScratchFolder folder;
    // Bin widths whose seconds × 1e9 is not trivially exact, lengths that differ.
    const std::vector<HistogramCurve> curves = {
        {{0, 1, 4294967295.0, 7}, 0.004},
        {ramp(9, 200, 3), 0.128},
        {ramp(1, 5, 0), 0.1 / 3.0},
        {ramp(300, 0, 11), 1.2345678912345},
    };
    const auto path = folder.path() / "curves.phu";
    write_phu(path, curves);
    // Each curve is read back by its own index, and every read reports all four curves.
    for (std::size_t i = 0; i < curves.size(); ++i) {
        const LoadedCurve p = read_phu(path, static_cast<std::int64_t>(i));
        EXPECT_EQ(p.counts, curves[i].counts) << i;
        EXPECT_EQ(p.bin_width_ns, curves[i].bin_width_ns) << i;  // exact, not near
        EXPECT_EQ(p.channels_declared, static_cast<std::int64_t>(curves[i].counts.size()));
        EXPECT_EQ(p.curve_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(p.curve_count, 4);
        EXPECT_EQ(p.source_format, "PicoQuant PHU");
    }

    // With a hardware type given, the reported format names the instrument instead of the default
    // "PicoQuant PHU".
    write_phu(path, {curves[1]}, "MultiHarp 150 4N", "simulated: 0.4 ns and 3.2 ns");
    EXPECT_EQ(read_phu(path).source_format, "MultiHarp 150 PHU");
    // Parsing the tags directly checks that the comment is stored as a string tag under
    // File_Comment.
    const PhuTags tags = internal::_parse_phu_tags(internal::read_file_bytes(path), path);
    EXPECT_EQ(std::get<std::u32string>(internal::_tag_value(tags.tags, "File_Comment")), U"simulated: 0.4 ns and 3.2 ns");
    // The one curve has 9 four-byte counts, so the header must end exactly 36 bytes before the end
    // of the file.
    EXPECT_EQ(tags.header_end, static_cast<std::int64_t>(std::filesystem::file_size(path) - 9 * 4));
}

// PHD keeps the bin width as a 32-bit float, so 0.128 comes back as the float-rounded
// 0.12800000607967377.
TEST(HistogramWriters, PhdRoundTripAndHeaderFacts) {
    ScratchFolder folder;
    const HistogramCurve curve{{0, 3, 10000, 4294967295.0, 12}, 0.128};
    const auto path = folder.path() / "decay.phd";
    write_phd(path, curve, "simulated decay");
    const LoadedCurve p = read_phd(path);
    EXPECT_EQ(p.counts, curve.counts);
    EXPECT_EQ(p.bin_width_ns, static_cast<double>(0.128f));  // stored as a 32-bit float
    EXPECT_EQ(p.bin_width_ns, 0.12800000607967377);
    EXPECT_EQ(p.channels_declared, 5);
    EXPECT_EQ(p.source_format, "PicoHarp 300 PHD");

    const std::string bytes = internal::read_file_bytes(path);
    // An 864-byte header followed by five 4-byte counts.
    ASSERT_EQ(bytes.size(), 864u + 5u * 4u);
    EXPECT_EQ(bytes.substr(0, 12), "PicoHarp 300");
    // The version text and the comment are NUL-terminated inside their fixed fields.
    EXPECT_EQ(bytes.substr(16, 4), std::string("2.0\0", 4));
    EXPECT_EQ(bytes.substr(72, 16), std::string("simulated decay\0", 16));
    EXPECT_EQ(field<std::int32_t>(bytes, 356), 5);  // range number: 4 ps × 2^5 = 128 ps
    EXPECT_EQ(field<float>(bytes, 584), 0.128f);    // board resolution
    // The sum is 0 + 3 + 10000 + 4294967295 + 12 = 4294977310, which exceeds 32 bits and is why
    // this field is 64-bit.
    EXPECT_EQ(field<std::int64_t>(bytes, 816), 4294977310);  // integral count
    // The data offset points just past the 864-byte header.
    EXPECT_EQ(field<std::int32_t>(bytes, 828), 864);
}

// The text file stores times, and the reader infers the width as a median step. Widths such as 1/3
// therefore only survive to a relative 1e-11, and the 65536-row case checks that the rounding does
// not grow along a long file.
TEST(HistogramWriters, GenericAsciiRoundTrip) {
    ScratchFolder folder;
    struct Case {
        std::vector<double> counts;
        double bin_width_ns;
    };
    const Case cases[] = {
        {{10, 7.5, 3}, 0.2},
        {{-1.25, 0, 2e9, 1e-7}, 0.004},
        {ramp(65536, 0, 1), 0.128},
        {ramp(5000, 3, 0.5), 1.0 / 3.0},
    };
    for (const auto& c : cases) {
        const auto path = folder.path() / "curve.txt";
        write_generic_ascii(path, {c.counts, c.bin_width_ns});
        const LoadedCurve p = read_generic_ascii(path);
        EXPECT_EQ(p.counts, c.counts);
        EXPECT_NEAR(p.bin_width_ns.value_or(0.0), c.bin_width_ns, 1e-11 * c.bin_width_ns);
        EXPECT_EQ(p.time_origin_ns, 0.0);
    }
}

// The self-test builds its 960-byte four-curve file from these two building
// blocks; the tag table it follows must come out readable and byte-exact.
TEST(HistogramWriters, TagBuildingBlocksMakeTheFourCurveSampleFile) {
    ScratchFolder folder;
    // The 16-byte preamble is the magic and the version, each NUL-padded to 8 bytes.
    std::string bytes = std::string("PQHISTO\0", 8) + std::string("1.0\0\0\0\0\0", 8);
    bytes += internal::_phu_fixed_tag("HistoResult_NumberOfCurves", -1, TY_INT8, std::int64_t{4});
    bytes += internal::_phu_fixed_tag("HistoResult_BitsPerBin", -1, TY_INT8, std::int64_t{32});
    // The 16-byte preamble plus two 48-byte fixed tags makes 112 bytes.
    ASSERT_EQ(bytes.size(), 112u);
    bytes += internal::_phu_string_tag("HW_Type", "MultiHarp 150 4N");
    // The string tag is 48 bytes plus a 17-byte payload padded to 24, making 72 bytes.
    ASSERT_EQ(bytes.size(), 184u);
    // Each offset is where that curve's counts begin: 808, then 808 + 8×4 = 840, 840 + 9×4 = 876,
    // and 876 + 10×4 = 916.
    const std::int64_t offsets[] = {808, 840, 876, 916};
    const double resolutions[] = {4e-12, 8e-12, 1.6e-11, 3.2e-11};
    for (std::int32_t i = 0; i < 4; ++i) {
        bytes += internal::_phu_fixed_tag("HistResDscr_HistogramBins", i, TY_INT8, std::int64_t{8 + i});
        bytes += internal::_phu_fixed_tag("HistResDscr_MDescResolution", i, TY_FLOAT8, resolutions[i]);
        bytes += internal::_phu_fixed_tag("HistResDscr_DataOffset", i, TY_INT8, offsets[i]);
    }
    bytes += internal::_phu_fixed_tag("Header_End", -1, TY_EMPTY8);
    // 184 + 12 × 48 = 760, plus the 48-byte Header_End, gives 808, the first data offset.
    ASSERT_EQ(bytes.size(), 808u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        for (std::uint32_t k = 0; k < 8 + i; ++k) {
            // Curve i holds (i+1)*100 + k, so curve 0 counts 100..107 and curve 3 counts 400..410.
            const std::uint32_t v = (i + 1) * 100 + k;
            // Appends v's in-memory bytes, which match the file's byte order only on a
            // little-endian machine.
            bytes.append(reinterpret_cast<const char*>(&v), 4);
        }
    }
    // 808 + (8+9+10+11) × 4 = 960.
    ASSERT_EQ(bytes.size(), 960u);
    const auto path = folder.write("selftest_four_channels.phu", bytes);
    for (std::int64_t i = 0; i < 4; ++i) {
        const LoadedCurve p = read_phu(path, i);
        EXPECT_EQ(p.counts, ramp(static_cast<std::size_t>(8 + i), static_cast<double>((i + 1) * 100), 1.0));
        // 4 ps × 2^i becomes 0.004 ns × 2^i, compared within 1e-15 because scaling seconds to ns
        // is inexact.
        EXPECT_NEAR(p.bin_width_ns.value_or(0.0), 0.004 * std::ldexp(1.0, static_cast<int>(i)), 1e-15);
        EXPECT_EQ(p.source_format, "MultiHarp 150 PHU");
    }
}

// A fixed tag is 48 bytes: a 32-byte NUL-padded identifier, an int32 index at 32, a uint32 type at
// 36 and 8 value bytes at 40.
TEST(HistogramWriters, TagRecordLayout) {
    const std::string int_tag = internal::_phu_fixed_tag("HistoResult_NumberOfCurves", -1, TY_INT8, std::int64_t{4});
    ASSERT_EQ(int_tag.size(), 48u);
    EXPECT_EQ(int_tag.substr(0, 32), "HistoResult_NumberOfCurves" + std::string(6, '\0'));
    EXPECT_EQ(field<std::int32_t>(int_tag, 32), -1);
    EXPECT_EQ(field<std::uint32_t>(int_tag, 36), TY_INT8);
    EXPECT_EQ(field<std::int64_t>(int_tag, 40), 4);

    const std::string float_tag = internal::_phu_fixed_tag("MeasDesc_Resolution", 2, TY_FLOAT8, 1.6e-11);
    EXPECT_EQ(field<std::int32_t>(float_tag, 32), 2);
    EXPECT_EQ(field<double>(float_tag, 40), 1.6e-11);
    // The value is converted to the tag's type: the integer 3 in a FLOAT8 tag reads back as 3.0,
    // and 5.0 in an INT8 tag reads back as 5.
    EXPECT_EQ(field<double>(internal::_phu_fixed_tag("X", 0, TY_FLOAT8, std::int64_t{3}), 40), 3.0);
    EXPECT_EQ(field<std::int64_t>(internal::_phu_fixed_tag("X", 0, TY_INT8, 5.0), 40), 5);

    const std::string end = internal::_phu_fixed_tag("Header_End", -1, TY_EMPTY8, 7.0);
    EXPECT_EQ(end.substr(40), std::string(8, '\0'));  // no value, whatever was passed

    // Payload of 17 bytes (text + NUL) takes 7 padding bytes; one of 16 takes none.
    const std::string hw = internal::_phu_string_tag("HW_Type", "MultiHarp 150 4N");
    ASSERT_EQ(hw.size(), 72u);
    EXPECT_EQ(field<std::uint32_t>(hw, 36), TY_ANSISTRING);
    // The length field holds the 17 payload bytes (text plus NUL), not the padded 24.
    EXPECT_EQ(field<std::int64_t>(hw, 40), 17);
    EXPECT_EQ(hw.substr(48), "MultiHarp 150 4N" + std::string(8, '\0'));
    // Fifteen characters plus NUL fill 16 bytes exactly, giving 48 + 16 = 64. Even an empty string
    // carries its NUL, padded to 8, giving 56.
    EXPECT_EQ(internal::_phu_string_tag("A", "fifteen chars..").size(), 64u);
    EXPECT_EQ(internal::_phu_string_tag("A", "").size(), 56u);

    const std::string longest(32, 'x');
    // An identifier of exactly 32 bytes fills the field with no terminating NUL and is still
    // accepted.
    EXPECT_EQ(internal::_phu_fixed_tag(longest, 0, TY_EMPTY8).substr(0, 32), longest);
}

// The fixed-tag builder writes only the types used above, reporting any other type as its decimal
// code. Identifiers over 32 bytes are refused.
TEST(HistogramWriters, TagArgumentsThatCannotBeWritten) {
    using velorin::testing::error_message;
    EXPECT_EQ(error_message([] { internal::_phu_fixed_tag("X", -1, TY_BOOL8, std::int64_t{1}); }),
              "Unsupported self-test PHU tag type: 8");
    EXPECT_EQ(error_message([] { internal::_phu_fixed_tag("X", -1, TY_ANSISTRING, std::int64_t{1}); }),
              "Unsupported self-test PHU tag type: 1073872895");
    EXPECT_EQ(error_message([] { internal::_phu_fixed_tag(std::string(33, 'x'), -1, TY_EMPTY8); }),
              "PHU tag identifier '" + std::string(33, 'x') + "' is longer than 32 bytes");
    // A numeric tag without a value is a TypeError, as is 2.5 for INT8; 5.0 was accepted earlier
    // because it is whole.
    EXPECT_THROW(internal::_phu_fixed_tag("X", -1, TY_INT8), TypeError);
    EXPECT_THROW(internal::_phu_fixed_tag("X", -1, TY_INT8, 2.5), TypeError);
    EXPECT_THROW(internal::_phu_fixed_tag("X", -1, TY_FLOAT8), TypeError);
}

// Each case must both raise the exact message and leave no file at the path. Note that PHD needs
// at least 1 bin while generic ASCII needs 2, so the width can be inferred again when the file is
// read back.
TEST(HistogramWriters, DataTheFormatCannotHoldIsRefusedAndNothingIsWritten) {
    ScratchFolder folder;
    const auto path = folder.path() / "out";
    const std::string p = path.string();
    struct Case {
        const char* what;
        // Captureless lambdas convert to plain function pointers, which is why one Case type can
        // hold every writer.
        void (*write)(const std::filesystem::path&);
        std::string message;
    };
    const Case cases[] = {
        {"fractional PHD count", [](const auto& f) { write_phd(f, {{1, 2.5}, 0.128}); },
         p + ": counts must be whole numbers from 0 to 4294967295; bin 1 holds 2.5"},
        {"negative PHU count", [](const auto& f) { write_phu(f, {{{-1}, 0.128}}); },
         p + ": counts must be whole numbers from 0 to 4294967295; bin 0 holds -1.0"},
        {"count above 32 bits", [](const auto& f) { write_phu(f, {{{4294967296.0}, 0.128}}); },
         p + ": counts must be whole numbers from 0 to 4294967295; bin 0 holds 4294967296.0"},
        {"NaN PHD count", [](const auto& f) { write_phd(f, {{NAN}, 0.128}); },
         p + ": counts must be whole numbers from 0 to 4294967295; bin 0 holds nan"},
        {"no curves", [](const auto& f) { write_phu(f, {}); }, p + ": a PHU file needs at least one curve"},
        {"empty PHD", [](const auto& f) { write_phd(f, {{}, 0.128}); },
         p + ": a histogram needs at least 1 bin, got 0"},
        {"one generic row", [](const auto& f) { write_generic_ascii(f, {{5}, 0.128}); },
         p + ": a histogram needs at least 2 bins, got 1"},
        {"zero bin width", [](const auto& f) { write_phu(f, {{{1}, 0.0}}); },
         p + ": bin width must be finite and greater than 0 ns, got 0.0"},
        {"infinite bin width", [](const auto& f) { write_marker_ascii(f, {{1}, INFINITY}); },
         p + ": bin width must be finite and greater than 0 ns, got inf"},
        {"PHD bin width beyond its range", [](const auto& f) { write_phd(f, {{1}, 2e6}); },
         p + ": a PHD bin width must lie strictly between 0 and 1000000 ns, got 2000000.0"},
        {"PHD bin width below float", [](const auto& f) { write_phd(f, {{1}, 1e-50}); },
         p + ": a PHD bin width must lie strictly between 0 and 1000000 ns, got 1e-50"},
        {"negative marker count", [](const auto& f) { write_marker_ascii(f, {{1, -2}, 0.1}); },
         p + ": counts must be finite and non-negative; bin 1 holds -2.0"},
        {"infinite generic count", [](const auto& f) { write_generic_ascii(f, {{1, INFINITY}, 0.1}); },
         p + ": counts must be finite; bin 1 holds inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velorin::testing::error_message([&] { c.write(path); }), c.message) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
}

// A missing parent folder raises MissingFileError with the system's reason text. A folder in the
// way and a read-only folder each raise FileAccessError.
TEST(HistogramWriters, UnwritablePathsGiveTheSystemsReason) {
    ScratchFolder folder;
    const auto missing = folder.path() / "no such folder" / "decay.phu";
    try {
        write_phu(missing, {{{1, 2}, 0.128}});
        ADD_FAILURE() << "no error";
    } catch (const MissingFileError& e) {  // as for every other file the program writes
        EXPECT_EQ(std::string(e.what()), missing.string() + ": cannot write the file: No such file or directory");
    }
    // A folder where the file should be.
    std::filesystem::create_directory(folder.path() / "taken");
    EXPECT_THROW(write_generic_ascii(folder.path() / "taken", {{1, 2}, 0.1}), FileAccessError);
    // No write permission (meaningless for root, who may write anyway).
    if (::geteuid() != 0) {
        ::chmod(folder.path().c_str(), 0500);
        // The folder was made read-only (0500) just above, so creating x.phd must fail.
        EXPECT_THROW(write_phd(folder.path() / "x.phd", {{1}, 0.1}), FileAccessError);
        ::chmod(folder.path().c_str(), 0700);
    }
}

// A shorter second write must leave no tail of the 100-bin file. phu_file_bytes gives the bytes
// the writer produces for the same curve, so the two sizes must match.
TEST(HistogramWriters, RewritingReplacesTheWholeFile) {
    ScratchFolder folder;
    const auto path = folder.path() / "decay.phu";
    write_phu(path, {{ramp(100, 0, 1), 0.1}});
    write_phu(path, {{{1, 2, 3}, 0.1}});
    EXPECT_EQ(read_phu(path).counts, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(std::filesystem::file_size(path), phu_file_bytes(path, {{{1, 2, 3}, 0.1}}).size());
}

// A write that fails part-way (the disk fills up; here a file size limit,
// which binds root too) keeps the old file whole, for the whole-file writers
// and for the PTU writer, which streams its records.
TEST(HistogramWriters, AWriteThatRunsOutOfRoomKeepsTheOldFile) {
    ScratchFolder folder;
    // Each well over the 64 KiB limit: 256 KiB of counts, 640 KiB of photon records.
    const HistogramCurve histogram{std::vector<double>(65536, 40.0), 0.128};
    const HistogramCurve photons{std::vector<double>(4096, 40.0), 0.128};
    struct Case {
        const char* name;
        void (*write)(const std::filesystem::path&, const HistogramCurve&);
        const HistogramCurve* curve;
    };
    const Case cases[] = {
        {"decay.phu", [](const std::filesystem::path& p, const HistogramCurve& c) { write_phu(p, {c}); }, &histogram},
        {"decay.phd", [](const std::filesystem::path& p, const HistogramCurve& c) { write_phd(p, c); }, &histogram},
        {"decay.ptu",
         [](const std::filesystem::path& p, const HistogramCurve& c) { write_ptu_t3(p, {c}, PTU_PICOHARP_T3); },
         &photons},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder.path() / c.name;
        {
            // Each case first leaves a three-byte "old" file that the failed write must not touch.
            std::ofstream old(path, std::ios::binary);
            old << "old";
        }
        // The helper runs the write under a 64 KiB file size limit and reports how it ended;
        // running out of room must surface as FileAccessError.
        EXPECT_EQ(test::write_under_size_limit(64 * 1024, [&] { c.write(path, *c.curve); }),
                  "failed with FileAccessError");
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "old") << "the old file was changed";
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
        // &c - cases is the case index, so after case k exactly k + 1 old files may exist. Any
        // extra entry is a partial or temporary file left behind.
        EXPECT_EQ(files, static_cast<std::size_t>(&c - cases + 1)) << "a partial file was left behind";
    }
}

}  // namespace
}  // namespace velorin::histogram_file_io
