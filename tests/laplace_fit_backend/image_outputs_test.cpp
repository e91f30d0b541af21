// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/image_outputs.h"

#include <tiffio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "laplace_fit_backend/npz_probe.h"
#include "support/flim_scans.h"
#include "support/scratch_folder.h"

namespace fs = std::filesystem;

namespace velorin::backend {
namespace {

// Writes a one-sample-per-pixel TIFF with libtiff itself, strips or tiles.
void write_test_tiff(const fs::path& path, std::uint32_t width, std::uint32_t height, int bits, int format,
                     const std::vector<unsigned char>& pixels, bool tiled = false, int samples = 1) {
    // ASSERT in a void helper only returns from the helper; the calling test goes on and fails
    // later when reading the file.
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Rows are rounded up to whole bytes: 20 one-bit pixels take 3 bytes, 20 sixteen-bit pixels
    // take 40.
    const std::size_t row_bytes = (static_cast<std::size_t>(width) * bits * samples + 7) / 8;
    if (tiled) {
        // TIFF tile sides must be multiples of 16, so 16 is the smallest tile.
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tiff)), 0);
        const std::size_t tile_row = static_cast<std::size_t>(TIFFTileRowSize(tiff));
        // bits / 8 is zero for one-bit samples; this path is only taken here with 16-bit samples.
        const std::size_t bytes = static_cast<std::size_t>(bits / 8);
        for (std::uint32_t ty = 0; ty < height; ty += 16)
            for (std::uint32_t tx = 0; tx < width; tx += 16) {
                // Clearing each tile keeps the padding beyond the image's right and bottom edges
                // at zero.
                std::fill(tile.begin(), tile.end(), 0);
                // Only the part of each row that lies inside the tile is copied: at tx 16 of a
                // 20-wide image, 4 pixels.
                for (std::uint32_t y = ty; y < std::min(height, ty + 16); ++y)
                    std::memcpy(tile.data() + (y - ty) * tile_row, pixels.data() + y * row_bytes + tx * bytes,
                                std::min<std::size_t>(16, width - tx) * bytes);
                TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0);
            }
    } else {
        // const_cast is needed because TIFFWriteScanline takes a non-const buffer, though it only
        // reads it here.
        for (std::uint32_t y = 0; y < height; ++y)
            TIFFWriteScanline(tiff, const_cast<unsigned char*>(pixels.data() + y * row_bytes), y, 0);
    }
    // Closing writes the directory; without it the file cannot be read back.
    TIFFClose(tiff);
}

template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values) {
    // The bytes stay in host order, the order libtiff records for a file it writes.
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

TEST(ImageOutputs, FloatTiffReadsBackThroughLibtiffWithItsDescription) {
    test::ScratchFolder folder;
    // NaN, a tiny and a large value check that NaN survives and that the others round exactly as a
    // cast to float does.
    const std::vector<double> values = {1.5, -2.25, NAN, 1e-30, 3.0e7, 0.1};
    const fs::path path = folder.path() / "tau.ome.tif";
    // Six values as a 3 × 2 image, row-major.
    write_float_tiff(path, 3, 2, values, "tau_phase_ns");
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, format = 0;
    char* description = nullptr;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    // The description carries the image's size and name, checked as attribute text below.
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description));
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(height, 2u);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
    const std::string text = description;
    EXPECT_NE(text.find("SizeX=\"3\" SizeY=\"2\""), std::string::npos) << text;
    EXPECT_NE(text.find("Name=\"tau_phase_ns\""), std::string::npos) << text;
    for (std::uint32_t y = 0; y < 2; ++y) {
        float row[3];
        // TIFFReadScanline returns 1 on success.
        ASSERT_EQ(TIFFReadScanline(tiff, row, y, 0), 1);
        for (int x = 0; x < 3; ++x) {
            const double want = values[y * 3 + x];
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(row[x]));
            else
                EXPECT_EQ(row[x], static_cast<float>(want));
        }
    }
    TIFFClose(tiff);
    // Six values written as a 2 × 2 image must fail.
    EXPECT_THROW(write_float_tiff(path, 2, 2, values, "x"), InvalidValueError);
}

TEST(ImageOutputs, MasksOfEveryCommonSampleTypeRead) {
    test::ScratchFolder folder;
    // 20 × 18 so that tiles of 16 are cut at both edges; pixel inside when (x + 2y) % 5 == 0.
    const std::uint32_t w = 20, h = 18;
    std::vector<std::uint8_t> u8(w * h);
    std::vector<std::uint16_t> u16(w * h);
    std::vector<float> f32(w * h);
    // Bilevel rows pack eight pixels per byte, most significant bit first, each row padded to
    // whole bytes: 20 pixels take 3 bytes.
    std::vector<unsigned char> bilevel(((w + 7) / 8) * h, 0);
    std::vector<std::uint8_t> expected(w * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Pattern (x + 2y) % 5 == 0: (0,0), (5,0) and (3,1) are inside, (1,0) is not.
            const bool in = (x + 2 * y) % 5 == 0;
            expected[y * w + x] = in;
            // The nonzero value differs by type (255, 7, −0.5), so any nonzero sample, even a
            // negative one, must count as inside.
            u8[y * w + x] = in ? 255 : 0;
            u16[y * w + x] = in ? 7 : 0;
            f32[y * w + x] = in ? -0.5f : 0.0f;
            if (in) bilevel[y * ((w + 7) / 8) + x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
        }
    struct Case {
        const char* name;
        int bits, format;
        std::vector<unsigned char> pixels;
        bool tiled;
    };
    // Only the 16-bit case is tiled, the one case where the tiled helper's byte width is whole.
    const Case cases[] = {{"u8.tif", 8, SAMPLEFORMAT_UINT, bytes_of(u8), false},
                          {"u16_tiled.tif", 16, SAMPLEFORMAT_UINT, bytes_of(u16), true},
                          {"f32.tif", 32, SAMPLEFORMAT_IEEEFP, bytes_of(f32), false},
                          {"bilevel.tif", 1, SAMPLEFORMAT_UINT, bilevel, false}};
    for (const Case& c : cases) {
        const fs::path path = folder.path() / c.name;
        write_test_tiff(path, w, h, c.bits, c.format, c.pixels, c.tiled);
        const core::PixelMask mask = read_tiff_mask(path);
        EXPECT_EQ(mask.width, w) << c.name;
        EXPECT_EQ(mask.height, h) << c.name;
        EXPECT_EQ(mask.inside, expected) << c.name;
    }
    // Refused: colour, not a TIFF, missing.
    write_test_tiff(folder.path() / "rgb.tif", 2, 2, 8, SAMPLEFORMAT_UINT, std::vector<unsigned char>(12, 1), false, 3);
    EXPECT_THROW(read_tiff_mask(folder.path() / "rgb.tif"), InvalidValueError);
    try {
        read_tiff_mask(folder.write("text.tif", "not a tiff"));
        ADD_FAILURE() << "a text file was read as a mask";
    } catch (const InvalidValueError& e) {
        // The message must name the file and say it is not a readable TIFF mask.
        EXPECT_NE(std::string(e.what()).find("text.tif: not a readable TIFF mask"), std::string::npos) << e.what();
    }
    // A missing file raises a different error type from a file that is present but unreadable.
    EXPECT_THROW(read_tiff_mask(folder.path() / "absent.tif"), MissingFileError);
}

TEST(ImageOutputs, NpzAndCsvHoldTheCubeAndTheMaps) {
    const std::size_t width = 5, height = 4;
    const test::Scan scan = test::make_scan(width, height, test::halves(width, height), {0.8, 3.0}, 300.0);
    core::PhasorImageSettings settings;
    settings.axis = {test::kScanBinNs, test::kScanPeriodNs, 1};
    settings.min_photons = 290;  // some pixels fall below
    const core::PhasorImage phasor = core::image_phasor(scan.cube, 0, settings);
    std::size_t kept = 0;
    // Pixels under min_photons get a non-finite g, so counting finite values counts the pixels
    // kept.
    for (const double g : phasor.g) kept += std::isfinite(g);
    // Both bounds make sure the scan has kept and dropped pixels, so both paths below are tested.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, width * height);

    test::ScratchFolder folder;
    // Channel 2 and the calibration's second value, −0.1, are read back below from the npz.
    const ImageFacts facts{"/data/scan.ptu", 2, test::kScanBinNs, test::kScanPeriodNs, 1, {0.9, -0.1}, "none"};
    const std::vector<fs::path> written =
        write_image_outputs(folder.path() / "out", "_ch2", scan.cube, 0, phasor, facts);
    // Seven files, in a fixed order: intensity first, the npz at index 5 and the CSV at index 6.
    ASSERT_EQ(written.size(), 7u);
    EXPECT_EQ(written[0].filename(), "intensity_ch2.ome.tif");
    EXPECT_EQ(written[5].filename(), "phasor_ch2.npz");
    for (const fs::path& p : written) EXPECT_TRUE(fs::is_regular_file(p)) << p;

    // CSV: one row per kept pixel, in row order, values exact.
    std::ifstream csv(written[6]);
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "x,y,counts,g,s");
    std::size_t rows = 0;
    while (std::getline(csv, line)) {
        std::istringstream fields(line);
        std::string x, y, counts, g, s;
        std::getline(fields, x, ',');
        std::getline(fields, y, ',');
        std::getline(fields, counts, ',');
        std::getline(fields, g, ',');
        std::getline(fields, s, ',');
        // The pixel index is rebuilt from the row's x and y as y * width + x.
        const std::size_t i = std::stoul(y) * width + std::stoul(x);
        EXPECT_EQ(std::stoull(counts), phasor.counts[i]);
        // Exact equality means the CSV text round-trips the doubles.
        EXPECT_EQ(std::stod(g), phasor.g[i]);
        EXPECT_EQ(std::stod(s), phasor.s[i]);
        ++rows;
    }
    // Rows exist only for kept pixels, so their count equals the finite-g count.
    EXPECT_EQ(rows, kept);

    // The CSV checks above have run before the skip, so they still count without numpy.
    if (!test::numpy_available()) GTEST_SKIP() << "python3 with numpy is not available";
    const auto members = test::read_npz(written[5]);
    ASSERT_TRUE(members.has_value());
    const auto counts = test::member(*members, "counts");
    // "<u2" is little-endian unsigned 16-bit; the cube's shape is height, width, bins.
    EXPECT_EQ(counts["descr"], "<u2");
    EXPECT_EQ(counts["shape"], nlohmann::json({height, width, test::kScanPeriodBins}));
    // Every third pixel and every seventeenth bin keep the JSON checks short while still crossing
    // rows.
    for (std::size_t p = 0; p < scan.cube.pixels(); p += 3)
        for (std::size_t b = 0; b < scan.cube.bins(); b += 17)
            EXPECT_EQ(counts["value"][p / width][p % width][b].get<std::uint32_t>(), scan.cube.count(0, p, b));
    const auto g = test::member(*members, "g");
    EXPECT_EQ(g["descr"], "<f8");
    for (std::size_t p = 0; p < scan.cube.pixels(); ++p) {
        const auto& v = g["value"][p / width][p % width];
        if (std::isnan(phasor.g[p]))
            EXPECT_TRUE(v.is_string());  // "nan" from the probe
        else
            EXPECT_EQ(v.get<double>(), phasor.g[p]);
    }
    // Row 1, column 3 of a 5-wide image is pixel 1 × 5 + 3 = 8.
    EXPECT_EQ(test::member(*members, "intensity")["value"][1][3].get<std::uint64_t>(), phasor.counts[8]);
    EXPECT_EQ(test::member(*members, "channel")["value"], 2);
    EXPECT_EQ(test::member(*members, "calibration_s")["value"], -0.1);
}

}  // namespace
}  // namespace velorin::backend
