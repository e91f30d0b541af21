// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/image_analysis.h"

#include <charconv>

#include "common/errors.h"
#include "common/format.h"
#include "common/quoting.h"
#include "laplace_fit_backend/image_outputs.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

// Strips spaces and tabs from both ends. Text that is all blanks becomes empty, and
// rectangle_region rejects it through part.empty().
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Splits the text at commas. Each of the first three parts ends at the next comma, and the fourth
// takes all the rest. So "10, 12,40 ,50" yields 10, 12, 40 and 50, while "1,2,3,4,5" fails because
// the fourth part "4,5" is not fully consumed.
ImageRegion rectangle_region(std::string_view text, std::size_t width, std::size_t height) {
    std::size_t corners[4] = {};
    std::string_view rest = text;
    for (int k = 0; k < 4; ++k) {
        const auto comma = rest.find(',');
        const std::string_view part = trimmed(k < 3 ? rest.substr(0, comma) : rest);
        // Parsing into an unsigned type rejects a leading minus sign, so negative corners fail
        // here. A value too large for size_t fails with result_out_of_range.
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), corners[k]);
        // The whole part must be consumed, so "12px" and "1.5" are rejected. A comma must also
        // follow each of the first three parts: "1,2,3" parses its 3 but then fails at k = 2
        // because no comma was found.
        if (part.empty() || error != std::errc() || end != part.data() + part.size() ||
            (k < 3 && comma == std::string_view::npos))
            throw InvalidValueError(
                format("--region {}: expected four whole numbers x0,y0,x1,y1 (pixels from 0)", escaped(text)));
        if (k < 3) rest = rest.substr(comma + 1);
    }
    // Bounds errors from rectangle_mask are thrown again with the "--region text:" prefix, so the
    // user sees which option failed. Only InvalidValueError is wrapped.
    try {
        core::PixelMask mask = core::rectangle_mask(width, height, corners[0], corners[1], corners[2], corners[3]);
        const std::size_t pixels = mask.count();
        return {std::move(mask), format("rectangle {},{},{},{} ({} pixels)", corners[0], corners[1], corners[2],
                                        corners[3], pixels)};
    } catch (const InvalidValueError& e) {
        throw InvalidValueError(format("--region {}: {}", escaped(text), e.what()));
    }
}

ImageRegion mask_region(const fs::path& path, std::size_t width, std::size_t height) {
    core::PixelMask mask = read_tiff_mask(path);
    if (mask.width != width || mask.height != height)
        throw InvalidValueError(format("{}: the mask is {}×{}, the image is {}×{}", escaped(path.native()),
                                       mask.width, mask.height, width, height));
    const std::size_t pixels = mask.count();
    if (pixels == 0) throw InvalidValueError(format("{}: the mask selects no pixel", escaped(path.native())));
    return {std::move(mask), format("mask {} ({} pixels)", path.string(), pixels)};
}

// The region's decay is the sum over its pixels in one channel of the cube. The photon total is
// accumulated as a double.
histogram_file_io::LoadedCurve region_curve(const ImageCube& cube, std::size_t channel, double bin_width_ns,
                                            const ImageRegion& region, const fs::path& source,
                                            std::optional<std::int64_t> record_channel, double sync_period_ns) {
    histogram_file_io::LoadedCurve curve;
    curve.counts = core::region_decay(cube, channel, region.mask);
    double photons = 0.0;
    for (const double v : curve.counts) photons += v;
    // The negated comparison rejects a NaN total as well as zero.
    if (!(photons > 0.0)) throw InvalidValueError(format("the region {} holds no photon", region.name));
    curve.path = source;
    // The declared channel count is the cube's number of time bins.
    curve.channels_declared = static_cast<std::int64_t>(cube.bins());
    curve.bin_width_ns = bin_width_ns;
    curve.source_format = "PTU image region";
    curve.channel = record_channel;
    // A period of zero or less, the default included, leaves the curve's excitation period as
    // LoadedCurve sets it.
    if (sync_period_ns > 0.0) curve.excitation_period_ns = sync_period_ns;
    return curve;
}

core::Phasor phasor_calibration(const PhasorCalibrationSource& source, double sync_period_ns, int harmonic) {
    using Kind = PhasorCalibrationSource::Kind;
    // The axis uses the source's own bin width together with the image's period and harmonic.
    const core::PhasorAxis axis{source.bin_width_ns, sync_period_ns, harmonic};
    switch (source.kind) {
        // The identity factor leaves every phasor unchanged, so measured phases still include the
        // instrument's delay.
        case Kind::none: return {1.0, 0.0};
        case Kind::gaussian: {
            // The Gaussian response phasor is computed from sigma and centre at the image's
            // frequency, without reading any counts.
            const double omega = core::angular_frequency({1.0, sync_period_ns, harmonic});
            return core::calibration_from_response(core::gaussian_response_phasor(source.sigma_ns, source.centre_ns, omega));
        }
        case Kind::response:
            // The response's phasor is taken after its background is subtracted, then turned into
            // the calibration factor.
            return core::calibration_from_response(core::decay_phasor(source.counts, axis, source.background).phasor);
        case Kind::reference:
            // The measured reference phasor is compared with the phasor of its known lifetime at
            // the axis frequency.
            return core::calibration_from_reference(core::decay_phasor(source.counts, axis, source.background).phasor,
                                                    source.reference_lifetime_ns, core::angular_frequency(axis));
    }
    // Reached only when kind holds a value outside the four enumerators. It returns the identity
    // factor.
    return {1.0, 0.0};
}

}  // namespace velorin::backend
