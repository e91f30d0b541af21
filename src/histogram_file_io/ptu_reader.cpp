// SPDX-License-Identifier: MIT
#include "histogram_file_io/ptu_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "histogram_file_io/curve_index.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/ptu_records.h"
#include "histogram_file_io/tagged_header.h"

namespace velorin::histogram_file_io {

namespace {

using internal::as_integer;
using internal::as_real;
using internal::message_path;
using internal::PtuFamily;
using internal::PtuFileHeader;
using internal::decode_t3;
using internal::for_each_block;
using internal::is_t3;
using internal::record_at;
using internal::refuse_implausible_resolution;


// Calls on_event(time in ticks, channel, is_sync) for every photon and sync of `count` T2 records.
template <PtuFamily F, typename OnEvent>
void decode_t2(const char* bytes, std::size_t count, bool v1, std::uint64_t& overflow_ticks, OnEvent&& on_event) {
    // The overflow_ticks total lives with the caller and is carried from one call to the next, so
    // a record stream decoded block by block gives the same times as one decoded whole.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t r = record_at(bytes + 4 * i);
        if constexpr (F == PtuFamily::picoharp_t2) {
            // PicoHarp T2 layout: the top 4 bits hold the channel and the low 28 bits the time.
            // Channel 15 marks a special record.
            const std::uint32_t channel = r >> 28;
            const std::uint32_t time = r & 0x0FFFFFFF;
            if (channel == 15) {
                // A special record with its low 4 bits zero is an overflow and adds the fixed
                // overflow step to the running total. Any other special record is a marker and is
                // passed over without an event.
                if ((time & 0xF) == 0) overflow_ticks += 210698240;  // else markers
                continue;
            }
            // On this family, channel 0 is reported as the sync. Every other channel is a photon.
            on_event(overflow_ticks + time, channel, channel == 0);
        } else {
            // Other T2 layout: bit 31 flags a special record, bits 25..30 hold a 6-bit channel,
            // and the low 25 bits hold the time.
            const std::uint32_t channel = (r >> 25) & 0x3F;
            const std::uint32_t time = r & 0x1FFFFFF;
            if (r >> 31) {
                if (channel == 63) {
                    // Version-1 records add a fixed step per overflow record. Later versions treat
                    // the time field as an overflow count of 2^25 ticks each, with 0 read as 1.
                    // Example: time = 3 adds 3 × 33554432 = 100663296 ticks.
                    overflow_ticks += v1 ? std::uint64_t{33552000} : std::uint64_t{33554432} * (time == 0 ? 1 : time);
                } else if (channel == 0) {
                    // A special record with channel 0 is the sync. Other special channels
                    // (markers) fall through to continue and raise no event.
                    on_event(overflow_ticks + time, 0, true);
                }
                continue;
            }
            on_event(overflow_ticks + time, channel, false);
        }
    }
}


// Per-channel histograms, each allocated when its channel records its first
// photon, at the size the record format allows (never a header's number).
// Free of per-photon bookkeeping: this loop is the reader's whole cost.
struct ChannelHistograms {
    // Set at construction to the number of micro-time values the record field can hold, so every
    // bin index decoded from a record fits.
    std::size_t capacity;  // bins per channel
    // 64 rows cover the widest channel field, which is 6 bits.
    std::array<std::vector<std::uint64_t>, 64> rows{};
    // A cached pointer per channel, null until the row is allocated. add then costs one null test
    // and one increment.
    std::array<std::uint64_t*, 64> row_data{};

    std::uint64_t* row(std::uint32_t channel) {
        if (row_data[channel] == nullptr) {
            // Allocated lazily, so a channel that never records a photon costs no memory.
            rows[channel].assign(capacity, 0);
            row_data[channel] = rows[channel].data();
        }
        return row_data[channel];
    }
    void add(std::uint32_t channel, std::uint32_t bin) { ++row(channel)[bin]; }

    bool used(std::size_t channel) const {
        const auto& h = rows[channel];
        // A row is used only when it holds a count. Rows never allocated are empty and report
        // false.
        return std::any_of(h.begin(), h.end(), [](std::uint64_t v) { return v != 0; });
    }
    // The last non-empty bin over all channels; nothing when no photon was counted.
    std::optional<std::size_t> last_bin() const {
        std::optional<std::size_t> last;
        for (const auto& h : rows) {
            // Counts down from size-1 to 0. The first non-zero bin found is that row's last one,
            // so the scan stops there. Empty rows are skipped at once.
            for (std::size_t i = h.size(); i-- > 0;) {
                if (h[i] != 0) {
                    if (!last || i > *last) last = i;
                    break;
                }
            }
        }
        return last;
    }
};


}  // namespace

namespace internal {

PtuFileHeader read_ptu_file_header(const FileReader& file, const std::filesystem::path& path) {
    const std::string where = message_path(path);
    // Only tags in the tagged header are read here. The records start at header_end.
    const PhuTags parsed = internal::read_tagged_header(file, path, "PQTTTR", "PTU");
    const PhuTagTable& tags = parsed.tags;
    // A tag the reader uses, given twice with one index, leaves it to guess which one holds.
    for (const char* name : {"TTResultFormat_TTTRRecType", "TTResultFormat_BitsPerRecord", "TTResult_NumberOfRecords",
                             "MeasDesc_Resolution", "MeasDesc_GlobalResolution", "TTResult_SyncRate"}) {
        const auto found = tags.find(std::string_view(name));
        if (found == tags.end()) continue;
        const std::vector<PhuTagEntry>& entries = found->second;
        // Pairwise check of the entries under one name. Entries with different indices are
        // allowed, and only a repeated index is refused.
        for (std::size_t i = 1; i < entries.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (entries[i].index == entries[j].index)
                    throw InvalidValueError(velorin::format("{}: PTU tag '{}' appears twice", where, name));
    }
    const auto type = as_integer(internal::_tag_value(tags, "TTResultFormat_TTTRRecType"));
    if (!type) throw InvalidValueError(where + ": PTU file does not name its record type (TTResultFormat_TTTRRecType)");
    // The range test comes before the cast to 32 bits. A negative or over-wide value then gives
    // nullopt and is reported as unsupported rather than being truncated into a valid type.
    const auto kind = (*type >= 0 && *type <= 0xFFFFFFFF) ? ptu_record_kind(static_cast<std::uint32_t>(*type)) : std::nullopt;
    if (!kind) {
        throw InvalidValueError(velorin::format("{}: unsupported PTU record type 0x{:08X}", where,
                                                static_cast<std::uint64_t>(*type)));
    }
    // A missing tag defaults to 32. Any other size, or a non-integer value, is refused.
    const auto bits = as_integer(internal::_tag_value(tags, "TTResultFormat_BitsPerRecord", std::int64_t{32}));
    if (bits != 32) {
        throw InvalidValueError(velorin::format("{}: unsupported PTU record size ({} bits); records are 32 bits",
                                                where, bits.value_or(0)));
    }
    const auto declared = as_integer(internal::_tag_value(tags, "TTResult_NumberOfRecords"));
    if (!declared) throw InvalidValueError(where + ": PTU file does not declare its number of records");
    const auto header_end = static_cast<std::uint64_t>(parsed.header_end);
    // Counts whole 4-byte records after the header, so a trailing partial record is ignored.
    // Example: 10 bytes past the header gives room = 2.
    const std::uint64_t room = (file.size() - header_end) / 4;
    // Checked before the unsigned cast on the next test, which would otherwise turn a negative
    // count into a huge one.
    if (*declared < 0) {
        throw InvalidValueError(velorin::format("{}: invalid PTU record count {}", where, *declared));
    }
    if (static_cast<std::uint64_t>(*declared) > room) {
        throw InvalidValueError(velorin::format(
            "{}: truncated PTU record area: the header declares {} records, but the file holds only {}", where,
            *declared, room));
    }
    const auto real = [&](const char* name) {
        // A missing, non-finite or non-positive value becomes 0. Callers therefore treat "> 0" as
        // "present and usable".
        const double v = as_real(internal::_tag_value(tags, name)).value_or(0.0);
        return std::isfinite(v) && v > 0.0 ? v : 0.0;
    };
    // records_in_file receives room, so read_ptu_curves can compare it with the declared count.
    return {*kind,
            static_cast<std::uint64_t>(*declared),
            header_end,
            real("MeasDesc_Resolution"),
            real("MeasDesc_GlobalResolution"),
            as_integer(internal::_tag_value(tags, "TTResult_SyncRate")).value_or(0),
            room,
            tags};
}

std::size_t ptu_period_bins(const PtuFileHeader& header, std::size_t capacity) {
    // A zero resolution gives inf, and two zeros give NaN. Both return 0, meaning the period is
    // unknown.
    const double ratio = header.global_resolution_s / header.resolution_s;
    if (!std::isfinite(ratio) || ratio <= 0.0) return 0;
    // The tiny shrink before ceil absorbs rounding in the stored values. Example: 3125.0000125 ×
    // (1 - 1e-6) = 3124.9968875, which ceils to 3125, not 3126. The result is capped at the
    // histogram capacity.
    return static_cast<std::size_t>(std::min(std::ceil(ratio * (1.0 - 1e-6)), static_cast<double>(capacity)));
}

// A resolution whose bins no instrument makes (tag given in seconds).
void refuse_implausible_resolution(const std::string& where, const char* tag, double seconds) {
    // The check takes nanoseconds, so the tag's seconds are scaled by 1e9.
    if (plausible_bin_width_ns(seconds * 1e9)) return;
    throw InvalidValueError(
        velorin::format("{}: PTU resolution ({} = {:.6g} s) lies outside 1e-15 to 0.001 s", where, tag, seconds));
}

}  // namespace internal

namespace {

std::vector<LoadedCurve> to_curves(const ChannelHistograms& histograms, std::size_t bins, double bin_width_ns,
                                   std::optional<double> period_ns) {
    // Curves come out in ascending channel order, one per used channel, with unused channels
    // skipped.
    std::vector<LoadedCurve> curves;
    for (std::size_t channel = 0; channel < 64; ++channel) {
        if (!histograms.used(channel)) continue;
        const auto* h = histograms.rows[channel].data();
        LoadedCurve curve;
        curve.counts.assign(bins, 0.0);
        // bins may exceed the row length. The bins beyond the histogram stay 0.
        const std::size_t filled = std::min(bins, histograms.capacity);
        for (std::size_t i = 0; i < filled; ++i) curve.counts[i] = static_cast<double>(h[i]);
        curve.channels_declared = static_cast<std::int64_t>(bins);
        curve.bin_width_ns = bin_width_ns;
        curve.source_format = "PTU";
        curve.time_origin_ns = 0.0;
        curve.channel = static_cast<std::int64_t>(channel);
        curve.excitation_period_ns = period_ns;
        curves.push_back(std::move(curve));
    }
    // Index and count are set afterwards because the number of used channels is known only once
    // the loop ends.
    for (std::size_t i = 0; i < curves.size(); ++i) {
        curves[i].curve_index = static_cast<std::int64_t>(i);
        curves[i].curve_count = static_cast<std::int64_t>(curves.size());
    }
    return curves;
}

// The micro-time histogram needs no sync numbers, so this loop skips the
// overflow arithmetic of decode_t3: a photon's table index is a bit field of
// its record (channel and micro time are adjacent), and every special record
// (overflow or marker) is simply passed over.
// The micro-time histogram needs no sync numbers, so this loop skips the
// overflow arithmetic of decode_t3 and passes over every special record
// (overflow or marker).
template <PtuFamily F>
void histogram_t3(const internal::FileReader& file, const PtuFileHeader& header, ChannelHistograms& histograms) {
    for_each_block(file, header.data_offset, header.records, [&](const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t r = record_at(bytes + 4 * i);
            if constexpr (F == PtuFamily::picoharp_t3) {
                // PicoHarp T3: the channel is the top 4 bits, with 15 being special. Micro time is
                // the 12 bits at 16..27, which matches the 4096-bin capacity.
                if ((r >> 28) == 15) continue;
                ++histograms.row(r >> 28)[(r >> 16) & 0xFFF];
            } else {
                // With bit 31 clear, r >> 25 is already the 6-bit channel. Micro time is the 15
                // bits at 10..24, which matches the 32768-bin capacity.
                if (r >> 31) continue;
                ++histograms.row(r >> 25)[(r >> 10) & 0x7FFF];
            }
        }
    });
}


std::vector<LoadedCurve> read_t3(const internal::FileReader& file, const PtuFileHeader& header,
                                      const std::filesystem::path& path) {
    const std::string where = message_path(path);
    // 0 here means the tag was missing or unusable (see read_ptu_file_header).
    if (header.resolution_s <= 0.0) {
        throw InvalidValueError(where + ": missing or invalid PTU resolution (MeasDesc_Resolution)");
    }
    refuse_implausible_resolution(where, "MeasDesc_Resolution", header.resolution_s);
    const bool picoharp = header.kind.family == PtuFamily::picoharp_t3;
    // The capacity must equal the range of the family's micro-time field, because histogram_t3
    // indexes without bounds checks.
    ChannelHistograms histograms{picoharp ? std::size_t{4096} : std::size_t{32768}};
    if (picoharp) {
        histogram_t3<PtuFamily::picoharp_t3>(file, header, histograms);
    } else {
        histogram_t3<PtuFamily::hydra_t3>(file, header, histograms);
    }
    const auto last_bin = histograms.last_bin();
    // An empty file, or one holding only special records, ends here.
    if (!last_bin) throw InvalidValueError(where + ": the file holds no photon records");

    // One sync period, with a little slack for the rounding of the stored
    // resolutions (4e-7 / 1.28e-10 is stored as 3125.0000125).
    const std::size_t period_bins = internal::ptu_period_bins(header, histograms.capacity);
    // The curve spans at least one sync period and grows to take in any photon past it. Example:
    // period_bins 3125 and a last bin of 3200 give 3201 bins. A period of 0 leaves last_bin + 1.
    const std::size_t bins = std::max<std::size_t>(period_bins, *last_bin + 1);
    // In T3 mode the global resolution is the sync period itself.
    std::optional<double> period_ns;
    if (header.global_resolution_s > 0.0) period_ns = header.global_resolution_s * 1e9;
    else if (header.sync_rate > 0) period_ns = 1e9 / static_cast<double>(header.sync_rate);
    return to_curves(histograms, bins, header.resolution_s * 1e9, period_ns);
}

template <PtuFamily F>
std::vector<LoadedCurve> read_t2_family(const internal::FileReader& file, const PtuFileHeader& header,
                                             const std::filesystem::path& path) {
    const std::string where = message_path(path);
    const std::string no_sync = where + ": the file holds no sync events, so no decay can be formed from its T2 records";
    // T2 times count global-resolution ticks. The plain resolution stands in only when the global
    // one is absent.
    const double tick_s = header.global_resolution_s > 0.0 ? header.global_resolution_s : header.resolution_s;
    if (tick_s <= 0.0) throw InvalidValueError(where + ": missing or invalid PTU resolution (MeasDesc_GlobalResolution)");
    refuse_implausible_resolution(
        where, header.global_resolution_s > 0.0 ? "MeasDesc_GlobalResolution" : "MeasDesc_Resolution", tick_s);

    // The sync period in ticks: from the stated sync rate, else the shortest
    // interval between two syncs of the file (one extra pass).
    double period_ticks = 0.0;
    if (header.sync_rate > 0) {
        // Example: a rate of 80e6 with 1e-12 s ticks gives 12500 ticks per period.
        period_ticks = 1.0 / (static_cast<double>(header.sync_rate) * tick_s);
    } else {
        std::uint64_t overflow = 0, last = 0, shortest = std::numeric_limits<std::uint64_t>::max();
        bool seen = false;
        for_each_block(file, header.data_offset, header.records, [&](const char* bytes, std::size_t n) {
            decode_t2<F>(bytes, n, header.kind.v1, overflow, [&](std::uint64_t t, std::uint32_t, bool sync) {
                if (!sync) return;
                // Equal times are skipped, so a zero interval never becomes the period. With a
                // single sync, shortest stays at max and the period remains 0 (unknown).
                if (seen && t > last) shortest = std::min(shortest, t - last);
                last = t;
                seen = true;
            });
        });
        if (!seen) throw InvalidValueError(no_sync);
        if (shortest != std::numeric_limits<std::uint64_t>::max()) period_ticks = static_cast<double>(shortest);
    }
    const double max_bins = static_cast<double>(PTU_T2_MAX_BINS);
    double ticks_per_bin = 1.0;
    if (std::isfinite(period_ticks) && period_ticks > max_bins) {
        // Periods longer than PTU_T2_MAX_BINS ticks are merged into bins of k ticks. Example: a
        // period of 2.5 × max gives k = 3. The cap keeps the value representable in uint64.
        ticks_per_bin = std::min(std::ceil(period_ticks * (1.0 - 1e-9) / max_bins), 4.0e18);
    }
    const auto k = static_cast<std::uint64_t>(ticks_per_bin);
    std::size_t period_bins = static_cast<std::size_t>(PTU_T2_MAX_BINS);
    if (std::isfinite(period_ticks) && period_ticks > 0.0) {
        // An unknown period leaves period_bins at the maximum. Otherwise it is the period in
        // merged bins, clamped to [1, max].
        period_bins = static_cast<std::size_t>(std::clamp(std::ceil(period_ticks / ticks_per_bin), 1.0, max_bins));
    }

    ChannelHistograms histograms{static_cast<std::size_t>(PTU_T2_MAX_BINS)};
    std::uint64_t overflow = 0, last_sync = 0;
    bool synced = false;
    // Photons before the first sync have no reference time and are dropped.
    for_each_block(file, header.data_offset, header.records, [&](const char* bytes, std::size_t n) {
        decode_t2<F>(bytes, n, header.kind.v1, overflow, [&](std::uint64_t t, std::uint32_t channel, bool sync) {
            if (sync) {
                last_sync = t;
                synced = true;
            } else if (synced) {
                // The time since the latest sync, in merged bins. Photons landing beyond capacity
                // are not counted.
                const std::uint64_t bin = (t - last_sync) / k;
                if (bin < static_cast<std::uint64_t>(PTU_T2_MAX_BINS)) histograms.add(channel, static_cast<std::uint32_t>(bin));
            }
        });
    });
    if (!synced) throw InvalidValueError(no_sync);
    const auto last_bin = histograms.last_bin();
    if (!last_bin) throw InvalidValueError(where + ": the file holds no photon after a sync event");
    const std::size_t bins = std::max<std::size_t>(period_bins, *last_bin + 1);
    std::optional<double> period_ns;
    // The period is left empty when it could not be found, rather than reported as 0.
    if (std::isfinite(period_ticks) && period_ticks > 0.0) period_ns = period_ticks * tick_s * 1e9;
    // The bin width reflects the merging: k ticks per bin.
    return to_curves(histograms, bins, static_cast<double>(k) * tick_s * 1e9, period_ns);
}

}  // namespace

std::vector<LoadedCurve> read_ptu_curves(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolve_path(path);
    const internal::FileReader file(resolved);
    // Header problems throw here, before any record is read.
    const PtuFileHeader header = internal::read_ptu_file_header(file, resolved);
    std::vector<LoadedCurve> curves =
        is_t3(header.kind.family)                    ? read_t3(file, header, resolved)
        : header.kind.family == PtuFamily::picoharp_t2 ? read_t2_family<PtuFamily::picoharp_t2>(file, header, resolved)
                                                     : read_t2_family<PtuFamily::hydra_t2>(file, header, resolved);
    for (LoadedCurve& curve : curves) curve.path = resolved;
    // More records than declared: perhaps a file whose header was not updated
    // when the measurement ended; the declared ones are what was read.
    if (header.records_in_file > header.records) {
        const std::string warning = velorin::format(
            "{}: the header declares {} records, but the file holds {}; only the declared records were read",
            message_path(resolved), header.records, header.records_in_file);
        for (LoadedCurve& curve : curves) curve.warnings.push_back(warning);
    }
    return curves;
}

LoadedCurve read_ptu(const std::filesystem::path& path, std::int64_t curve_index) {
    std::vector<LoadedCurve> curves = read_ptu_curves(path);
    // The index is checked against the number of curves before the vector is indexed.
    internal::_validate_curve_index(curve_index, static_cast<std::int64_t>(curves.size()), resolve_path(path));
    // The chosen curve is moved out, since the rest of the vector is discarded.
    return std::move(curves[static_cast<std::size_t>(curve_index)]);
}

namespace internal {

std::vector<T3Photon> decode_t3_records(std::string_view records, std::uint32_t record_type,
                                        const std::filesystem::path& path) {
    // The record type comes from the caller, not from a file header, so it is validated here
    // again.
    const auto kind = internal::ptu_record_kind(record_type);
    if (!kind || !is_t3(kind->family)) {
        throw InvalidValueError(velorin::format("{}: 0x{:08X} is not a T3 record type", message_path(path), record_type));
    }
    std::vector<T3Photon> photons;
    // Overflow starts at 0, so sync numbers are relative to the start of the given byte range.
    // Trailing bytes short of a whole record are ignored by size / 4.
    std::uint64_t overflow = 0;
    const auto add = [&](std::uint64_t sync, std::uint32_t channel, std::uint32_t dtime) {
        photons.push_back({sync, channel, dtime});
    };
    if (kind->family == PtuFamily::picoharp_t3) {
        // The marker callback is a no-op, so only photons reach the result.
        decode_t3<PtuFamily::picoharp_t3>(records.data(), records.size() / 4, kind->v1, overflow, add, [](std::uint64_t, std::uint32_t, std::size_t) {});
    } else {
        decode_t3<PtuFamily::hydra_t3>(records.data(), records.size() / 4, kind->v1, overflow, add, [](std::uint64_t, std::uint32_t, std::size_t) {});
    }
    return photons;
}

}  // namespace internal

}  // namespace velorin::histogram_file_io
