// SPDX-License-Identifier: MIT
#include "core/image_regions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/flim_scans.h"

namespace velorin::core {
namespace {

// The mask drawn as rows of '#' (inside) and '.' (outside).
std::string picture(const PixelMask& mask) {
    std::string text;
    for (std::size_t y = 0; y < mask.height; ++y) {
        // Cells are stored row by row, so pixel (x, y) is at index y * width + x. Each row becomes
        // one line ending in a newline, so a 5 × 4 mask draws as four lines of five characters.
        for (std::size_t x = 0; x < mask.width; ++x) text += mask.inside[y * mask.width + x] ? '#' : '.';
        text += '\n';
    }
    return text;
}

TEST(ImageRegions, RectangleIncludesBothCorners) {
    // Width 5, height 4, corners (1, 1) and (3, 2): the picture shows columns 1–3 of rows 1–2, so
    // both corner pixels are included.
    EXPECT_EQ(picture(rectangle_mask(5, 4, 1, 1, 3, 2)),
              ".....\n"
              ".###.\n"
              ".###.\n"
              ".....\n");
    // Both corners on the last pixel (4, 3) still make a valid rectangle of exactly one pixel.
    EXPECT_EQ(rectangle_mask(5, 4, 4, 3, 4, 3).count(), 1u);
    // The four refused rectangles are: x reaching the width (5 on width 5), y reaching the height
    // (4 on height 4), x reversed (3 > 2), and y reversed (2 > 1).
    const std::size_t bad[][4] = {{0, 0, 5, 3}, {0, 0, 4, 4}, {3, 0, 2, 3}, {0, 2, 4, 1}};
    for (const auto& r : bad) EXPECT_THROW(rectangle_mask(5, 4, r[0], r[1], r[2], r[3]), InvalidValueError);
}

TEST(ImageRegions, PolygonSelectsThePixelsWhoseCentresItHolds) {
    // An L-shape along pixel edges, and a triangle cutting through pixels.
    const Point l_shape[] = {{0, 0}, {2, 0}, {2, 2}, {4, 2}, {4, 4}, {0, 4}};
    // A pixel's centre is (x + 0.5, y + 0.5). Rows 0–1 keep the centres with x < 2 and rows 2–3
    // those with x < 4. Since the vertices lie on pixel edges, no centre falls on the boundary.
    EXPECT_EQ(picture(polygon_mask(5, 4, l_shape)),
              "##...\n"
              "##...\n"
              "####.\n"
              "####.\n");
    const Point triangle[] = {{0, 0}, {5, 0}, {0, 4}};
    // The hypotenuse is x/5 + y/4 = 1. At row 0 (centre y = 0.5) centres with x < 4.375 are
    // inside, giving 4 pixels. At y = 1.5 the limit is x < 3.125, giving 3 pixels. At y = 2.5 it
    // is x < 1.875, giving 2. At y = 3.5 it is x < 0.625, giving 1.
    EXPECT_EQ(picture(polygon_mask(5, 4, triangle)),
              "####.\n"
              "###..\n"
              "##...\n"
              "#....\n");
    // A rectangle drawn as a polygon is the rectangle.
    const Point box[] = {{1, 1}, {4, 1}, {4, 3}, {1, 3}};
    // The polygon's edges at 4 and 3 are pixel boundaries, while the rectangle's corners 3 and 2
    // are inclusive pixel indices. Both cover the centres 1.5 … 3.5 across and 1.5 … 2.5 down.
    EXPECT_EQ(polygon_mask(5, 4, box).inside, rectangle_mask(5, 4, 1, 1, 3, 2).inside);
    const Point two[] = {{0, 0}, {1, 1}};
    // Two vertices enclose no area and are refused.
    EXPECT_THROW(polygon_mask(5, 4, two), InvalidValueError);
    const Point nan_vertex[] = {{0, 0}, {1, NAN}, {2, 0}};
    // A NaN coordinate is refused rather than left to select an arbitrary set of pixels.
    EXPECT_THROW(polygon_mask(5, 4, nan_vertex), InvalidValueError);
}

TEST(ImageRegions, EllipseCursorFollowsItsAxesAndSkipsExcludedPixels) {
    // Five pixels at offsets from the centre (0.5, 0.3): along the tilted long
    // axis, across it, on the boundary, far, and excluded.
    const double angle = std::numbers::pi / 6;
    // (c, s) is the unit vector along the cursor's first axis and (−s, c) the vector across it.
    // Pixels 0 and 2 are offset along the first, pixel 1 across.
    const double c = std::cos(angle), s = std::sin(angle);
    PhasorImage phasor;
    phasor.width = 5;
    phasor.height = 1;
    // Pixel 0 sits 0.09 along the 0.1 axis, so it is inside. Pixel 1 sits 0.03 across the 0.02
    // axis, so it is outside. Pixel 2 lies exactly 0.1 along. Pixel 3 is 0.3 away, and pixel 4 is
    // NaN.
    phasor.g = {0.5 + 0.09 * c, 0.5 - 0.03 * s, 0.5 + 0.1 * c, 0.8, NAN};
    phasor.s = {0.3 + 0.09 * s, 0.3 + 0.03 * c, 0.3 + 0.1 * s, 0.3, NAN};
    // Widening the first axis by 1e-12 keeps pixel 2, which lies exactly on the boundary, inside
    // despite rounding. The picture shows the first radius lies along the angle and the second
    // across it.
    const PhasorCursor cursor{{0.5, 0.3}, 0.1 * (1 + 1e-12), 0.02, angle};
    EXPECT_EQ(picture(cursor_mask(phasor, cursor)), "#.#..\n");
    // With radius 0.095, distances 0.09 and 0.03 fall inside while 0.1 falls outside, so pixel 2
    // drops out and pixel 1 comes in.
    EXPECT_EQ(picture(cursor_mask(phasor, circle_cursor({0.5, 0.3}, 0.095))), "##...\n");
    EXPECT_THROW(cursor_mask(phasor, circle_cursor({0.5, 0.3}, 0.0)), InvalidValueError);
    EXPECT_THROW(cursor_mask(phasor, {{NAN, 0.3}, 0.1, 0.1, 0.0}), InvalidValueError);
}

TEST(ImageRegions, CursorAtARegionsLifetimeSelectsExactlyThatRegion) {
    const std::size_t width = 16, height = 12;
    std::vector<int> labels(width * height, 0);
    // A disc of the long lifetime in a field of the short one.
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            labels[y * width + x] = (x - 8.0) * (x - 8.0) + (y - 6.0) * (y - 6.0) < 16.0 ? 1 : 0;
    const double taus[] = {0.5, 4.0};
    const test::Scan scan = test::make_scan(width, height, labels, {taus[0], taus[1]}, 1000.0);
    PhasorImageSettings settings;
    settings.axis = {test::kScanBinNs, test::kScanPeriodNs, 1};
    // The calibration is derived from the IRF's own phasor and is passed to image_phasor through
    // the settings.
    settings.calibration = calibration_from_response(decay_phasor(scan.irf, settings.axis).phasor);
    const PhasorImage phasor = image_phasor(scan.cube, 0, settings);
    const double omega = phasor.angular_frequency_rad_per_ns;
    for (int region = 0; region < 2; ++region) {
        // A single exponential with lifetime τ lies on the universal semicircle at g = 1/(1 + x²),
        // s = x/(1 + x²), where x = ωτ.
        const double x = omega * taus[region];
        const PixelMask mask = cursor_mask(phasor, circle_cursor({1 / (1 + x * x), x / (1 + x * x)}, 0.08));
        // Each pixel must be selected exactly when its label equals the region; the pixel index is
        // printed on a mismatch.
        for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(mask.inside[i] != 0, labels[i] == region) << i;

        // The region's summed decay is the sum of its pixels and lands on its lifetime.
        const std::vector<double> decay = region_decay(scan.cube, 0, mask);
        double photons = 0.0, expected = 0.0;
        for (const double v : decay) photons += v;
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (labels[i] == region) expected += static_cast<double>(scan.cube.pixel_total(0, i));
        // Exact equality holds because integer photon counts summed as doubles stay exact far
        // below 2^53.
        EXPECT_EQ(photons, expected);
        const Phasor p = multiply(decay_phasor(decay, settings.axis).phasor, settings.calibration);
        // The calibrated phase lifetime of the pooled decay must lie within 1 % of the region's τ.
        EXPECT_NEAR(phase_lifetime_ns(p, omega), taus[region], 0.01 * taus[region]);
    }
    // A 4 × 4 mask does not match the 16 × 12 image and is refused.
    EXPECT_THROW(region_decay(scan.cube, 0, rectangle_mask(4, 4, 0, 0, 1, 1)), InvalidValueError);
    // The index 1, where 0 is accepted above, is refused.
    EXPECT_THROW(region_decay(scan.cube, 1, rectangle_mask(width, height, 0, 0, 1, 1)), InvalidValueError);
}

TEST(ImageRegions, IntensityThresholdAndIntersection) {
    const std::vector<std::uint64_t> counts = {0, 5, 10, 15, 20, 25};
    // The threshold 10 keeps counts 10, 15, 20 and 25, so the lower bound is inclusive.
    const PixelMask bright = intensity_mask(3, 2, counts, 10);
    EXPECT_EQ(picture(bright), "..#\n###\n");
    // Bounds 5 and 15 keep 5, 10 and 15, so both ends are inclusive.
    EXPECT_EQ(picture(intensity_mask(3, 2, counts, 5, 15)), ".##\n#..\n");
    // The rectangle covers columns 0–1 of both rows. Of those pixels only counts 15 and 20 (row 1)
    // are bright.
    EXPECT_EQ(picture(intersect(bright, rectangle_mask(3, 2, 0, 0, 1, 1))), "...\n##.\n");
    // Six counts do not fit a 2 × 2 image.
    EXPECT_THROW(intensity_mask(2, 2, counts, 1), InvalidValueError);
    // Masks of different sizes cannot be intersected.
    EXPECT_THROW(intersect(bright, rectangle_mask(2, 2, 0, 0, 1, 1)), InvalidValueError);
}

}  // namespace
}  // namespace velorin::core
