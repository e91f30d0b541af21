// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/image_outputs.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/errors.h"
#include "common/file_replacement.h"
#include "common/format.h"
#include "common/quoting.h"
#include "laplace_fit_backend/file_replacement.h"
#include "laplace_fit_backend/npy.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

// libtiff reports through callbacks; the first error of a file is kept so
// that it reaches the user in our own message, and nothing goes to stderr.
int keep_first_error(TIFF*, void* user_data, const char*, const char* pattern, va_list args) {
    // user_data is the error string of a TiffOptions. Only the first message is kept; later ones
    // are dropped. The formatted text is cut to 511 characters by the 512-byte buffer.
    auto* message = static_cast<std::string*>(user_data);
    if (message->empty()) {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, pattern, args);
        *message = buffer;
    }
    // A non-zero return tells libtiff the error is handled, so its global handler does not print
    // it.
    return 1;
}
// Warnings are discarded, and the non-zero return keeps them away from the global handler too.
int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The error handler holds the address of `error`, so a TiffOptions must stay in place while any
// file opened with its options is in use. Both callers declare it before the TIFF handle, so it is
// destroyed after TIFFClose, which may still report errors.
struct TiffOptions {
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options{TIFFOpenOptionsAlloc(),
                                                                            &TIFFOpenOptionsFree};
    std::string error;
    TiffOptions() {
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &keep_first_error, &error);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &ignore_warning, nullptr);
    }
};

using TiffHandle = std::unique_ptr<TIFF, decltype(&TIFFClose)>;

// A growing in-memory file for libtiff to write into (it seeks back to patch
// offsets), so that the finished bytes go through the safe replacement.
struct MemoryFile {
    // The whole TIFF image as written so far.
    std::string bytes;
    // After a seek this may lie beyond the end of bytes. memory_read and memory_write both handle
    // that case.
    std::uint64_t position = 0;
};

// Returns 0 at or past the end. Otherwise it copies at most the bytes that remain after position.
tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (file->position >= file->bytes.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file->bytes.size() - file->position);
    std::memcpy(buffer, file->bytes.data() + file->position, n);
    file->position += n;
    return static_cast<tmsize_t>(n);
}

// Writing past the end grows the buffer, and resize zero-fills any gap left by an earlier seek
// beyond the end. Writing inside the buffer overwrites, which is how libtiff patches offsets it
// wrote before.
tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryFile*>(handle);
    const std::uint64_t end = file->position + static_cast<std::uint64_t>(size);
    if (end > file->bytes.size()) file->bytes.resize(end);
    std::memcpy(file->bytes.data() + file->position, buffer, static_cast<std::size_t>(size));
    file->position = end;
    return size;
}

// SEEK_SET keeps the offset as given. No bound is applied, so a later write past the end extends
// the file.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (whence == SEEK_CUR) offset += file->position;
    if (whence == SEEK_END) offset += file->bytes.size();
    file->position = offset;
    return offset;
}

// Closing does nothing, so the bytes remain in the MemoryFile for write_float_tiff after
// TIFFClose.
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
// Refusing to map makes libtiff fall back to memory_read.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

// The OME-XML describes one float plane of width × height pixels. The quantity is used as both the
// image name and the channel name.
std::string ome_description(std::size_t width, std::size_t height, std::string_view quantity) {
    return format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">"
        "<Image ID=\"Image:0\" Name=\"{0}\"><Pixels ID=\"Pixels:0\" DimensionOrder=\"XYZCT\" Type=\"float\" "
        "SizeX=\"{1}\" SizeY=\"{2}\" SizeZ=\"1\" SizeC=\"1\" SizeT=\"1\" BigEndian=\"false\">"
        "<Channel ID=\"Channel:0:0\" Name=\"{0}\" SamplesPerPixel=\"1\"/>"
        "<TiffData IFD=\"0\" PlaneCount=\"1\"/></Pixels></Image></OME>",
        quantity, width, height);
}

// The message reads "path: what", followed by ": detail" only when libtiff reported a message.
[[noreturn]] void tiff_failure(const fs::path& path, std::string_view what, const std::string& detail) {
    throw InvalidValueError(format("{}: {}{}{}", escaped(path.native()), what, detail.empty() ? "" : ": ", detail));
}

// Whether the sample at `index` of a row is non-zero.
bool sample_nonzero(const unsigned char* row, std::size_t index, int bits, int sample_format) {
    // One-bit samples are packed most significant bit first. Index 10 reads byte 1 shifted right
    // by 7 − 2 = 5.
    if (bits == 1) return (row[index / 8] >> (7 - index % 8)) & 1u;
    // Wider samples start at index × bytes per sample, so a 16-bit sample at index 3 starts at
    // byte 6.
    const unsigned char* p = row + index * static_cast<std::size_t>(bits / 8);
    // Only 32- and 64-bit floats reach here, because read_tiff_mask rejects other widths. A −0.0
    // compares equal to zero, and NaN counts as non-zero.
    if (sample_format == SAMPLEFORMAT_IEEEFP) {
        if (bits == 32) {
            float v;
            std::memcpy(&v, p, 4);
            return v != 0.0f;
        }
        double v;
        std::memcpy(&v, p, 8);
        return v != 0.0;
    }
    // Integers: non-zero whatever the sign.
    for (int k = 0; k < bits / 8; ++k)
        if (p[k] != 0) return true;
    return false;
}

// The shape is (height, width), matching the y × width + x layout of the value maps.
std::string npy_map(std::span<const double> values, std::size_t height, std::size_t width) {
    const std::size_t shape[] = {height, width};
    return npy_array(values, shape);
}

}  // namespace

// Rejects empty maps and a value count that differs from width × height. It also rejects sizes
// beyond UINT32_MAX, since the size tags are 32-bit.
void write_float_tiff(const fs::path& destination, std::size_t width, std::size_t height,
                      std::span<const double> values, std::string_view quantity) {
    if (width == 0 || height == 0 || values.size() != width * height || width > UINT32_MAX || height > UINT32_MAX)
        throw InvalidValueError(format("a {}×{} map cannot hold {} values", width, height, values.size()));
    TiffOptions options;
    MemoryFile file;
    // The path only names the file in libtiff's messages. All output goes into `file`, so the
    // destination is not touched until replace_file_contents runs.
    TiffHandle tiff(TIFFClientOpenExt(destination.c_str(), "w", &file, &memory_read, &memory_write, &memory_seek,
                                      &memory_close, &memory_size, &memory_map, &memory_unmap, options.options.get()),
                    &TIFFClose);
    if (!tiff) tiff_failure(destination, "cannot write the TIFF", options.error);
    const std::string description = ome_description(width, height, quantity);
    // These tags describe one uncompressed 32-bit IEEE float sample per pixel, in one-row strips,
    // so each scanline write fills exactly one strip.
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    // Each row is narrowed from double to float before it is written.
    std::vector<float> row(width);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) row[x] = static_cast<float>(values[y * width + x]);
        // TIFFWriteScanline returns 1 on success. Any other value ends the write through
        // tiff_failure, using libtiff's first error.
        if (TIFFWriteScanline(tiff.get(), row.data(), static_cast<std::uint32_t>(y), 0) != 1)
            tiff_failure(destination, "cannot write the TIFF", options.error);
    }
    if (TIFFFlush(tiff.get()) != 1) tiff_failure(destination, "cannot write the TIFF", options.error);
    // Closing the handle lets libtiff finish the file in memory. Only then are the bytes complete
    // enough to hand to replace_file_contents.
    tiff.reset();
    replace_file_contents(destination, file.bytes);
}

// fs::exists also returns false when the check itself fails, so such a path is reported as missing
// too.
core::PixelMask read_tiff_mask(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec))
        throw MissingFileError(format("{}: the mask file does not exist", escaped(path.native())));
    TiffOptions options;
    TiffHandle tiff(TIFFOpenExt(path.c_str(), "r", options.options.get()), &TIFFClose);
    if (!tiff) tiff_failure(path, "not a readable TIFF mask", options.error);
    std::uint32_t width = 0, height = 0;
    // Defaults are set before the tags are read. The defaulted getters supply libtiff's values for
    // absent tags, but width and height stay 0 when absent and are rejected below.
    std::uint16_t bits = 1, samples = 1, sample_format = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
    if (width == 0 || height == 0) tiff_failure(path, "the mask has no pixels", "");
    if (samples != 1)
        tiff_failure(path, format("a mask needs one sample per pixel, not {}", samples), "");
    // Only whole-byte widths of 8, 16, 32 or 64 bits, or bilevel 1-bit, pass. Floats must also be
    // 32 or 64 bits wide.
    if (bits != 1 && bits != 8 && bits != 16 && bits != 32 && bits != 64)
        tiff_failure(path, format("a mask's samples must have 1, 8, 16, 32 or 64 bits, not {}", bits), "");
    if (sample_format == SAMPLEFORMAT_IEEEFP && bits != 32 && bits != 64)
        tiff_failure(path, format("{}-bit floating-point samples are not supported", bits), "");

    // The mask starts with every pixel outside, and each pixel is set at index y × width + x.
    core::PixelMask mask{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 0)};
    // Tiles keep their full size at the right and bottom edges. The inner loops clip them to the
    // image, and rows inside a tile are tile_row_bytes apart.
    if (TIFFIsTiled(tiff.get())) {
        std::uint32_t tile_w = 0, tile_h = 0;
        TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tile_w);
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tile_h);
        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tiff.get())));
        const std::size_t tile_row_bytes = static_cast<std::size_t>(TIFFTileRowSize(tiff.get()));
        for (std::uint32_t ty = 0; ty < height; ty += tile_h)
            for (std::uint32_t tx = 0; tx < width; tx += tile_w) {
                // TIFFReadTile returns −1 on failure.
                if (TIFFReadTile(tiff.get(), tile.data(), tx, ty, 0, 0) < 0)
                    tiff_failure(path, "cannot read the mask", options.error);
                for (std::uint32_t y = ty; y < std::min(height, ty + tile_h); ++y)
                    for (std::uint32_t x = tx; x < std::min(width, tx + tile_w); ++x)
                        mask.inside[std::size_t{y} * width + x] =
                            sample_nonzero(tile.data() + (y - ty) * tile_row_bytes, x - tx, bits, sample_format);
            }
    } else {
        std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tiff.get())));
        for (std::uint32_t y = 0; y < height; ++y) {
            // TIFFReadScanline returns 1 on success.
            if (TIFFReadScanline(tiff.get(), row.data(), y, 0) != 1)
                tiff_failure(path, "cannot read the mask", options.error);
            for (std::uint32_t x = 0; x < width; ++x)
                mask.inside[std::size_t{y} * width + x] = sample_nonzero(row.data(), x, bits, sample_format);
        }
    }
    return mask;
}

// Writes rows in y-then-x order and skips every pixel whose g or s is not finite. The whole text
// is built in memory and written in one replacement.
void write_phasor_csv(const fs::path& destination, const core::PhasorImage& phasor) {
    std::string text = "x,y,counts,g,s\n";
    for (std::size_t y = 0; y < phasor.height; ++y)
        for (std::size_t x = 0; x < phasor.width; ++x) {
            const std::size_t i = y * phasor.width + x;
            if (!std::isfinite(phasor.g[i]) || !std::isfinite(phasor.s[i])) continue;
            text += format("{},{},{},{},{}\n", x, y, phasor.counts[i], repr(phasor.g[i]), repr(phasor.s[i]));
        }
    replace_file_contents(destination, text);
}

void write_image_npz(const fs::path& destination, const ImageCube& cube, std::size_t channel,
                     const core::PhasorImage& phasor, const ImageFacts& facts) {
    // The cube and the phasor maps must agree on width and height, and the channel must exist,
    // before any member is built.
    if (channel >= cube.channels() || phasor.width != cube.width() || phasor.height != cube.height())
        throw InvalidValueError("the phasor maps do not belong to this image channel");
    const std::size_t width = cube.width(), height = cube.height(), bins = cube.bins();
    const std::size_t cube_shape[] = {height, width, bins};
    NpzMembers members;
    {
        std::vector<double> decay(bins);
        // The generic lambda receives an empty vector of the chosen count type and reserves pixels
        // × bins entries. It appends each pixel's decay, with bins innermost, to match the
        // (height, width, bins) shape.
        auto counts_of = [&]<typename Count>(std::vector<Count> counts) {
            counts.reserve(cube.pixels() * bins);
            for (std::size_t p = 0; p < cube.pixels(); ++p) {
                cube.pixel_decay(channel, p, decay);
                for (const double v : decay) counts.push_back(static_cast<Count>(v));
            }
            return npy_array(std::span<const Count>(counts), cube_shape);
        };
        // The counts are stored as uint16 when the cube holds 16-bit counts and as uint32
        // otherwise.
        members.emplace_back("counts", cube.count_width() == CountWidth::bits16
                                           ? counts_of(std::vector<std::uint16_t>())
                                           : counts_of(std::vector<std::uint32_t>()));
    }
    const std::size_t map_shape[] = {height, width};
    // The intensity map keeps the phasor's 64-bit photon counts unchanged, not converted to
    // double.
    members.emplace_back("intensity", npy_array(std::span<const std::uint64_t>(phasor.counts), map_shape));
    members.emplace_back("g", npy_map(phasor.g, height, width));
    members.emplace_back("s", npy_map(phasor.s, height, width));
    members.emplace_back("tau_phase_ns", npy_map(phasor.tau_phase_ns, height, width));
    members.emplace_back("tau_modulation_ns", npy_map(phasor.tau_modulation_ns, height, width));
    // The remaining members are scalars and text that record where the maps came from and how they
    // were calibrated.
    members.emplace_back("source", npy_text(facts.source.string()));
    members.emplace_back("channel", npy_integer(facts.record_channel));
    members.emplace_back("bin_width_ns", npy_real(facts.bin_width_ns));
    members.emplace_back("sync_period_ns", npy_real(facts.sync_period_ns));
    members.emplace_back("harmonic", npy_integer(facts.harmonic));
    members.emplace_back("angular_frequency_rad_per_ns", npy_real(phasor.angular_frequency_rad_per_ns));
    members.emplace_back("calibration_g", npy_real(facts.calibration.g));
    members.emplace_back("calibration_s", npy_real(facts.calibration.s));
    members.emplace_back("calibration_source", npy_text(facts.calibration_source));
    // The archive is assembled in memory and written in a single replacement.
    replace_file_contents(destination, npz_archive(members, destination));
}

// Names each file as stem + suffix + extension, so the suffix "_ch1" gives "g_ch1.ome.tif". It
// writes five TIFFs, then the .npz, then the .csv. A failure stops the sequence: files already
// written remain, and no list is returned.
std::vector<fs::path> write_image_outputs(const fs::path& folder, std::string_view suffix, const ImageCube& cube,
                                          std::size_t channel, const core::PhasorImage& phasor,
                                          const ImageFacts& facts) {
    create_folders(folder);
    std::vector<fs::path> written;
    auto path = [&](std::string_view stem, std::string_view extension) {
        return folder / format("{}{}{}", stem, suffix, extension);
    };
    // Photon counts are copied into doubles because write_float_tiff takes double values.
    std::vector<double> intensity(phasor.counts.begin(), phasor.counts.end());
    const std::pair<std::string_view, const std::vector<double>*> maps[] = {
        {"intensity", &intensity}, {"g", &phasor.g}, {"s", &phasor.s},
        {"tau_phase", &phasor.tau_phase_ns}, {"tau_modulation", &phasor.tau_modulation_ns}};
    for (const auto& [stem, values] : maps) {
        written.push_back(path(stem, ".ome.tif"));
        // The intensity map is named "photons", the two lifetime maps get an "_ns" ending, and g
        // and s keep their stems.
        write_float_tiff(written.back(), phasor.width, phasor.height, *values,
                         stem == "intensity" ? "photons" : (stem.starts_with("tau") ? format("{}_ns", stem) : std::string(stem)));
    }
    written.push_back(path("phasor", ".npz"));
    write_image_npz(written.back(), cube, channel, phasor, facts);
    written.push_back(path("phasor", ".csv"));
    write_phasor_csv(written.back(), phasor);
    return written;
}

}  // namespace velorin::backend
