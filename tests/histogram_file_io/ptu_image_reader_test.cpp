// SPDX-License-Identifier: MIT
#include "histogram_file_io/ptu_image_reader.h"

#include <gtest/gtest.h>

#include <numeric>

#include "histogram_file_io/file_builders.h"
#include "histogram_file_io/ptu_reader.h"
#include "histogram_file_io/ptu_writer.h"

namespace velorin::histogram_file_io {
namespace {

using velorin::testing::error_message;
using velorin::testing::PhuWriter;
using velorin::testing::ScratchFolder;
using internal::T3Event;

// A real PicoHarp T3 scan that several tests read. Its sibling file hydraharp_v2_t3.ptu in the
// same folder serves as a PTU file that is not an image.
const std::filesystem::path FLIM = std::filesystem::path(VELORIN_TEST_DATA_DIR) / "real" / "ptu" /
                                   "picoharp_t3_flim_image.ptu";

// Header tag ImgHdr_LineStart, LineStop and Frame name bit positions 1, 2 and 3, so the mask
// values are 1 << (n − 1). A record carrying all three markers has the bits 7 = FRAME | STOP |
// START.
constexpr std::uint32_t START = 1, STOP = 2, FRAME = 4;  // marker bits 1, 2, 3

// Photons per pixel of channel `c` summed over bins, row-major.
std::vector<std::uint64_t> intensity(const PtuImage& image, std::size_t c = 0) { return image.cube.intensity(c); }

// Counts per bin of channel `c` summed over the pixels.
std::vector<std::uint64_t> decay(const ImageCube& cube, std::size_t c = 0) {
    // One running total per micro-time bin, filled across every pixel of channel c. This collapses
    // the image into the decay that the whole-file reader would report.
    std::vector<std::uint64_t> sum(cube.bins(), 0);
    for (std::size_t p = 0; p < cube.pixels(); ++p)
        for (std::size_t b = 0; b < cube.bins(); ++b) sum[b] += cube.count(c, p, b);
    return sum;
}

// Defaults give a 4-pixel by 2-line unidirectional scan with no sine correction. Each field is
// written into the matching ImgHdr tag by image_file.
struct Tags {
    std::int64_t pixels_x = 4, lines = 2;
    bool bidirectional = false;
    std::int64_t sin_percent = 0;
};

// A generic-T3 image file of the given events: 8 bins of 0.1 ns per 0.8 ns period.
std::filesystem::path image_file(const ScratchFolder& folder, const std::string& name, const std::vector<T3Event>& events,
                                 const Tags& tags = {}) {
    // The records are encoded before the header is written so that their count is known for
    // TTResult_NumberOfRecords.
    const std::string records = internal::encode_t3_records(events, PTU_GENERIC_T3, folder.path() / name);
    PhuWriter w("PQTTTR");
    w.integer("Measurement_SubMode", -1, 3);
    w.integer("ImgHdr_Dimensions", -1, 3);
    w.integer("ImgHdr_PixX", -1, tags.pixels_x);
    w.integer("ImgHdr_PixY", -1, tags.lines);
    // These positions match the START, STOP and FRAME masks above, so the reader decodes the
    // markers the test events carry.
    w.integer("ImgHdr_LineStart", -1, 1);
    w.integer("ImgHdr_LineStop", -1, 2);
    w.integer("ImgHdr_Frame", -1, 3);
    w.integer("ImgHdr_BiDirect", -1, tags.bidirectional ? 1 : 0, TY_BOOL8);
    w.integer("ImgHdr_SinCorrection", -1, tags.sin_percent);
    w.integer("TTResultFormat_TTTRRecType", -1, PTU_GENERIC_T3);
    w.integer("TTResultFormat_BitsPerRecord", -1, 32);
    // A micro time of 0.1 ns and a sync period of 0.8 ns give 8 bins per period, as the function
    // comment states.
    w.real("MeasDesc_Resolution", -1, 1e-10);
    w.real("MeasDesc_GlobalResolution", -1, 8e-10);
    // Each record is 32 bits (BitsPerRecord), so the byte length divided by 4 is the record count.
    w.integer("TTResult_NumberOfRecords", -1, static_cast<std::int64_t>(records.size() / 4));
    w.header_end();
    return folder.write(name, w.bytes() + records);
}

// A marker is an event whose markers field is nonzero. photon leaves that field zero, and the
// accounting check in MarkerRules relies on this to count photons.
T3Event marker(std::uint64_t t, std::uint32_t bits) { return {t, 0, 0, bits}; }
T3Event photon(std::uint64_t t, std::uint32_t dtime = 0) { return {t, 0, dtime}; }

// Two frames of two 4-pixel lines of 40 syncs (pixel = 10 syncs), frame marker
// after each frame's last line; the lines follow each other without a gap, so
// every line stop shares its record with the next line start, and the first
// frame's end shares one record with the stop and the next start. One photon
// per line: frame 0 at (y0, x1) and (y1, x2), frame 1 at (y0, x3) and (y1, x0).
std::vector<T3Event> two_frames() {
    // The frame bit at 80 closes frame 0 before the stop and the new start act. Photon 115
    // therefore lands at frame 1, y0, x = (115 − 80) / 10 = 3. Summed over both frames, row 0 is
    // {0,1,0,1} and row 1 is {1,0,1,0}.
    return {marker(0, START),          photon(15),
            marker(40, STOP | START),  photon(65),
            marker(80, FRAME | STOP | START), photon(115),
            marker(120, STOP | START), photon(125),
            marker(160, STOP | FRAME)};
}

// The marker rules, one row each: events, tags and options in, intensity
// image (4 × lines) and photon accounting out.
TEST(PtuImageReader, MarkerRules) {
    // One table row: the rule under test, its input events, header tags and reader options, then
    // the expected 4 × lines intensity image, frame counts, and the photons counted outside lines
    // and in dropped frames.
    struct Case {
        const char* rule;
        std::vector<T3Event> events;
        Tags tags;
        PtuImageOptions options;
        std::vector<std::uint64_t> image;
        std::size_t frames_found, frames_used;
        std::uint64_t outside, dropped;
    };
    // Builds options that select the given frame indices and optionally keep incomplete frames.
    const auto with_frames = [](std::vector<std::size_t> frames, bool keep = false) {
        PtuImageOptions o;
        o.frames = std::move(frames);
        o.keep_incomplete_frames = keep;
        return o;
    };
    PtuImageOptions keep;
    keep.keep_incomplete_frames = true;
    // An incomplete first frame (its last line only) before a complete one,
    // photons at x0 of the lone line and x1, x2 of the complete frame.
    const std::vector<T3Event> cut_first = {marker(0, START), photon(5), marker(40, STOP | FRAME),
                                            marker(50, START), photon(65), marker(90, STOP),
                                            marker(100, START), photon(125), marker(140, STOP | FRAME)};
    // A complete frame, then an incomplete one (its first line only), photon at x3.
    const std::vector<T3Event> cut_last = {marker(0, START), photon(15), marker(40, STOP),
                                           marker(50, START), photon(65), marker(90, STOP | FRAME),
                                           marker(100, START), photon(135), marker(140, STOP)};
    // Worked example for the first row: the line runs from 100 to 140, so each pixel spans 10
    // syncs. Photons 100 and 109 fall in x0, 110 in x1 and 139 in x3. Photon 140 gives x = 4 =
    // PixX, and photons 95 and 150 lie outside the line, so 3 photons count as outside. In the
    // sine row, pixel edges at 20, 30 and 40 put 18 in x0, 22 and 28 in x1, 32 in x2 and 45 in x3.
    // In the last row, the expected photon 25 sits in row 1 while photon 5 counts as outside.
    const std::vector<Case> cases = {
        {"x = floor((t - start) / t_pixel); outside a line or x = PixX is not counted",
         {photon(95), marker(100, START), photon(100), photon(109), photon(110), photon(139), photon(140),
          marker(140, STOP), photon(150)},
         {4, 1}, {}, {2, 1, 0, 1}, 1, 1, 3, 0},
        {"t_pixel is the line's own length over PixX (10 syncs over 4 pixels)",
         {marker(0, START), photon(2), photon(3), photon(4), photon(5), photon(7), photon(8), photon(9),
          marker(10, STOP)},
         {4, 1}, {}, {1, 2, 2, 2}, 1, 1, 0, 0},
        {"markers in one record: frame, then line stop, then line start; a frame resets the line count",
         two_frames(), {}, {}, {0, 1, 0, 1, 1, 0, 1, 0}, 2, 2, 0, 0},
        {"a selected frame", two_frames(), {}, with_frames({1}), {0, 0, 0, 1, 1, 0, 0, 0}, 2, 1, 0, 2},
        {"bidirectional: the second line runs right to left", two_frames(), {4, 2, true, 0},
         {}, {0, 1, 0, 1, 0, 1, 0, 1}, 2, 2, 0, 0},
        {"bidirectional, frame 0: (y1, x2) in time is x1", two_frames(), {4, 2, true, 0}, with_frames({0}),
         {0, 1, 0, 0, 0, 1, 0, 0}, 2, 1, 0, 2},
        {"sinusoidal 100 %: pixels end at 1/3, 1/2, 2/3 of the line (20, 30, 40 of 60 syncs)",
         {marker(0, START), photon(18), photon(22), photon(28), photon(32), photon(45), marker(60, STOP)},
         {4, 1, false, 100}, {}, {1, 2, 1, 1}, 1, 1, 0, 0},
        {"an incomplete first frame is dropped", cut_first, {}, {}, {0, 1, 0, 0, 0, 0, 1, 0}, 2, 1, 0, 1},
        {"a kept incomplete first frame holds the frame's last lines", cut_first, {}, keep,
         {0, 1, 0, 0, 1, 0, 1, 0}, 2, 2, 0, 0},
        {"an incomplete last frame is dropped", cut_last, {}, {}, {0, 1, 0, 0, 0, 1, 0, 0}, 2, 1, 0, 1},
        {"a kept incomplete last frame holds the frame's first lines", cut_last, {}, keep,
         {0, 1, 0, 1, 0, 1, 0, 0}, 2, 2, 0, 0},
        {"a line start without a stop abandons its line",
         {marker(0, START), photon(5), marker(20, START), photon(25), marker(60, STOP)},
         {4, 2}, {}, {0, 0, 0, 0, 1, 0, 0, 0}, 1, 1, 1, 0},
    };
    // Every case rewrites the same rule.ptu in one scratch folder. Each case is read right after
    // it is written, so a case never sees an earlier case's file.
    ScratchFolder folder;
    for (const Case& c : cases) {
        // The rule text labels any failed expectation that follows in this iteration.
        SCOPED_TRACE(c.rule);
        const PtuImage image = read_ptu_image(image_file(folder, "rule.ptu", c.events, c.tags), c.options);
        EXPECT_EQ(intensity(image), c.image);
        EXPECT_EQ(image.frames_found, c.frames_found);
        EXPECT_EQ(image.frames_used, c.frames_used);
        EXPECT_EQ(image.photons_outside_lines, c.outside);
        EXPECT_EQ(image.photons_in_dropped_frames, c.dropped);
        // Every photon event must land in exactly one of the four tallies. Their sum therefore
        // equals the number of events whose markers field is zero, and no photon is lost or
        // counted twice.
        const std::uint64_t counted = image.photons_in_image + image.photons_outside_lines +
                                      image.photons_in_dropped_frames + image.photons_beyond_period;
        EXPECT_EQ(counted, static_cast<std::uint64_t>(std::count_if(
                               c.events.begin(), c.events.end(), [](const T3Event& e) { return e.markers == 0; })));
    }
}

TEST(PtuImageReader, RealScanHeaderAndFrames) {
    const PtuImageHeader h = read_ptu_image_header(FLIM);
    EXPECT_TRUE(ptu_is_image(FLIM));
    EXPECT_FALSE(ptu_is_image(FLIM.parent_path() / "hydraharp_v2_t3.ptu"));
    EXPECT_EQ(h.pixels_x, 256u);
    EXPECT_EQ(h.lines_declared, 256u);
    EXPECT_EQ(h.line_start_bit, 1);
    EXPECT_EQ(h.line_stop_bit, 2);
    EXPECT_EQ(h.frame_bit, 3);
    EXPECT_FALSE(h.bidirectional);
    EXPECT_EQ(h.sin_correction_percent, 0.0);
    EXPECT_EQ(h.record_type, PTU_PICOHARP_T3);
    EXPECT_EQ(h.bins_per_period, 133u);  // 12.817 ns / 0.09697 ns, rounded up
    EXPECT_NEAR(h.bin_width_ns, 0.09697, 1e-5);
    EXPECT_NEAR(h.sync_period_ns, 12.8172, 1e-4);

    // A default read uses the whole scan, so every frame found is used and every line fills one of
    // the 256 rows.
    const PtuImage image = read_ptu_image(FLIM);
    EXPECT_EQ(image.cube.width(), 256u);
    EXPECT_EQ(image.cube.height(), 256u);
    EXPECT_EQ(image.cube.bins(), 133u);
    // The cube holds one channel, and this vector names it by its routing channel number.
    EXPECT_EQ(image.channels, std::vector<std::uint32_t>{1});  // routing channel 1
    EXPECT_EQ(image.frames_found, 5u);
    EXPECT_EQ(image.frames_used, 5u);
    EXPECT_EQ(image.lines_per_frame, 256u);
}

// The cube summed over its pixels is the whole file's decay as the decay
// reader gives it, less the photons that fall outside every line.
TEST(PtuImageReader, RealScanCubeSumsToTheFileDecay) {
    // The cube and the whole-file decay come from the same file, so they must agree bin for bin up
    // to the photons the image reader leaves out.
    const PtuImage image = read_ptu_image(FLIM);
    const LoadedCurve whole = read_ptu(FLIM);
    ASSERT_EQ(whole.counts.size(), image.cube.bins());
    const std::vector<std::uint64_t> summed = decay(image.cube);
    std::uint64_t missing = 0;
    for (std::size_t b = 0; b < summed.size(); ++b) {
        const auto file_count = static_cast<std::uint64_t>(whole.counts[b]);
        // A cube bin above the file's count would mean a photon was counted twice, so this check
        // stops the test at the first such bin.
        ASSERT_LE(summed[b], file_count) << "bin " << b;
        missing += file_count - summed[b];
    }
    EXPECT_EQ(missing, image.photons_outside_lines);
    EXPECT_EQ(image.photons_in_dropped_frames, 0u);
    EXPECT_EQ(image.photons_beyond_period, 0u);
    EXPECT_EQ(image.photons_in_image + image.photons_outside_lines, 150363u);  // every photon record
    EXPECT_EQ(image.cube.saturated_counts(), 0u);
    // This output is informational only; nothing in it is asserted.
    std::cout << "[ report ] real scan: " << image.photons_in_image << " photons in the image, "
              << image.photons_outside_lines << " outside lines, file decay "
              << std::accumulate(whole.counts.begin(), whole.counts.end(), 0.0) << '\n';
}

// Binning sums neighbouring cells: each binned cell is the sum of its k × k
// pixels and f bins in the unbinned cube (a partial last row, column or bin kept).
TEST(PtuImageReader, SpaceAndTimeBinningSumCells) {
    // space_bin 3 turns 256 pixels into 86 (85 full groups plus one partial column of 1). time_bin
    // 4 turns 133 bins into 34 (33 full plus one bin). 32-bit counts keep summed cells from
    // stopping at 65535.
    PtuImageOptions o;
    o.space_bin = 3;
    o.time_bin = 4;
    o.count_width = CountWidth::bits32;
    const PtuImage fine = read_ptu_image(FLIM);
    const PtuImage coarse = read_ptu_image(FLIM, o);
    ASSERT_EQ(coarse.cube.width(), 86u);
    ASSERT_EQ(coarse.cube.height(), 86u);
    ASSERT_EQ(coarse.cube.bins(), 34u);
    // Time binning multiplies the bin width by its factor, here 4.
    EXPECT_DOUBLE_EQ(coarse.bin_width_ns, 4 * fine.bin_width_ns);
    // Binning only regroups cells, so no photon is gained or lost.
    EXPECT_EQ(coarse.photons_in_image, fine.photons_in_image);
    std::vector<std::uint64_t> expected(coarse.cube.pixels() * coarse.cube.bins(), 0);
    // Each fine cell (y, x, b) is added to coarse cell ((y/3) · 86 + x/3) · 34 + b/4. For example,
    // x = 255 falls in coarse column 85 and b = 132 in coarse bin 33.
    for (std::size_t y = 0; y < 256; ++y)
        for (std::size_t x = 0; x < 256; ++x)
            for (std::size_t b = 0; b < fine.cube.bins(); ++b)
                expected[((y / 3) * 86 + x / 3) * 34 + b / 4] += fine.cube.count(0, y * 256 + x, b);
    for (std::size_t p = 0; p < coarse.cube.pixels(); ++p)
        for (std::size_t b = 0; b < 34; ++b) ASSERT_EQ(coarse.cube.count(0, p, b), expected[p * 34 + b]);
}

// Scans written by the scan writer read back exactly: every photon in its
// pixel, bin and frame, for both frame-marker conventions, both record
// families, bidirectional and sinusoidal scans and incomplete frames.
TEST(PtuImageReader, SimulatedScansReadBackExactly) {
    struct Case {
        const char* scan;
        PtuScanSettings settings;
        bool keep_incomplete;
    };
    // Every scan is 7 × 5 pixels of 40 syncs each, with two full frames. first and last give the
    // line counts of an incomplete leading and trailing frame (0 means none). A line gap gets 3
    // photons, and a 1.6 ns period over 0.1 ns bins makes 16 bins.
    const auto settings = [](std::uint32_t type, bool frame_first, bool bidirectional, double sin_percent,
                             std::size_t first, std::size_t last, std::uint64_t gap) {
        PtuScanSettings s;
        s.pixels_x = 7;
        s.lines = 5;
        s.frames = 2;
        s.first_frame_lines = first;
        s.last_frame_lines = last;
        s.pixel_syncs = 40;
        s.line_gap_syncs = gap;
        s.gap_photons = gap > 0 ? 3 : 0;
        s.bidirectional = bidirectional;
        s.sin_correction_percent = sin_percent;
        s.frame_marker_first = frame_first;
        s.bin_width_ns = 0.1;
        s.sync_period_ns = 1.6;  // 16 bins
        s.record_type = type;
        return s;
    };
    const std::vector<Case> cases = {
        {"generic, frame marker last, markers sharing records", settings(PTU_GENERIC_T3, false, false, 0, 0, 0, 0), false},
        {"picoharp, frame marker first, flyback photons", settings(PTU_PICOHARP_T3, true, false, 0, 0, 0, 9), false},
        {"bidirectional with incomplete frames dropped", settings(PTU_GENERIC_T3, false, true, 0, 2, 3, 4), false},
        {"bidirectional with incomplete frames kept", settings(PTU_GENERIC_T3, false, true, 0, 2, 3, 4), true},
        {"sinusoidal, frame first, incomplete frames kept", settings(PTU_HYDRAHARP1_T3, true, false, 80, 3, 1, 0), true},
    };
    // Photons that tell frames, pixels and bins apart.
    const auto photons = [](std::size_t frame, std::size_t y, std::size_t x, std::vector<PtuScanPhoton>& out) {
        // 0 to 5 photons per pixel, varying with frame, row and column. For frame 0, y0, x1 there
        // are 5 photons with micro times 1, 6, 11, 0 and 5 (all modulo 16), so every value is a
        // valid bin.
        const std::size_t n = (frame * 3 + y * 7 + x * 5) % 6;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({0, static_cast<std::uint32_t>((frame * 11 + y * 3 + x + i * 5) % 16)});
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scan);
        const PtuScanSettings& s = c.settings;
        const auto path = folder.path() / "scan.ptu";
        write_ptu_scan(path, s, photons);
        PtuImageOptions o;
        o.keep_incomplete_frames = c.keep_incomplete;
        const PtuImage image = read_ptu_image(path, o);

        // The expectation, frame by frame in file order.
        std::vector<std::uint64_t> expected(s.pixels_x * s.lines * 16, 0);
        std::uint64_t in_image = 0, dropped = 0;
        // Each span is the half-open row range a frame covers in file order. A leading incomplete
        // frame holds the last rows (for 5 lines and first = 2, rows 3 to 5), and a trailing one
        // holds the first rows.
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // rows of each frame
        if (s.first_frame_lines) spans.emplace_back(s.lines - s.first_frame_lines, s.lines);
        for (std::size_t f = 0; f < s.frames; ++f) spans.emplace_back(0, s.lines);
        if (s.last_frame_lines) spans.emplace_back(0, s.last_frame_lines);
        // f counts spans in file order, incomplete leading frame included. The photons lambda is
        // called with the same frame index here as for the expected counts.
        for (std::size_t f = 0; f < spans.size(); ++f) {
            // A frame is complete only when its span covers all s.lines rows.
            const bool complete = spans[f].second - spans[f].first == s.lines;
            for (std::size_t y = spans[f].first; y < spans[f].second; ++y)
                for (std::size_t x = 0; x < s.pixels_x; ++x) {
                    std::vector<PtuScanPhoton> out;
                    photons(f, y, x, out);
                    for (const PtuScanPhoton& p : out) {
                        if (complete || c.keep_incomplete) {
                            // Row-major pixel times 16 bins plus the photon's micro time gives the
                            // flat index used for the cube below.
                            ++expected[(y * s.pixels_x + x) * 16 + p.dtime];
                            ++in_image;
                        } else {
                            ++dropped;
                        }
                    }
                }
        }
        ASSERT_EQ(image.cube.width(), s.pixels_x);
        ASSERT_EQ(image.cube.height(), s.lines);
        ASSERT_EQ(image.cube.bins(), 16u);
        EXPECT_EQ(image.frames_found, spans.size());
        // Without keep_incomplete only the s.frames full frames are used. With it, every span
        // found is used.
        EXPECT_EQ(image.frames_used, c.keep_incomplete ? spans.size() : s.frames);
        EXPECT_EQ(image.photons_in_image, in_image);
        EXPECT_EQ(image.photons_in_dropped_frames, dropped);
        const std::uint64_t lines_written = s.first_frame_lines + s.frames * s.lines + s.last_frame_lines;
        // The expected photons outside lines are one gap's photons per written line plus one more
        // gap. For the PicoHarp case that is 3 · (10 + 1) = 33, and for the bidirectional cases 3
        // · (2 + 10 + 3 + 1) = 48.
        EXPECT_EQ(image.photons_outside_lines, s.gap_photons * (lines_written + 1));
        std::vector<std::uint64_t> got(expected.size());
        for (std::size_t p = 0; p < image.cube.pixels(); ++p)
            for (std::size_t b = 0; b < 16; ++b) got[p * 16 + b] = image.cube.count(0, p, b);
        EXPECT_EQ(got, expected);
    }
}

// 16-bit counts stop at 65535 and the cube's saturation count holds the rest;
// 32-bit counts keep them.
TEST(PtuImageReader, SixteenBitCountsSaturateVisibly) {
    // A 1 × 1 image with one line from 0 to 40000. The 70000 photons go 8 per sync time (syncs 1
    // to 8750), all in the same micro-time bin 3, so they pile into one cell.
    ScratchFolder folder;
    std::vector<T3Event> events = {marker(0, START)};
    for (std::uint64_t i = 0; i < 70000; ++i) events.push_back(photon(1 + i / 8, 3));
    events.push_back(marker(40000, STOP));
    const auto path = image_file(folder, "bright.ptu", events, {1, 1});
    // The default count width stops the cell at 65535, as the expectation below shows.
    const PtuImage narrow = read_ptu_image(path);
    EXPECT_EQ(narrow.cube.count(0, 0, 3), 65535u);
    // The excess 70000 − 65535 = 4465 is kept in the saturation tally rather than lost.
    // photons_in_image still counts all 70000.
    EXPECT_EQ(narrow.cube.saturated_counts(), 70000u - 65535u);
    EXPECT_EQ(narrow.photons_in_image, 70000u);
    PtuImageOptions wide;
    wide.count_width = CountWidth::bits32;
    EXPECT_EQ(read_ptu_image(path, wide).cube.count(0, 0, 3), 70000u);
}

// Each refused read must give a message that names both the offending setting and the file.
TEST(PtuImageReader, RefusesWithMessagesNamingTheSetting) {
    ScratchFolder folder;
    const auto file = image_file(folder, "two.ptu", two_frames());
    // Starts from default options and applies one change, so each case varies a single setting.
    const auto options = [](auto change) {
        PtuImageOptions o;
        change(o);
        return o;
    };
    struct Case {
        std::filesystem::path path;
        PtuImageOptions options;
        std::string message;
    };
    // The last file declares 2 lines but holds only 1 and no frame marker, so its only frame is
    // incomplete. With default options no frame is left to use.
    const std::vector<Case> cases = {
        {FLIM.parent_path() / "hydraharp_v2_t3.ptu", {}, "not a scanned image"},
        {file, options([](auto& o) { o.time_bin = 3; }), "time_bin must be a power of two"},
        {file, options([](auto& o) { o.space_bin = 0; }), "space_bin must be at least 1"},
        {file, options([](auto& o) { o.frames = {2}; }), "frame 2 does not exist; the image holds 2 frames"},
        {file, options([](auto& o) { o.channel = 5; }), "channel 5 holds no photon in the image"},
        {file, options([](auto& o) { o.max_bytes = 100; }), "bin more in space (space_bin) or time (time_bin)"},
        {image_file(folder, "cut.ptu", {marker(0, START), photon(5), marker(40, STOP)}, {4, 2}), {},
         "none of the image's 1 frames is complete (2 lines each); set keep_incomplete_frames"},
    };
    for (const Case& c : cases) {
        // error_message captures the text of the failure raised by the read.
        const std::string message = error_message([&] { read_ptu_image(c.path, c.options); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // The message must also contain the file name, so a user can tell which file was refused.
        EXPECT_NE(message.find(c.path.filename().string()), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace velorin::histogram_file_io
