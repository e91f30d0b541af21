// SPDX-License-Identifier: MIT
#include "histogram_file_io/text_rules.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <locale.h>
#include <optional>

#include "common/errors.h"
#include "common/format.h"
#include "common/utf8.h"
#include "histogram_file_io/file_bytes.h"

namespace velorin::histogram_file_io::internal {

namespace {

// Returns nothing as soon as utf8_sequence gives a length of 0, so a single bad sequence anywhere
// makes decode_text fall back to Windows-1252 for the whole text. Reserving bytes.size() is an
// upper bound, since every code point takes at least one byte.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t length = utf8_sequence(bytes.substr(i), cp);
        if (length == 0) return std::nullopt;
        out.push_back(cp);
        i += length;
    }
    return out;
}

// Windows-1252 bytes 0x80-0x9F; 0 marks the five undefined bytes.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The same set that split_lines documents. CR is listed here like the others; the callers that
// join CR LF into one line end handle that pair themselves.
bool is_line_break(char32_t c) {
    switch (c) {
        case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// Appends one to three code points, because some characters fold to several letters. ASCII
// capitals and the Latin-1, basic Greek and Cyrillic capital ranges move by 0x20 to their small
// letters, for example 0x0410 to 0x0430; characters not matched stay as they are.
void append_fold(std::u32string& out, char32_t c) {
    if (c >= U'A' && c <= U'Z') {
        out.push_back(c + 0x20);
        return;
    }
    if (c < 0x80) {
        out.push_back(c);
        return;
    }
    switch (c) {
        case 0x00B5: out.push_back(0x03BC); return;   // micro sign -> Greek mu
        case 0x00DF: out += U"ss"; return;            // sharp s
        case 0x1E9E: out += U"ss"; return;            // capital sharp s
        case 0x017F: out.push_back(U's'); return;     // long s
        case 0x212A: out.push_back(U'k'); return;     // Kelvin sign
        case 0x212B: out.push_back(0x00E5); return;   // Angstrom sign
        case 0xFB00: out += U"ff"; return;
        case 0xFB01: out += U"fi"; return;
        case 0xFB02: out += U"fl"; return;
        case 0xFB03: out += U"ffi"; return;
        case 0xFB04: out += U"ffl"; return;
        case 0xFB05: out += U"st"; return;
        case 0xFB06: out += U"st"; return;
        default: break;
    }
    // The two holes in these ranges are not capital letters, so they are excluded and kept
    // unchanged.
    if ((c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) || (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) ||
        (c >= 0x0410 && c <= 0x042F)) {
        out.push_back(c + 0x20);
        return;
    }
    // In this Cyrillic block the small letters sit 0x50 higher, so for example 0x0400 folds to
    // 0x0450.
    if (c >= 0x0400 && c <= 0x040F) {
        out.push_back(c + 0x50);
        return;
    }
    if (c == 0x03C2) {  // final sigma
        out.push_back(0x03C3);
        return;
    }
    out.push_back(c);
}

// Only `a` is folded, so `b` must already be lower-case ASCII; the callers pass literals such as
// "inf".
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is a decimal number by the shared grammar (no words).
bool is_decimal_syntax(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    }
    // At least one digit is needed before or after the point, so "1." and ".5" pass while "." and
    // "-" fail.
    if (mantissa_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        // An exponent mark needs digits after it: "1e" and "1e+" fail.
        if (exponent_digits == 0) return false;
    }
    // Any text after the number fails, for example "1.5x" or "1 2".
    return i == s.size();
}

// strtod in the "C" locale, whatever the process locale is.
double c_locale_strtod(const std::string& text) {
    // The "C" locale is created once and reused by every call, so the decimal point is always '.'
    // whatever the process locale says.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // Reached only after is_decimal_syntax has accepted the whole text, so strtod_l consumes all
    // of it; a magnitude too large for a double comes back infinite.
    return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_decimal(std::u32string_view field) {
    field = strip(field);
    std::string ascii;
    ascii.reserve(field.size());
    for (const char32_t c : field) {
        // Any code point outside ASCII makes the field not a number.
        if (c >= 0x80) return std::nullopt;
        // Every comma becomes a point, so "1,5" reads as 1.5 and "1,000" reads as 1.
        ascii.push_back(c == U',' ? '.' : static_cast<char>(c));
    }
    std::string_view word = ascii;
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    // The words are checked before the grammar, which has no words; the sign is kept, so "-Inf"
    // gives minus infinity.
    if (ascii_iequals(word, "inf") || ascii_iequals(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // A sign in front of nan is accepted and has no effect on the result.
    if (ascii_iequals(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // The grammar is checked on the full text, sign included, because the sign is part of it.
    if (!is_decimal_syntax(ascii)) return std::nullopt;
    return c_locale_strtod(ascii);
}

std::u32string decode_text(std::string_view bytes, const std::filesystem::path& path) {
    // The limit follows from the 32-bit line ends that split_lines stores.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - 1)
        throw InvalidValueError(message_path(path) + ": a text histogram holds less than 4 GB");
    // Refused before a code point is decoded: binary content would cost four
    // bytes a byte only to fail later as text without numbers.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
        throw InvalidValueError(message_path(path) + ": UTF-16 text is not supported; save as UTF-8");
    // Checked on the raw bytes before any decoding, so the offset in the message is a byte offset.
    if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos)
        throw InvalidValueError(
            velorin::format("{}: not a text file (a NUL byte at offset {})", message_path(path), nul));
    std::string_view body = bytes;
    // The byte-order mark is dropped only for the UTF-8 attempt.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    if (auto utf8 = decode_utf8_strict(body)) return std::move(*utf8);

    std::u32string out;
    out.reserve(bytes.size());
    // Windows-1252 fallback: bytes below 0x80 and from 0xA0 up become the code point of the same
    // value; only 0x80-0x9F go through the table.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80 || b >= 0xA0) {
            out.push_back(b);
            continue;
        }
        const char32_t cp = kCp1252High[b - 0x80];
        // A zero entry marks a byte Windows-1252 leaves undefined, so the whole decode fails with
        // that byte and its offset.
        if (cp == 0) {
            throw InvalidValueError(velorin::format(
                "{}: cannot decode the file as UTF-8 or Windows-1252 (byte 0x{:02X} at offset {})",
                message_path(path), static_cast<unsigned>(b), i));
        }
        out.push_back(cp);
    }
    return out;
}

namespace {

constexpr std::size_t TEXT_PIECE_BYTES = std::size_t{1} << 20;

// A lead or continuation byte of a UTF-8 sequence that a piece may cut: the
// longest sequence has 4 bytes.
constexpr std::size_t MAX_UTF8_SEQUENCE = 4;

// Calls `take` with each code point of the valid UTF-8 in `carry` + `piece`
// (the last piece when `last`); keeps an incomplete sequence at the end in
// `carry`. Returns false on the first invalid sequence or when `take` does.
template <typename Take>
bool decode_utf8_piece(std::string& carry, std::string_view piece, bool last, Take&& take) {
    // Appending to the bytes left over from the previous piece completes a sequence that the piece
    // boundary cut.
    carry.append(piece);
    const std::string_view bytes = carry;
    std::size_t i = 0;
    bool ok = true;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const std::size_t length = utf8_sequence(bytes.substr(i), cp);
        if (length == 0) {
            // A failure with fewer than 4 bytes left in a piece that is not the last is taken as a
            // cut sequence, and those bytes are kept in `carry`. For example, a piece ending in
            // the first two bytes of a three-byte sequence still counts as valid. Anywhere else,
            // or in the last piece, the bytes are invalid.
            ok = !last && bytes.size() - i < MAX_UTF8_SEQUENCE;
            break;
        }
        if (!take(cp)) {
            ok = false;
            break;
        }
        i += length;
    }
    // Only the bytes that were consumed are removed, so after a successful call `carry` holds at
    // most a cut sequence.
    carry.erase(0, i);
    return ok;
}

}  // namespace

// Two passes over the file in 1 MB pieces: the first picks the encoding and finds every error
// decode_text would throw, the second hands out the lines.
void for_each_line(const std::filesystem::path& path,
                   const std::function<bool(std::u32string_view line, std::size_t index)>& line,
                   const std::function<void(std::size_t most_lines)>& most_lines) {
    const FileReader file(path);
    const std::uint64_t size = file.size();
    if (size > std::numeric_limits<std::uint32_t>::max() - 1)
        throw InvalidValueError(message_path(path) + ": a text histogram holds less than 4 GB");
    const auto piece_at = [&](std::uint64_t offset) {
        return file.read_at(offset, static_cast<std::size_t>(std::min<std::uint64_t>(TEXT_PIECE_BYTES, size - offset)));
    };
    // The first three bytes are enough for both UTF-16 marks and the UTF-8 mark; a shorter file
    // gives a shorter head.
    const std::string head = file.read_at(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, 3)));
    if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))
        throw InvalidValueError(message_path(path) + ": UTF-16 text is not supported; save as UTF-8");
    const std::size_t mark = head == "\xEF\xBB\xBF" ? 3 : 0;

    // First pass: NUL bytes, whether all after the mark is UTF-8, the first
    // byte Windows-1252 leaves undefined, and the line breaks.
    bool utf8 = true;
    // Holds the offset and value of the first byte Windows-1252 leaves undefined. It is reported
    // only when UTF-8 also fails, which gives the same message as decode_text.
    std::optional<std::pair<std::uint64_t, unsigned>> undefined;
    std::size_t breaks = 0;
    std::string carry;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::string piece = piece_at(offset);
        // The offset is absolute (piece start plus position), and the error is thrown before any
        // line is handed out.
        if (const std::size_t nul = piece.find('\0'); nul != std::string::npos)
            throw InvalidValueError(
                velorin::format("{}: not a text file (a NUL byte at offset {})", message_path(path), offset + nul));
        for (std::size_t k = 0; k < piece.size(); ++k) {
            const auto b = static_cast<unsigned char>(piece[k]);
            // Counts every byte that can belong to a line break in either encoding. This can
            // overcount, for example CR LF counts twice, so breaks + 1 is an upper bound on the
            // line count and never an undercount.
            if ((b >= 0x0A && b <= 0x0D) || (b >= 0x1C && b <= 0x1E) || b == 0x85 || b == 0xA8 || b == 0xA9) ++breaks;
            if (!undefined && b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80] == 0) undefined.emplace(offset + k, b);
        }
        const bool last = offset + piece.size() == size;
        // Once UTF-8 has failed, no further piece is decoded; the byte-order mark is skipped only
        // in the first piece.
        if (utf8)
            utf8 = decode_utf8_piece(carry, std::string_view(piece).substr(offset == 0 ? std::min(mark, piece.size()) : 0),
                                     last, [](char32_t) { return true; });
        offset += piece.size();
    }
    // Throws only when both encodings fail; UTF-8 failing without an undefined byte leads to
    // Windows-1252 in the second pass.
    if (!utf8 && undefined)
        throw InvalidValueError(velorin::format(
            "{}: cannot decode the file as UTF-8 or Windows-1252 (byte 0x{:02X} at offset {})", message_path(path),
            undefined->second, undefined->first));
    if (most_lines) most_lines(breaks + 1);

    // Second pass: the lines, split as split_lines splits them.
    std::u32string current;
    std::size_t index = 0;
    bool after_cr = false;
    // `after_cr` lives outside the pieces, so a CR at the end of one piece and an LF at the start
    // of the next still form one line end, as in split_lines.
    const auto take = [&](char32_t c) {
        if (after_cr) {
            after_cr = false;
            if (c == U'\n') return true;
        }
        if (!is_line_break(c)) {
            current.push_back(c);
            return true;
        }
        after_cr = c == U'\r';
        // A false return from `line` passes through decode_utf8_piece as a failure and ends the
        // loop through `stopped`.
        const bool go_on = line(current, index++);
        current.clear();
        return go_on;
    };
    // The second pass starts with an empty carry, whatever the first pass left in it.
    carry.clear();
    bool stopped = false;
    for (std::uint64_t offset = 0; offset < size && !stopped;) {
        const std::string piece = piece_at(offset);
        if (utf8) {
            stopped = !decode_utf8_piece(carry,
                                         std::string_view(piece).substr(offset == 0 ? std::min(mark, piece.size()) : 0),
                                         offset + piece.size() == size, take);
        } else {
            for (const char byte : piece) {
                const auto b = static_cast<unsigned char>(byte);
                // No table entry used here is 0, because an undefined byte with invalid UTF-8 has
                // already thrown.
                if (!take(b < 0x80 || b >= 0xA0 ? static_cast<char32_t>(b) : kCp1252High[b - 0x80])) {
                    stopped = true;
                    break;
                }
            }
        }
        offset += piece.size();
    }
    // A last line without a line end is still reported, while a line end at the very end adds no
    // empty line, matching split_lines.
    if (!stopped && !current.empty()) line(current, index);
}

std::u32string_view TextLines::operator[](std::size_t i) const {
    std::size_t start = 0;
    if (i > 0) {
        const std::size_t previous_end = ends_[i - 1];
        const bool crlf = text_[previous_end] == U'\r' && previous_end + 1 < text_.size() &&
                          text_[previous_end + 1] == U'\n';
        start = previous_end + (crlf ? 2 : 1);
    }
    return std::u32string_view(text_).substr(start, ends_[i] - start);
}

TextLines split_lines(std::u32string text) {
    TextLines lines;
    lines.text_ = std::move(text);
    const std::u32string_view view = lines.text_;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < view.size()) {
        const char32_t c = view[i];
        if (!is_line_break(c)) {
            ++i;
            continue;
        }
        // The end is stored in 32 bits; decode_text keeps texts below 2^32 code points.
        lines.ends_.push_back(static_cast<std::uint32_t>(i));
        // CR LF is stepped over as one line end, so it does not produce an empty line between
        // them.
        if (c == U'\r' && i + 1 < view.size() && view[i + 1] == U'\n') ++i;
        ++i;
        start = i;
    }
    // Text after the last line end becomes the final line; when there is none, no empty line is
    // added.
    if (start < view.size()) lines.ends_.push_back(static_cast<std::uint32_t>(view.size()));
    return lines;
}

bool is_space(char32_t c) {
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
    if (c < 0x80) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view strip(std::u32string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The loop condition stops after max_fields + 1 fields: with max_fields 2, "a b c d" gives a, b
// and c.
std::vector<std::u32string_view> split_whitespace(std::u32string_view text, std::size_t max_fields) {
    std::vector<std::u32string_view> fields;
    std::size_t i = 0;
    while (i < text.size() && fields.size() <= max_fields) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

std::u32string case_fold(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (const char32_t c : text) append_fold(out, c);
    return out;
}

std::u32string normalise_marker(std::u32string_view line) {
    while (!line.empty() && line.front() == 0xFEFF) line.remove_prefix(1);
    line = strip(line);
    if (!line.empty() && line.front() == U'#') line.remove_prefix(1);
    const std::u32string folded = case_fold(line);
    std::u32string out;
    // Splitting and rejoining collapses inner runs of white space and drops any left after the
    // "#", so "#  NS/Bin " becomes "ns/bin".
    for (const auto field : split_whitespace(folded)) {
        if (!out.empty()) out.push_back(U' ');
        out.append(field);
    }
    return out;
}

std::u32string recognised_marker(std::u32string_view line) {
    constexpr std::size_t kLongestMarker = 18;  // "channels per curve"
    while (!line.empty() && line.front() == 0xFEFF) line.remove_prefix(1);
    line = strip(line);
    if (!line.empty() && line.front() == U'#') line.remove_prefix(1);
    std::u32string out;
    // A blank is set only when something has already been written and is emitted only before the
    // next character, so leading and trailing white space never appear in the result.
    bool pending_blank = false;
    for (const char32_t c : line) {
        if (is_space(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(U' ');
        pending_blank = false;
        append_fold(out, c);
        // No marker is longer than 18 code points, so a longer result cannot match and the rest of
        // the line is not read.
        if (out.size() > kLongestMarker) return {};
    }
    return is_recognised_marker(out) ? out : std::u32string();
}

bool is_recognised_marker(std::u32string_view normalised) {
    return normalised == U"counts" || normalised == U"ns/bin" || normalised == U"ns/channel" ||
           normalised == U"channels per curve";
}

// Code points above U+10FFFF and surrogates become U+FFFD; the others are encoded with the usual
// one- to four-byte UTF-8 layouts.
std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Each byte is widened to one code point, which is meant for ASCII text.
std::u32string from_ascii(std::string_view text) { return std::u32string(text.begin(), text.end()); }

}  // namespace velorin::histogram_file_io::internal
