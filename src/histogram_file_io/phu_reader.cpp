// SPDX-License-Identifier: MIT
#include "histogram_file_io/phu_reader.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/errors.h"
#include "common/format.h"
#include "common/quoting.h"
#include "common/paths.h"
#include "histogram_file_io/binary_fields.h"
#include "histogram_file_io/curve_index.h"
#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/phu_tag_types.h"
#include "histogram_file_io/tagged_header.h"
#include "histogram_file_io/text_rules.h"

namespace velorin::histogram_file_io {

namespace {

using internal::message_path;
using internal::read_le;

// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD.
std::u32string decode_utf8_lenient(std::string_view bytes) {
    // Decodes to code points, one multi-byte sequence at a time. A sequence cut short puts out a
    // single U+FFFD for the bytes already taken, and the offending byte is then examined again as
    // a new lead byte. Example: E2 82 41 gives U+FFFD then 'A'.
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        // ASCII bytes map to themselves.
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // Lead bytes C0, C1 and F5 to FF are excluded and fall to the else branch. Each becomes
        // one U+FFFD, because C0 and C1 could only start overlong forms and F5 to FF would exceed
        // U+10FFFF.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2, cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3, cp = b0 & 0x0F;
            // The second byte's range is narrowed to rule out overlong forms after E0 and F0,
            // UTF-16 surrogates after ED, and code points above U+10FFFF after F4.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4, cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t k = 1;
        // The loop stops at the first out-of-range byte or at the end of input. Either way `k` is
        // left short of `length`.
        for (; k < length && i + k < bytes.size(); ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        // A complete sequence gives its code point. Otherwise the `k` consumed bytes count as one
        // maximal invalid subsequence.
        out.push_back(k == length ? cp : char32_t{0xFFFD});
        i += k;
    }
    return out;
}

// UTF-16LE with unpaired surrogates (and an odd last byte) replaced by U+FFFD.
std::u32string decode_utf16le_lenient(std::string_view bytes) {
    std::u32string out;
    // A trailing odd byte is not part of any unit; it is handled after the loop.
    const std::size_t units = bytes.size() / 2;
    for (std::size_t u = 0; u < units; ++u) {
        const char32_t unit = read_le<std::uint16_t>(bytes, 2 * u);
        // A high surrogate is combined only if the very next unit is a low surrogate.
        if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
            const char32_t next = read_le<std::uint16_t>(bytes, 2 * (u + 1));
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                out.push_back(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++u;
                continue;
            }
        }
        // A high surrogate with no low partner, or a low surrogate on its own, becomes U+FFFD.
        // Other units pass through unchanged.
        out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
    }
    if (bytes.size() % 2 != 0) out.push_back(0xFFFD);
    return out;
}

}  // namespace

namespace internal {

// A numeric tag value as a whole number: integers as they are, finite floats
// truncated toward zero (clamped to the 64-bit range); text, bytes, none and
// non-finite floats give nothing.
std::optional<std::int64_t> as_integer(const PhuValue& value) {
    // Example: 3.9 gives 3 and -3.9 gives -3.
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d)) return std::nullopt;
        const double t = std::trunc(*d);
        // The literal rounds to 2^63 as a double. Anything at or above it clamps to the maximum,
        // and values below it convert exactly.
        if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(t);
    }
    return std::nullopt;
}

// Unlike as_integer, this passes NaN and infinities through; the callers check finiteness
// themselves.
std::optional<double> as_real(const PhuValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

// Only the no-value alternative, as held by empty tags and missing lookups, counts as absent.
bool has_value(const PhuValue& value) { return !std::holds_alternative<std::monostate>(value); }

}  // namespace internal

namespace {

using internal::as_integer;
using internal::as_real;
using internal::has_value;

// Returns null when no tag of that name was parsed; the pointer refers into the table.
const std::vector<PhuTagEntry>* entries_of(const PhuTagTable& tags, std::string_view name) {
    const auto it = tags.find(name);
    return it == tags.end() ? nullptr : &it->second;
}

}  // namespace

namespace internal {

// Non-text values and blank text give an empty string. A trailing word of 4N, 2N, 2C or 4C is
// dropped, and the remaining words are rejoined with single spaces. Otherwise the stripped text is
// returned with its inner spacing intact. Example: "  Foo  Bar 2C " gives "Foo Bar", while "2C"
// alone gives "".
std::string hardware_name(const PhuValue& value) {
    const auto* text = std::get_if<std::u32string>(&value);
    if (text == nullptr) return {};
    const std::u32string_view stripped = internal::strip(*text);
    auto words = internal::split_whitespace(stripped);
    if (words.empty()) return {};
    const std::u32string_view last = words.back();
    if (last == U"4N" || last == U"2N" || last == U"2C" || last == U"4C") {
        words.pop_back();
        std::u32string joined;
        for (const auto word : words) {
            if (!joined.empty()) joined.push_back(U' ');
            joined.append(word);
        }
        return internal::to_utf8(joined);
    }
    return internal::to_utf8(stripped);
}


namespace {

// The tag list runs past the bytes read so far; it needs at least this many.
struct MoreBytesNeeded {
    // A byte count measured from the start of the file; it is always more than the bytes held at
    // the time of the throw.
    std::uint64_t at_least;
};

// parse_tag_records over `raw`, the first bytes of a file of `file_size`
// bytes. While `raw` is not all of it, a list that runs past `raw` throws
// MoreBytesNeeded instead of a truncation error.
PhuTags parse_tag_list(std::string_view raw, std::uint64_t file_size, const std::filesystem::path& path,
                       std::string_view kind) {
    // The caller must supply at least the preamble. The version text is taken from bytes 8 to 16.
    const std::string where = message_path(path);
    const bool complete = raw.size() >= file_size;
    PhuTags out{internal::ascii_field(raw.substr(8, 8)), {}, 0};
    std::size_t pos = PHU_PREAMBLE_SIZE;
    while (true) {
        // `pos` never passes raw.size(), because payloads advance it only after their padding is
        // known to fit, so the subtraction cannot wrap.
        if (raw.size() - pos < PHU_TAG_RECORD_SIZE) {
            if (!complete) throw MoreBytesNeeded{pos + PHU_TAG_RECORD_SIZE};
            throw InvalidValueError(velorin::format("{}: truncated {} tag header", where, kind));
        }
        std::string ident = internal::ascii_field(raw.substr(pos, PHU_TAG_IDENT_SIZE));
        // Each record holds a fixed-width name, an int32 index at +32, a uint32 type at +36 and an
        // 8-byte value at +40.
        PhuTagEntry entry{read_le<std::int32_t>(raw, pos + 32), read_le<std::uint32_t>(raw, pos + 36), {}};
        const std::size_t value_at = pos + 40;
        // `pos` moves past the record first, so a payload starts right after its record.
        pos += PHU_TAG_RECORD_SIZE;
        switch (entry.type) {
            // An empty tag keeps the no-value alternative.
            case TY_EMPTY8:
                break;
            case TY_BOOL8:
            case TY_INT8:
            case TY_BITSET64:
            case TY_COLOR8:
                entry.value = read_le<std::int64_t>(raw, value_at);
                break;
            case TY_FLOAT8:
            case TY_TDATETIME:
                entry.value = read_le<double>(raw, value_at);
                break;
            case TY_FLOAT8_ARRAY:
            case TY_ANSISTRING:
            case TY_WIDESTRING:
            case TY_BINARY_BLOB: {
                // The 8-byte value field holds the payload's length. The payload follows the
                // record, padded to a multiple of 8 bytes.
                const auto length = read_le<std::int64_t>(raw, value_at);
                const std::size_t remaining = raw.size() - pos;
                // The length is compared with the whole file, not with `raw`. On a partial read
                // this separates "read more" from "cannot be", so a bogus length is never chased.
                const bool within_file = length >= 0 && static_cast<std::uint64_t>(length) <= file_size - pos;
                // The size cap is tested before any more bytes are requested, so a huge declared
                // blob fails without being read.
                if (within_file && length > static_cast<std::int64_t>(MAX_TAG_PAYLOAD_BYTES)) {
                    throw InvalidValueError(velorin::format(
                        "{}: {} tag {} declares a payload of {} bytes; a header tag holds at most 64 MB", where, kind,
                        quoted_text(ident), velorin::grouped(length)));
                }
                // Example: a length of 13 pads to 16. With only 10 bytes held past `pos`, the
                // caller is asked for `pos + 16` bytes.
                if (within_file && !complete && (static_cast<std::uint64_t>(length) + 7) / 8 * 8 > remaining)
                    throw MoreBytesNeeded{pos + (static_cast<std::uint64_t>(length) + 7) / 8 * 8};
                // Once the data is complete, or the length cannot fit in the file at all, a
                // payload that runs past `raw` is an error.
                if (length < 0 || static_cast<std::uint64_t>(length) > remaining) {
                    throw InvalidValueError(
                        velorin::format("{}: invalid payload length for {} tag {}", where, kind, quoted_text(ident)));
                }
                const auto size = static_cast<std::size_t>(length);
                const std::string_view payload = raw.substr(pos, size);
                const std::size_t padded = (size + 7) / 8 * 8;
                // The padding must be present too, so a payload that ends exactly at end of file
                // without padding is refused.
                if (padded > remaining) {
                    throw InvalidValueError(velorin::format("{}: truncated payload for {} tag {}", where, kind, quoted_text(ident)));
                }
                pos += padded;
                if (entry.type == TY_ANSISTRING) {
                    // ANSI text is cut at its first NUL byte before decoding, so bytes after the
                    // NUL are ignored.
                    entry.value = decode_utf8_lenient(payload.substr(0, payload.find('\0')));
                } else if (entry.type == TY_WIDESTRING) {
                    // Wide text is cut after decoding, at the first U+0000, since a NUL in UTF-16
                    // is a two-byte unit.
                    std::u32string text = decode_utf16le_lenient(payload);
                    const auto nul = text.find(U'\0');
                    if (nul != std::u32string::npos) text.resize(nul);
                    entry.value = std::move(text);
                } else {
                    // Float arrays and blobs are kept as undecoded bytes.
                    entry.value = PhuBytes{std::string(payload)};
                }
                break;
            }
            default:
                // Records without a name are what follows a list that lacks its end tag.
                if (ident.empty())
                    throw InvalidValueError(velorin::format("{}: the {} tag header has no Header_End (no tag name "
                                                            "at byte {})",
                                                            where, kind, pos - PHU_TAG_RECORD_SIZE));
                throw InvalidValueError(velorin::format("{}: unsupported {} tag type 0x{:08X} for {}", where,
                                                        kind, entry.type, quoted_text(ident)));
        }
        // Header_End is stored like any other tag. `header_end` is the byte just past it, which
        // later bounds data offsets from below.
        const bool end = ident == "Header_End";
        // Repeated names accumulate in file order, so one name holds the entries for every curve
        // index.
        out.tags[std::move(ident)].push_back(std::move(entry));
        if (end) {
            out.header_end = static_cast<std::int64_t>(pos);
            return out;
        }
    }
}

}  // namespace

// The buffer counts as the whole file, so any overrun is reported as truncation and never as a
// request for more bytes.
PhuTags parse_tag_records(std::string_view raw, const std::filesystem::path& path, std::string_view kind) {
    return parse_tag_list(raw, raw.size(), path, kind);
}

PhuTags read_tagged_header(const FileReader& file, const std::filesystem::path& path, std::string_view magic_text,
                           std::string_view kind) {
    const std::string where = message_path(path);
    const std::uint64_t size = file.size();
    if (size < PHU_PREAMBLE_SIZE) throw InvalidValueError(velorin::format("{}: truncated {} header", where, kind));
    // Headers are small, but a tag may carry a blob (at most 64 MB): read on
    // while the list runs past the bytes read, and stop at its first error.
    std::string raw = file.read_at(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 16)));
    const std::string magic = ascii_field(std::string_view(raw).substr(0, 8));
    // The magic is checked before any tag is parsed, and the error quotes both the magic and the
    // version text.
    if (magic != magic_text) {
        throw InvalidValueError(velorin::format("{}: not a PicoQuant {}/{} file (magic={}, version={})", where, kind,
                                                magic_text, quoted_text(magic),
                                                quoted_text(ascii_field(std::string_view(raw).substr(8, 8)))));
    }
    while (true) {
        try {
            return parse_tag_list(raw, size, path, kind);
        } catch (const MoreBytesNeeded& more) {
            const std::uint64_t have = raw.size();
            // Each retry takes at least the requested bytes and at least doubles the buffer,
            // capped at the file size. Example: 65536 bytes held and 70000 needed gives 131072, or
            // fewer if the file is smaller. Once the whole file is held, no more requests arise,
            // so the loop ends.
            const std::uint64_t wanted = std::min<std::uint64_t>(size, std::max<std::uint64_t>(more.at_least, have * 2));
            raw += file.read_at(have, static_cast<std::size_t>(wanted - have));
        }
    }
}

}  // namespace internal

// The in-memory variant of read_tagged_header, with the magic fixed to PQHISTO.
PhuTags internal::_parse_phu_tags(std::string_view raw, const std::filesystem::path& path) {
    const std::string where = message_path(path);
    if (raw.size() < PHU_PREAMBLE_SIZE) throw InvalidValueError(where + ": truncated PHU header");
    const std::string magic = internal::ascii_field(raw.substr(0, 8));
    if (magic != "PQHISTO") {
        throw InvalidValueError(velorin::format("{}: not a PicoQuant PHU/PQHISTO file (magic={}, version={})",
                                                where, quoted_text(magic), quoted_text(internal::ascii_field(raw.substr(8, 8)))));
    }
    return internal::parse_tag_records(raw, path, "PHU");
}

// An entry with index -1 is preferred; otherwise the first entry of the name is used, whatever its
// index. `fallback` is returned only when the name is absent.
PhuValue internal::_tag_value(const PhuTagTable& tags, std::string_view name, const PhuValue& fallback) {
    const auto* entries = entries_of(tags, name);
    if (entries == nullptr || entries->empty()) return fallback;
    for (const auto& entry : *entries) {
        if (entry.index == -1) return entry.value;
    }
    return entries->front().value;
}

// The lookup order is the exact curve index, then index -1, then a name's only entry, but the last
// applies to curve 0 alone. Example: a name whose only entry has index 5 serves curve 0, while
// curve 1 gets nothing.
PhuValue internal::_curve_tag_value(const PhuTagTable& tags, std::string_view name, std::int64_t curve_index) {
    const auto* entries = entries_of(tags, name);
    if (entries == nullptr) return {};
    for (const auto& entry : *entries) {
        if (entry.index == curve_index) return entry.value;
    }
    for (const auto& entry : *entries) {
        if (entry.index == -1) return entry.value;
    }
    if (curve_index == 0 && entries->size() == 1) return entries->front().value;
    return {};
}

// A declared count wins even when it is wrong. Otherwise the distinct non-negative indices of two
// per-curve tags are counted. Example: CurveIndex on 0 and 1 and DataOffset on 0 to 2 give 3.
std::int64_t internal::_curve_count_from_tags(const PhuTagTable& tags, const std::filesystem::path& path) {
    const PhuValue declared = internal::_tag_value(tags, "HistoResult_NumberOfCurves");
    std::int64_t count = 0;
    if (const auto n = as_integer(declared)) {
        count = *n;
    } else {
        std::set<std::int32_t> indices;
        for (const char* name : {"HistResDscr_CurveIndex", "HistResDscr_DataOffset"}) {
            if (const auto* entries = entries_of(tags, name)) {
                for (const auto& entry : *entries) {
                    if (entry.index >= 0) indices.insert(entry.index);
                }
            }
        }
        count = static_cast<std::int64_t>(indices.size());
    }
    if (count < 1) throw InvalidValueError(message_path(path) + ": PHU file declares no histogram curves");
    return count;
}

// This is the same bin rule phu_curve applies through CurveLookup.
std::int64_t internal::_curve_bins(const PhuTagTable& tags, std::int64_t curve_index, const std::filesystem::path& path) {
    const std::int64_t bins = as_integer(internal::_curve_tag_value(tags, "HistResDscr_HistogramBins", curve_index)).value_or(0);
    if (bins < 1) {
        throw InvalidValueError(
            velorin::format("{}: could not determine bin count for PHU curve {}", message_path(path), curve_index));
    }
    return bins;
}

namespace {

// The file-wide facts every curve needs, from the one parse of the tags.
struct PhuLayout {
    std::int64_t curve_count;
    // Holds the BitsPerBin tag's value as read; check_bits_per_bin tests it against 16, 32 and 64,
    // and phu_curve divides it by 8.
    std::int64_t count_size;  // bytes per count: 2, 4 or 8
    std::string source_format;
};

// A missing BitsPerBin defaults to 32, while a non-numeric one becomes 0 and is refused later. A
// hardware name that strips to nothing falls back to "PicoQuant".
PhuLayout phu_layout(const PhuTags& parsed, const std::filesystem::path& path) {
    const PhuTagTable& tags = parsed.tags;
    const std::int64_t curve_count = internal::_curve_count_from_tags(tags, path);
    const PhuValue bits_value = internal::_tag_value(tags, "HistoResult_BitsPerBin", std::int64_t{32});
    const std::int64_t bits_per_bin = as_integer(bits_value).value_or(0);
    std::string name = internal::hardware_name(internal::_tag_value(tags, "HW_Type", std::u32string(U"PicoQuant")));
    if (name.empty()) name = "PicoQuant";
    return {curve_count, bits_per_bin, name + " PHU"};
}

// Kept apart from phu_layout so read_phu can validate the curve index first.
void check_bits_per_bin(const PhuLayout& layout, const std::filesystem::path& path) {
    const std::int64_t bits_per_bin = layout.count_size;
    if (bits_per_bin != 16 && bits_per_bin != 32 && bits_per_bin != 64) {
        throw InvalidValueError(velorin::format("{}: unsupported PHU BitsPerBin={}; supported values are 16, 32, and 64",
                                                message_path(path), bits_per_bin));
    }
}

// internal::_curve_tag_value for many curves: each name's entries are indexed once, so
// that loading every curve of a file stays linear in its number of tags.
class CurveLookup {
public:
    // Keeps a reference to the table and pointers into its entry vectors, so the table must
    // outlive the lookup and stay unchanged.
    explicit CurveLookup(const PhuTagTable& tags) : tags_(tags) {}

    // Gives the same results as internal::_curve_tag_value, but each name is scanned only once.
    PhuValue value(std::string_view name, std::int64_t curve_index) {
        const NameIndex& index = index_for(name);
        if (const auto it = index.by_curve.find(curve_index); it != index.by_curve.end()) return *it->second;
        if (index.whole != nullptr) return *index.whole;
        if (curve_index == 0 && index.only != nullptr) return *index.only;
        return {};
    }

private:
    struct NameIndex {
        std::unordered_map<std::int64_t, const PhuValue*> by_curve;  // first entry of each index
        const PhuValue* whole = nullptr;                              // first entry with index -1
        const PhuValue* only = nullptr;                               // the entry, when the name has exactly one
    };
    const NameIndex& index_for(std::string_view name) {
        const auto found = cache_.find(name);
        if (found != cache_.end()) return found->second;
        NameIndex index;
        if (const auto* entries = entries_of(tags_, name)) {
            for (const auto& entry : *entries) {
                // try_emplace keeps the first entry of each index, matching the first-match scan
                // of _curve_tag_value.
                index.by_curve.try_emplace(entry.index, &entry.value);
                if (entry.index == -1 && index.whole == nullptr) index.whole = &entry.value;
            }
            if (entries->size() == 1) index.only = &entries->front().value;
        }
        // The transparent comparator lets the cache be searched with a string_view and no copy.
        return cache_.emplace(std::string(name), std::move(index)).first->second;
    }
    const PhuTagTable& tags_;
    std::map<std::string, NameIndex, std::less<>> cache_;
};

// Reads of small curves served from one 64 KiB block at a time, so that many
// short curves side by side cost a few reads rather than one each.
class BlockReader {
public:
    explicit BlockReader(const internal::FileReader& file) : file_(file) {}
    // The caller must keep `offset + count` within the file; phu_curve checks this before reading.
    std::string read(std::uint64_t offset, std::size_t count) {
        constexpr std::uint64_t block = 1 << 16;
        // A request larger than a block bypasses the cache and leaves the cached block untouched.
        if (count > block) return file_.read_at(offset, count);
        // On a miss, a new block is loaded starting at `offset`, reaching 64 KiB or the end of
        // file. Example: 4096-byte curves at 1000 and 5096 share the block that begins at 1000.
        if (offset < start_ || offset + count > start_ + data_.size()) {
            start_ = offset;
            data_ = file_.read_at(offset, static_cast<std::size_t>(std::min(block, file_.size() - offset)));
        }
        return data_.substr(static_cast<std::size_t>(offset - start_), count);
    }

private:
    const internal::FileReader& file_;
    std::uint64_t start_ = 0;
    std::string data_;
};

// One curve, its counts read from the file only once their extent is known to lie inside it.
LoadedCurve phu_curve(BlockReader& file, std::uint64_t file_size, CurveLookup& tags, const PhuTags& parsed,
                           const PhuLayout& layout, std::int64_t curve_index, const std::filesystem::path& path) {
    const std::string where = message_path(path);
    // A missing or non-numeric bin count becomes 0 and is refused.
    const std::int64_t bins = as_integer(tags.value("HistResDscr_HistogramBins", curve_index)).value_or(0);
    if (bins < 1) {
        throw InvalidValueError(velorin::format("{}: could not determine bin count for PHU curve {}", where, curve_index));
    }

    const auto offset = as_integer(tags.value("HistResDscr_DataOffset", curve_index));
    if (!offset) {
        throw InvalidValueError(velorin::format("{}: missing data offset for PHU curve {}", where, curve_index));
    }
    // Data may not start inside the tag list, including Header_End and any tag payloads.
    if (*offset < parsed.header_end) {
        throw InvalidValueError(velorin::format(
            "{}: invalid data offset for PHU curve {}; it points inside the tag header", where, curve_index));
    }
    // Converts bits to bytes, for example 32 to 4.
    const std::int64_t count_size = layout.count_size / 8;
    const auto size = static_cast<std::int64_t>(file_size);
    // offset + bins * count_size > size, without overflow for any 64-bit values.
    if (*offset > size || bins > (size - *offset) / count_size) {
        throw InvalidValueError(velorin::format("{}: truncated PHU data for curve {} at byte offset {}", where,
                                                curve_index, *offset));
    }

    // The bounds check keeps `bins * count_size` within the file size, so the product cannot
    // overflow.
    const std::string raw = file.read(static_cast<std::uint64_t>(*offset), static_cast<std::size_t>(bins * count_size));
    std::vector<double> counts(static_cast<std::size_t>(bins));
    const auto width = static_cast<std::size_t>(count_size);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::size_t at = i * width;
        switch (width) {
            // 16-bit and 32-bit counts are exact in double; 64-bit counts above 2^53 are rounded.
            case 2: counts[i] = read_le<std::uint16_t>(raw, at); break;
            case 4: counts[i] = read_le<std::uint32_t>(raw, at); break;
            default: counts[i] = static_cast<double>(read_le<std::uint64_t>(raw, at)); break;
        }
    }

    const char* resolution_tag = "HistResDscr_MDescResolution";
    // The fallback is taken only when the per-curve tag is absent. A present but non-numeric value
    // is not replaced, and it fails below.
    PhuValue resolution_value = tags.value(resolution_tag, curve_index);
    if (!has_value(resolution_value)) {
        resolution_tag = "MeasDesc_Resolution";
        resolution_value = tags.value(resolution_tag, curve_index);
    }
    // The resolution is stored in seconds. Example: 4e-12 s gives 0.004 ns.
    const double bin_width_ns = as_real(resolution_value).value_or(0.0) * 1000000000.0;
    if (!std::isfinite(bin_width_ns) || !(bin_width_ns > 0.0)) {
        throw InvalidValueError(velorin::format(
            "{}: missing or invalid histogram resolution for PHU curve {}", where, curve_index));
    }
    if (!plausible_bin_width_ns(bin_width_ns)) {
        // The message names the tag the width came from and gives it back in seconds.
        throw InvalidValueError(velorin::format(
            "{}: histogram resolution of PHU curve {} ({} = {:.6g} s) lies outside 1e-15 to 0.001 s", where,
            curve_index, resolution_tag, bin_width_ns * 1e-9));
    }

    LoadedCurve payload;
    payload.path = path;
    payload.counts = std::move(counts);
    payload.channels_declared = bins;
    payload.bin_width_ns = bin_width_ns;
    payload.source_format = layout.source_format;
    payload.curve_index = curve_index;
    payload.curve_count = layout.curve_count;
    // The hardware input a curve was recorded from, when the file names it.
    if (const auto channel = as_integer(tags.value("HistResDscr_HWInpChan", curve_index))) {
        // `channel` stays at its default when the tag is absent or non-numeric; the excitation
        // period below follows the same rule.
        payload.channel = *channel;
    }
    if (const auto rate = as_integer(tags.value("HistResDscr_SyncRate", curve_index)))
        payload.excitation_period_ns = internal::sync_period_ns(static_cast<double>(*rate));
    return payload;
}

}  // namespace

LoadedCurve read_phu(const std::filesystem::path& path, std::int64_t curve_index) {
    const std::filesystem::path resolved = resolve_path(path);
    const internal::FileReader file(resolved);
    const PhuTags parsed = internal::read_tagged_header(file, resolved, "PQHISTO", "PHU");
    const PhuLayout layout = phu_layout(parsed, resolved);
    // The curve index is checked before BitsPerBin, so a bad index is reported first.
    internal::_validate_curve_index(curve_index, layout.curve_count, resolved);
    check_bits_per_bin(layout, resolved);
    BlockReader reader(file);
    CurveLookup lookup(parsed.tags);
    return phu_curve(reader, file.size(), lookup, parsed, layout, curve_index, resolved);
}

std::vector<LoadedCurve> read_phu_curves(const std::filesystem::path& path) {
    const std::filesystem::path resolved = resolve_path(path);
    const internal::FileReader file(resolved);
    const PhuTags parsed = internal::read_tagged_header(file, resolved, "PQHISTO", "PHU");
    const PhuLayout layout = phu_layout(parsed, resolved);
    // BitsPerBin is checked once, before any curve is read.
    check_bits_per_bin(layout, resolved);

    // Bounds against a header that claims absurd numbers of curves (whole-file
    // tags may serve any number of them): a curve that does not share its data
    // needs its own 48-byte data-offset tag and at least one count of at least
    // 2 bytes, and all counts together cannot exceed what the file holds.
    const auto file_size = static_cast<std::int64_t>(file.size());
    const auto refuse = [&] {
        throw InvalidValueError(velorin::format("{}: PHU file declares {} histogram curves, more than its data can hold",
                                                message_path(resolved), layout.curve_count));
    };
    // Each curve beyond the first needs at least a 48-byte tag plus 2 bytes of counts. Example: a
    // 10000-byte file may declare at most 200 curves. A single curve always passes this check.
    if (layout.curve_count > 1 && layout.curve_count > file_size / 50) refuse();
    std::int64_t total_bins = 0;
    BlockReader reader(file);
    CurveLookup lookup(parsed.tags);
    std::vector<LoadedCurve> curves;
    curves.reserve(static_cast<std::size_t>(layout.curve_count));
    for (std::int64_t index = 0; index < layout.curve_count; ++index) {
        // Curve 0's bins are checked against the file when it is read, so the sum cannot overflow.
        const std::int64_t bins =
            std::max<std::int64_t>(0, as_integer(lookup.value("HistResDscr_HistogramBins", index)).value_or(0));
        // The running total may not exceed half the file size, since each count takes at least 2
        // bytes. Example: a 1000-byte file holds at most 500 bins across all curves.
        if (index > 0 && bins > file_size / 2 - total_bins) refuse();
        total_bins += bins;
        // Curves are read in index order, and the first invalid curve aborts the whole list.
        curves.push_back(phu_curve(reader, file.size(), lookup, parsed, layout, index, resolved));
    }
    return curves;
}

}  // namespace velorin::histogram_file_io
