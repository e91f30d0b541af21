// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/npy.h"

#include <libdeflate.h>

#include <bit>
#include <memory>

#include "common/errors.h"
#include "common/format.h"
#include "common/quoting.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

// Writes the low `bytes` bytes of `bits`, least significant first, as both NPY and ZIP store
// integers; higher bits are dropped, so append_le(out, 0x1234, 1) writes only 0x34.
void append_le(std::string& out, std::uint64_t bits, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFFu));
}

// Builds an NPY version 1.0 header for one member and returns it with room reserved for data_bytes
// more, which each caller appends straight after; fortran_order is always False, so the data must
// follow in row-major order.
std::string member(std::string_view descr, std::string_view shape, std::size_t data_bytes) {
    std::string dict = format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}", descr, shape);
    constexpr std::size_t kPreamble = 10;  // magic (6) + version (2) + header length (2)
    const std::size_t unpadded = kPreamble + dict.size() + 1;
    // Blanks bring magic, version, length field, dictionary and closing newline to a multiple of
    // 64 bytes: a 70-byte dictionary gives 10 + 70 + 1 = 81, so 47 blanks are added and the header
    // ends at byte 128.
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict.push_back('\n');
    // The explicit length 8 keeps the version bytes 1 and 0; without it the string would stop at
    // the embedded zero byte.
    std::string out("\x93NUMPY\x01\x00", 8);
    // The stored length counts the padded dictionary and its newline but not the 10 preamble
    // bytes.
    append_le(out, dict.size(), 2);
    out += dict;
    out.reserve(out.size() + data_bytes);
    return out;
}

// Shared body of the npy_array overloads: derives the element count and shape text from `shape`,
// checks them against the values, then writes each value little-endian at the width of T.
template <typename T>
std::string typed_array(std::string_view descr, std::span<const T> values, std::span<const std::size_t> shape) {
    // Starting from 1, an empty shape describes a zero-dimensional array "()" of exactly one
    // value, and any zero extent makes n zero.
    std::size_t n = 1;
    std::string text = "(";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        n *= shape[k];
        // A single dimension needs the trailing comma of a Python one-tuple: shape {3} gives
        // "(3,)", shape {2, 3} gives "(2, 3)".
        text += format("{}{}", shape[k], shape.size() == 1 ? "," : (k + 1 < shape.size() ? ", " : ""));
    }
    text += ")";
    if (n != values.size())
        throw InvalidValueError(format("an array of shape {} needs {} values, not {}", text, n, values.size()));
    std::string out = member(descr, text, sizeof(T) * values.size());
    for (const T v : values) {
        // Floating values are written through their bit patterns, since append_le takes an
        // unsigned integer; the unsigned element types go in directly.
        if constexpr (std::is_same_v<T, float>)
            append_le(out, std::bit_cast<std::uint32_t>(v), 4);
        else if constexpr (std::is_same_v<T, double>)
            append_le(out, std::bit_cast<std::uint64_t>(v), 8);
        else
            append_le(out, v, sizeof(T));
    }
    return out;
}

// libdeflate level 1: its fastest, about twice as fast as zlib's fastest and
// within a few per cent of zlib's default size on these members (doubles
// compress about 2:1 whatever the level), so writing the archive of a full
// record costs a fraction of the fit instead of as much again.
constexpr int DEFLATE_LEVEL = 1;

// Beyond these a plain ZIP record cannot describe the archive (ZIP64 would be needed).
constexpr std::uint64_t ZIP_MAX_SIZE = 0xFFFFFFFFu;
// put16 keeps only the low 16 bits, so the member count in the end record must not exceed this.
constexpr std::size_t ZIP_MAX_MEMBERS = 0xFFFFu;

void put16(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}
void put32(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

// Every failure of the archive builder goes through here, so each message names the escaped
// destination before the reason.
[[noreturn]] void fail_zip(const fs::path& destination, std::string_view reason) {
    throw FileAccessError(format("{}: cannot build the archive: {}", escaped(destination.native()), reason));
}

// The whole ZIP archive of the members, built in memory: each member DEFLATE-
// compressed, names in UTF-8, a fixed time stamp (1980-01-01 00:00), so the
// same result always gives the same bytes.
}  // namespace

// Writes each member as a local header plus compressed data, in order, while collecting the
// matching central directory entries in a separate string, then appends that directory and the end
// record pointing to it; nothing touches the disk.
std::string npz_archive(const NpzMembers& members, const fs::path& destination) {
    // One compressor serves all members and the unique_ptr frees it on every way out, including
    // the throws of fail_zip.
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(DEFLATE_LEVEL), &libdeflate_free_compressor);
    if (!compressor) fail_zip(destination, "Malloc failure");
    // Checked before any compression, as the end record stores the count in 16 bits.
    if (members.size() > ZIP_MAX_MEMBERS) fail_zip(destination, "too many members for a ZIP archive");

    constexpr std::uint64_t VERSION = 20;       // 2.0: DEFLATE
    constexpr std::uint64_t UTF8_NAMES = 0x0800;  // general purpose flag bit 11
    constexpr std::uint64_t METHOD_DEFLATE = 8;
    constexpr std::uint64_t DOS_TIME = 0;
    // Years since 1980 go in bits 9 and up, the month in bits 5 to 8, the day in bits 0 to 4: 0, 1
    // and 1 give 33.
    constexpr std::uint64_t DOS_DATE = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
    std::string out;
    std::string directory;
    // Scratch buffer reused for every member; only its first packed_size bytes are meaningful
    // after each call.
    std::string packed;
    for (const auto& [key, bytes] : members) {
        const std::string name = key + ".npy";
        // The checksum covers the uncompressed NPY bytes, which is what ZIP readers verify after
        // inflating.
        const std::uint64_t crc = libdeflate_crc32(0, bytes.data(), bytes.size());
        // Sized to the library's worst-case bound, so a zero result from the compressor means
        // failure rather than lack of room.
        packed.resize(libdeflate_deflate_compress_bound(compressor.get(), bytes.size()));
        const std::size_t packed_size =
            libdeflate_deflate_compress(compressor.get(), bytes.data(), bytes.size(), packed.data(), packed.size());
        if (packed_size == 0) fail_zip(destination, "Compression error");
        // Recorded before the header is written, so the central directory entry can point back to
        // this member.
        const std::uint64_t offset = out.size();
        // 30 is the fixed size of the local header written below (a 4-byte signature, five 2-byte
        // fields, three 4-byte fields, two 2-byte lengths); the check keeps every offset and size
        // inside the 32-bit fields.
        if (bytes.size() > ZIP_MAX_SIZE || offset + 30 + name.size() + packed_size > ZIP_MAX_SIZE)
            fail_zip(destination, "the archive exceeds the plain ZIP size limits");

        put32(out, 0x04034b50);  // local file header
        put16(out, VERSION);
        put16(out, UTF8_NAMES);
        put16(out, METHOD_DEFLATE);
        put16(out, DOS_TIME);
        put16(out, DOS_DATE);
        put32(out, crc);
        put32(out, packed_size);
        put32(out, bytes.size());
        put16(out, name.size());
        put16(out, 0);  // no extra field
        out += name;
        out.append(packed.data(), packed_size);

        // Each central directory entry repeats the local header's fields and adds the member's
        // offset; readers find members through these entries.
        put32(directory, 0x02014b50);  // central directory entry
        put16(directory, VERSION);     // made by: MS-DOS attributes, version 2.0
        put16(directory, VERSION);
        put16(directory, UTF8_NAMES);
        put16(directory, METHOD_DEFLATE);
        put16(directory, DOS_TIME);
        put16(directory, DOS_DATE);
        put32(directory, crc);
        put32(directory, packed_size);
        put32(directory, bytes.size());
        put16(directory, name.size());
        put16(directory, 0);  // extra field
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += name;
    }
    // The directory starts right after the last member's data; this offset and its size go into
    // the end record.
    const std::uint64_t directory_offset = out.size();
    if (directory_offset + directory.size() > ZIP_MAX_SIZE)
        fail_zip(destination, "the archive exceeds the plain ZIP size limits");
    out += directory;
    put32(out, 0x06054b50);  // end of central directory
    put16(out, 0);           // this disk
    put16(out, 0);           // disk of the directory
    // The entries on this disk and the total are the same count, since the archive is a single
    // piece.
    put16(out, members.size());
    put16(out, members.size());
    put32(out, directory.size());
    put32(out, directory_offset);
    put16(out, 0);  // comment
    return out;
}


// A zero-dimensional float64 array: the header with shape "()" followed by the eight bytes of the
// value.
std::string npy_real(double value) {
    std::string out = member("<f8", "()", 8);
    append_le(out, std::bit_cast<std::uint64_t>(value), 8);
    return out;
}

// The cast keeps the two's-complement bits, so -1 is written as eight 0xFF bytes.
std::string npy_integer(std::int64_t value) {
    std::string out = member("<i8", "()", 8);
    append_le(out, static_cast<std::uint64_t>(value), 8);
    return out;
}

std::string npy_boolean(bool value) {
    std::string out = member("|b1", "()", 1);
    out.push_back(value ? '\x01' : '\x00');
    return out;
}

// Stores the text as a fixed-width NumPy unicode scalar, one little-endian 4-byte code point per
// character, with n in '<Un' equal to the code point count: "héllo" gives '<U5' and 20 data bytes.
std::string npy_text(std::string_view utf8) {
    std::u32string points = utf8_code_points(utf8);
    // A width of zero is avoided by storing one zero code point, which makes the empty text '<U1'.
    if (points.empty()) points.push_back(U'\0');
    std::string out = member(format("<U{}", points.size()), "()", 4 * points.size());
    for (char32_t c : points) append_le(out, c, 4);
    return out;
}

std::string npy_vector(std::span<const double> values) {
    std::string out = member("<f8", format("({},)", values.size()), 8 * values.size());
    for (double v : values) append_le(out, std::bit_cast<std::uint64_t>(v), 8);
    return out;
}

// Rows follow each other, x before y, which is row-major order for shape (k, 2).
std::string npy_pairs(std::span<const std::pair<double, double>> rows) {
    std::string out = member("<f8", format("({}, 2)", rows.size()), 16 * rows.size());
    for (const auto& [x, y] : rows) {
        append_le(out, std::bit_cast<std::uint64_t>(x), 8);
        append_le(out, std::bit_cast<std::uint64_t>(y), 8);
    }
    return out;
}

std::string npy_array(std::span<const float> values, std::span<const std::size_t> shape) {
    return typed_array("<f4", values, shape);
}
std::string npy_array(std::span<const double> values, std::span<const std::size_t> shape) {
    return typed_array("<f8", values, shape);
}
std::string npy_array(std::span<const std::uint16_t> values, std::span<const std::size_t> shape) {
    return typed_array("<u2", values, shape);
}
std::string npy_array(std::span<const std::uint32_t> values, std::span<const std::size_t> shape) {
    return typed_array("<u4", values, shape);
}
std::string npy_array(std::span<const std::uint64_t> values, std::span<const std::size_t> shape) {
    return typed_array("<u8", values, shape);
}

// Each lead byte sets how many continuation bytes follow and the smallest code point that length
// may encode; a truncated sequence, a bad continuation byte, an overlong form, a value above
// U+10FFFF or an encoded surrogate yields its lead byte alone as U+DC00 + byte, and decoding
// resumes at the next byte.
std::u32string utf8_code_points(std::string_view s) {
    std::u32string out;
    // Each input byte yields at most one code point, so the input size bounds the result.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            extra = -1;
        }
        // All continuation bytes must lie inside the string; a lead byte at the very end of the
        // text fails here.
        bool valid = extra > 0 && i + static_cast<std::size_t>(extra) < s.size();
        if (valid) {
            for (int k = 1; k <= extra; ++k) {
                const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
                if ((b & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                cp = (cp << 6) | (b & 0x3F);
            }
        }
        // The minimum rejects overlong forms such as C0 80 for U+0000; encoded surrogates are
        // rejected too, otherwise an encoded U+DC80 would decode to the same value as a lone 0x80
        // byte.
        if (valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(cp);
            i += static_cast<std::size_t>(extra) + 1;
        } else {
            // Only bytes of 0x80 and above reach this point, so the result lies in U+DC80..U+DCFF;
            // 0xFF, for example, becomes U+DCFF.
            out.push_back(0xDC00 + b0);  // one undecodable byte, kept reversibly
            ++i;
        }
    }
    return out;
}

}  // namespace velorin::backend
