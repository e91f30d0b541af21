// SPDX-License-Identifier: MIT
// Regions of a lifetime image as pixel masks, and the summed decay of a
// region. Pixel (x, y) covers [x, x + 1) × [y, y + 1) of the image plane,
// its centre at (x + ½, y + ½); y grows downwards, row by row as stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/image_cube.h"
#include "core/phasor.h"

namespace velorin::core {

// Which pixels of a width × height image belong to a region, row-major.
struct PixelMask {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> inside;  // 1 in the region, 0 outside
    std::size_t count() const;         // pixels in the region
};

// Pixels x0 ≤ x ≤ x1, y0 ≤ y ≤ y1 (both corners included). Throws
// InvalidValueError when a corner lies outside the image or x0 > x1, y0 > y1.
PixelMask rectangle_mask(std::size_t width, std::size_t height, std::size_t x0, std::size_t y0, std::size_t x1,
                         std::size_t y1);

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// Pixels whose centre lies inside the closed polygon of `vertices` (image
// coordinates, even-odd rule, so a self-crossing outline keeps its holes).
// Throws InvalidValueError for fewer than 3 vertices or a non-finite one.
PixelMask polygon_mask(std::size_t width, std::size_t height, std::span<const Point> vertices);

// An ellipse on the phasor plane: centre, semi-axes (> 0) and the angle of
// the first axis from the g axis (radians). A circle has equal semi-axes.
struct PhasorCursor {
    Phasor centre;
    double semi_axis_a = 0.05;
    double semi_axis_b = 0.05;
    double angle_rad = 0.0;
};
PhasorCursor circle_cursor(Phasor centre, double radius);

// Pixels whose (g, s) lies inside or on the cursor; pixels with NaN (excluded
// from the phasor) never do. Throws InvalidValueError for semi-axes not > 0
// or not finite, or for maps of another size than width × height.
PixelMask cursor_mask(const PhasorImage& phasor, const PhasorCursor& cursor);

// Pixels with lowest ≤ photons ≤ highest. `counts` is row-major, width × height.
PixelMask intensity_mask(std::size_t width, std::size_t height, std::span<const std::uint64_t> counts,
                         std::uint64_t lowest, std::uint64_t highest = UINT64_MAX);

// Pixels in both masks. Throws InvalidValueError when their sizes differ.
PixelMask intersect(const PixelMask& a, const PixelMask& b);

// The summed decay (counts per bin, cube.bins() long) of the mask's pixels in
// one channel. Throws InvalidValueError when the mask's size is not the cube's
// or the channel is outside it. An empty region gives zeros.
std::vector<double> region_decay(const ImageCube& cube, std::size_t channel, const PixelMask& mask);

}  // namespace velorin::core
