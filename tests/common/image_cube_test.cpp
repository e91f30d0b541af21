// SPDX-License-Identifier: MIT
#include "common/image_cube.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/errors.h"

namespace velorin {
namespace {

TEST(ImageCube, AddressesChannelPixelAndBinIndependently) {
    for (const CountWidth width : {CountWidth::bits16, CountWidth::bits32}) {
        // Three pixels wide, two high, four bins, two channels, per the comments below: pixel 5 is
        // x 2, y 1 (1 · 3 + 2), and add without a count adds 1.
        ImageCube cube(3, 2, 4, 2, width);
        cube.add(0, 5, 3, 7);   // last pixel (x 2, y 1), last bin
        cube.add(1, 0, 0);      // other channel, first pixel
        cube.add(0, 1, 2, 2);
        EXPECT_EQ(cube.count(0, 5, 3), 7u);
        EXPECT_EQ(cube.count(1, 0, 0), 1u);
        EXPECT_EQ(cube.count(0, 0, 0), 0u);
        std::vector<double> decay(4, 1.0);
        // pixel_decay overwrites the whole vector, which was preset to 1.0, with that pixel's bin
        // counts; add_pixel_decay below adds to what is already there.
        cube.pixel_decay(0, 5, decay);
        EXPECT_EQ(decay, (std::vector<double>{0, 0, 0, 7}));
        cube.add_pixel_decay(0, 1, decay);
        EXPECT_EQ(decay, (std::vector<double>{0, 0, 2, 7}));
        // intensity sums each pixel over its bins for one channel: pixel 1 holds 2 and pixel 5
        // holds 7.
        EXPECT_EQ(cube.intensity(0), (std::vector<std::uint64_t>{0, 2, 0, 0, 0, 7}));
        EXPECT_EQ(cube.intensity(1), (std::vector<std::uint64_t>{1, 0, 0, 0, 0, 0}));
    }
}

TEST(ImageCube, SixteenBitCountsSaturateAndCountWhatWasLost) {
    ImageCube cube(1, 1, 1, 1, CountWidth::bits16);
    // 65000 + 600 = 65600 is 65 above the 16-bit maximum 65535; the count clips there and
    // saturated_counts reports the 65 lost.
    cube.add(0, 0, 0, 65000);
    cube.add(0, 0, 0, 600);
    EXPECT_EQ(cube.count(0, 0, 0), 65535u);
    EXPECT_EQ(cube.saturated_counts(), 65u);
    // The pixel total is built from the clipped count, not from the 65600 that was added.
    EXPECT_EQ(cube.pixel_total(0, 0), 65535u);
}

TEST(ImageCube, SizeIsCheckedBeforeAnythingIsAllocated) {
    // 512 · 512 · 256 bins at 2 bytes each is 134217728 bytes, exactly 128 MiB.
    EXPECT_EQ(ImageCube::bytes_needed(512, 512, 256, 1, CountWidth::bits16), 128u << 20);
    // The product overflows size_t, and bytes_needed reports the maximum value instead of a
    // wrapped small number.
    EXPECT_EQ(ImageCube::bytes_needed(std::size_t{1} << 40, std::size_t{1} << 40, 2, 1, CountWidth::bits32),
              std::numeric_limits<std::size_t>::max());
    EXPECT_THROW(ImageCube(0, 4, 4, 1), InvalidValueError);
    // The constructor throws InvalidValueError both for a zero dimension and for a size that
    // overflows, before any allocation is tried.
    EXPECT_THROW(ImageCube(std::size_t{1} << 40, std::size_t{1} << 40, 2, 1), InvalidValueError);
}

}  // namespace
}  // namespace velorin
