// SPDX-License-Identifier: MIT
#include "histogram_file_io/ptu_image_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "histogram_file_io/ptu_records.h"
#include "histogram_file_io/tagged_header.h"

namespace velorin::histogram_file_io {

namespace {

using internal::as_integer;
using internal::as_real;
using internal::message_path;
using internal::PtuFamily;
using internal::PtuFileHeader;

std::optional<std::int64_t> integer_tag(const PtuFileHeader& header, const char* name) {
    return as_integer(internal::_tag_value(header.tags, name));
}

// True only when both tags hold the integer 3; a missing or non-integer tag gives an empty
// optional, which never equals 3.
bool image_tags(const PtuFileHeader& header) {
    return integer_tag(header, "Measurement_SubMode") == 3 && integer_tag(header, "ImgHdr_Dimensions") == 3;
}

// Validates the file's image tags and derives the timing that binning needs, throwing
// InvalidValueError with the path in front at the first failed check: image tags, T3 records,
// pixels per line, marker bits, sine correction, resolution, then sync period.
PtuImageHeader image_header(const PtuFileHeader& file_header, const std::filesystem::path& path) {
    const std::string where = message_path(path);
    if (!image_tags(file_header)) {
        throw InvalidValueError(where +
                                ": not a scanned image (an image has Measurement_SubMode 3 and ImgHdr_Dimensions 3)");
    }
    if (!internal::is_t3(file_header.kind.family)) {
        throw InvalidValueError(where + ": a scanned image needs T3 records; this file holds T2 records");
    }
    PtuImageHeader h;
    h.record_type = static_cast<std::uint32_t>(*integer_tag(file_header, "TTResultFormat_TTTRRecType"));
    const auto pixels_x = integer_tag(file_header, "ImgHdr_PixX");
    // Pixels per line must be stated and lie from 1 to 1,000,000; every line's pixel bounds and
    // the output width come from it.
    if (!pixels_x || *pixels_x < 1 || *pixels_x > 1'000'000) {
        throw InvalidValueError(where + ": the image does not state its pixels per line (ImgHdr_PixX)");
    }
    h.pixels_x = static_cast<std::size_t>(*pixels_x);
    // A missing PixY becomes 0, and a value outside 0..1,000,000 is pulled to the nearer end; it
    // is only a hint, used when no frame is closed on both sides.
    h.lines_declared = static_cast<std::size_t>(std::clamp<std::int64_t>(
        integer_tag(file_header, "ImgHdr_PixY").value_or(0), 0, 1'000'000));
    // Gives 0 for an absent optional tag; a tag that is present, even an optional one, must name
    // marker bit 1 to 4.
    const auto marker_bit = [&](const char* tag, bool required) {
        const auto n = integer_tag(file_header, tag);
        if (!n && !required) return 0;
        if (!n || *n < 1 || *n > 4) {
            throw InvalidValueError(velorin::format("{}: the image's marker {} must be a marker bit from 1 to 4, got {}",
                                                    where, tag, n ? std::to_string(*n) : std::string("none")));
        }
        return static_cast<int>(*n);
    };
    h.line_start_bit = marker_bit("ImgHdr_LineStart", true);
    h.line_stop_bit = marker_bit("ImgHdr_LineStop", true);
    h.frame_bit = marker_bit("ImgHdr_Frame", false);
    // Equal bits would make every start record also a stop, so no line could hold photons.
    if (h.line_start_bit == h.line_stop_bit) {
        throw InvalidValueError(where + ": the image's line start and line stop markers are the same bit");
    }
    h.time_per_pixel_ms = as_real(internal::_tag_value(file_header.tags, "ImgHdr_TimePerPixel")).value_or(0.0);
    h.bidirectional = integer_tag(file_header, "ImgHdr_BiDirect").value_or(0) != 0;
    h.sin_correction_percent = as_real(internal::_tag_value(file_header.tags, "ImgHdr_SinCorrection")).value_or(0.0);
    // The isfinite test also refuses NaN, which would pass both range comparisons.
    if (!std::isfinite(h.sin_correction_percent) || h.sin_correction_percent < 0.0 ||
        h.sin_correction_percent > 100.0) {
        throw InvalidValueError(velorin::format("{}: ImgHdr_SinCorrection must lie from 0 to 100 %, got {}", where,
                                                repr(h.sin_correction_percent)));
    }
    if (file_header.resolution_s <= 0.0) {
        throw InvalidValueError(where + ": missing or invalid PTU resolution (MeasDesc_Resolution)");
    }
    internal::refuse_implausible_resolution(where, "MeasDesc_Resolution", file_header.resolution_s);
    // The period falls back to 1 / sync rate; for example, a sync rate of 80,000,000 gives 12.5e-9
    // s.
    double period_s = file_header.global_resolution_s;
    if (period_s <= 0.0 && file_header.sync_rate > 0) period_s = 1.0 / static_cast<double>(file_header.sync_rate);
    if (period_s <= 0.0) {
        throw InvalidValueError(where + ": the image file states no sync period (MeasDesc_GlobalResolution)");
    }
    h.bin_width_ns = file_header.resolution_s * 1e9;
    h.sync_period_ns = period_s * 1e9;
    // A copy carrying the derived period, so ptu_period_bins sees it even when only the sync rate
    // was stated.
    PtuFileHeader with_period = file_header;
    with_period.global_resolution_s = period_s;
    h.bins_per_period = internal::ptu_period_bins(with_period, internal::t3_dtime_capacity(file_header.kind.family));
    // At least one bin, so that bins_out and the dtime test in binning never work with a zero
    // period.
    if (h.bins_per_period == 0) h.bins_per_period = 1;
    return h;
}

// Marker bits of a record, 0 for photons and overflows.
template <PtuFamily F>
inline std::uint32_t marker_bits(std::uint32_t r) {
    // PicoHarp T3: a record whose top 4 bits are 15 is special, and bits 16..19 are its markers. A
    // special record with those bits clear (an overflow) gives 0.
    if constexpr (F == PtuFamily::picoharp_t3) {
        return (r >> 28) == 15 ? (r >> 16) & 0xF : 0;
    } else {
        // HydraHarp-style T3: bit 31 marks a special record, and its 6-bit channel field at bit 25
        // carries the markers when it is 1..15. Other special channels, such as the overflow value
        // 63, give 0.
        const std::uint32_t channel = (r >> 25) & 0x3F;
        return (r >> 31) && channel >= 1 && channel <= 15 ? channel : 0;
    }
}

// Single-bit masks built from the marker numbers 1..4. A frame mask of 0 makes every `bits &
// frame` test false, so the whole file is one group.
struct MarkerMasks {
    std::uint32_t start, stop, frame;  // frame 0 when the file has no frame marker
};

// How the lines of the file fall into frames, from the markers at its two
// ends. Lines belong to the frame in which their line start arrives; frames
// are the runs of lines between frame markers.
struct FrameLayout {
    bool head_reached_end = false;          // the forward scan saw every record
    std::uint64_t frame_markers = 0;        // all of them when head_reached_end, else at least 2
    std::size_t first_group_lines = 0;      // lines before the first frame marker
    std::size_t last_group_lines = 0;       // lines after the last frame marker
    std::uint64_t last_frame_marker = 0;    // record index of the last frame marker
    std::optional<std::size_t> closed_lines;  // lines of the first non-empty frame with markers on both sides
};

// Reads only record markers, in blocks of 32768 records. It scans forward until a second frame
// marker closes a group that holds lines; if that happens, it scans backward from the end to the
// last frame marker. In one record the frame bit is handled before the start bit, so a start on a
// frame record counts in the new group.
template <PtuFamily F>
FrameLayout scan_frame_layout(const internal::FileReader& file, const PtuFileHeader& header, MarkerMasks masks) {
    FrameLayout layout;
    // Forward until the first frame closed on both sides that holds lines.
    std::uint64_t group = 0, index = 0;
    std::size_t lines = 0;
    bool done = false;
    constexpr std::size_t block_records = 1 << 15;
    // Records are 4 bytes; the buffer holds one block, or the whole file when that is smaller.
    std::string buffer(4 * std::min<std::uint64_t>(header.records, block_records), '\0');
    for (std::uint64_t first = 0; first < header.records && !done; first += block_records) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(header.records - first, block_records));
        file.read_into(header.data_offset + 4 * first, buffer.data(), 4 * n);
        for (std::size_t i = 0; i < n; ++i, ++index) {
            const std::uint32_t bits = marker_bits<F>(internal::record_at(buffer.data() + 4 * i));
            if (bits == 0) continue;
            if (bits & masks.frame) {
                // Lines before the first frame marker form the first group, which may be the tail
                // of a frame begun before recording.
                if (group == 0) {
                    layout.first_group_lines = lines;
                } else if (lines > 0) {
                    // A non-empty group with a frame marker on each side sets the frame height.
                    // Empty groups between consecutive markers are passed over.
                    layout.closed_lines = lines;
                    // Counts the marker just seen, so it is at least 2 here.
                    layout.frame_markers = group + 1;
                    layout.last_frame_marker = index;
                    done = true;
                    break;
                }
                ++group;
                lines = 0;
                layout.last_frame_marker = index;
            }
            if (bits & masks.start) ++lines;
        }
    }
    // The whole file was scanned without a closed, non-empty frame. With no frame marker at all,
    // every line is both the first and the last group; for example, 512 lines give 512 for both.
    if (!done) {
        layout.head_reached_end = true;
        layout.frame_markers = group;
        if (group == 0) layout.first_group_lines = lines;
        layout.last_group_lines = lines;
        return layout;
    }
    // Backward from the end to the last frame marker.
    lines = 0;
    // Blocks are read from the end toward the start. The start bit is counted before the frame
    // test, which matches the forward rule that a start on a frame record belongs to the group
    // after the marker.
    for (std::uint64_t end = header.records; end > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end, block_records));
        const std::uint64_t first = end - n;
        file.read_into(header.data_offset + 4 * first, buffer.data(), 4 * n);
        for (std::size_t i = n; i-- > 0;) {
            const std::uint32_t bits = marker_bits<F>(internal::record_at(buffer.data() + 4 * i));
            if (bits & masks.start) ++lines;
            if (bits & masks.frame) {
                layout.last_group_lines = lines;
                layout.last_frame_marker = first + i;
                return layout;
            }
        }
        end = first;
    }
    return layout;  // not reached: the forward scan saw a frame marker
}

// Where each frame of the file goes, decided before the records are binned.
struct FramePlan {
    std::size_t lines_per_frame = 0;
    bool first_group_complete = true, last_group_complete = true;
    bool first_group_end_aligned = false;  // its lines are the end of a frame begun before the recording
};

// Fixes the frame height and decides whether the groups at the two ends of the recording are whole
// frames. For example, with closed_lines 512 and first_group_lines 100, the first group is
// incomplete and end-aligned.
FramePlan plan_frames(const FrameLayout& layout, const PtuImageHeader& header) {
    FramePlan plan;
    if (layout.closed_lines) {
        plan.lines_per_frame = *layout.closed_lines;
    } else {
        // No frame with markers on both sides: the declared line count, unless
        // more lines than declared were recorded.
        plan.lines_per_frame =
            std::max({header.lines_declared, layout.first_group_lines, layout.last_group_lines});
    }
    // With at least one frame marker, the lines before the first marker are taken as the last
    // lines of their frame.
    plan.first_group_end_aligned = layout.frame_markers > 0;
    // With no closed frame, lines_per_frame is at least each end group's count, so a group counts
    // as complete only when it reaches that maximum.
    plan.first_group_complete = layout.first_group_lines == plan.lines_per_frame;
    plan.last_group_complete = layout.last_group_lines == plan.lines_per_frame;
    return plan;
}

// The fraction of the line time at which each pixel begins, k = 0..N. A
// sinusoidal scanner spends more time near the turning points; with the
// central S % of the half period recorded, position u in [0, 1] is reached at
// time fraction (asin((2u - 1) sin θ) / θ + 1) / 2, θ = S % × π / 2.
std::vector<double> pixel_time_fractions(std::size_t pixels, double sin_percent) {
    // Only called with a percentage above 0; at 0, theta is 0 and the division would not be
    // defined. For example, with S = 100, θ = π/2 and sin θ = 1: u = 0 gives 0, u = 0.5 gives 0.5
    // and u = 1 gives 1.
    std::vector<double> f(pixels + 1);
    const double theta = sin_percent / 100.0 * std::numbers::pi / 2.0;
    const double sin_theta = std::sin(theta);
    for (std::size_t k = 0; k <= pixels; ++k) {
        const double u = static_cast<double>(k) / static_cast<double>(pixels);
        f[k] = (std::asin((2.0 * u - 1.0) * sin_theta) / theta + 1.0) / 2.0;
    }
    // Pins both ends exactly, so rounding in asin cannot move the line's first or last bound.
    f.front() = 0.0;
    f.back() = 1.0;
    return f;
}

// A photon of the open line: its sync number from the line start (a line
// lasts less than 2^32 sync periods; later photons are kept at 2^32 - 1) and
// its channel and micro time.
struct LinePhoton {
    // Sync periods since the line start, clamped when the photon is queued.
    std::uint32_t offset;
    std::uint16_t channel;
    std::uint16_t dtime;
};

struct Counters {
    // Photons counted into the cube (saturated ones included), outside any live line, in frames
    // not used, and with a micro time at or past bins_per_period.
    std::uint64_t in_image = 0, outside_lines = 0, dropped_frames = 0, beyond_period = 0;
};

// Per-channel count rows, indexed by channel 0..63; a row is allocated only when its channel's
// first photon is binned. The cell layout is line, then pixel, then time bin.
template <typename Count>
struct Accumulator {
    std::size_t cells_per_channel = 0;
    std::size_t bytes_per_channel = 0;
    std::size_t max_bytes = 0;
    std::string where;
    std::array<std::vector<Count>, 64> rows{};
    std::array<std::uint64_t, 64> saturated{};
    std::size_t channels = 0;

    Count* row(std::uint32_t channel) {
        std::vector<Count>& r = rows[channel];
        if (r.empty()) {
            // Refuses the next channel once the rows would exceed max_bytes. For example, with
            // max_bytes 1000 and 300 bytes per channel, 1000 / 300 = 3, so a fourth channel
            // throws.
            if ((channels + 1) > max_bytes / std::max<std::size_t>(bytes_per_channel, 1)) {
                throw InvalidValueError(velorin::format(
                    "{}: the image's photons arrive on more than {} channels, and {} channels of {} bytes "
                    "pass the memory limit of {} bytes; choose one channel, or bin more in space or time",
                    where, channels, channels + 1, bytes_per_channel, max_bytes));
            }
            r.assign(cells_per_channel, 0);
            ++channels;
        }
        return r.data();
    }
};

// Decodes every record once. Photons of the open line are queued, with their sync offset from the
// line start, and placed into pixels when the line stop arrives and the line's length is known.
// Frame numbers are given at each group's first line start, and the frame plan decides whether
// that frame is binned.
template <PtuFamily F, typename Count>
void bin_records(const internal::FileReader& file, const PtuFileHeader& header, const PtuImageHeader& image,
                 const PtuImageOptions& options, MarkerMasks masks, const FrameLayout& layout,
                 const FramePlan& plan, std::size_t width_out, std::size_t bins_out, unsigned time_shift,
                 Accumulator<Count>& acc, Counters& totals, std::vector<bool>& frame_complete,
                 std::vector<bool>& frame_used) {
    Counters counters;  // a local, so that the loop keeps it in registers
    const std::size_t pixels_x = image.pixels_x;
    const std::size_t height = plan.lines_per_frame;
    const std::size_t k = options.space_bin;
    const bool one_channel = options.channel.has_value();
    const std::uint32_t wanted_channel = options.channel.value_or(0);
    const bool sinusoidal = image.sin_correction_percent > 0.0;
    // Pixel bounds come from the sine table only under sine correction; otherwise they are
    // computed with integers in close_line.
    const std::vector<double> fractions =
        sinusoidal ? pixel_time_fractions(pixels_x, image.sin_correction_percent) : std::vector<double>{};
    std::vector<std::uint64_t> bounds(pixels_x + 1);
    std::vector<LinePhoton> line;
    constexpr Count max_count = std::numeric_limits<Count>::max();

    // Decoding state carried across records and blocks; `line_live` says whether the open line's
    // photons will be binned.
    std::uint64_t group = 0;          // frame markers passed
    std::size_t line_in_group = 0;    // line starts since the last frame marker
    bool group_has_frame = false;     // the group's first line gave it a frame number
    bool group_used = false;
    std::ptrdiff_t y_offset = 0;
    bool line_open = false, line_live = false;
    std::uint64_t line_start = 0;
    std::size_t line_y = 0;

    // Turns the queued photons of the line that ends at sync `stop` into counts, then empties the
    // queue. A line of zero length puts all of its photons outside.
    const auto close_line = [&](std::uint64_t stop) {
        const std::uint64_t length = stop - line_start;
        if (length == 0) {
            counters.outside_lines += line.size();
            line.clear();
            return;
        }
        if (sinusoidal) {
            for (std::size_t x = 0; x <= pixels_x; ++x)
                bounds[x] = static_cast<std::uint64_t>(std::ceil(fractions[x] * static_cast<double>(length)));
        } else {
            // bounds[x] = ceil(x · length / PixX), the first sync of pixel x, kept
            // as quotient and remainder so that no product overflows.
            const std::uint64_t step = length / pixels_x, step_rest = length % pixels_x;
            std::uint64_t quotient = 0, rest = 0;
            for (std::size_t x = 0; x <= pixels_x; ++x) {
                bounds[x] = quotient + (rest > 0 ? 1 : 0);
                quotient += step;
                rest += step_rest;
                if (rest >= pixels_x) {
                    rest -= pixels_x;
                    ++quotient;
                }
            }
        }
        // A photon at an offset equal to the line length or beyond it falls outside the line.
        bounds[pixels_x] = length;
        // In a bidirectional scan, odd lines run backward, so their pixel x is mirrored to PixX -
        // 1 - x.
        const bool reversed = image.bidirectional && (line_y % 2 == 1);
        const std::size_t row_base = (line_y / k) * width_out;
        const auto cells_of = [&](std::size_t x) {
            return (row_base + (reversed ? pixels_x - 1 - x : x) / k) * bins_out;
        };
        // A pixel's cells are the next ones the line touches; fetching them a
        // pixel ahead hides the memory latency of a cube far larger than the caches.
        const auto prefetch = [&](Count* row, std::size_t x) {
            if (x >= pixels_x) return;
            const char* first = reinterpret_cast<const char*>(row + cells_of(x));
            for (std::size_t b = 0; b < bins_out * sizeof(Count); b += 64) __builtin_prefetch(first + b, 1);
        };
        std::size_t x = 0, cells = cells_of(0);
        // 64 is never a real channel, so the first photon always fetches its row.
        std::uint32_t row_channel = 64;
        Count* row = nullptr;
        for (const LinePhoton& p : line) {
            const std::uint64_t t = p.offset;
            // The pixel index only moves forward, so this relies on the queued offsets not
            // decreasing within a line.
            if (t >= bounds[x + 1]) {
                do {
                    ++x;
                } while (x < pixels_x && t >= bounds[x + 1]);
                if (x >= pixels_x) {
                    // This photon and every later one in the line lie past the last pixel, and all
                    // of them count as outside.
                    counters.outside_lines += static_cast<std::uint64_t>(&line.back() - &p) + 1;
                    break;
                }
                cells = cells_of(x);
                if (row != nullptr) prefetch(row, x + 1);
            }
            // Tested before a row is fetched, so a channel whose only photons lie beyond the
            // period gets no row.
            if (p.dtime >= image.bins_per_period) {
                ++counters.beyond_period;
                continue;
            }
            if (p.channel != row_channel) {
                row = acc.row(p.channel);
                row_channel = p.channel;
                prefetch(row, x + 1);
            }
            // Time binning by a shift. For example, time_bin 4 gives shift 2, so dtime 13 falls in
            // bin 3; since dtime < bins_per_period, the index stays below bins_out.
            Count& cell = row[cells + (p.dtime >> time_shift)];
            // A full cell stays at its maximum, and the lost photon is counted per channel.
            if (cell == max_count) {
                ++acc.saturated[p.channel];
            } else {
                ++cell;
            }
            ++counters.in_image;
        }
        line.clear();
    };

    // `overflow` is the running sync overflow that decode_t3 carries across blocks; `block_first`
    // is the file index of the block's first record, which is compared with
    // layout.last_frame_marker.
    std::uint64_t overflow = 0, block_first = 0;
    internal::for_each_block(file, header.data_offset, header.records, [&](const char* bytes, std::size_t n) {
        internal::decode_t3<F>(
            bytes, n, header.kind.v1, overflow,
            [&](std::uint64_t sync, std::uint32_t channel, std::uint32_t dtime) {
                // Photons of other channels are skipped before any counting, so no counter
                // includes them.
                if (one_channel && channel != wanted_channel) return;
                if (!line_open) {
                    ++counters.outside_lines;
                } else if (!line_live) {
                    // In a used frame, a line that is not live lies outside the frame's height;
                    // otherwise the whole frame was not selected.
                    ++(group_used ? counters.outside_lines : counters.dropped_frames);
                } else {
                    const std::uint64_t offset = std::min<std::uint64_t>(sync - line_start, 0xFFFFFFFFu);
                    line.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint16_t>(channel),
                                    static_cast<std::uint16_t>(dtime)});
                }
            },
            [&](std::uint64_t sync, std::uint32_t bits, std::size_t position) {
                const std::uint64_t record = block_first + position;
                // Frame, stop and start in one record are handled in that order, as in
                // scan_frame_layout, so a start on a frame record opens the new group's first
                // line.
                if (bits & masks.frame) {
                    ++group;
                    line_in_group = 0;
                    group_has_frame = false;
                }
                // Stop before start, so a record carrying both ends the old line and then opens
                // the next.
                if ((bits & masks.stop) && line_open) {
                    if (line_live) close_line(sync);
                    line_open = false;
                }
                if (bits & masks.start) {
                    if (line_open) {  // a start without a stop abandons the open line
                        counters.outside_lines += line.size();
                        line.clear();
                    }
                    if (!group_has_frame) {
                        // The group's first line: it becomes a frame.
                        const bool first = group == 0;
                        // After a full forward scan, the last group follows marker number
                        // frame_markers. Otherwise, any record at or after the last frame marker
                        // lies in the last group.
                        const bool last = layout.head_reached_end ? group == layout.frame_markers
                                                                  : record >= layout.last_frame_marker;
                        const bool complete = (!first || plan.first_group_complete) && (!last || plan.last_group_complete);
                        // Frames are numbered in order from 0, counting only groups that contain a
                        // line start.
                        const std::size_t number = frame_complete.size();
                        const bool selected = options.frames.empty() ||
                                              std::find(options.frames.begin(), options.frames.end(), number) !=
                                                  options.frames.end();
                        // A frame is binned when it was asked for (or none were named) and is
                        // complete, or when incomplete frames are kept.
                        group_used = selected && (complete || options.keep_incomplete_frames);
                        frame_complete.push_back(complete);
                        frame_used.push_back(group_used);
                        group_has_frame = true;
                        // An end-aligned first group fills the bottom of its frame. For example,
                        // 512 lines per frame and 100 lines in the first group put them at y
                        // 412..511.
                        y_offset = first && plan.first_group_end_aligned
                                       ? static_cast<std::ptrdiff_t>(plan.lines_per_frame) -
                                             static_cast<std::ptrdiff_t>(layout.first_group_lines)
                                       : 0;
                    }
                    const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(line_in_group) + y_offset;
                    ++line_in_group;
                    line_open = true;
                    line_start = sync;
                    // Lines beyond the frame height, such as the extra lines of a longer group,
                    // are not live, so their photons count as outside.
                    line_live = group_used && y >= 0 && static_cast<std::size_t>(y) < height;
                    line_y = line_live ? static_cast<std::size_t>(y) : 0;
                }
            });
        block_first += n;
    });
    // Photons of a line whose stop never arrived count as outside.
    counters.outside_lines += line.size();  // a line still open at the end
    totals = counters;
}

// Moves the one allocated row into the cube without copying. Several rows are concatenated in
// ascending channel order, and each row is freed right after it is copied, which lowers the peak
// memory. The channel numbers and the summed saturation count are reported.
template <typename Count>
ImageCube to_cube(Accumulator<Count>& acc, std::size_t width, std::size_t height, std::size_t bins,
                  std::vector<std::uint32_t>& channels) {
    std::uint64_t saturated = 0;
    for (std::uint32_t c = 0; c < 64; ++c) {
        if (acc.rows[c].empty()) continue;
        channels.push_back(c);
        saturated += acc.saturated[c];
    }
    if (channels.size() == 1) {
        return ImageCube(width, height, bins, 1, std::move(acc.rows[channels.front()]), saturated);
    }
    std::vector<Count> counts;
    counts.reserve(acc.cells_per_channel * channels.size());
    for (const std::uint32_t c : channels) {
        counts.insert(counts.end(), acc.rows[c].begin(), acc.rows[c].end());
        std::vector<Count>().swap(acc.rows[c]);
    }
    return ImageCube(width, height, bins, channels.size(), std::move(counts), saturated);
}

// Plans the frames from a marker-only scan, checks the size of one channel against the memory
// limit, and bins the records. Requested frames are checked only after binning, because the frame
// count is known only then.
template <PtuFamily F, typename Count>
PtuImage read_image(const internal::FileReader& file, const PtuFileHeader& header, const PtuImageHeader& image,
                    const PtuImageOptions& options, const std::filesystem::path& path) {
    const std::string where = message_path(path);
    // Marker bit n has mask 1 << (n - 1); for example, bit 1 gives 0x1 and bit 4 gives 0x8.
    const MarkerMasks masks{1u << (image.line_start_bit - 1), 1u << (image.line_stop_bit - 1),
                            image.frame_bit > 0 ? 1u << (image.frame_bit - 1) : 0u};
    const FrameLayout layout = scan_frame_layout<F>(file, header, masks);
    const FramePlan plan = plan_frames(layout, image);
    if (plan.lines_per_frame == 0) throw InvalidValueError(where + ": the image holds no line markers");

    const std::size_t k = options.space_bin;
    // Rounds up, so a partial block still gets a pixel. For example, PixX 512 with k = 3 gives
    // 171.
    const std::size_t width_out = (image.pixels_x + k - 1) / k;
    const std::size_t height_out = (plan.lines_per_frame + k - 1) / k;
    // time_bin is a power of two, so its trailing zero count is its log2; for example, 8 gives 3.
    const auto time_shift = static_cast<unsigned>(std::countr_zero(options.time_bin));
    // For example, 1000 bins with time_bin 8 give 125, and 1001 bins give 126.
    const std::size_t bins_out = (image.bins_per_period + options.time_bin - 1) / options.time_bin;
    const std::size_t channel_bytes = ImageCube::bytes_needed(width_out, height_out, bins_out, 1, options.count_width);
    // Checks only one channel's size here; each further channel is checked in Accumulator::row as
    // its first photon arrives.
    if (channel_bytes > options.max_bytes) {
        throw InvalidValueError(velorin::format(
            "{}: the image needs {} bytes per channel ({} x {} pixels x {} bins of {} bytes), more than the memory "
            "limit of {} bytes; bin more in space (space_bin) or time (time_bin), or raise the limit (max_bytes)",
            where, channel_bytes, width_out, height_out, bins_out, options.count_width == CountWidth::bits16 ? 2 : 4,
            options.max_bytes));
    }

    Accumulator<Count> acc;
    acc.cells_per_channel = width_out * height_out * bins_out;
    acc.bytes_per_channel = channel_bytes;
    acc.max_bytes = options.max_bytes;
    acc.where = where;
    Counters counters;
    std::vector<bool> frame_complete, frame_used;
    bin_records<F, Count>(file, header, image, options, masks, layout, plan, width_out, bins_out, time_shift, acc,
                          counters, frame_complete, frame_used);

    const std::size_t frames = frame_complete.size();
    // During binning, a requested frame number that does not exist simply matched no frame; it is
    // reported here.
    for (const std::size_t f : options.frames) {
        if (f >= frames) {
            throw InvalidValueError(
                velorin::format("{}: frame {} does not exist; the image holds {} frames, numbered from 0", where, f,
                                frames));
        }
        if (!frame_complete[f] && !options.keep_incomplete_frames) {
            throw InvalidValueError(velorin::format(
                "{}: frame {} is incomplete; set keep_incomplete_frames to read it", where, f));
        }
    }
    const auto used = static_cast<std::size_t>(std::count(frame_used.begin(), frame_used.end(), true));
    if (used == 0) {
        throw InvalidValueError(
            frames == 0 ? where + ": the image holds no line markers"
                        : velorin::format("{}: none of the image's {} frames is complete ({} lines each); set "
                                          "keep_incomplete_frames to read them",
                                          where, frames, plan.lines_per_frame));
    }
    // No row was allocated, so no photon of the used frames landed within a line and the period.
    if (acc.channels == 0) {
        throw InvalidValueError(
            options.channel ? velorin::format("{}: channel {} holds no photon in the image", where, *options.channel)
                            : where + ": the image holds no photon");
    }

    PtuImage result;
    result.cube = to_cube(acc, width_out, height_out, bins_out, result.channels);
    // One output bin spans time_bin input bins.
    result.bin_width_ns = image.bin_width_ns * static_cast<double>(options.time_bin);
    result.sync_period_ns = image.sync_period_ns;
    result.frames_found = frames;
    result.frames_used = used;
    result.lines_per_frame = plan.lines_per_frame;
    result.photons_in_image = counters.in_image;
    result.photons_outside_lines = counters.outside_lines;
    result.photons_in_dropped_frames = counters.dropped_frames;
    result.photons_beyond_period = counters.beyond_period;
    result.header = image;
    return result;
}

}  // namespace

// Reads only the tag header; the records are not touched.
bool ptu_is_image(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolve_path(path);
    const internal::FileReader file(resolved);
    return image_tags(internal::read_ptu_file_header(file, resolved));
}

PtuImageHeader read_ptu_image_header(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolve_path(path);
    const internal::FileReader file(resolved);
    return image_header(internal::read_ptu_file_header(file, resolved), resolved);
}

PtuImage read_ptu_image(const std::filesystem::path& path, const PtuImageOptions& options) {
    const std::filesystem::path resolved = resolve_path(path);
    const std::string where = message_path(resolved);
    // Validates the options before the file is opened, so bad options fail even when the file is
    // unreadable.
    if (options.time_bin == 0 || !std::has_single_bit(options.time_bin)) {
        throw InvalidValueError(velorin::format("{}: time_bin must be a power of two (1, 2, 4, ...), got {}", where,
                                                options.time_bin));
    }
    if (options.space_bin == 0) throw InvalidValueError(where + ": space_bin must be at least 1");
    const internal::FileReader file(resolved);
    const PtuFileHeader header = internal::read_ptu_file_header(file, resolved);
    const PtuImageHeader image = image_header(header, resolved);
    // Checked after the header is parsed, so errors in the file's content are reported first.
    if (options.channel && *options.channel >= 64) {
        throw InvalidValueError(velorin::format("{}: channel {} does not exist (0 to 63)", where, *options.channel));
    }
    // Chooses one of four instantiations by record family and count width. Every family other than
    // PicoHarp goes to hydra_t3, since image_header has already refused T2 files.
    const bool picoharp = header.kind.family == PtuFamily::picoharp_t3;
    const bool narrow = options.count_width == CountWidth::bits16;
    if (picoharp) {
        return narrow ? read_image<PtuFamily::picoharp_t3, std::uint16_t>(file, header, image, options, resolved)
                      : read_image<PtuFamily::picoharp_t3, std::uint32_t>(file, header, image, options, resolved);
    }
    return narrow ? read_image<PtuFamily::hydra_t3, std::uint16_t>(file, header, image, options, resolved)
                  : read_image<PtuFamily::hydra_t3, std::uint32_t>(file, header, image, options, resolved);
}

}  // namespace velorin::histogram_file_io
