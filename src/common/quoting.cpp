// SPDX-License-Identifier: MIT
#include "common/quoting.h"

#include "common/format.h"
#include "common/utf8.h"

namespace velorin {

namespace {

// ASCII is handled one byte at a time. Other bytes are decoded by utf8_sequence, where a length of
// 0 means invalid: that single byte is escaped and decoding resumes at the next byte.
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
    // The cut counts bytes and can split a UTF-8 sequence; the bytes of the partial sequence are
    // then written as \xNN.
    return quoted_text(text.substr(0, max_bytes)) + "...";
}

}  // namespace velorin
