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

// Arrays of any number of dimensions, row-major; `shape` multiplies out to
// values.size() (the caller's duty). '<f8' and '<f4' (32-bit, for image maps
// and per-pixel distributions).
std::string npy_array(std::span<const double> values, std::span<const std::size_t> shape);
std::string npy_array(std::span<const float> values, std::span<const std::size_t> shape);

// The NPZ archive of named NPY members ("name" becomes "name.npy"), in the
// given order, as bytes: a ZIP with every member DEFLATE-compressed, UTF-8
// names and a fixed time stamp, so the same members always give the same
// bytes. `destination` only names the file in messages. Throws
// FileAccessError "{destination}: cannot build the archive: {reason}" when
// compression fails or the archive exceeds the plain ZIP limits (4 GB, 65535
// members).
using NpzMembers = std::vector<std::pair<std::string, std::string>>;
std::string npz_archive(const NpzMembers& members, const std::filesystem::path& destination);

// The code points of a UTF-8 text, with invalid bytes mapped as npy_text does.
std::u32string utf8_code_points(std::string_view utf8);

}  // namespace velorin::backend
