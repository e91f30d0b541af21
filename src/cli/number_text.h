// SPDX-License-Identifier: MIT
// Whole numbers typed on the command line. Parsed here rather than by CLI11,
// which would also take "true", hexadecimal or octal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velorin::cli {

// A decimal integer with an optional sign ("+" or "-") within the 64-bit range,
// and nothing else; nullopt otherwise (also for an empty text).
std::optional<std::int64_t> parse_integer(std::string_view text);

// A finite decimal real ("1.5", "-2e-3", optional "+"), whatever the C
// locale's decimal separator, and nothing else; nullopt otherwise.
std::optional<double> parse_real(std::string_view text);

}  // namespace velorin::cli
