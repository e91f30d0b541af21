// SPDX-License-Identifier: MIT
#include "histogram_file_io/ptu_reader.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>

#include "histogram_file_io/file_builders.h"
#include "histogram_file_io/ptu_writer.h"
#include "support/memory_limit.h"

namespace velorin::histogram_file_io {
namespace {

using velorin::testing::error_message;
using velorin::testing::PhuWriter;
using velorin::testing::ScratchFolder;

const std::filesystem::path REAL = std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real";

std::uint32_t hydra_record(bool special, std::uint32_t channel, std::uint32_t dtime, std::uint32_t nsync) {
    return (special ? 0x80000000u : 0u) | (channel << 25) | (dtime << 10) | nsync;
}

// A PTU file of the given 32-bit records; `extra` adds or replaces header tags.
std::string ptu_file(std::uint32_t record_type, const std::vector<std::uint32_t>& records,
                     const std::function<void(PhuWriter&)>& extra = {}, bool with_count = true,
                     std::int64_t declared = -1) {
    PhuWriter w("PQTTTR");
    w.integer("TTResultFormat_TTTRRecType", -1, record_type);
    w.integer("TTResultFormat_BitsPerRecord", -1, 32);
    w.real("MeasDesc_Resolution", -1, 25e-12);
    w.real("MeasDesc_GlobalResolution", -1, 100e-12);  // a sync period of 4 bins
    if (with_count) {
        w.integer("TTResult_NumberOfRecords", -1,
                  declared >= 0 ? declared : static_cast<std::int64_t>(records.size()));
    }
    if (extra) extra(w);
    w.header_end();
    for (const std::uint32_t r : records) w.append_counts<std::uint32_t>({r});
    return w.bytes();
}

// `bytes` with the 8 value bytes of its first tag `name` replaced by `value`.
template <typename T>
std::string patched(std::string bytes, std::string_view name, T value) {
    velorin::testing::put_le<T>(bytes, bytes.find(name) + 40, value);
    return bytes;
}

double total(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

std::size_t peak_bin(const std::vector<double>& v) {
    return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Photon totals per channel are the provenance file's independent counts; peak
// bins, bin counts and the T2 totals come from a separate throwaway decoder
// written from the vendor's record description.
TEST(PtuReader, RealFiles) {
    struct Channel {
        std::int64_t channel;
        double photons;
        std::size_t peak;
    };
    struct Case {
        const char* file;
        double bin_width_ns;
        std::size_t bins;
        std::vector<Channel> channels;
        double period_ns;  // the sync period the header states
    };
    const Case cases[] = {
        // 400 ns / 0.128 ns = 3125 bins of micro time.
        {"hydraharp_v1_t3.ptu", 1.2799999948853724e-10 * 1e9, 3125, {{0, 48001, 31}, {1, 46559, 31}}, 400.0},
        // 200.0016 ns / 0.064 ns = 3125.025: the period needs 3126 bins.
        {"hydraharp_v2_t3.ptu", 6.399999974426862e-11 * 1e9, 3126, {{0, 45012, 60}, {1, 32871, 66}}, 200.0016},
        // The FLIM image: every photon of the image, on routing channel 1; 12.817 / 0.09697 ns -> 133 bins.
        {"picoharp_t3_flim_image.ptu", 9.696969697e-11 * 1e9, 133, {{1, 150363, 12}}, 12.817},
        // Channel 0 is the sync (random, about 70 kHz): 55 ticks of 4 ps fit 1/70198 s in 65536 bins. Of the
        // 388 700 photons on channel 1, 133 447 come more than 65536 bins after their sync and are not counted.
        {"picoharp_t2.ptu", 55 * 4.000000000000001e-12 * 1e9, 65536, {{1, 255253, 284}}, 1e9 / 70198.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto curves = read_ptu_curves(REAL / "ptu" / c.file);
        ASSERT_EQ(curves.size(), c.channels.size());
        for (std::size_t i = 0; i < curves.size(); ++i) {
            EXPECT_EQ(curves[i].channel, c.channels[i].channel);
            EXPECT_EQ(total(curves[i].counts), c.channels[i].photons);
            EXPECT_EQ(peak_bin(curves[i].counts), c.channels[i].peak);
            EXPECT_EQ(curves[i].counts.size(), c.bins);
            EXPECT_EQ(curves[i].channels_declared, static_cast<std::int64_t>(c.bins));
            EXPECT_DOUBLE_EQ(curves[i].bin_width_ns.value_or(0.0), c.bin_width_ns);
            EXPECT_NEAR(curves[i].excitation_period_ns.value_or(0.0), c.period_ns, 1e-4 * c.period_ns);
            EXPECT_EQ(curves[i].source_format, "PTU");
            EXPECT_EQ(curves[i].time_origin_ns, 0.0);
            EXPECT_EQ(curves[i].curve_index, static_cast<std::int64_t>(i));
            EXPECT_EQ(curves[i].curve_count, static_cast<std::int64_t>(curves.size()));
        }
    }
    const auto no_sync = std::filesystem::canonical(REAL / "ptu" / "hydraharp_v2_t2.ptu");
    EXPECT_EQ(error_message([&] { read_ptu_curves(no_sync); }),
              no_sync.string() + ": the file holds no sync events, so no decay can be formed from its T2 records");
}

// The overflow rules on real files: the sync number of the last photon, from the
// V1 rule (one period per record: 73 241 records), the V2 rule (28 466 records
// standing for 48 827 periods) and the PicoHarp rule (2 470 records of 65 536,
// 2 565 markers skipped), as the independent decoder found them.
TEST(PtuReader, RealOverflowRules) {
    struct Case {
        const char* file;
        std::size_t header_end;
        std::uint32_t type;
        std::size_t photons;
        std::uint64_t last_sync;
    };
    const Case cases[] = {
        {"hydraharp_v1_t3.ptu", 5800, PTU_HYDRAHARP1_T3, 94560, 74999247},
        {"hydraharp_v2_t3.ptu", 5800, PTU_HYDRAHARP2_T3, 77883, 49999358},
        {"picoharp_t3_flim_image.ptu", 4616, PTU_PICOHARP_T3, 150363, 161867498},
    };
    for (const auto& c : cases) {
        std::ifstream in(REAL / "ptu" / c.file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto photons = internal::decode_t3_records(std::string_view(bytes).substr(c.header_end), c.type, c.file);
        ASSERT_EQ(photons.size(), c.photons) << c.file;
        EXPECT_EQ(photons.back().sync, c.last_sync) << c.file;
    }
}

// Every T3 type through the writer and back: the events' sync numbers survive
// gaps of 0, 1, 1023, 1024 and 5000 overflows (the V2 count field holds 1023,
// so 5000 needs five records), and the histogram equals the written one.
TEST(PtuReader, T3RoundTripsPerRecordType) {
    const std::uint32_t types[] = {PTU_PICOHARP_T3,     PTU_HYDRAHARP1_T3,   PTU_HYDRAHARP2_T3,
                                   PTU_TIMEHARP260N_T3, PTU_TIMEHARP260P_T3, PTU_GENERIC_T3};
    for (const auto type : types) {
        SCOPED_TRACE(type);
        const std::uint64_t wrap = type == PTU_PICOHARP_T3 ? 65536 : 1024;
        std::vector<internal::T3Event> events;
        std::uint64_t sync = 5;
        for (const std::uint64_t gap_overflows : {0, 1, 1023, 1024, 5000, 0, 2}) {
            sync += gap_overflows * wrap + 17;
            events.push_back({sync, 1, static_cast<std::uint32_t>(gap_overflows % 4000)});
        }
        const std::string records = internal::encode_t3_records(events, type, "t.ptu");
        const auto decoded = internal::decode_t3_records(records, type, "t.ptu");
        ASSERT_EQ(decoded.size(), events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(decoded[i], (internal::T3Photon{events[i].sync, events[i].channel, events[i].dtime}));
        }
    }

    ScratchFolder dir;
    const HistogramCurve a{{0, 3, 70000, 2, 0, 1}, 0.05};
    const HistogramCurve b{{1, 0, 0, 0, 0, 9}, 0.05};
    for (const auto type : types) {
        SCOPED_TRACE(type);
        const auto path = dir.path() / "w.ptu";
        write_ptu_t3(path, {a, b}, type);
        const auto curves = read_ptu_curves(path);
        ASSERT_EQ(curves.size(), 2u);
        EXPECT_EQ(curves[0].counts, a.counts);
        EXPECT_EQ(curves[1].counts, b.counts);
        EXPECT_EQ(curves[0].bin_width_ns, 0.05);
        const std::int64_t first = type == PTU_PICOHARP_T3 ? 1 : 0;
        EXPECT_EQ(curves[0].channel, first);
        EXPECT_EQ(curves[1].channel, first + 1);
    }
}

TEST(PtuReader, OverflowCountZeroCountsAsOne) {
    // V2 overflow records with a count of 0 and of 3, then a photon at nsync 5.
    const std::vector<std::uint32_t> records = {hydra_record(true, 63, 0, 0), hydra_record(true, 63, 0, 3),
                                                hydra_record(false, 2, 7, 5)};
    std::string bytes;
    for (const auto r : records) velorin::testing::append_le(bytes, r);
    EXPECT_EQ(internal::decode_t3_records(bytes, PTU_GENERIC_T3, "x").front().sync, 4u * 1024 + 5);
    // V1: each record is one overflow whatever its count field.
    EXPECT_EQ(internal::decode_t3_records(bytes, PTU_HYDRAHARP1_T3, "x").front().sync, 2u * 1024 + 5);
}

TEST(PtuReader, BinsCoverThePeriodAndEveryMicroTime) {
    ScratchFolder dir;
    // Period of 4 bins; a marker (special channel 1) and an overflow carry no photon.
    const auto short_file = dir.write("a.ptu", ptu_file(PTU_GENERIC_T3, {hydra_record(false, 3, 1, 0),
                                                                         hydra_record(true, 1, 0, 9),
                                                                         hydra_record(true, 63, 0, 1)}));
    const auto curves = read_ptu_curves(short_file);
    ASSERT_EQ(curves.size(), 1u);
    EXPECT_EQ(curves[0].channel, 3);
    EXPECT_EQ(curves[0].counts, (std::vector<double>{0, 1, 0, 0}));
    // A micro time past the period widens the histogram rather than being dropped.
    const auto late = dir.write("b.ptu", ptu_file(PTU_GENERIC_T3, {hydra_record(false, 0, 9, 0)}));
    EXPECT_EQ(read_ptu_curves(late)[0].counts.size(), 10u);
}

TEST(PtuReader, T2DelaysAfterTheLatestSync) {
    ScratchFolder dir;
    // HydraHarp V2 T2 with 1 ps ticks, sync rate 1 GHz -> 1000 ticks per period, 1 tick per bin.
    const auto extra = [](PhuWriter& w) { w.integer("TTResult_SyncRate", -1, 1000000000); };
    const auto hydra_t2 = [](bool special, std::uint32_t channel, std::uint32_t time) {
        return (special ? 0x80000000u : 0u) | (channel << 25) | time;
    };
    const std::vector<std::uint32_t> records = {
        hydra_t2(false, 1, 3),          // before any sync: not counted
        hydra_t2(true, 0, 100),         // sync
        hydra_t2(false, 1, 107),        // delay 7
        hydra_t2(true, 63, 2),          // two overflows of 33554432 ticks
        hydra_t2(true, 0, 50),          // sync
        hydra_t2(false, 2, 52),         // delay 2 on channel 2
    };
    const auto path = dir.write(
        "t2.ptu", patched<double>(ptu_file(PTU_HYDRAHARP2_T2, records, extra), "MeasDesc_GlobalResolution", 1e-12));
    const auto curves = read_ptu_curves(path);
    ASSERT_EQ(curves.size(), 2u);
    EXPECT_EQ(curves[0].counts.size(), 1000u);
    EXPECT_EQ(curves[0].bin_width_ns, 0.001);
    EXPECT_EQ(curves[0].counts[7], 1.0);
    EXPECT_EQ(total(curves[0].counts), 1.0);
    EXPECT_EQ(curves[1].counts[2], 1.0);
}

// A header error in a huge file is found in the header: nothing beyond it is
// read, so it is reported the same with far less memory than the file's size.
// The files are sparse: 2 GB on disk costs nothing.
TEST(PtuReader, HeaderErrorsOfHugeFilesReadOnlyTheHeader) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
    struct Case {
        const char* name;
        std::function<void(PhuWriter&)> header;
        std::string message;
    };
    const Case cases[] = {
        {"bad tag type at byte 16", [](PhuWriter& w) { w.tag("Odd_Tag", -1, 0x00000001, 0); },
         "unsupported PTU tag type 0x00000001 for 'Odd_Tag'"},
        {"a 1 GB wide-string tag", [](PhuWriter& w) { w.tag("Comment", -1, TY_WIDESTRING, std::uint64_t{1} << 30); },
         "PTU tag 'Comment' declares a payload of 1,073,741,824 bytes; a header tag holds at most 64 MB"},
        {"no Header_End", [](PhuWriter& w) { w.integer("TTResultFormat_TTTRRecType", -1, PTU_GENERIC_T3); },
         "the PTU tag header has no Header_End (no tag name at byte 64)"},
    };
    ScratchFolder dir;
    for (const auto& c : cases) {
        PhuWriter w("PQTTTR");
        c.header(w);
        const auto path = dir.write("huge.ptu", w.bytes());
        std::filesystem::resize_file(path, std::uint64_t{2} << 30);
        // Room for the program and a header, not for the file.
        const std::string message = velorin::test::text_under_memory_limit(
            256u << 20, [&] { return error_message([&] { read_ptu_curves(path); }); });
        EXPECT_EQ(message, path.string() + ": " + c.message) << c.name;
    }
#endif
}

// Records beyond the declared count are not read, and the curves say so.
TEST(PtuReader, MoreRecordsThanDeclaredWarn) {
    ScratchFolder dir;
    const std::vector<std::uint32_t> records = {hydra_record(false, 0, 1, 0), hydra_record(false, 0, 2, 0),
                                                hydra_record(false, 0, 2, 1)};
    const auto path = dir.write("more.ptu", ptu_file(PTU_GENERIC_T3, records, {}, true, 1));
    const auto curves = read_ptu_curves(path);
    ASSERT_EQ(curves.size(), 1u);
    EXPECT_EQ(total(curves[0].counts), 1.0);
    EXPECT_EQ(curves[0].warnings, (std::vector<std::string>{
                                      path.string() +
                                      ": the header declares 1 records, but the file holds 3; only the declared "
                                      "records were read"}));
    const auto exact = dir.write("exact.ptu", ptu_file(PTU_GENERIC_T3, records));
    EXPECT_TRUE(read_ptu_curves(exact)[0].warnings.empty());
}

TEST(PtuReader, MalformedFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // after "{path}: "
    };
    const std::vector<std::uint32_t> one = {hydra_record(false, 0, 1, 0)};
    std::string truncated_records = ptu_file(PTU_GENERIC_T3, one, {}, true, 3);
    std::string odd_tail = ptu_file(PTU_GENERIC_T3, one, {}, true, 2);
    odd_tail += "\x01\x02";  // 6 bytes of records for a declared 8
    const Case cases[] = {
        {"empty", "", "truncated PTU header"},
        {"wrong magic", PhuWriter("PQHISTO").bytes(), "not a PicoQuant PTU/PQTTTR file (magic='PQHISTO', version='1.0.00')"},
        {"no Header_End", std::string("PQTTTR\0\0" "1.0.00\0\0", 16) + std::string(40, 'x'), "truncated PTU tag header"},
        {"unknown record type", ptu_file(0x00010308, one), "unsupported PTU record type 0x00010308"},
        {"record type beyond 32 bits", patched<std::int64_t>(ptu_file(PTU_GENERIC_T3, one), "TTResultFormat_TTTRRecType",
                                                             0x100010307),
         "unsupported PTU record type 0x100010307"},
        {"no record type", [] {
             PhuWriter w("PQTTTR");
             w.integer("TTResult_NumberOfRecords", -1, 0);
             w.header_end();
             return w.bytes();
         }(), "PTU file does not name its record type (TTResultFormat_TTTRRecType)"},
        {"16-bit records", patched<std::int64_t>(ptu_file(PTU_GENERIC_T3, one), "TTResultFormat_BitsPerRecord", 16),
         "unsupported PTU record size (16 bits); records are 32 bits"},
        {"no record count", ptu_file(PTU_GENERIC_T3, one, {}, false), "PTU file does not declare its number of records"},
        {"negative record count", patched<std::int64_t>(ptu_file(PTU_GENERIC_T3, one), "TTResult_NumberOfRecords", -4),
         "invalid PTU record count -4"},
        {"truncated record area", truncated_records,
         "truncated PTU record area: the header declares 3 records, but the file holds only 1"},
        {"half a record missing", odd_tail,
         "truncated PTU record area: the header declares 2 records, but the file holds only 1"},
        {"a record count of 2^62", ptu_file(PTU_GENERIC_T3, one, {}, true, std::int64_t{1} << 62),
         "truncated PTU record area: the header declares 4611686018427387904 records, but the file holds only 1"},
        {"negative resolution", patched<double>(ptu_file(PTU_GENERIC_T3, one), "MeasDesc_Resolution", -1.0),
         "missing or invalid PTU resolution (MeasDesc_Resolution)"},
        {"resolution of 1e300 s", patched<double>(ptu_file(PTU_GENERIC_T3, one), "MeasDesc_Resolution", 1e300),
         "PTU resolution (MeasDesc_Resolution = 1e+300 s) lies outside 1e-15 to 0.001 s"},
        {"record count given twice",
         ptu_file(PTU_GENERIC_T3, one, [](PhuWriter& w) { w.integer("TTResult_NumberOfRecords", -1, 1); }),
         "PTU tag 'TTResult_NumberOfRecords' appears twice"},
        {"resolution given twice", ptu_file(PTU_GENERIC_T3, one, [](PhuWriter& w) { w.real("MeasDesc_Resolution", -1, 1e-9); }),
         "PTU tag 'MeasDesc_Resolution' appears twice"},
        {"T2 tick of 1e-30 s", patched<double>(ptu_file(PTU_GENERIC_T2, one), "MeasDesc_GlobalResolution", 1e-30),
         "PTU resolution (MeasDesc_GlobalResolution = 1e-30 s) lies outside 1e-15 to 0.001 s"},
        {"only markers and overflows", ptu_file(PTU_GENERIC_T3, {hydra_record(true, 63, 0, 0), hydra_record(true, 2, 0, 0)}),
         "the file holds no photon records"},
        {"T2 without syncs", ptu_file(PTU_GENERIC_T2, one),
         "the file holds no sync events, so no decay can be formed from its T2 records"},
        {"PicoHarp T2, photons only on the sync channel", ptu_file(PTU_PICOHARP_T2, {0x00000005u, 0x00000009u}),
         "the file holds no photon after a sync event"},
    };
    ScratchFolder dir;
    for (const auto& c : cases) {
        const auto path = dir.write("bad.ptu", c.bytes);
        EXPECT_EQ(error_message([&] { read_ptu_curves(path); }), path.string() + ": " + c.message) << c.name;
    }
    const auto good = dir.write("good.ptu", ptu_file(PTU_GENERIC_T3, one));
    EXPECT_EQ(error_message([&] { read_ptu(good, 1); }), good.string() + ": histogram curve index 1 is outside 0..0");
}

}  // namespace
}  // namespace velorin::histogram_file_io
