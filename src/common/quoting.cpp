// SPDX-License-Identifier: MIT
#include "common/quoting.h"

#include "common/format.h"

namespace velorin {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (2 to 4) and its code
// point, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return length;
}

std::string escape(std::string_view text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            if (quotes && (u == '\\' || u == '\'')) {
                out += '\\';
                out += static_cast<char>(u);
            } else if (u < 0x20 || u == 0x7F) {
                out += format("\\x{:02x}", u);
            } else {
                out += static_cast<char>(u);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = utf8_sequence(text.substr(i), cp);
        if (length == 0) {
            out += format("\\x{:02x}", u);
            ++i;
        } else if (cp <= 0x9F) {
            out += format("\\x{:02x}", static_cast<unsigned>(cp));
            i += length;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out += format("\\u{:04x}", static_cast<unsigned>(cp));
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace

std::string escaped(std::string_view text) { return escape(text, false); }

std::string quoted_text(std::string_view text) {
    std::string out(1, '\'');
    out += escape(text, true);
    out += '\'';
    return out;
}

std::string quoted_excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return quoted_text(text);
    return quoted_text(text.substr(0, max_bytes)) + "...";
}

}  // namespace velorin
