// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/config_text.h"

#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/format.h"

namespace velorin::backend {

namespace {

const ConfigField* find_field(std::string_view name) {
    for (const auto& field : internal::CONFIG_FIELDS)
        if (field.name == name) return &field;
    return nullptr;
}

[[noreturn]] void bad_value(std::string_view source, std::string_view field, std::string_view expected,
                            std::string_view given) {
    throw ConfigTextError(format("{}: field '{}' expects {}, got {}", source, field, expected, given));
}

// The JSON type must match the field's type: any number for a real, a whole
// number for an integer.
void set_from_json(FitConfig& config, const ConfigField& field, const nlohmann::json& value, std::string_view source) {
    const std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!value.is_string()) bad_value(source, field.name, "a text", shown);
                config.*member = value.get<std::string>();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!value.is_boolean()) bad_value(source, field.name, "a boolean (true or false)", shown);
                config.*member = value.get<bool>();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                if (value.is_number_integer() && !value.is_number_unsigned()) {
                    config.*member = value.get<std::int64_t>();
                } else if (value.is_number_unsigned() &&
                           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
                    config.*member = static_cast<std::int64_t>(value.get<std::uint64_t>());
                } else {
                    bad_value(source, field.name, "a 64-bit integer", shown);
                }
            } else {
                if (!value.is_number()) bad_value(source, field.name, "a real number", shown);
                config.*member = value.get<double>();
            }
        },
        field.member);
}

}  // namespace

void apply_config_json(FitConfig& config, std::string_view json_text, std::string_view source,
                       std::set<std::string>* given) {
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::parse_error& e) {
        throw ConfigTextError(format("{}: not valid JSON: {}", source, e.what()));
    }
    if (!object.is_object()) throw ConfigTextError(format("{}: expected a JSON object of field names", source));
    for (const auto& [name, value] : object.items()) {
        const ConfigField* field = find_field(name);
        if (field == nullptr) throw ConfigTextError(format("{}: unknown field '{}'", source, name));
        set_from_json(config, *field, value, source);
        if (given != nullptr) given->insert(name);
    }
}

std::string config_preset_text(const FitConfig& config) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& field : internal::CONFIG_FIELDS)
        std::visit([&](auto member) { object[std::string(field.name)] = config.*member; }, field.member);
    return object.dump(2) + "\n";
}

}  // namespace velorin::backend
