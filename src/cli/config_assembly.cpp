// SPDX-License-Identifier: MIT
#include "cli/config_assembly.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/quoting.h"
#include "histogram_file_io/file_bytes.h"

namespace velorin::cli {

namespace {

using backend::ConfigField;
using backend::FitConfig;
using nlohmann::json;

const ConfigField* find_field(std::string_view name) {
    for (const auto& field : backend::internal::CONFIG_FIELDS)
        if (field.name == name) return &field;
    return nullptr;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_real(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<bool> parse_boolean(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "true" || lower == "1") return true;
    if (lower == "false" || lower == "0") return false;
    return std::nullopt;
}

// What a field takes, in the words of the messages.
std::string_view expected_kind(const ConfigField& field) {
    return std::visit(
        [](auto member) -> std::string_view {
            using T = std::remove_reference_t<decltype(std::declval<FitConfig&>().*member)>;
            if constexpr (std::is_same_v<T, std::string>) return "a text";
            else if constexpr (std::is_same_v<T, bool>) return "a boolean (true or false)";
            else if constexpr (std::is_same_v<T, std::int64_t>) return "a 64-bit integer";
            else return "a real number";
        },
        field.member);
}

[[noreturn]] void bad_value(std::string_view source, const ConfigField& field, std::string_view given) {
    throw ConfigUsageError(format("{}: field '{}' expects {}, got {}", source, field.name, expected_kind(field), given));
}

// A JSON scalar as a message shows it: short, quoted, escaped.
std::string shown_json(const json& value) {
    if (value.is_string()) return quoted_excerpt(value.get_ref<const std::string&>());
    return escaped(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// One --set value, parsed by the type of its field.
void set_from_text(FitConfig& config, const ConfigField& field, std::string_view text) {
    const std::string shown = quoted_excerpt(text);
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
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

// One scalar member of the JSON object: its JSON type must match the field's
// type (any JSON number for a real, a whole JSON number for an integer).
void set_from_json(FitConfig& config, const ConfigField& field, const json& value, std::string_view source) {
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!value.is_string()) bad_value(source, field, shown_json(value));
                config.*member = value.get<std::string>();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!value.is_boolean()) bad_value(source, field, shown_json(value));
                config.*member = value.get<bool>();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                if (value.is_number_integer() && !value.is_number_unsigned()) {
                    config.*member = value.get<std::int64_t>();
                } else if (value.is_number_unsigned() &&
                           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
                    config.*member = static_cast<std::int64_t>(value.get<std::uint64_t>());
                } else {
                    bad_value(source, field, shown_json(value));
                }
            } else {
                if (!value.is_number()) bad_value(source, field, shown_json(value));
                config.*member = value.get<double>();
            }
        },
        field.member);
}

// nlohmann's message without its "[json.exception.parse_error.101] " prefix.
std::string parser_reason(const json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return escaped(text);
}

bool only_white_space(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Applies the members of one JSON object while it is parsed. Nothing of the
// document is kept: each member is judged and applied as it arrives, and a
// container where a setting belongs is refused as it opens, so neither the
// nesting depth nor the size of the text reaches the memory or the stack.
void apply_json(FitConfig& config, const std::string& text, std::set<std::string>& given, std::string_view source) {
    std::set<std::string> seen;
    const ConfigField* current = nullptr;
    const auto not_an_object = [&] {
        throw ConfigUsageError(format("{}: expected a JSON object of field names", source));
    };
    json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // The one object that is kept (empty): members are applied, not stored.
                if (depth == 0 && event == json::parse_event_t::object_start) return true;
                if (depth == 0 || current == nullptr) not_an_object();
                bad_value(source, *current, event == json::parse_event_t::object_start ? "an object" : "an array");
            case json::parse_event_t::key: {
                const std::string& name = parsed.get_ref<const std::string&>();
                current = find_field(name);
                if (current == nullptr) throw ConfigUsageError(format("{}: unknown field {}", source, quoted_text(name)));
                if (!seen.insert(name).second)
                    throw ConfigUsageError(format("{}: field '{}' is given twice", source, name));
                return false;
            }
            case json::parse_event_t::value:
                if (depth == 0) not_an_object();
                set_from_json(config, *current, parsed, source);
                return false;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                return false;
        }
        return false;
    };
    try {
        const json kept = json::parse(text, on_event);  // an empty object: members were applied, not stored
        (void)kept;
    } catch (const json::out_of_range& e) {
        // The lexer's number overflow (1e999): the only out_of_range of parsing.
        if (current != nullptr) bad_value(source, *current, "a number beyond the 64-bit range");
        throw ConfigUsageError(format("{}: not valid JSON: {}", source, parser_reason(e)));
    } catch (const json::exception& e) {
        throw ConfigUsageError(format("{}: not valid JSON: {}", source, parser_reason(e)));
    }
    given.insert(seen.begin(), seen.end());
}

}  // namespace

FitConfig assemble_fit_config(const std::string& config_json_text, const std::vector<std::string>& sets,
                              std::set<std::string>& given, std::string_view source) {
    FitConfig config;
    if (!config_json_text.empty()) apply_json(config, config_json_text, given, source);
    for (const std::string& item : sets) {
        const auto eq = item.find('=');
        if (eq == std::string::npos)
            throw ConfigUsageError(format("--set: expected FIELD=VALUE, got {}", quoted_text(item)));
        const std::string name = item.substr(0, eq);
        const ConfigField* field = find_field(name);
        if (field == nullptr) throw ConfigUsageError(format("--set: unknown field {}", quoted_text(name)));
        set_from_text(config, *field, std::string_view(item).substr(eq + 1));
        given.insert(name);
    }
    return config;
}

FitConfig assemble_fit_config_from(const std::optional<std::filesystem::path>& config_path,
                                   const std::vector<std::string>& sets, std::set<std::string>& given) {
    if (!config_path) return assemble_fit_config({}, sets, given);
    const std::filesystem::path resolved = resolve_path(*config_path);
    const std::string source = histogram_file_io::internal::message_path(resolved);
    // One byte beyond the limit tells an oversized file from one of exactly 1 MB.
    const std::string text = histogram_file_io::internal::read_file_prefix(resolved, MAX_CONFIG_FILE_BYTES + 1);
    if (text.size() > MAX_CONFIG_FILE_BYTES)
        throw ConfigUsageError(format("{}: a configuration file holds at most 1 MB ({} bytes)", source,
                                      MAX_CONFIG_FILE_BYTES));
    if (only_white_space(text)) throw ConfigUsageError(format("{}: the configuration file is empty", source));
    return assemble_fit_config(text, sets, given, source);
}

}  // namespace velorin::cli

namespace velorin::cli {

std::vector<std::filesystem::path> checked_output_destinations(const std::vector<backend::OutputRequest>& outputs) {
    try {
        return backend::output_destinations(outputs);
    } catch (const InvalidValueError& e) {
        throw UsageError(e.what());
    }
}

}  // namespace velorin::cli
