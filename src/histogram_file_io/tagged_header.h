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

// Parses the tag records of `raw` from byte 16 until "Header_End". `kind`
// ("PHU", "PTU") names the format in messages ("{path}: truncated {kind} tag
// header", ...). The magic is not checked here.
PhuTags parse_tag_records(std::string_view raw, const std::filesystem::path& path, std::string_view kind);

// Checks the 8-byte magic against `magic_text` ("PQHISTO", "PQTTTR") and parses
// the tag list, reading from the file only as much as the list needs. Throws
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
