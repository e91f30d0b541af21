// SPDX-License-Identifier: MIT
// The PicoQuant tagged header shared by PHU histograms and PTU time-tagged
// files: the tag list parser and value conversions (implemented with the PHU
// reader). Internal to this module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "histogram_file_io/file_bytes.h"
#include "histogram_file_io/phu_reader.h"

namespace velorin::histogram_file_io::internal {

// Largest payload of one header tag (text, array or blob) that is read, in
// bytes: real headers hold a few kB, an embedded image a few MB.
inline constexpr std::uint64_t MAX_TAG_PAYLOAD_BYTES = std::uint64_t{64} << 20;

// Parses the tag records of `raw` from byte 16 until "Header_End". `kind`
// ("PHU", "PTU") names the format in messages ("{path}: truncated {kind} tag
// header", ...; "{path}: {kind} tag '{name}' declares a payload of {n} bytes;
// a header tag holds at most 64 MB" without reading it; "{path}: the {kind}
// tag header has no Header_End (no tag name at byte {offset})" when the list
// runs into nameless records). The magic is not checked here.
PhuTags parse_tag_records(std::string_view raw, const std::filesystem::path& path, std::string_view kind);

// Checks the 8-byte magic against `magic_text` ("PQHISTO", "PQTTTR") and parses
// the tag list, reading from the file only as much as the list needs (forward,
// in steps that at most double what was read or reach the end of a payload of
// at most 64 MB) and stopping at the list's first error. Throws
// "{path}: truncated {kind} header" below 16 bytes, "{path}: not a PicoQuant
// {kind}/{magic_text} file (magic='…', version='…')" and the parse's errors.
PhuTags read_tagged_header(const FileReader& file, const std::filesystem::path& path, std::string_view magic_text,
                           std::string_view kind);

// A numeric tag value as an integer (floats truncated toward zero, clamped to
// 64 bits); nothing for text, bytes, none and non-finite floats.
std::optional<std::int64_t> as_integer(const PhuValue& value);
// A numeric tag value as a double; nothing for text, bytes and none.
std::optional<double> as_real(const PhuValue& value);
bool has_value(const PhuValue& value);
// The HW_Type text without a trailing "4N", "2N", "2C" or "4C" word; empty when not text.
std::string hardware_name(const PhuValue& value);

}  // namespace velorin::histogram_file_io::internal
