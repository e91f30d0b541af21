// SPDX-License-Identifier: MIT
#include "cli/config_assembly.h"
#include "cli/number_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <variant>

#include "laplace_fit_backend/config_text.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/path_messages.h"
#include "common/paths.h"
#include "common/quoting.h"
#include "histogram_file_io/file_bytes.h"

namespace velorin::cli {

namespace {

using backend::ConfigField;
using backend::FitConfig;

// A leading '+' is dropped first because std::from_chars does not accept one, and the whole
// remaining text must be consumed: "2.5" and "+2.5" give 2.5, while "2.5x", "" and a lone "+" give
// nullopt.
std::optional<double> parse_real(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value outside the range of double makes from_chars report result_out_of_range, so it is
    // refused like text that does not parse.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Case is ignored, so "TRUE" and "True" give true; only the four spellings are accepted, and "
// true" with a space gives nullopt.
std::optional<bool> parse_boolean(std::string_view text) {
    std::string lower(text);
    // The lambda takes unsigned char because passing a negative char to std::tolower is undefined.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "true" || lower == "1") return true;
    if (lower == "false" || lower == "0") return false;
    return std::nullopt;
}

// Always throws; `given` must already be quoted by the caller, so the message never carries the
// user's raw bytes.
[[noreturn]] void bad_value(std::string_view source, const ConfigField& field, std::string_view given) {
    throw ConfigUsageError(
        format("{}: field '{}' expects {}, got {}", source, field.name, backend::expected_field_kind(field), given));
}

// One --set value, parsed by the type of its field.
void set_from_text(FitConfig& config, const ConfigField& field, std::string_view text) {
    // Quoted once up front and used only by the failure paths below.
    const std::string shown = quoted_excerpt(text);
    // field.member holds a pointer to a FitConfig member, and std::visit instantiates the lambda
    // for each member type; the if constexpr chain then picks the parser, with every type other
    // than string, bool and int64 read as a real.
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                // A string field takes the text verbatim and cannot fail, so an empty value is
                // kept.
                config.*member = std::string(text);
            } else if constexpr (std::is_same_v<T, bool>) {
                const auto v = parse_boolean(text);
                if (!v) bad_value("--set", field, shown);
                config.*member = *v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                const auto v = parse_integer(text);
                if (!v) bad_value("--set", field, shown);
                config.*member = *v;
            } else {
                const auto v = parse_real(text);
                if (!v) bad_value("--set", field, shown);
                config.*member = *v;
            }
        },
        field.member);
}

// Only the four white-space characters that JSON allows count; empty text gives true, so a
// zero-byte file counts as white space too.
bool only_white_space(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

// The JSON is applied before the --set items, so a --set overrides the file's value for the same
// field, and a later --set overrides an earlier one.
FitConfig assemble_fit_config(const std::string& config_json_text, const std::vector<std::string>& sets,
                              std::set<std::string>& given, std::string_view source) {
    FitConfig config;
    if (!config_json_text.empty()) {
        try {
            backend::apply_config_json(config, config_json_text, source, &given);
        } catch (const backend::ConfigTextError& e) {
            // The backend's message is kept as is; only the error type changes, so the command
            // reports it as a usage error.
            throw ConfigUsageError(e.what());
        }
    }
    for (const std::string& item : sets) {
        // The item is split at the first '=', so "a=b=c" names field "a" with value "b=c".
        const auto eq = item.find('=');
        if (eq == std::string::npos)
            throw ConfigUsageError(format("--set: expected FIELD=VALUE, got {}", quoted_text(item)));
        const std::string name = item.substr(0, eq);
        const ConfigField* field = backend::find_config_field(name);
        if (field == nullptr) throw ConfigUsageError("--set: " + backend::unknown_field_text(name));
        set_from_text(config, *field, std::string_view(item).substr(eq + 1));
        // A name is recorded only after its value parsed; repeating a --set leaves it in the set
        // once.
        given.insert(name);
    }
    return config;
}

FitConfig assemble_fit_config_from(const std::optional<std::filesystem::path>& config_path,
                                   const std::vector<std::string>& sets, std::set<std::string>& given) {
    // With no file, the text is empty, so no JSON is applied and the default source name is used.
    if (!config_path) return assemble_fit_config({}, sets, given);
    const std::filesystem::path resolved = resolve_path(*config_path);
    // `source` is the path as the user wrote it, for messages; `resolved` is the path actually
    // read.
    const std::string source = histogram_file_io::internal::message_path(*config_path);
    // One byte beyond the limit tells an oversized file from one of exactly 1 MB.
    const std::string text = with_given_path(*config_path, resolved, [&] {
        // Reads at most 1048577 bytes, so a huge file is never loaded whole.
        return histogram_file_io::internal::read_file_prefix(resolved, MAX_CONFIG_FILE_BYTES + 1);
    });
    if (text.size() > MAX_CONFIG_FILE_BYTES)
        throw ConfigUsageError(format("{}: a configuration file holds at most 1 MB ({} bytes)", source,
                                      MAX_CONFIG_FILE_BYTES));
    // A file of only white space is refused here, before JSON parsing, with a message that says
    // so.
    if (only_white_space(text)) throw ConfigUsageError(format("{}: the configuration file is empty", source));
    return assemble_fit_config(text, sets, given, source);
}

}  // namespace velorin::cli

namespace velorin::cli {

// Only InvalidValueError becomes a UsageError; any other exception from output_destinations passes
// through unchanged.
std::vector<std::filesystem::path> checked_output_destinations(const std::vector<backend::OutputRequest>& outputs) {
    try {
        return backend::output_destinations(outputs);
    } catch (const InvalidValueError& e) {
        throw UsageError(e.what());
    }
}

}  // namespace velorin::cli
