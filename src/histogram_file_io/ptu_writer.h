// SPDX-License-Identifier: MIT
// Writer of PicoQuant PTU files with T3 photon records: turns histograms into
// photons (one per count) so that the PTU reader gives the histograms back.
// Used by the decay simulator, the round-trip tests and the streaming benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "histogram_file_io/histogram_writers.h"

namespace velorin::histogram_file_io {

// Writes `curves` (all with the same bin count and bin width) as a PTU file of
// T3 records of `record_type` (any of the six T3 codes of ptu_reader.h). Curve
// c is recorded on channel c (routing channel c + 1 on a PicoHarp), bin i as
// micro time i, one photon per count. MeasDesc_Resolution is the bin width (in
// s, chosen so that × 1e9 gives it back exactly), MeasDesc_GlobalResolution
// the sync period = bins × bin width, so the reader's bin count is the curves'.
// Photons come in a random order of bins and curves, as in a measurement
// (a fixed-seed generator: the same curves always give the same bytes). They
// advance by 3 sync periods each, and by 3 000 000 more after every 65 536th,
// so the file holds overflow records of every kind (counts that need several
// V2 overflow records included).
// Records are streamed in blocks (memory O(bins × curves)) to an unnamed
// replacement of the file that takes its name only when complete: a failed
// write keeps the file that was there (common/file_replacement.h).
// Throws InvalidValueError "{path}: ..." for no curves, curves of different
// sizes or widths, a bad bin width, counts that are not whole numbers from 0,
// more bins than the record type's micro time holds (4096 PicoHarp, 32768
// others), more curves than channels, or a type that is not T3;
// FileAccessError (MissingFileError for a missing folder) when the file cannot
// be written.
void write_ptu_t3(const std::filesystem::path& path, const std::vector<HistogramCurve>& curves,
                  std::uint32_t record_type, std::string_view comment = {});

// ---- Internal machinery, exposed for tests ----
namespace internal {

struct T3Event {
    std::uint64_t sync;    // sync period number from the start of the file
    std::uint32_t channel; // record channel field
    std::uint32_t dtime;   // micro time in resolution units
};

// Encodes events (sync numbers never decreasing) as T3 records of
// `record_type`, inserting overflow records as the type's rule requires:
// PicoHarp one per 65536 periods, HydraHarp V1 one per 1024, the other types
// records carrying up to 1023 overflows of 1024 periods each. Throws
// InvalidValueError naming `path` for a channel or micro time the type cannot
// hold, decreasing sync numbers or a type that is not T3.
std::string encode_t3_records(const std::vector<T3Event>& events, std::uint32_t record_type,
                              const std::filesystem::path& path);

}  // namespace internal

}  // namespace velorin::histogram_file_io
