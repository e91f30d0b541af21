// SPDX-License-Identifier: MIT
#include "histogram_file_io/ptu_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <numbers>
#include <system_error>

#include "common/errors.h"
#include "common/file_replacement.h"
#include "common/format.h"
#include "common/paths.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/phu_tag_types.h"
#include "histogram_file_io/ptu_reader.h"

namespace velorin::histogram_file_io {

namespace {

// Throws InvalidValueError prefixed with the path's message form. It never returns, so the
// constructor's switch and the many checks below need no `break` or `return` after a call.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
    throw InvalidValueError(internal::message_path(path) + ": " + what);
}

// Emits the lowest byte first, so the file is little-endian on any host, matching how record_at
// reads records back.
void append_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Streaming T3 encoder: remembers the sync number the records have reached.
class T3Encoder {
public:
    // Accepts only the six T3 codes. PicoHarp uses its own 4|12|16 layout. HydraHarp V1 writes one
    // overflow per record. The other codes share the Hydra layout, with overflow records that
    // carry a count. Any other code throws, so an encoder that exists always has a valid layout.
    T3Encoder(std::uint32_t record_type, const std::filesystem::path& path) : path_(path) {
        switch (record_type) {
            case PTU_PICOHARP_T3: picoharp_ = true; break;
            case PTU_HYDRAHARP1_T3: v1_ = true; break;
            case PTU_HYDRAHARP2_T3:
            case PTU_TIMEHARP260N_T3:
            case PTU_TIMEHARP260P_T3:
            case PTU_GENERIC_T3: break;
            default: fail(path, velorin::format("0x{:08X} is not a T3 record type", record_type));
        }
    }
    // Largest micro time the 12-bit (PicoHarp) or 15-bit dtime field holds. PicoHarp channels stop
    // at 14, because channel 15 is reserved for overflow and marker records; in the Hydra layout
    // the special bit marks those, so channel 63 stays a photon.
    std::uint32_t max_dtime() const { return picoharp_ ? 4095 : 32767; }
    std::uint32_t max_channel() const { return picoharp_ ? 14 : 63; }

    // An event may not lie before base_, the last overflow boundary already written. A marker
    // event (markers 1..15) ignores channel and dtime; a photon event must fit both fields.
    void add(const internal::T3Event& e, std::string& out) {
        if (e.sync < base_) fail(path_, "T3 events must come in time order");
        if (e.markers > 15 || (e.markers == 0 && (e.dtime > max_dtime() || e.channel > max_channel()))) {
            fail(path_, velorin::format("channel {} / micro time {} do not fit the record", e.channel, e.dtime));
        }
        // Overflow records needed to bring the window base up to the event. Example, Hydra: base_
        // 0, sync 2500 gives 2 overflows, base_ becomes 2048 and nsync 452. V2 writes one record
        // with count 2; V1 writes two records.
        const std::uint64_t wrap = picoharp_ ? 65536 : 1024;
        std::uint64_t overflows = (e.sync - base_) / wrap;
        base_ += overflows * wrap;
        while (overflows > 0) {
            if (picoharp_) {
                append_u32(out, 0xF0000000u);  // channel 15, dtime 0
                --overflows;
            } else {
                // The count field is the 10-bit nsync, so one record covers at most 1023
                // overflows. For example, 3000 overflows become records of 1023, 1023 and 954. A
                // V1 record always stands for one overflow.
                const std::uint64_t n = v1_ ? 1 : std::min<std::uint64_t>(overflows, 1023);
                // Special bit plus channel 63 in bits 25..30. V1 leaves the count at 0, which its
                // reader ignores.
                append_u32(out, 0xFE000000u | static_cast<std::uint32_t>(v1_ ? 0 : n));  // special, channel 63
                overflows -= n;
            }
            // Overflow records count too, since the header's record count must include every
            // 32-bit record.
            ++records_;
        }
        // Fits the nsync field: below 65536 for PicoHarp, below 1024 otherwise, because base_ was
        // just advanced past every whole wrap.
        const auto nsync = static_cast<std::uint32_t>(e.sync - base_);
        if (e.markers != 0) {
            // PicoHarp markers are channel 15 with the bits in the dtime field; being nonzero,
            // they are never read as an overflow. Hydra markers are special records whose channel
            // is the marker bits.
            append_u32(out, picoharp_ ? 0xF0000000u | (e.markers << 16) | nsync : 0x80000000u | (e.markers << 25) | nsync);
        } else {
            append_u32(out, picoharp_ ? (e.channel << 28) | (e.dtime << 16) | nsync
                                      : (e.channel << 25) | (e.dtime << 10) | nsync);
        }
        // Counts the event's own record, so records_ always equals the records appended through
        // this encoder.
        ++records_;
    }
    std::uint64_t records() const { return records_; }
    bool picoharp() const { return picoharp_; }

private:
    std::filesystem::path path_;
    bool picoharp_ = false;
    bool v1_ = false;
    std::uint64_t base_ = 0;  // sync number of the last overflow boundary written
    std::uint64_t records_ = 0;
};

// The records stream into a replacement of the file, which takes the name
// only when complete: a failed write keeps the file that was there.
class OutputFile {
public:
    // pwrite at explicit offsets lets the record count in the header be patched after the records
    // are written. Partial writes continue from where they stopped, EINTR retries, and any other
    // error goes to file_.fail with errno.
    explicit OutputFile(const std::filesystem::path& path) : file_(path) {}
    void write_at(std::string_view bytes, off_t offset) {
        while (!bytes.empty()) {
            const ssize_t n = ::pwrite(file_.descriptor(), bytes.data(), bytes.size(), offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                file_.fail(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            offset += n;
        }
    }
    // Only this commit gives the replacement the file's name. An exception thrown before it leaves
    // the old file in place.
    void close() { file_.commit(); }

private:
    ReplacementFile file_;
};

// The tag header of a T3 file; `count_at` receives the byte position of the
// record count's value, written once the records are known.
std::string t3_header(bool picoharp, std::uint32_t record_type, double bin_width_ns, double period_s,
                      std::string_view comment, std::string_view extra_tags, std::size_t& count_at) {
    // The 16-byte preamble holds embedded NULs, hence the explicit length. Extra tags go after
    // Measurement_Mode and before the record-format tags.
    const double resolution_s = internal::resolution_seconds(bin_width_ns);
    std::string header("PQTTTR\0\0" "1.0.00\0\0", 16);
    if (!comment.empty()) header += internal::_phu_string_tag("File_Comment", comment);
    header += internal::_phu_string_tag("HW_Type", picoharp ? "PicoHarp 300" : "MultiHarp 150");
    header += internal::_phu_fixed_tag("Measurement_Mode", -1, TY_INT8, std::int64_t{3});
    header += extra_tags;
    header += internal::_phu_fixed_tag("TTResultFormat_TTTRRecType", -1, TY_INT8, std::int64_t{record_type});
    header += internal::_phu_fixed_tag("TTResultFormat_BitsPerRecord", -1, TY_INT8, std::int64_t{32});
    header += internal::_phu_fixed_tag("MeasDesc_Resolution", -1, TY_FLOAT8, resolution_s);
    header += internal::_phu_fixed_tag("MeasDesc_GlobalResolution", -1, TY_FLOAT8, period_s);
    // Sync rate is the rounded reciprocal of the period; a period of 12.5e-9 s gives 80000000.
    header += internal::_phu_fixed_tag("TTResult_SyncRate", -1, TY_INT8, static_cast<std::int64_t>(std::llround(1.0 / period_s)));
    // A fixed tag has 32 bytes of name, 4 of index and 4 of type before its 8-byte value, so the
    // count's value starts 40 bytes into the tag about to be appended.
    count_at = header.size() + 40;
    // Written as 0 for now; overwritten with the real count once the records are done.
    header += internal::_phu_fixed_tag("TTResult_NumberOfRecords", -1, TY_INT8, std::int64_t{0});
    header += internal::_phu_fixed_tag("Header_End", -1, TY_EMPTY8);
    return header;
}

// The 8-byte little-endian value that overwrites the placeholder count.
std::string count_bytes(std::uint64_t records) {
    std::string count(8, '\0');
    for (int b = 0; b < 8; ++b) count[b] = static_cast<char>((records >> (8 * b)) & 0xFF);
    return count;
}

}  // namespace

namespace internal {

// Writes already-encoded records unchanged. The encoder is built only to reject non-T3 types and
// choose the PicoHarp or MultiHarp header. The count written is records.size() / 4.
void write_ptu_t3_records(const std::filesystem::path& path, std::uint32_t record_type, double bin_width_ns,
                          double sync_period_ns, std::string_view extra_tags, std::string_view records) {
    const std::filesystem::path resolved = resolve_path(path);
    const T3Encoder encoder(record_type, resolved);
    std::size_t count_at = 0;
    const std::string header =
        t3_header(encoder.picoharp(), record_type, bin_width_ns, sync_period_ns * 1e-9, {}, extra_tags, count_at);
    OutputFile file(resolved);
    file.write_at(header, 0);
    file.write_at(records, static_cast<off_t>(header.size()));
    file.write_at(count_bytes(records.size() / 4), static_cast<off_t>(count_at));
    file.close();
}

// Concatenates the encoded records of `events`, overflow records included, in the order given.
std::string encode_t3_records(const std::vector<T3Event>& events, std::uint32_t record_type,
                              const std::filesystem::path& path) {
    T3Encoder encoder(record_type, path);
    std::string out;
    for (const auto& e : events) encoder.add(e, out);
    return out;
}

}  // namespace internal

void write_ptu_t3(const std::filesystem::path& path, const std::vector<HistogramCurve>& curves,
                  std::uint32_t record_type, std::string_view comment) {
    const std::filesystem::path resolved = resolve_path(path);
    // Built before the curve checks, so an unknown record type is reported first.
    T3Encoder encoder(record_type, resolved);
    if (curves.empty()) fail(resolved, "a PTU file needs at least one curve");
    const std::size_t bins = curves.front().counts.size();
    const double bin_width_ns = curves.front().bin_width_ns;
    if (!std::isfinite(bin_width_ns) || bin_width_ns <= 0.0) {
        fail(resolved, "bin width must be finite and greater than 0 ns, got " + repr(bin_width_ns));
    }
    // Bins must fit the dtime field: 1 to 4096 on PicoHarp, 1 to 32768 otherwise.
    if (bins == 0 || bins > std::size_t{encoder.max_dtime()} + 1) {
        fail(resolved, velorin::format("these T3 records hold 1 to {} micro-time bins; the curve has {}",
                                       encoder.max_dtime() + 1, bins));
    }
    // PicoHarp curves take channels 1..14, so at most 14 curves; other types take channels 0..63,
    // so 64.
    const std::size_t first_channel = encoder.picoharp() ? 1 : 0;
    if (curves.size() + first_channel > std::size_t{encoder.max_channel()} + 1) {
        fail(resolved, velorin::format("these T3 records hold at most {} channels", encoder.max_channel() + 1 - first_channel));
    }
    for (const auto& curve : curves) {
        if (curve.counts.size() != bins || curve.bin_width_ns != bin_width_ns) {
            fail(resolved, "every curve of a PTU file needs the same bins and bin width");
        }
        for (std::size_t i = 0; i < bins; ++i) {
            const double c = curve.counts[i];
            // Whole numbers up to 2^53, where doubles still represent every integer exactly. NaN
            // fails because each comparison is false.
            if (!(c >= 0.0 && c <= 9007199254740992.0 && c == std::floor(c))) {
                fail(resolved, velorin::format("counts must be whole numbers from 0; bin {} holds {}", i, repr(c)));
            }
        }
    }

    // Period = bins × resolution, so the reader's GlobalResolution / Resolution ratio gives back
    // exactly `bins` micro-time bins.
    const double period_s = static_cast<double>(bins) * internal::resolution_seconds(bin_width_ns);
    std::size_t count_value_at = 0;
    const std::string header =
        t3_header(encoder.picoharp(), record_type, bin_width_ns, period_s, comment, {}, count_value_at);
    OutputFile file(resolved);
    file.write_at(header, 0);
    auto offset = static_cast<off_t>(header.size());
    std::string block;
    const auto flush = [&] {
        file.write_at(block, offset);
        offset += static_cast<off_t>(block.size());
        block.clear();
    };
    // Photons leave in a random order of (bin, curve), as a real measurement
    // interleaves them: each is drawn from the counts not yet written, with a
    // Fenwick tree over them (O(log n) per photon, memory O(bins × curves)) and
    // a fixed-seed generator, so the same curves always give the same file.
    const std::size_t cells = bins * curves.size();
    // A 1-based Fenwick tree over cells ordered bin-major: cell = bin × curves + curve. With 2
    // curves, cell 5 is curve 1, bin 2.
    std::vector<std::uint64_t> tree(cells + 1, 0);
    std::uint64_t remaining = 0;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        const auto n = static_cast<std::uint64_t>(curves[cell % curves.size()].counts[cell / curves.size()]);
        remaining += n;
        // `i & (~i + 1)` isolates the lowest set bit of i, the usual Fenwick step.
        for (std::size_t i = cell + 1; i <= cells; i += i & (~i + 1)) tree[i] += n;
    }
    // The largest power of two not above `cells`, where the descent starts.
    std::size_t top = 1;
    while (top * 2 <= cells) top *= 2;
    std::uint64_t state = 0x9E3779B97F4A7C15ull, sync = 0, photons = 0;
    while (remaining > 0) {
        state += 0x9E3779B97F4A7C15ull;  // splitmix64
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Index, from 0, of the photon to emit among those still unwritten.
        std::uint64_t target = z % remaining;
        std::size_t cell = 0;  // the cell holding photon number `target` of those left
        // Descends while prefix sums stay at or below target. Example: counts 2, 0, 3 and target 2
        // end at cell 2, because cell 0 holds photons 0 and 1 and cell 1 holds none.
        for (std::size_t step = top; step > 0; step /= 2) {
            if (cell + step <= cells && tree[cell + step] <= target) {
                cell += step;
                target -= tree[cell];
            }
        }
        // Removes the chosen photon from its cell's count; remaining and the tree stay equal in
        // total.
        for (std::size_t i = cell + 1; i <= cells; i += i & (~i + 1)) --tree[i];
        --remaining;
        // Photons lie 3 syncs apart. Every 65536th photon adds 3000000 syncs, so the file also
        // holds long runs of overflow records.
        sync += 3;
        if (++photons % 65536 == 0) sync += 3000000;
        // Channel comes from the curve index, shifted to 1 on PicoHarp; micro time comes from the
        // bin index.
        encoder.add({sync, static_cast<std::uint32_t>(cell % curves.size() + first_channel),
                     static_cast<std::uint32_t>(cell / curves.size())},
                    block);
        // Hands out the buffer at 1 MiB, so memory stays bounded however many photons there are.
        if (block.size() >= (1u << 20)) flush();
    }
    flush();
    // The count comes from the encoder and includes overflow records, not just photons.
    file.write_at(count_bytes(encoder.records()), static_cast<off_t>(count_value_at));
    file.close();
}

namespace {

// Where each pixel's dwell begins, in sync periods from the line start
// (pixels + 1 values, the last the line's length). A sinusoidal scanner at
// time fraction f of the line is at position (sin(θ(2f − 1)) / sin θ + 1) / 2,
// θ = S % × π / 2; the boundary of pixel k is the first sync at or past k / N.
std::vector<std::uint64_t> pixel_starts(const PtuScanSettings& s) {
    // Without correction each pixel lasts pixel_syncs. Example with correction 100 %, 4 pixels of
    // 10 syncs (length 40): position is (1 − cos πf) / 2, and the starts become 0, 14, 20, 27, 40.
    // Edge pixels then last longer than middle ones.
    const std::uint64_t length = s.pixels_x * s.pixel_syncs;
    std::vector<std::uint64_t> starts(s.pixels_x + 1);
    for (std::size_t k = 0; k <= s.pixels_x; ++k) starts[k] = k * s.pixel_syncs;
    if (s.sin_correction_percent <= 0.0) return starts;
    const double theta = s.sin_correction_percent / 100.0 * std::numbers::pi / 2.0;
    const auto position = [&](std::uint64_t t) {
        const double f = static_cast<double>(t) / static_cast<double>(length);
        return (std::sin(theta * (2.0 * f - 1.0)) / std::sin(theta) + 1.0) / 2.0;
    };
    for (std::size_t k = 1; k < s.pixels_x; ++k) {
        const double target = static_cast<double>(k) / static_cast<double>(s.pixels_x);
        // position(length) is 1, which is at least any target, so hi = length always bounds the
        // search. Position only rises with t for θ up to π/2.
        std::uint64_t lo = 0, hi = length;  // first t with position(t) >= target
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (position(mid) >= target) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        starts[k] = lo;
    }
    return starts;
}

}  // namespace

void write_ptu_scan(const std::filesystem::path& path, const PtuScanSettings& s, const PtuScanPhotons& photons,
                    std::string_view comment) {
    const std::filesystem::path resolved = resolve_path(path);
    T3Encoder encoder(s.record_type, resolved);
    if (s.pixels_x == 0 || s.lines == 0) fail(resolved, "a scanned image needs at least one pixel and one line");
    // At least one of full frames, a partial first frame or a partial last frame must exist.
    if (s.frames == 0 && s.first_frame_lines == 0 && s.last_frame_lines == 0)
        fail(resolved, "a scanned image needs at least one frame");
    if (s.first_frame_lines >= s.lines || s.last_frame_lines >= s.lines)
        fail(resolved, "an incomplete frame holds fewer lines than a frame");
    const std::array<int, 3> bits{s.line_start_bit, s.line_stop_bit, s.frame_bit};
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // Each marker bit lies in 1..4 and differs from the others, so the three markers stay
        // apart in one combined record.
        if (bits[i] < 1 || bits[i] > 4) fail(resolved, "marker bits are numbered 1 to 4");
        for (std::size_t j = 0; j < i; ++j)
            if (bits[i] == bits[j]) fail(resolved, "line start, line stop and frame need different marker bits");
    }
    if (!plausible_bin_width_ns(s.bin_width_ns)) fail(resolved, "implausible bin width " + repr(s.bin_width_ns) + " ns");
    if (!std::isfinite(s.sync_period_ns) || s.sync_period_ns <= 0.0)
        fail(resolved, "the sync period must be finite and greater than 0 ns");
    if (!(s.sin_correction_percent >= 0.0 && s.sin_correction_percent <= 100.0))
        fail(resolved, "the sinusoidal correction lies from 0 to 100 %");
    // Keeps pixels_x × pixel_syncs, the line length, at most 2^40.
    if (s.pixel_syncs == 0 || s.pixels_x > (std::uint64_t{1} << 40) / s.pixel_syncs)
        fail(resolved, "a pixel lasts at least one sync period");
    const std::vector<std::uint64_t> starts = pixel_starts(s);
    // A strong sinusoidal correction can squeeze middle pixels below one sync; each pixel must
    // begin strictly after the one before.
    for (std::size_t k = 0; k < s.pixels_x; ++k)
        if (starts[k + 1] <= starts[k]) fail(resolved, velorin::format("pixel {} is shorter than a sync period", k));

    // Marker bit n becomes mask 1 << (n − 1); bit 3 gives 4.
    const std::uint32_t start_mask = 1u << (s.line_start_bit - 1), stop_mask = 1u << (s.line_stop_bit - 1),
                        frame_mask = 1u << (s.frame_bit - 1);
    std::string tags;
    const auto int_tag = [&](const char* name, std::int64_t v) { tags += internal::_phu_fixed_tag(name, -1, TY_INT8, v); };
    int_tag("Measurement_SubMode", 3);
    int_tag("ImgHdr_Dimensions", 3);
    int_tag("ImgHdr_PixX", static_cast<std::int64_t>(s.pixels_x));
    int_tag("ImgHdr_PixY", static_cast<std::int64_t>(s.lines));
    int_tag("ImgHdr_LineStart", s.line_start_bit);
    int_tag("ImgHdr_LineStop", s.line_stop_bit);
    int_tag("ImgHdr_Frame", s.frame_bit);
    int_tag("ImgHdr_BiDirect", s.bidirectional ? 1 : 0);
    // Written as an integer tag when the percentage is whole, otherwise as a real.
    tags += internal::_phu_fixed_tag("ImgHdr_SinCorrection", -1,
                                     s.sin_correction_percent == std::floor(s.sin_correction_percent) ? TY_INT8 : TY_FLOAT8,
                                     s.sin_correction_percent);
    // In ms per the tag's definition; a real, since a dwell of microseconds is 0 as an integer.
    tags += internal::_phu_fixed_tag("ImgHdr_TimePerPixel", -1, TY_FLOAT8,
                                     static_cast<double>(s.pixel_syncs) * s.sync_period_ns * 1e-6);
    std::size_t count_at = 0;
    const std::string header =
        t3_header(encoder.picoharp(), s.record_type, s.bin_width_ns, s.sync_period_ns * 1e-9, comment, tags, count_at);

    OutputFile file(resolved);
    file.write_at(header, 0);
    auto offset = static_cast<off_t>(header.size());
    std::string block;
    const auto flush = [&] {
        file.write_at(block, offset);
        offset += static_cast<off_t>(block.size());
        block.clear();
    };
    const std::uint32_t first_channel = encoder.picoharp() ? 1 : 0;
    // Markers at one sync time share a record, as a scanner's coinciding markers do.
    std::uint64_t pending_time = 0;
    std::uint32_t pending_bits = 0;
    const auto flush_markers = [&] {
        // Flushing the markers resets the bits, so each combined record is written once.
        if (pending_bits != 0) encoder.add({pending_time, 0, 0, pending_bits}, block);
        pending_bits = 0;
    };
    const auto marker = [&](std::uint64_t t, std::uint32_t bits) {
        // A marker at a new time first writes the pending one, so markers still reach the encoder
        // in time order.
        if (pending_bits != 0 && pending_time != t) flush_markers();
        pending_time = t;
        pending_bits |= bits;
    };
    const auto photon = [&](std::uint64_t t, const PtuScanPhoton& p) {
        // Pending markers go first, so a marker at time t comes before photons at t or later.
        flush_markers();
        encoder.add({t, p.channel + first_channel, p.dtime}, block);
        if (block.size() >= (1u << 20)) flush();
    };
    const auto gap_photons = [&](std::uint64_t from) {
        // Spreads gap_photons evenly from `from` across the line gap, on the first channel with
        // micro time 0. The max only guards the division.
        for (std::size_t i = 0; i < s.gap_photons; ++i) photon(from + (i * s.line_gap_syncs) / std::max<std::size_t>(s.gap_photons, 1), {0, 0});
    };

    // Lines first_y..end_y of one span. A frame marker rides on the first line's start marker or
    // the last line's stop marker.
    struct FrameSpan {
        std::size_t first_y, end_y;
        bool marker_at_start, marker_at_end;
    };
    std::vector<FrameSpan> spans;
    // A partial first frame holds a frame's last lines and never starts with a frame marker. A
    // partial last frame holds the first lines and never ends with one.
    if (s.first_frame_lines > 0) spans.push_back({s.lines - s.first_frame_lines, s.lines, false, !s.frame_marker_first});
    for (std::size_t f = 0; f < s.frames; ++f) spans.push_back({0, s.lines, s.frame_marker_first, !s.frame_marker_first});
    if (s.last_frame_lines > 0) spans.push_back({0, s.last_frame_lines, s.frame_marker_first, false});

    const std::uint64_t length = starts.back();
    gap_photons(0);
    // Gap photons fill syncs 0 to the gap, and the first line starts 1 sync later.
    std::uint64_t now = 1 + s.line_gap_syncs;
    std::vector<PtuScanPhoton> pixel;
    for (std::size_t f = 0; f < spans.size(); ++f) {
        const FrameSpan& span = spans[f];
        for (std::size_t y = span.first_y; y < span.end_y; ++y) {
            marker(now, start_mask | (span.marker_at_start && y == span.first_y ? frame_mask : 0));
            // On odd lines of a bidirectional scan, pixel times run left to right through `starts`
            // while x counts down.
            const bool reversed = s.bidirectional && y % 2 == 1;
            for (std::size_t position = 0; position < s.pixels_x; ++position) {
                const std::size_t x = reversed ? s.pixels_x - 1 - position : position;
                pixel.clear();
                // `f` is the span index, so a partial first frame is index 0.
                photons(f, y, x, pixel);
                const std::uint64_t begin = now + starts[position], dwell = starts[position + 1] - starts[position];
                const std::uint64_t n = pixel.size();
                // Photons sit at the midpoints of n equal slices of the dwell. A dwell of 10 with
                // 2 photons gives offsets 2 and 7, always inside the pixel.
                for (std::uint64_t i = 0; i < n; ++i) photon(begin + ((2 * i + 1) * dwell) / (2 * n), pixel[i]);
            }
            const std::uint64_t stop = now + length;
            // The stop marker comes a full line length after the start; the frame bit goes on the
            // last line of a span that ends with a frame marker.
            marker(stop, stop_mask | (span.marker_at_end && y + 1 == span.end_y ? frame_mask : 0));
            if (s.gap_photons > 0) gap_photons(stop);
            now = stop + s.line_gap_syncs;
        }
    }
    // Writes the last pending marker and the buffered records, then patches the count, before the
    // commit gives the file its name.
    flush_markers();
    flush();
    file.write_at(count_bytes(encoder.records()), static_cast<off_t>(count_at));
    file.close();
}

}  // namespace velorin::histogram_file_io
