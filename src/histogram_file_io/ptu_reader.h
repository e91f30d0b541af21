// SPDX-License-Identifier: MIT
// Reader of PicoQuant PTU time-tagged files ("PQTTTR"): turns the photon
// records into one decay histogram per input channel, streaming the record
// area in blocks so that memory stays O(bins × channels) whatever the file size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "histogram_file_io/loaded_curve.h"

namespace velorin::histogram_file_io {

// Record type codes (TTResultFormat_TTTRRecType).
inline constexpr std::uint32_t PTU_PICOHARP_T3 = 0x00010303;    // PicoHarp 300: chan 4 | dtime 12 | nsync 16
inline constexpr std::uint32_t PTU_PICOHARP_T2 = 0x00010203;    // PicoHarp 300: chan 4 | time 28
inline constexpr std::uint32_t PTU_HYDRAHARP1_T3 = 0x00010304;  // special 1 | chan 6 | dtime 15 | nsync 10; overflow = 1 period
inline constexpr std::uint32_t PTU_HYDRAHARP1_T2 = 0x00010204;  // special 1 | chan 6 | time 25; overflow = 33552000 ticks
inline constexpr std::uint32_t PTU_HYDRAHARP2_T3 = 0x01010304;  // as V1, an overflow record carries its count (0 means 1)
inline constexpr std::uint32_t PTU_HYDRAHARP2_T2 = 0x01010204;  // as V1, overflow unit 33554432 ticks times its count
inline constexpr std::uint32_t PTU_TIMEHARP260N_T3 = 0x00010305;
inline constexpr std::uint32_t PTU_TIMEHARP260N_T2 = 0x00010205;
inline constexpr std::uint32_t PTU_TIMEHARP260P_T3 = 0x00010306;
inline constexpr std::uint32_t PTU_TIMEHARP260P_T2 = 0x00010206;
inline constexpr std::uint32_t PTU_GENERIC_T3 = 0x00010307;     // MultiHarp and PicoHarp 330
inline constexpr std::uint32_t PTU_GENERIC_T2 = 0x00010207;

// Bins of a T2 delay histogram never exceed this.
inline constexpr std::int64_t PTU_T2_MAX_BINS = 65536;

// Every curve of a PTU file: one per input channel that recorded at least one
// photon, in increasing channel number (`channel` = the record's channel field;
// routing channels 1..4 on a PicoHarp, inputs from 0 on the others).
//
// T3 records: the histogram of the photons' micro times (dtime); bin width =
// MeasDesc_Resolution × 1e9 ns; bins = one sync period (MeasDesc_GlobalResolution
// / MeasDesc_Resolution, rounded up, at most the record's micro-time range:
// 4096 PicoHarp, 32768 others), and never fewer than the largest micro time + 1.
// Markers and overflow records carry no photon. A FLIM image gives the decay
// of the whole image.
// T2 records: the histogram of each photon's delay after the latest sync event
// (the sync record; channel 0 on a PicoHarp). The tick is
// MeasDesc_GlobalResolution (else MeasDesc_Resolution); the bin width is the
// smallest whole number of ticks that fits one sync period (1 / TTResult_SyncRate;
// without a rate, the shortest interval between two syncs in the file) in at most
// 65536 bins. Photons before the first sync, and delays beyond 65536 bins (a gap
// in the sync train), are not counted.
//
// source_format "PTU", time_origin_ns 0, channels_declared = bins.
// Throws InvalidValueError "{path}: ..." for a bad header, an unknown record
// type, a record count that is negative or does not fit the file, a T2 file
// without sync events ("{path}: the file holds no sync events, so no decay can
// be formed from its T2 records") and a file with no photon at all;
// MissingFileError / FileAccessError from the file system. Nothing is
// allocated from a header field: histograms are sized by the record format.
std::vector<LoadedCurve> read_ptu_curves(const std::filesystem::path& path);

// Curve `curve_index` of read_ptu_curves (the curve-index error otherwise).
LoadedCurve read_ptu(const std::filesystem::path& path, std::int64_t curve_index = 0);

// ---- Internal machinery, exposed for tests ----
namespace internal {

// One decoded T3 photon: the sync period it belongs to (overflows included)
// and its micro time.
struct T3Photon {
    std::uint64_t sync;
    std::uint32_t channel;
    std::uint32_t dtime;
    bool operator==(const T3Photon&) const = default;
};

// Decodes a run of 32-bit little-endian T3 records of `record_type` (one of
// the six T3 codes) into photons, applying the overflow rule of the type.
// Throws InvalidValueError naming `path` for a type that is not T3.
std::vector<T3Photon> decode_t3_records(std::string_view records, std::uint32_t record_type,
                                        const std::filesystem::path& path);

}  // namespace internal

}  // namespace velorin::histogram_file_io
