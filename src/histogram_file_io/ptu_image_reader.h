// SPDX-License-Identifier: MIT
// Reader of scanned lifetime images (FLIM) recorded as PTU T3 files: the
// scanner writes line-start, line-stop and frame markers into the record
// stream, and the photons between a line's start and stop are binned into the
// pixels of that line. The record area is streamed in blocks, so memory is
// O(pixels × bins × channels) whatever the number of records.
//
// Rules (from the PTU tag and record descriptions):
// - an image file has Measurement_SubMode = 3 and ImgHdr_Dimensions = 3;
// - ImgHdr_PixX is the pixels per line; ImgHdr_PixY (lines per frame) is only
//   declared: the lines actually seen between frame markers decide;
// - ImgHdr_LineStart / ImgHdr_LineStop / ImgHdr_Frame give marker bit numbers
//   n, the marker mask is 2^(n-1); several markers can share one record and
//   are then applied in the order frame, line stop, line start;
// - a photon at sync time t of a line [t_start, t_stop) lies in pixel
//   x = floor((t - t_start) / t_pixel), t_pixel = (t_stop - t_start) / PixX;
//   photons outside a line or with x outside [0, PixX) are not counted;
// - ImgHdr_BiDirect: every second line of a frame runs right to left;
// - ImgHdr_SinCorrection (S %): the scanner moves sinusoidally and only the
//   central S % of the sine's half period is recorded; pixels are made equal
//   in space through the arcsine law;
// - frames are separated by frame markers; a first frame that began before
//   the recording and a last frame cut short are dropped unless kept by option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/image_cube.h"

namespace velorin::histogram_file_io {

// What the tags of an image file say (nothing read from the records).
struct PtuImageHeader {
    std::size_t pixels_x = 0;        // ImgHdr_PixX
    std::size_t lines_declared = 0;  // ImgHdr_PixY (0 when absent)
    int line_start_bit = 0, line_stop_bit = 0, frame_bit = 0;  // marker bit numbers n; mask 2^(n-1); 0 = none
    double time_per_pixel_ms = 0;        // ImgHdr_TimePerPixel (0 when absent)
    bool bidirectional = false;          // ImgHdr_BiDirect
    double sin_correction_percent = 0;   // ImgHdr_SinCorrection; 0 = linear scan
    double sync_period_ns = 0;           // MeasDesc_GlobalResolution
    double bin_width_ns = 0;             // MeasDesc_Resolution
    std::size_t bins_per_period = 0;     // micro-time bins in one sync period (at most the record's range)
    std::uint32_t record_type = 0;       // TTResultFormat_TTTRRecType
};

// True for a readable PTU file with Measurement_SubMode 3 and
// ImgHdr_Dimensions 3; false for any other PTU file. Throws the PTU reader's
// errors for a file that is not a PTU file or cannot be read.
bool ptu_is_image(const std::filesystem::path& path);

// The image facts of the tags. Throws InvalidValueError "{path}: ..." when the
// file is not an image, its record type is not T3, PixX is missing or 0, a
// marker bit is missing or outside 1..4 (PicoHarp) / 1..15 (others), or the
// resolutions are missing or implausible.
PtuImageHeader read_ptu_image_header(const std::filesystem::path& path);

struct PtuImageOptions {
    std::optional<std::uint32_t> channel;  // record channel; none = every channel with photons
    std::vector<std::size_t> frames;       // frame numbers from 0 in file order (incomplete ones counted); empty = all used frames, summed
    bool keep_incomplete_frames = false;   // also count a first/last frame that is cut short
    std::size_t time_bin = 1;              // micro-time bins summed into one: 1, 2, 4, ...
    std::size_t space_bin = 1;             // k × k pixels summed into one (a partial last row/column is kept)
    CountWidth count_width = CountWidth::bits16;
    std::size_t max_bytes = std::size_t{4} << 30;  // largest cube allocated, checked before allocation
};

struct PtuImage {
    ImageCube cube;                       // counts[channel][y][x][bin], after binning
    std::vector<std::uint32_t> channels;  // record channel of each cube channel
    double bin_width_ns = 0, sync_period_ns = 0;  // after time binning
    std::size_t frames_found = 0;    // frames in the file, incomplete ones included
    std::size_t frames_used = 0;     // frames summed into the cube
    std::size_t lines_per_frame = 0; // lines of a complete frame (before space binning)
    std::uint64_t photons_in_image = 0;           // photons counted into the cube (saturation aside)
    std::uint64_t photons_outside_lines = 0;      // photons of the channels read outside a line, or with x outside [0, PixX)
    std::uint64_t photons_in_dropped_frames = 0;  // photons inside lines of frames not used
    std::uint64_t photons_beyond_period = 0;      // photons in a used line with a micro time past one sync period
    PtuImageHeader header;
};

// Reads an image file into a cube. Two passes over the records: the first
// finds the frames and lines and the channels with photons, the second fills
// the cube. Throws InvalidValueError "{path}: ..." for what read_ptu_image_header
// refuses, a time_bin that is not a power of two, a space_bin of 0, a channel
// that holds no photon, a frame number that does not exist or is not used,
// no complete frame (naming keep_incomplete_frames), and a cube larger than
// max_bytes (naming the size and the settings that shrink it);
// MissingFileError / FileAccessError from the file system.
PtuImage read_ptu_image(const std::filesystem::path& path, const PtuImageOptions& options = {});

}  // namespace velorin::histogram_file_io
