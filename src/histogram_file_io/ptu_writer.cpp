// SPDX-License-Identifier: MIT
#include "histogram_file_io/ptu_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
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

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
    throw InvalidValueError(internal::message_path(path) + ": " + what);
}

void append_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Streaming T3 encoder: remembers the sync number the records have reached.
class T3Encoder {
public:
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
    std::uint32_t max_dtime() const { return picoharp_ ? 4095 : 32767; }
    std::uint32_t max_channel() const { return picoharp_ ? 14 : 63; }

    void add(const internal::T3Event& e, std::string& out) {
        if (e.sync < base_) fail(path_, "T3 events must come in time order");
        if (e.dtime > max_dtime() || e.channel > max_channel()) {
            fail(path_, velorin::format("channel {} / micro time {} do not fit the record", e.channel, e.dtime));
        }
        const std::uint64_t wrap = picoharp_ ? 65536 : 1024;
        std::uint64_t overflows = (e.sync - base_) / wrap;
        base_ += overflows * wrap;
        while (overflows > 0) {
            if (picoharp_) {
                append_u32(out, 0xF0000000u);  // channel 15, dtime 0
                --overflows;
            } else {
                const std::uint64_t n = v1_ ? 1 : std::min<std::uint64_t>(overflows, 1023);
                append_u32(out, 0xFE000000u | static_cast<std::uint32_t>(v1_ ? 0 : n));  // special, channel 63
                overflows -= n;
            }
            ++records_;
        }
        const auto nsync = static_cast<std::uint32_t>(e.sync - base_);
        append_u32(out, picoharp_ ? (e.channel << 28) | (e.dtime << 16) | nsync
                                  : (e.channel << 25) | (e.dtime << 10) | nsync);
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
    void close() { file_.commit(); }

private:
    ReplacementFile file_;
};

}  // namespace

namespace internal {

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
    T3Encoder encoder(record_type, resolved);
    if (curves.empty()) fail(resolved, "a PTU file needs at least one curve");
    const std::size_t bins = curves.front().counts.size();
    const double bin_width_ns = curves.front().bin_width_ns;
    if (!std::isfinite(bin_width_ns) || bin_width_ns <= 0.0) {
        fail(resolved, "bin width must be finite and greater than 0 ns, got " + repr(bin_width_ns));
    }
    if (bins == 0 || bins > std::size_t{encoder.max_dtime()} + 1) {
        fail(resolved, velorin::format("these T3 records hold 1 to {} micro-time bins; the curve has {}",
                                       encoder.max_dtime() + 1, bins));
    }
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
            if (!(c >= 0.0 && c <= 9007199254740992.0 && c == std::floor(c))) {
                fail(resolved, velorin::format("counts must be whole numbers from 0; bin {} holds {}", i, repr(c)));
            }
        }
    }

    const double resolution_s = internal::resolution_seconds(bin_width_ns);
    const double period_s = static_cast<double>(bins) * resolution_s;
    std::string header("PQTTTR\0\0" "1.0.00\0\0", 16);
    if (!comment.empty()) header += internal::_phu_string_tag("File_Comment", comment);
    header += internal::_phu_string_tag("HW_Type", encoder.picoharp() ? "PicoHarp 300" : "MultiHarp 150");
    header += internal::_phu_fixed_tag("Measurement_Mode", -1, TY_INT8, std::int64_t{3});
    header += internal::_phu_fixed_tag("TTResultFormat_TTTRRecType", -1, TY_INT8, std::int64_t{record_type});
    header += internal::_phu_fixed_tag("TTResultFormat_BitsPerRecord", -1, TY_INT8, std::int64_t{32});
    header += internal::_phu_fixed_tag("MeasDesc_Resolution", -1, TY_FLOAT8, resolution_s);
    header += internal::_phu_fixed_tag("MeasDesc_GlobalResolution", -1, TY_FLOAT8, period_s);
    header += internal::_phu_fixed_tag("TTResult_SyncRate", -1, TY_INT8, static_cast<std::int64_t>(std::llround(1.0 / period_s)));
    const std::size_t count_value_at = header.size() + 40;
    header += internal::_phu_fixed_tag("TTResult_NumberOfRecords", -1, TY_INT8, std::int64_t{0});
    header += internal::_phu_fixed_tag("Header_End", -1, TY_EMPTY8);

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
    std::vector<std::uint64_t> tree(cells + 1, 0);
    std::uint64_t remaining = 0;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        const auto n = static_cast<std::uint64_t>(curves[cell % curves.size()].counts[cell / curves.size()]);
        remaining += n;
        for (std::size_t i = cell + 1; i <= cells; i += i & (~i + 1)) tree[i] += n;
    }
    std::size_t top = 1;
    while (top * 2 <= cells) top *= 2;
    std::uint64_t state = 0x9E3779B97F4A7C15ull, sync = 0, photons = 0;
    while (remaining > 0) {
        state += 0x9E3779B97F4A7C15ull;  // splitmix64
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::uint64_t target = z % remaining;
        std::size_t cell = 0;  // the cell holding photon number `target` of those left
        for (std::size_t step = top; step > 0; step /= 2) {
            if (cell + step <= cells && tree[cell + step] <= target) {
                cell += step;
                target -= tree[cell];
            }
        }
        for (std::size_t i = cell + 1; i <= cells; i += i & (~i + 1)) --tree[i];
        --remaining;
        sync += 3;
        if (++photons % 65536 == 0) sync += 3000000;
        encoder.add({sync, static_cast<std::uint32_t>(cell % curves.size() + first_channel),
                     static_cast<std::uint32_t>(cell / curves.size())},
                    block);
        if (block.size() >= (1u << 20)) flush();
    }
    flush();
    std::string count(8, '\0');
    for (int b = 0; b < 8; ++b) count[b] = static_cast<char>((encoder.records() >> (8 * b)) & 0xFF);
    file.write_at(count, static_cast<off_t>(count_value_at));
    file.close();
}

}  // namespace velorin::histogram_file_io
