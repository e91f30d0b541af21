// SPDX-License-Identifier: MIT
// The photon counts of a scanned lifetime image: one decay per pixel and
// input channel. Readers fill it, the phasor and the per-pixel fits read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace velorin {

// How wide one stored count is. 16 bits halve the memory of a sparse scan;
// a count that would pass 65535 saturates there and is recorded in
// `saturated_counts`, so nothing is lost silently.
enum class CountWidth { bits16, bits32 };

// counts[channel][y][x][bin], row-major; a pixel index is y × width + x.
class ImageCube {
  public:
    ImageCube() = default;
    // Throws InvalidValueError when a dimension is 0. Callers check the size
    // against their memory limit first (bytes_needed).
    ImageCube(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
              CountWidth count_width = CountWidth::bits32);

    // Takes over counts filled elsewhere (a reader that bins photons straight
    // into them), laid out as counts[channel][y][x][bin], with the photons
    // that did not fit in `saturated_counts`. Throws InvalidValueError when a
    // dimension is 0 or the size does not match.
    ImageCube(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
              std::vector<std::uint16_t> counts, std::uint64_t saturated_counts);
    ImageCube(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
              std::vector<std::uint32_t> counts, std::uint64_t saturated_counts);

    // Bytes the counts of such a cube take; SIZE_MAX when that overflows.
    static std::size_t bytes_needed(std::size_t width, std::size_t height, std::size_t bins, std::size_t channels,
                                    CountWidth count_width);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bins() const { return bins_; }
    std::size_t channels() const { return channels_; }
    std::size_t pixels() const { return width_ * height_; }
    CountWidth count_width() const { return count_width_; }
    std::uint64_t saturated_counts() const { return saturated_; }

    std::uint32_t count(std::size_t channel, std::size_t pixel, std::size_t bin) const;
    void add(std::size_t channel, std::size_t pixel, std::size_t bin, std::uint32_t n = 1);

    // The decay of one pixel, as doubles, into `out` (size bins()).
    void pixel_decay(std::size_t channel, std::size_t pixel, std::span<double> out) const;
    // Adds the decay of one pixel to `sum` (size bins()).
    void add_pixel_decay(std::size_t channel, std::size_t pixel, std::span<double> sum) const;
    std::uint64_t pixel_total(std::size_t channel, std::size_t pixel) const;
    // Photons per pixel of one channel (the intensity image), row-major.
    std::vector<std::uint64_t> intensity(std::size_t channel) const;

  private:
    std::size_t offset(std::size_t channel, std::size_t pixel, std::size_t bin) const;

    std::size_t width_ = 0, height_ = 0, bins_ = 0, channels_ = 0;
    CountWidth count_width_ = CountWidth::bits32;
    std::variant<std::vector<std::uint16_t>, std::vector<std::uint32_t>> counts_;
    std::uint64_t saturated_ = 0;
};

}  // namespace velorin
