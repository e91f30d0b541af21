// SPDX-License-Identifier: MIT
// The fit configuration of `velorin-cli fit`: the FitConfig defaults, then the
// members of a JSON file (--config), then each --set FIELD=VALUE in order.
// Everything here is a usage error when it fails: the user wrote something
// the command cannot read. Messages name the file or "--set" and the field,
// and quote what was written with velorin::quoted.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "laplace_fit_backend/file_replacement.h"
#include "laplace_fit_backend/fit_config.h"

namespace velorin::cli {

// A command line that asks for something the command cannot do; the commands
// turn it into a usage error (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A configuration the user wrote that cannot be read: an unknown field, a value
// of the wrong type or one that does not parse, a file that is empty, too
// large, not JSON or names a field twice.
class ConfigUsageError : public UsageError {
public:
    using UsageError::UsageError;
};

// The files that the outputs of one command write (backend::output_destinations),
// with its refusals of an empty path or two outputs naming one file turned
// into UsageError. A destination that is not a regular file stays a
// FileAccessError.
std::vector<std::filesystem::path> checked_output_destinations(const std::vector<backend::OutputRequest>& outputs);

// Largest configuration file read, in bytes (1 MB); the 35 settings need
// well under 2 kB.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1u << 20;

// The configuration from the defaults, the JSON text of a configuration file
// (empty: none) and the --set items in order. `source` names the text in
// messages (the file's path). `given` receives the names of the fields that
// were set. The JSON is checked while it is parsed: the text must be one flat
// object, and a field's value is judged by its JSON type before it is used,
// so an array or object value is refused where it opens, however deeply it
// would nest. Throws ConfigUsageError.
backend::FitConfig assemble_fit_config(const std::string& config_json_text, const std::vector<std::string>& sets,
                                       std::set<std::string>& given, std::string_view source = "CONFIG.json");

// The same, reading the configuration file at `config_path` when given: it must
// be a regular file (links followed) of at most MAX_CONFIG_FILE_BYTES and not
// empty. Throws MissingFileError / FileAccessError from reading the file
// ("{path}: no such file", "{path}: not a regular file") and ConfigUsageError
// for its content or size ("{path}: ...").
backend::FitConfig assemble_fit_config_from(const std::optional<std::filesystem::path>& config_path,
                                            const std::vector<std::string>& sets, std::set<std::string>& given);

}  // namespace velorin::cli
