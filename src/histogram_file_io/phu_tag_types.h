// SPDX-License-Identifier: MIT
// The PicoQuant PHU ("PQHISTO") tagged layout: record sizes and tag type codes.
// Public: writers of PHU files (the self-test, simulators) use the same names.
//
// A file is a 16-byte preamble (8 bytes magic "PQHISTO" NUL-padded, 8 bytes
// version text) followed by tag records, each 48 bytes: identifier (32 bytes
// ASCII, NUL-padded), index (int32, -1 = whole file, else the curve number),
// type code (uint32), 8 value bytes. A variable-length type stores its payload
// length (int64, bytes) in the value and is followed by the payload, padded
// with zero bytes to a multiple of 8. The list ends with the tag "Header_End".
// All numbers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velorin::histogram_file_io {

inline constexpr std::size_t PHU_PREAMBLE_SIZE = 16;    // magic (8) + version (8)
inline constexpr std::size_t PHU_TAG_RECORD_SIZE = 48;  // fixed part of every tag record
inline constexpr std::size_t PHU_TAG_IDENT_SIZE = 32;   // identifier field, NUL-padded

inline constexpr std::uint32_t TY_EMPTY8 = 0xFFFF0008;        // no value; the 8 value bytes are ignored
inline constexpr std::uint32_t TY_BOOL8 = 0x00000008;         // int64 (0 false, else true)
inline constexpr std::uint32_t TY_INT8 = 0x10000008;          // int64
inline constexpr std::uint32_t TY_BITSET64 = 0x11000008;      // int64 bit set
inline constexpr std::uint32_t TY_COLOR8 = 0x12000008;        // int64 colour
inline constexpr std::uint32_t TY_FLOAT8 = 0x20000008;        // IEEE float64
inline constexpr std::uint32_t TY_FLOAT8_ARRAY = 0x2001FFFF;  // variable length: raw bytes (float64 array)
inline constexpr std::uint32_t TY_TDATETIME = 0x21000008;     // IEEE float64 (days since 1899-12-30)
inline constexpr std::uint32_t TY_ANSISTRING = 0x4001FFFF;    // variable length: text up to the first NUL, UTF-8
inline constexpr std::uint32_t TY_WIDESTRING = 0x4002FFFF;    // variable length: UTF-16LE text up to the first NUL
inline constexpr std::uint32_t TY_BINARY_BLOB = 0xFFFFFFFF;   // variable length: raw bytes

}  // namespace velorin::histogram_file_io
