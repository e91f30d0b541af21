// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/config_text.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/quoting.h"

namespace velorin::backend {

namespace {

using nlohmann::json;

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
    throw ConfigTextError(format("{}: field '{}' expects {}, got {}", source, field.name, expected_kind(field), given));
}

// A JSON scalar as a message shows it: short, quoted, escaped.
std::string shown_json(const json& value) {
    if (value.is_string()) return quoted_excerpt(value.get_ref<const std::string&>());
    return escaped(value.dump(-1, ' ', false, json::error_handler_t::replace));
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

constexpr std::string_view BOOTSTRAP_SAMPLES_KEY = "bootstrap_samples";
constexpr std::string_view BOOTSTRAP_SEED_KEY = "bootstrap_seed";

// A bootstrap key's value: a whole JSON number ≥ 0 within the 64-bit range.
std::int64_t bootstrap_value(std::string_view key, const json& value, std::string_view source) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
    throw ConfigTextError(format("{}: field '{}' expects a whole number of at least 0, got {}", source, key,
                                 shown_json(value)));
}

// Applies the members of one JSON object while it is parsed. Nothing of the
// document is kept: each member is judged and applied as it arrives, and a
// container where a setting belongs is refused as it opens, so neither the
// nesting depth nor the size of the text reaches the memory or the stack.
void apply_json(FitConfig& config, std::string_view text, std::set<std::string>* given, std::string_view source,
                PresetBootstrap* bootstrap) {
    std::set<std::string> seen;
    const ConfigField* current = nullptr;
    std::string_view bootstrap_key;  // the bootstrap key whose value comes next, if any
    PresetBootstrap read;
    const auto not_an_object = [&] {
        throw ConfigTextError(format("{}: expected a JSON object of field names", source));
    };
    json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // The one object that is kept (empty): members are applied, not stored.
                if (depth == 0 && event == json::parse_event_t::object_start) return true;
                if (depth == 0) not_an_object();
                if (!bootstrap_key.empty())
                    throw ConfigTextError(format("{}: field '{}' expects a whole number of at least 0, got {}", source,
                                                 bootstrap_key,
                                                 event == json::parse_event_t::object_start ? "an object" : "an array"));
                if (current == nullptr) not_an_object();
                bad_value(source, *current, event == json::parse_event_t::object_start ? "an object" : "an array");
            case json::parse_event_t::key: {
                const std::string& name = parsed.get_ref<const std::string&>();
                if (!seen.insert(name).second)
                    throw ConfigTextError(format("{}: field '{}' is given twice", source, name));
                bootstrap_key = name == BOOTSTRAP_SAMPLES_KEY ? BOOTSTRAP_SAMPLES_KEY
                                : name == BOOTSTRAP_SEED_KEY  ? BOOTSTRAP_SEED_KEY
                                                              : std::string_view();
                current = bootstrap_key.empty() ? find_config_field(name) : nullptr;
                if (current == nullptr && bootstrap_key.empty())
                    throw ConfigTextError(format("{}: {}", source, unknown_field_text(name)));
                return false;
            }
            case json::parse_event_t::value:
                if (depth == 0) not_an_object();
                if (bootstrap_key == BOOTSTRAP_SAMPLES_KEY)
                    read.samples = bootstrap_value(bootstrap_key, parsed, source);
                else if (bootstrap_key == BOOTSTRAP_SEED_KEY)
                    read.seed = bootstrap_value(bootstrap_key, parsed, source);
                else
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
        throw ConfigTextError(format("{}: not valid JSON: {}", source, parser_reason(e)));
    } catch (const json::exception& e) {
        throw ConfigTextError(format("{}: not valid JSON: {}", source, parser_reason(e)));
    }
    seen.erase(std::string(BOOTSTRAP_SAMPLES_KEY));
    seen.erase(std::string(BOOTSTRAP_SEED_KEY));
    if (given != nullptr) given->insert(seen.begin(), seen.end());
    if (bootstrap != nullptr) *bootstrap = read;
}

}  // namespace

std::string_view expected_field_kind(const ConfigField& field) { return expected_kind(field); }

void apply_config_json(FitConfig& config, std::string_view json_text, std::string_view source,
                       std::set<std::string>* given, PresetBootstrap* bootstrap) {
    apply_json(config, json_text, given, source, bootstrap);
}

std::string config_preset_text(const FitConfig& config, const PresetBootstrap& bootstrap) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& field : CONFIG_FIELDS)
        std::visit([&](auto member) { object[std::string(field.name)] = config.*member; }, field.member);
    if (bootstrap.samples) object[std::string(BOOTSTRAP_SAMPLES_KEY)] = *bootstrap.samples;
    if (bootstrap.seed) object[std::string(BOOTSTRAP_SEED_KEY)] = *bootstrap.seed;
    return object.dump(2) + "\n";
}

std::vector<std::string> settings_reference() {
    const FitConfig defaults;
    // The preset text holds each default as JSON writes it, one field per line.
    const json values = json::parse(config_preset_text(defaults));
    std::vector<std::string> lines;
    for (const ConfigField& field : CONFIG_FIELDS) {
        lines.push_back(format("{}\t{}\t{}\t{}", field.name, expected_field_kind(field),
                               values.at(std::string(field.name)).dump(), field.description));
    }
    return lines;
}

}  // namespace velorin::backend
