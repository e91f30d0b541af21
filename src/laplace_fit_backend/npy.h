// SPDX-License-Identifier: MIT
// NPY array files, format version 1.0, as members of the result archive: the
// magic string, version 1.0, a little-endian header length, a dictionary
// header padded with blanks and a newline to a multiple of 64 bytes, then the
// raw little-endian data in row-major order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velorin::backend {

// Zero-dimensional arrays, shape "()".
std::string npy_real(double value);           // '<f8'
std::string npy_integer(std::int64_t value);  // '<i8'
std::string npy_boolean(bool value);          // '|b1', one byte 0 or 1
// '<Un' with n the number of code points of the UTF-8 text (bytes that are not
// valid UTF-8 become U+DC80..U+DCFF, as paths are decoded elsewhere); an empty
// text is '<U1' holding one zero code point.
std::string npy_text(std::string_view utf8);

// '<f8' vector, shape "(n,)" ("(0,)" when empty).
std::string npy_vector(std::span<const double> values);
// '<f8' two-column table, shape "(k, 2)" ("(0, 2)" when empty), one row per pair.
std::string npy_pairs(std::span<const std::pair<double, double>> rows);

// Arrays of any shape, row-major: '<f4', '<f8', '<u2', '<u4', '<u8'. Throws
// InvalidValueError when the product of `shape` is not values.size().
std::string npy_array(std::span<const float> values, std::span<const std::size_t> shape);
std::string npy_array(std::span<const double> values, std::span<const std::size_t> shape);
std::string npy_array(std::span<const std::uint16_t> values, std::span<const std::size_t> shape);
std::string npy_array(std::span<const std::uint32_t> values, std::span<const std::size_t> shape);
std::string npy_array(std::span<const std::uint64_t> values, std::span<const std::size_t> shape);

// The members of an NPZ archive: (key, NPY bytes), stored as "key.npy" in order.
using NpzMembers = std::vector<std::pair<std::string, std::string>>;

// The whole NPZ (ZIP) archive of the members, built in memory: each member
// DEFLATE-compressed, names in UTF-8, a fixed time stamp (1980-01-01 00:00),
// so the same members always give the same bytes. `destination` only names
// the file in messages. Throws FileAccessError "{destination}: cannot build
// the archive: {reason}" beyond the plain ZIP limits (4 GiB, 65535 members).
std::string npz_archive(const NpzMembers& members, const std::filesystem::path& destination);

// The code points of a UTF-8 text, with invalid bytes mapped as npy_text does.
std::u32string utf8_code_points(std::string_view utf8);

}  // namespace velorin::backend
