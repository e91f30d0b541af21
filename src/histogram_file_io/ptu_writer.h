// SPDX-License-Identifier: MIT
// Writer of PicoQuant PTU files with T3 photon records: turns histograms into
// photons (one per count) so that the PTU reader gives the histograms back.
// Used by the decay simulator, the round-trip tests and the streaming benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "histogram_file_io/histogram_writers.h"
#include "histogram_file_io/ptu_reader.h"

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

// A simulated laser-scanning image: line-start, line-stop and frame markers
// around the photons of each line, as a scanning microscope records them.
struct PtuScanSettings {
    std::size_t pixels_x = 0;           // pixels per line (ImgHdr_PixX)
    std::size_t lines = 0;              // lines per frame (ImgHdr_PixY)
    std::size_t frames = 1;             // complete frames
    std::size_t first_frame_lines = 0;  // an incomplete frame before them: its last lines, recording began within it
    std::size_t last_frame_lines = 0;   // an incomplete frame after them: its first lines, recording stopped within it
    std::uint64_t pixel_syncs = 64;     // sync periods per pixel; a line lasts pixels_x × pixel_syncs
    std::uint64_t line_gap_syncs = 0;   // flyback from a line stop to the next line start
    std::size_t gap_photons = 0;        // photons (channel 0, micro time 0) in every flyback and before the first line
    bool bidirectional = false;         // odd lines (y = 1, 3, ...) run right to left
    double sin_correction_percent = 0;  // > 0: sinusoidal scan over this central part of the half period
    bool frame_marker_first = false;    // frame marker with each frame's first line start, else after its last line stop
    int line_start_bit = 1, line_stop_bit = 2, frame_bit = 3;  // marker bit numbers n (mask 2^(n-1)), 1..4
    double bin_width_ns = 0.1;          // MeasDesc_Resolution
    double sync_period_ns = 12.5;       // MeasDesc_GlobalResolution
    std::uint32_t record_type = PTU_GENERIC_T3;
};

struct PtuScanPhoton {
    std::uint32_t channel;  // 0, 1, ...: record channel (routing channel + 1 on a PicoHarp)
    std::uint32_t dtime;    // micro time in bins
};

// The photons of pixel (x, y) of frame `frame` (file order from 0, the
// incomplete first frame included), appended to `out` in arrival order.
using PtuScanPhotons =
    std::function<void(std::size_t frame, std::size_t y, std::size_t x, std::vector<PtuScanPhoton>& out)>;

// Writes a scanned image as a PTU file of T3 records (Measurement_SubMode 3,
// ImgHdr_Dimensions 3 and the ImgHdr_* tags of `settings`). Each line starts
// with a line-start marker and ends with a line-stop marker; the photons of a
// pixel are spread evenly over the pixel's dwell (on a sinusoidal scan the
// dwell follows the arcsine law, longest at the line's ends), right to left
// on odd lines of a bidirectional scan. Markers at the same sync time share
// one record. The records stream to a replacement of the file as in
// write_ptu_t3. Throws InvalidValueError "{path}: ..." for no pixels or lines,
// no frame, a pixel too short to hold a sync period, equal or out-of-range
// marker bits, a bad bin width or period, a micro time or channel the record
// cannot hold; FileAccessError / MissingFileError when the file cannot be written.
void write_ptu_scan(const std::filesystem::path& path, const PtuScanSettings& settings,
                    const PtuScanPhotons& photons, std::string_view comment = {});

// ---- Internal machinery, exposed for tests ----
namespace internal {

struct T3Event {
    std::uint64_t sync;    // sync period number from the start of the file
    std::uint32_t channel; // record channel field
    std::uint32_t dtime;   // micro time in resolution units
    std::uint32_t markers = 0;  // nonzero: a marker record with these bits (channel and dtime unused)
};

// Encodes events (sync numbers never decreasing) as T3 records of
// `record_type`, inserting overflow records as the type's rule requires:
// PicoHarp one per 65536 periods, HydraHarp V1 one per 1024, the other types
// records carrying up to 1023 overflows of 1024 periods each. Throws
// InvalidValueError naming `path` for a channel or micro time the type cannot
// hold, decreasing sync numbers or a type that is not T3.
std::string encode_t3_records(const std::vector<T3Event>& events, std::uint32_t record_type,
                              const std::filesystem::path& path);

// A PTU file of T3 records `records` (already encoded), its header holding the
// resolution, the sync period, the record count and `extra_tags` (whole tag
// records, e.g. ImgHdr_*), for tests that need records no writer makes.
void write_ptu_t3_records(const std::filesystem::path& path, std::uint32_t record_type, double bin_width_ns,
                          double sync_period_ns, std::string_view extra_tags, std::string_view records);

}  // namespace internal

}  // namespace velorin::histogram_file_io
