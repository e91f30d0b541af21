// SPDX-License-Identifier: MIT
// The PTU record machinery shared by the decay reader and the image reader:
// record families, the header facts both need, and block streaming of the
// record area. Internal to this module.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/phu_reader.h"
#include "histogram_file_io/ptu_reader.h"

namespace velorin::histogram_file_io::internal {

enum class PtuFamily {
    picoharp_t3,  // chan 4 | dtime 12 | nsync 16; chan 15 + dtime 0 = overflow of 65536 periods, else dtime = marker bits
    hydra_t3,     // special 1 | chan 6 | dtime 15 | nsync 10; special chan 63 = overflow of 1024 periods, 1..15 = marker bits
    picoharp_t2,  // chan 4 | time 28; chan 15 + low 4 bits 0 = overflow of 210698240 ticks; chan 0 = sync
    hydra_t2,     // special 1 | chan 6 | time 25; special chan 63 = overflow, special chan 0 = sync
};

struct PtuRecordKind {
    PtuFamily family;
    bool v1;  // HydraHarp V1: an overflow record always stands for one overflow
};

inline std::optional<PtuRecordKind> ptu_record_kind(std::uint32_t type) {
    switch (type) {
        case PTU_PICOHARP_T3: return PtuRecordKind{PtuFamily::picoharp_t3, false};
        case PTU_HYDRAHARP1_T3: return PtuRecordKind{PtuFamily::hydra_t3, true};
        case PTU_HYDRAHARP2_T3:
        case PTU_TIMEHARP260N_T3:
        case PTU_TIMEHARP260P_T3:
        case PTU_GENERIC_T3: return PtuRecordKind{PtuFamily::hydra_t3, false};
        case PTU_PICOHARP_T2: return PtuRecordKind{PtuFamily::picoharp_t2, false};
        case PTU_HYDRAHARP1_T2: return PtuRecordKind{PtuFamily::hydra_t2, true};
        case PTU_HYDRAHARP2_T2:
        case PTU_TIMEHARP260N_T2:
        case PTU_TIMEHARP260P_T2:
        case PTU_GENERIC_T2: return PtuRecordKind{PtuFamily::hydra_t2, false};
        default: return std::nullopt;
    }
}

inline bool is_t3(PtuFamily family) { return family == PtuFamily::picoharp_t3 || family == PtuFamily::hydra_t3; }

// Micro-time bins a T3 record can hold.
inline std::size_t t3_dtime_capacity(PtuFamily family) {
    return family == PtuFamily::picoharp_t3 ? std::size_t{4096} : std::size_t{32768};
}

inline std::uint32_t record_at(const char* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return value;
}

// Calls on_photon(sync, channel, dtime) for every photon and on_marker(sync,
// marker bits, record position in `bytes`) for every marker record of `count`
// T3 records, in record order;
// `overflow_syncs` carries the sync periods added by overflow records across
// blocks.
template <PtuFamily F, typename OnPhoton, typename OnMarker>
void decode_t3(const char* bytes, std::size_t count, bool v1, std::uint64_t& overflow_syncs, OnPhoton&& on_photon,
               OnMarker&& on_marker) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t r = record_at(bytes + 4 * i);
        if constexpr (F == PtuFamily::picoharp_t3) {
            const std::uint32_t channel = r >> 28;
            const std::uint32_t dtime = (r >> 16) & 0xFFF;
            if (channel == 15) {
                if (dtime == 0) {
                    overflow_syncs += 65536;
                } else {
                    on_marker(overflow_syncs + (r & 0xFFFF), dtime & 0xF, i);
                }
                continue;
            }
            on_photon(overflow_syncs + (r & 0xFFFF), channel, dtime);
        } else {
            const std::uint32_t channel = (r >> 25) & 0x3F;
            const std::uint32_t nsync = r & 0x3FF;
            if (r >> 31) {
                if (channel == 63) {
                    overflow_syncs += 1024 * ((v1 || nsync == 0) ? 1 : std::uint64_t{nsync});
                } else if (channel >= 1 && channel <= 15) {
                    on_marker(overflow_syncs + nsync, channel, i);
                }
                continue;  // other special codes carry no photon
            }
            on_photon(overflow_syncs + nsync, channel, (r >> 10) & 0x7FFF);
        }
    }
}

// What the tag header says about the record area.
struct PtuFileHeader {
    PtuRecordKind kind;
    std::uint64_t records;          // declared records, all present in the file
    std::uint64_t data_offset;      // byte position of the first record
    double resolution_s;            // MeasDesc_Resolution (0 when missing)
    double global_resolution_s;     // MeasDesc_GlobalResolution (0 when missing)
    std::int64_t sync_rate;         // TTResult_SyncRate (0 when missing)
    std::uint64_t records_in_file;  // whole records after the header; only `records` are read
    PhuTagTable tags;
};

// Reads and checks the tag header (implemented with the decay reader). Throws
// InvalidValueError "{path}: ..." for a tag used here given twice, a missing or
// unknown record type, records that are not 32 bits, a missing, negative or
// too large record count.
PtuFileHeader read_ptu_file_header(const FileReader& file, const std::filesystem::path& path);

// One sync period in micro-time bins (GlobalResolution / Resolution, rounded
// up with a little slack for the rounding of the stored values: 4e-7 / 1.28e-10
// is stored as 3125.0000125), at most `capacity`; 0 when the ratio is unknown.
std::size_t ptu_period_bins(const PtuFileHeader& header, std::size_t capacity);

// Throws "{path}: PTU resolution ({tag} = … s) lies outside 1e-15 to 0.001 s"
// unless `seconds` is a bin width some instrument makes.
void refuse_implausible_resolution(const std::string& where, const char* tag, double seconds);

// Streams `records` records from `offset` in blocks of whole records:
// on_block(bytes, count).
template <typename OnBlock>
void for_each_block(const FileReader& file, std::uint64_t offset, std::uint64_t records, OnBlock&& on_block) {
    constexpr std::size_t block_records = 1 << 15;  // 128 KiB: still in cache when histogrammed
    std::string buffer(4 * std::min<std::uint64_t>(records, block_records), '\0');
    while (records > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(records, block_records));
        file.read_into(offset, buffer.data(), 4 * n);
        on_block(buffer.data(), n);
        offset += 4 * static_cast<std::uint64_t>(n);
        records -= n;
    }
}

}  // namespace velorin::histogram_file_io::internal
