// SPDX-License-Identifier: MIT
#include "common/image_cube.h"

#include <limits>

#include "common/errors.h"

namespace velorin {

// Starts from the bytes per count and multiplies in each dimension. Before each step it checks
// that the product still fits, and returns SIZE_MAX at the first overflow. A zero dimension makes
// the result 0. For example, 512×512 pixels, 256 bins, 1 channel and 16-bit counts give
// 2·512·512·256 = 134,217,728 bytes.
std::size_t ImageCube::bytes_needed(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
                                    CountWidth count_width) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    std::size_t bytes = count_width == CountWidth::bits16 ? 2 : 4;
    for (const std::size_t factor : {width, height, bins, channels}) {
        if (factor != 0 && bytes > max / factor) return max;
        bytes *= factor;
    }
    return bytes;
}

ImageCube::ImageCube(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
                     CountWidth count_width)
    : width_(width), height_(height), bins_(bins), channels_(channels), count_width_(count_width) {
    // Zero dimensions are rejected first, so the size check below only sees products that are at
    // least one count wide.
    if (width == 0 || height == 0 || bins == 0 || channels == 0)
        throw InvalidValueError("an image needs at least one pixel, one bin and one channel");
    if (bytes_needed(width, height, bins, channels, count_width) == std::numeric_limits<std::size_t>::max())
        throw InvalidValueError("the image is too large to hold in memory");
    // This product cannot overflow, because the byte count checked above is the same product times
    // 2 or 4.
    const std::size_t n = width * height * bins * channels;
    if (count_width == CountWidth::bits16)
        counts_ = std::vector<std::uint16_t>(n, 0);
    else
        counts_ = std::vector<std::uint32_t>(n, 0);
}

namespace {

// Derives the count width from the element type and compares byte sizes, so a vector of the wrong
// length for these dimensions is rejected before it is adopted.
template <typename Count>
void check_adopted(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
                   const std::vector<Count>& counts) {
    if (width == 0 || height == 0 || bins == 0 || channels == 0)
        throw InvalidValueError("an image needs at least one pixel, one bin and one channel");
    if (ImageCube::bytes_needed(width, height, bins, channels, sizeof(Count) == 2 ? CountWidth::bits16 : CountWidth::bits32) !=
        counts.size() * sizeof(Count))
        throw InvalidValueError("the counts do not match the image's size");
}

}  // namespace

ImageCube::ImageCube(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
                     std::vector<std::uint16_t> counts, std::uint64_t saturated_counts)
    : width_(width), height_(height), bins_(bins), channels_(channels), count_width_(CountWidth::bits16),
      saturated_(saturated_counts) {
    // The check runs before the move, so on a throw the cube never takes the vector.
    check_adopted(width, height, bins, channels, counts);
    counts_ = std::move(counts);
}

ImageCube::ImageCube(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
                     std::vector<std::uint32_t> counts, std::uint64_t saturated_counts)
    : width_(width), height_(height), bins_(bins), channels_(channels), count_width_(CountWidth::bits32),
      saturated_(saturated_counts) {
    check_adopted(width, height, bins, channels, counts);
    counts_ = std::move(counts);
}

// Channel is the outermost index, then pixel, then bin, with no bounds check. With 12 pixels and 8
// bins, channel 1, pixel 5, bin 2 is (12 + 5)·8 + 2 = 138.
std::size_t ImageCube::offset(std::size_t channel, std::size_t pixel, std::size_t bin) const {
    return (channel * pixels() + pixel) * bins_ + bin;
}

std::uint32_t ImageCube::count(std::size_t channel, std::size_t pixel, std::size_t bin) const {
    // The active vector is chosen at run time, and a 16-bit count is widened to 32 bits on return.
    return std::visit([&](const auto& counts) { return std::uint32_t{counts[offset(channel, pixel, bin)]}; },
                      counts_);
}

void ImageCube::add(std::size_t channel, std::size_t pixel, std::size_t bin, std::uint32_t n) {
    std::visit(
        [&](auto& counts) {
            using Count = typename std::decay_t<decltype(counts)>::value_type;
            auto& slot = counts[offset(channel, pixel, bin)];
            // Headroom is taken in 64 bits so the comparison with a 32-bit n is exact. For 16-bit
            // counts, a slot of 65530 with n = 10 has room 5: the slot is set to 65535 and 5 is
            // added to saturated_.
            const std::uint64_t room = std::numeric_limits<Count>::max() - slot;
            if (n > room) {
                saturated_ += n - room;
                slot = std::numeric_limits<Count>::max();
            } else {
                // This narrowing cannot wrap, because here n is at most room.
                slot = static_cast<Count>(slot + n);
            }
        },
        counts_);
}

// Precondition: out holds at least bins() elements, since all bins of the pixel are written from
// its first count onward.
void ImageCube::pixel_decay(std::size_t channel, std::size_t pixel, std::span<double> out) const {
    std::visit(
        [&](const auto& counts) {
            const auto* first = counts.data() + offset(channel, pixel, 0);
            for (std::size_t b = 0; b < bins_; ++b) out[b] = static_cast<double>(first[b]);
        },
        counts_);
}

// Adds rather than overwrites, so a caller zeroes sum once and can then add several pixels into
// one decay.
void ImageCube::add_pixel_decay(std::size_t channel, std::size_t pixel, std::span<double> sum) const {
    std::visit(
        [&](const auto& counts) {
            const auto* first = counts.data() + offset(channel, pixel, 0);
            for (std::size_t b = 0; b < bins_; ++b) sum[b] += static_cast<double>(first[b]);
        },
        counts_);
}

std::uint64_t ImageCube::pixel_total(std::size_t channel, std::size_t pixel) const {
    return std::visit(
        [&](const auto& counts) {
            const auto* first = counts.data() + offset(channel, pixel, 0);
            std::uint64_t total = 0;
            // The total is kept in 64 bits because a pixel's bins summed together can exceed a
            // single 32-bit count.
            for (std::size_t b = 0; b < bins_; ++b) total += first[b];
            return total;
        },
        counts_);
}

// Gives one entry per pixel in pixel-index order (y × width + x), each the sum of that pixel's
// bins.
std::vector<std::uint64_t> ImageCube::intensity(std::size_t channel) const {
    std::vector<std::uint64_t> image(pixels());
    for (std::size_t p = 0; p < image.size(); ++p) image[p] = pixel_total(channel, p);
    return image;
}

}  // namespace velorin
