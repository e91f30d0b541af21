// SPDX-License-Identifier: MIT
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The
// one decoder for text read from files and for quoting text in messages.
#pragma once

#include <cstddef>
#include <string_view>

namespace velorin {

// Length (1 to 4) of the valid UTF-8 sequence at the start of `bytes`, with its
// code point in `code_point`; 0 when `bytes` is empty or does not start with one.
inline std::size_t utf8_sequence(std::string_view bytes, char32_t& code_point) {
    if (bytes.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) {
        code_point = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code_point = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code_point = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code_point = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        code_point = (code_point << 6) | (b & 0x3F);
    }
    return length;
}

}  // namespace velorin
