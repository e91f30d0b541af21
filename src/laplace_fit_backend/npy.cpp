// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/npy.h"

#include <bit>

#include "common/format.h"

namespace velorin::backend {

namespace {

void append_le(std::string& out, std::uint64_t bits, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFFu));
}

std::string member(std::string_view descr, std::string_view shape, std::size_t data_bytes) {
    std::string dict = format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}", descr, shape);
    constexpr std::size_t kPreamble = 10;  // magic (6) + version (2) + header length (2)
    const std::size_t unpadded = kPreamble + dict.size() + 1;
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict.push_back('\n');
    std::string out("\x93NUMPY\x01\x00", 8);
    append_le(out, dict.size(), 2);
    out += dict;
    out.reserve(out.size() + data_bytes);
    return out;
}

}  // namespace

std::string npy_real(double value) {
    std::string out = member("<f8", "()", 8);
    append_le(out, std::bit_cast<std::uint64_t>(value), 8);
    return out;
}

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

std::string npy_text(std::string_view utf8) {
    std::u32string points = utf8_code_points(utf8);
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

std::string npy_pairs(std::span<const std::pair<double, double>> rows) {
    std::string out = member("<f8", format("({}, 2)", rows.size()), 16 * rows.size());
    for (const auto& [x, y] : rows) {
        append_le(out, std::bit_cast<std::uint64_t>(x), 8);
        append_le(out, std::bit_cast<std::uint64_t>(y), 8);
    }
    return out;
}

std::u32string utf8_code_points(std::string_view s) {
    std::u32string out;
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
        if (valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(cp);
            i += static_cast<std::size_t>(extra) + 1;
        } else {
            out.push_back(0xDC00 + b0);  // one undecodable byte, kept reversibly
            ++i;
        }
    }
    return out;
}

}  // namespace velorin::backend
