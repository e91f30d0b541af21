// SPDX-License-Identifier: MIT
// The rules the window, the command line and the Python module share for a
// lifetime image: which region a text names, the region's decay as the record
// the fit takes, and the phasor calibration from a response or a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image_cube.h"
#include "core/image_regions.h"
#include "core/phasor.h"
#include "histogram_file_io/loaded_curve.h"

namespace velorin::backend {

// A region of an image and the name the log and the result archive give it.
struct ImageRegion {
    core::PixelMask mask;
    std::string name;  // "rectangle 10,12,40,50 (1271 pixels)", "mask /abs/cells.tif (830 pixels)", ...
};

// The rectangle of the text "x0,y0,x1,y1" (pixels, both corners included,
// blanks allowed around the numbers). Throws InvalidValueError "--region ...:
// ..." for text that is not four whole numbers ≥ 0 or a rectangle outside the
// width × height image.
ImageRegion rectangle_region(std::string_view text, std::size_t width, std::size_t height);

// The non-zero pixels of a TIFF mask (image_outputs.h: read_tiff_mask) of the
// image's size. Throws as read_tiff_mask, and InvalidValueError "{path}: the
// mask is W×H, the image is w×h" or "...: the mask selects no pixel".
ImageRegion mask_region(const std::filesystem::path& path, std::size_t width, std::size_t height);

// The summed decay of the region's pixels in cube channel `channel`, as any
// decay file becomes a record: counts, bins declared, bin width, source
// format "PTU image region", the file's path, its record channel and the
// laser's period (`sync_period_ns` > 0; the scan's, as a PTU decay states it).
// Throws InvalidValueError when the region holds no photon or does not fit
// the cube.
histogram_file_io::LoadedCurve region_curve(const ImageCube& cube, std::size_t channel, double bin_width_ns,
                                            const ImageRegion& region, const std::filesystem::path& source,
                                            std::optional<std::int64_t> record_channel = std::nullopt,
                                            double sync_period_ns = 0.0);

// Where the phasor's calibration comes from.
struct PhasorCalibrationSource {
    enum class Kind {
        none,       // factor 1: phases carry the instrument's delay
        response,   // a measured instrument response (`counts`, `bin_width_ns`)
        gaussian,   // a Gaussian response of `sigma_ns` centred at `centre_ns`
        reference,  // a decay of known `reference_lifetime_ns` (`counts`, `bin_width_ns`)
    };
    Kind kind = Kind::none;
    std::vector<double> counts;  // from the start of the sync period
    double bin_width_ns = 0.0;
    double sigma_ns = 0.0;
    double centre_ns = 0.0;
    double reference_lifetime_ns = 0.0;
    core::PhasorBackground background;  // subtracted from `counts`
};

// The factor that multiplies every measured phasor, for an image of the
// given laser period and harmonic. The response's or reference's own bin
// width is used: phasors do not depend on the binning. Throws
// InvalidValueError for a bad source (as core/phasor.h says).
core::Phasor phasor_calibration(const PhasorCalibrationSource& source, double sync_period_ns, int harmonic);

}  // namespace velorin::backend
