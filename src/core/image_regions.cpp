// SPDX-License-Identifier: MIT
#include "core/image_regions.h"

#include <cmath>

#include "common/errors.h"
#include "common/fixed_math.h"
#include "common/format.h"

namespace velorin::core {

namespace {

// The mask is row-major with index y·width + x, and every pixel starts outside.
PixelMask empty_mask(std::size_t width, std::size_t height) {
    return {width, height, std::vector<std::uint8_t>(width * height, 0)};
}

}  // namespace

std::size_t PixelMask::count() const {
    std::size_t n = 0;
    // Any nonzero byte counts as inside, not only 1.
    for (const std::uint8_t v : inside) n += v != 0;
    return n;
}

PixelMask rectangle_mask(std::size_t width, std::size_t height, std::size_t x0, std::size_t y0, std::size_t x1,
                         std::size_t y1) {
    // Both corners are inclusive, so 2,3,4,5 in a 10×10 image covers 3×3 = 9 pixels. The extent in
    // the message avoids width − 1 underflowing for an empty image.
    if (x0 > x1 || y0 > y1 || x1 >= width || y1 >= height)
        throw InvalidValueError(format("the rectangle {},{},{},{} is not within the {}×{} image (pixels 0,0,{},{})",
                                       x0, y0, x1, y1, width, height, width == 0 ? 0 : width - 1,
                                       height == 0 ? 0 : height - 1));
    PixelMask mask = empty_mask(width, height);
    for (std::size_t y = y0; y <= y1; ++y)
        for (std::size_t x = x0; x <= x1; ++x) mask.inside[y * width + x] = 1;
    return mask;
}

PixelMask polygon_mask(std::size_t width, std::size_t height, std::span<const Point> vertices) {
    if (vertices.size() < 3)
        throw InvalidValueError(format("a polygon needs at least 3 vertices, not {}", vertices.size()));
    for (const Point& p : vertices)
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            throw InvalidValueError("a polygon vertex is not finite");
    PixelMask mask = empty_mask(width, height);
    const std::size_t n = vertices.size();
    for (std::size_t y = 0; y < height; ++y) {
        // Each pixel is tested at its centre, with pixel (0,0) spanning [0,1)×[0,1) in vertex
        // units.
        const double cy = static_cast<double>(y) + 0.5;
        for (std::size_t x = 0; x < width; ++x) {
            const double cx = static_cast<double>(x) + 0.5;
            bool in = false;
            // Even-odd ray casting to the right. j trails i and starts at the last vertex, so
            // every edge, including the closing one, is tested once. Horizontal edges fail the
            // first test, so the division never has b.y = a.y. For example, the square
            // (0,0),(2,0),(2,2),(0,2) in a 3×3 image marks the 4 pixels with centres at 0.5 and
            // 1.5.
            for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
                const Point& a = vertices[i];
                const Point& b = vertices[j];
                // Half-open in y, so a vertex on the scan line counts once.
                if ((a.y > cy) != (b.y > cy) && cx < (b.x - a.x) * (cy - a.y) / (b.y - a.y) + a.x) in = !in;
            }
            mask.inside[y * width + x] = in ? 1 : 0;
        }
    }
    return mask;
}

// A circle is the ellipse with equal semi-axes and no rotation.
PhasorCursor circle_cursor(Phasor centre, double radius) { return {centre, radius, radius, 0.0}; }

PixelMask cursor_mask(const PhasorImage& phasor, const PhasorCursor& cursor) {
    const std::size_t pixels = phasor.width * phasor.height;
    if (phasor.g.size() != pixels || phasor.s.size() != pixels)
        throw InvalidValueError("the phasor maps do not match the image's size");
    // The negated comparison also rejects NaN semi-axes.
    if (!(cursor.semi_axis_a > 0.0) || !(cursor.semi_axis_b > 0.0) || !std::isfinite(cursor.semi_axis_a) ||
        !std::isfinite(cursor.semi_axis_b) || !std::isfinite(cursor.angle_rad) || !std::isfinite(cursor.centre.g) ||
        !std::isfinite(cursor.centre.s))
        throw InvalidValueError(format("a cursor needs a finite centre and semi-axes > 0, not {} and {}",
                                       repr(cursor.semi_axis_a), repr(cursor.semi_axis_b)));
    // (dg, ds) is rotated into the cursor's frame and scaled by the semi-axes, so inside means (u,
    // v) lies in the unit disk. For example, centre (0.5, 0.3), a = 0.1, b = 0.05 and angle 0 map
    // g = 0.55, s = 0.3 to u = 0.5, v = 0, which is inside.
    const double c = fixed_math::cos(cursor.angle_rad);
    const double s = fixed_math::sin(cursor.angle_rad);
    PixelMask mask = empty_mask(phasor.width, phasor.height);
    for (std::size_t i = 0; i < pixels; ++i) {
        const double dg = phasor.g[i] - cursor.centre.g;
        const double ds = phasor.s[i] - cursor.centre.s;
        const double u = (dg * c + ds * s) / cursor.semi_axis_a;
        const double v = (ds * c - dg * s) / cursor.semi_axis_b;
        mask.inside[i] = u * u + v * v <= 1.0 ? 1 : 0;  // false for NaN
    }
    return mask;
}

PixelMask intensity_mask(std::size_t width, std::size_t height, std::span<const std::uint64_t> counts,
                         std::uint64_t lowest, std::uint64_t highest) {
    if (counts.size() != width * height)
        throw InvalidValueError(format("a {}×{} image needs {} counts, not {}", width, height, width * height,
                                       counts.size()));
    PixelMask mask = empty_mask(width, height);
    // Both bounds are inclusive; lowest > highest yields an empty mask.
    for (std::size_t i = 0; i < counts.size(); ++i) mask.inside[i] = counts[i] >= lowest && counts[i] <= highest;
    return mask;
}

PixelMask intersect(const PixelMask& a, const PixelMask& b) {
    if (a.width != b.width || a.height != b.height)
        throw InvalidValueError(format("a {}×{} mask cannot be combined with a {}×{} one", a.width, a.height,
                                       b.width, b.height));
    PixelMask mask = empty_mask(a.width, a.height);
    // The result is normalised to 0/1 whatever nonzero values the inputs hold.
    for (std::size_t i = 0; i < mask.inside.size(); ++i) mask.inside[i] = a.inside[i] && b.inside[i];
    return mask;
}

std::vector<double> region_decay(const ImageCube& cube, std::size_t channel, const PixelMask& mask) {
    // The size of `inside` is checked too, since width and height alone need not agree with it.
    if (mask.width != cube.width() || mask.height != cube.height() || mask.inside.size() != cube.pixels())
        throw InvalidValueError(format("the {}×{} mask does not fit the {}×{} image", mask.width, mask.height,
                                       cube.width(), cube.height()));
    if (channel >= cube.channels())
        throw InvalidValueError(format("channel {} is not in the image (it has {})", channel, cube.channels()));
    // The running sum is passed to add_pixel_decay for each pixel inside the mask, in index order.
    // An empty mask returns cube.bins() zeros.
    std::vector<double> sum(cube.bins(), 0.0);
    for (std::size_t i = 0; i < cube.pixels(); ++i)
        if (mask.inside[i]) cube.add_pixel_decay(channel, i, sum);
    return sum;
}

}  // namespace velorin::core
