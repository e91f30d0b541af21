// SPDX-License-Identifier: MIT
// The text rules every text reader shares: decoding, line splitting, white
// space and marker normalisation. Used by the two text readers here and by the
// loading dispatch of the backend; not part of the module's public surface.
//
// Text is handled as code points (std::u32string) so that the Unicode line
// separators, white space and case folding are exact; to_utf8 turns a piece back
// into UTF-8 for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorin::histogram_file_io::internal {

// Decodes a whole file: UTF-8 (a leading byte-order mark EF BB BF dropped), or,
// when the bytes are not valid UTF-8, Windows-1252. Throws InvalidValueError
// naming `path` when neither works (a byte 0x81, 0x8D, 0x8F, 0x90 or 0x9D
// outside valid UTF-8), when the file holds 2^32 bytes or more (the line
// table counts in 32 bits; such a text would need 16 GB once decoded), and
// before decoding when it is not text: "{path}: UTF-16 text is not supported;
// save as UTF-8" after a UTF-16 byte-order mark, "{path}: not a text file (a
// NUL byte at offset {n})".
std::u32string decode_text(std::string_view bytes, const std::filesystem::path& path);

// The lines of a decoded text. It owns the text and keeps only where each line
// ends (4 bytes a line), handing out lines as views: a file of ten million
// empty lines costs its 4-byte code points and 4 bytes per line, not a string
// object per line.
class TextLines {
public:
    TextLines() = default;
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // Line `i` (from 0) without its line end; valid while this object lives.
    std::u32string_view operator[](std::size_t i) const;

    class const_iterator {
    public:
        using value_type = std::u32string_view;
        using difference_type = std::ptrdiff_t;
        const_iterator(const TextLines* lines, std::size_t i) : lines_(lines), i_(i) {}
        std::u32string_view operator*() const { return (*lines_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return i_ == other.i_; }

    private:
        const TextLines* lines_;
        std::size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    friend TextLines split_lines(std::u32string text);
    std::u32string text_;
    std::vector<std::uint32_t> ends_;  // line i ends (exclusive) at ends_[i]; its line end follows
};

// Splits at LF, CR LF, CR, VT, FF, 0x1C, 0x1D, 0x1E, NEL, U+2028 and U+2029.
// Line ends are dropped; a line end at the very end adds no empty line.
// Takes the text over. Texts are limited to 2^32 - 1 code points, which
// decode_text enforces.
TextLines split_lines(std::u32string text);

// The lines of the text file at `path`, decoded and split exactly as
// split_lines(decode_text(read_file_bytes(path), path)) gives them, but read in
// pieces of 1 MB: memory holds a piece and the current line, never the whole
// text. The file is read twice, as the encoding is chosen from all of it;
// every error of read_file_bytes and decode_text is thrown before the first
// line. `most_lines`, when given, is called once before the first line with
// an upper bound of the line count (for reserving). `line` gets each line
// (valid during the call) and its index from 0, and returns false to stop.
void for_each_line(const std::filesystem::path& path,
                   const std::function<bool(std::u32string_view line, std::size_t index)>& line,
                   const std::function<void(std::size_t most_lines)>& most_lines = {});

// Unicode white space: tab, LF, VT, FF, CR, 0x1C-0x1F, space, NEL, no-break
// space and the other Unicode space characters (U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t c);

// `text` without leading and trailing white space.
std::u32string_view strip(std::u32string_view text);

// The fields of `text` between runs of white space (no empty fields). With
// `max_fields`, stops after max_fields + 1 fields: enough to tell "more than
// max_fields" without a view per field of a huge line.
std::vector<std::u32string_view> split_whitespace(std::u32string_view text,
                                                  std::size_t max_fields = static_cast<std::size_t>(-1));

// Case folding for marker comparison: ASCII and every character whose full
// folding is ASCII (long s, Kelvin sign, sharp s, the ff/fi/fl/ffi/ffl/st
// ligatures) fold fully; Latin-1, basic Greek and basic Cyrillic capitals fold
// to their small letters; other characters are kept.
std::u32string case_fold(std::u32string_view text);

// Marker normalisation of one line: leading U+FEFF removed, white space
// stripped, one leading "#" removed, case folded, runs of white space joined
// by single blanks.
std::u32string normalise_marker(std::u32string_view line);

// The recognised marker that `line` normalises to, or an empty text. Same
// result as is_recognised_marker(normalise_marker(line)), but stops as soon as
// the normalised text grows longer than the longest marker, so a long line
// costs no copy.
std::u32string recognised_marker(std::u32string_view line);

// True when the normalised line is "counts", "ns/bin", "ns/channel" or
// "channels per curve".
bool is_recognised_marker(std::u32string_view normalised);

// The number in one field, by the rule both text readers share: white space
// stripped, every "," read as ".", then optional sign, digits with an optional
// decimal point, optional exponent; or inf / infinity / nan in any case with an
// optional sign. Returns nothing for other text. The value may be infinite or
// NaN (a word, or a magnitude beyond the 64-bit range); callers decide.
std::optional<double> parse_decimal(std::u32string_view field);

// UTF-8 encoding of code points (for messages).
std::string to_utf8(std::u32string_view text);

// The ASCII text as code points (for comparisons with literals).
std::u32string from_ascii(std::string_view text);

}  // namespace velorin::histogram_file_io::internal
