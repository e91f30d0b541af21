// SPDX-License-Identifier: MIT
#include "cli/fit_command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <variant>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/format.h"
#include "common/log.h"
#include "common/paths.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/fit_summary.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "laplace_fit_backend/result_archive.h"
#include "laplace_fit_backend/trace_file.h"

namespace fs = std::filesystem;

namespace velorin::cli {

namespace {

using backend::ConfigField;
using backend::FitConfig;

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

[[noreturn]] void bad_value(std::string_view source, std::string_view field, std::string_view expected,
                            std::string_view given) {
    throw ConfigUsageError(format("{}: field '{}' expects {}, got {}", source, field, expected, given));
}

// One --set value, parsed by the type of its field.
void set_from_text(FitConfig& config, const ConfigField& field, std::string_view text) {
    const std::string shown = format("'{}'", text);
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                config.*member = std::string(text);
            } else if constexpr (std::is_same_v<T, bool>) {
                const auto v = parse_boolean(text);
                if (!v) bad_value("--set", field.name, "a boolean (true or false)", shown);
                config.*member = *v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                const auto v = parse_integer(text);
                if (!v) bad_value("--set", field.name, "a 64-bit integer", shown);
                config.*member = *v;
            } else {
                const auto v = parse_real(text);
                if (!v) bad_value("--set", field.name, "a real number", shown);
                config.*member = *v;
            }
        },
        field.member);
}

// One member of CONFIG.json: the JSON type must match the field's type (any
// JSON number for a real, a whole JSON number for an integer).
void set_from_json(FitConfig& config, const ConfigField& field, const nlohmann::json& value) {
    const std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!value.is_string()) bad_value("CONFIG.json", field.name, "a text", shown);
                config.*member = value.get<std::string>();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!value.is_boolean()) bad_value("CONFIG.json", field.name, "a boolean (true or false)", shown);
                config.*member = value.get<bool>();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                if (value.is_number_integer() && !value.is_number_unsigned()) {
                    config.*member = value.get<std::int64_t>();
                } else if (value.is_number_unsigned() &&
                           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
                    config.*member = static_cast<std::int64_t>(value.get<std::uint64_t>());
                } else {
                    bad_value("CONFIG.json", field.name, "a 64-bit integer", shown);
                }
            } else {
                if (!value.is_number()) bad_value("CONFIG.json", field.name, "a real number", shown);
                config.*member = value.get<double>();
            }
        },
        field.member);
}

std::string read_text_file(const fs::path& path) {
    const fs::path resolved = resolve_path(path);
    std::error_code ec;
    if (!fs::exists(resolved, ec)) throw MissingFileError(format("{}: no such file", resolved.string()));
    if (fs::is_directory(resolved, ec))
        throw FileAccessError(format("{}: cannot read the file: Is a directory", resolved.string()));
    std::ifstream in(resolved, std::ios::binary);
    if (!in) throw FileAccessError(format("{}: cannot read the file", resolved.string()));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FitOptions {
    std::string decay;
    std::string irf;
    std::string decay_curve;
    std::string irf_curve;
    std::string config;
    std::vector<std::string> sets;
    std::string out;
    std::string traces;
};

CLI::Validator integer_validator() {
    return CLI::Validator(
        [](std::string& text) { return parse_integer(text) ? std::string() : "must be an integer, got '" + text + "'"; },
        "", "integer");
}

}  // namespace

FitConfig assemble_fit_config(const std::string& config_json_text, const std::vector<std::string>& sets,
                              std::set<std::string>& given) {
    FitConfig config;
    if (!config_json_text.empty()) {
        nlohmann::json object;
        try {
            object = nlohmann::json::parse(config_json_text);
        } catch (const nlohmann::json::parse_error& e) {
            throw ConfigUsageError(format("CONFIG.json: not valid JSON: {}", e.what()));
        }
        if (!object.is_object()) throw ConfigUsageError("CONFIG.json: expected a JSON object of field names");
        for (const auto& [name, value] : object.items()) {
            const ConfigField* field = find_field(name);
            if (field == nullptr) throw ConfigUsageError(format("CONFIG.json: unknown field '{}'", name));
            set_from_json(config, *field, value);
            given.insert(name);
        }
    }
    for (const std::string& item : sets) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) throw ConfigUsageError(format("--set: expected FIELD=VALUE, got '{}'", item));
        const std::string name = item.substr(0, eq);
        const ConfigField* field = find_field(name);
        if (field == nullptr) throw ConfigUsageError(format("--set: unknown field '{}'", name));
        set_from_text(config, *field, std::string_view(item).substr(eq + 1));
        given.insert(name);
    }
    return config;
}

void adopt_decay_settings(FitConfig& config, const std::set<std::string>& given, const backend::PicoHarpData& decay) {
    if (!given.contains("dt")) config.dt = decay.bin_width_ns.value_or(0.128);
    const auto bins = static_cast<std::int64_t>(decay.counts.size());
    if (!given.contains("maxtime")) {
        // The record's own bin width when it has one; otherwise the width in force.
        const double record_stop = static_cast<double>(bins) * decay.bin_width_ns.value_or(config.dt);
        if (config.maxtime > record_stop) config.maxtime = record_stop;
    }
    if (!given.contains("start_data") && config.start_data >= bins)
        config.start_data = std::max<std::int64_t>(0, bins - 1);
}

void run_fit_command(const FitRequest& request) {
    std::set<std::string> given;
    const std::string json_text = request.config ? read_text_file(*request.config) : std::string();
    FitConfig config = assemble_fit_config(json_text, request.sets, given);

    const backend::PicoHarpData decay = backend::load_histogram(request.decay, request.decay_curve);
    std::optional<backend::PicoHarpData> irf;
    if (request.irf) irf = backend::load_histogram(*request.irf, request.irf_curve.value_or(0));
    adopt_decay_settings(config, given, decay);

    const backend::FitResult result = backend::run_fit(
        decay.counts, irf ? std::optional<backend::CountView>(irf->counts) : std::nullopt, config, decay.path,
        irf ? std::optional<fs::path>(irf->path) : std::nullopt, decay.curve_index,
        irf ? std::optional<std::int64_t>(irf->curve_index) : std::nullopt);

    for (const auto& row : backend::summary_rows(result)) log_line(row.quantity + "\t" + row.value);
    if (request.out) {
        const fs::path written = backend::save_result_npz(result, *request.out);
        log_line("Results exported to: " + written.string());
    }
    if (request.traces) {
        const fs::path destination = backend::trace_file_path(*request.traces);
        backend::write_trace_file(result, destination);
        log_line("Traces exported to: " + destination.string());
    }
}

CLI::App* add_fit_command(CLI::App& app) {
    auto options = std::make_shared<FitOptions>();
    CLI::App* command = app.add_subcommand(
        "fit", "Fit a decay and print the core's log and the numerical summary; optionally export the result "
               "archive (--out) and the fitted traces (--traces).");
    command->add_option("DECAY", options->decay, "Decay histogram file")->required();
    command->add_option("--irf", options->irf, "IRF histogram file (not needed with use_gaussian_irf=true)");
    command->add_option("--decay-curve", options->decay_curve, "Curve of the decay file, from 0 (default 0)")
        ->type_name("N")
        ->check(integer_validator());
    command->add_option("--irf-curve", options->irf_curve, "Curve of the IRF file, from 0 (default 0)")
        ->type_name("N")
        ->check(integer_validator());
    command->add_option("--config", options->config, "JSON object with any of the 32 configuration fields")
        ->type_name("CONFIG.json");
    command->add_option("--set", options->sets, "One configuration field, after CONFIG.json; repeatable")
        ->type_name("FIELD=VALUE")
        ->take_all()
        ->allow_extra_args(false);
    command->add_option("--out", options->out, "Write the result archive here (.npz)")->type_name("RESULT.npz");
    command->add_option("--traces", options->traces, "Write the fitted traces here (.txt)")->type_name("TRACES.txt");
    command->callback([options] {
        FitRequest request;
        request.decay = options->decay;
        if (!options->irf.empty()) request.irf = options->irf;
        if (!options->decay_curve.empty()) request.decay_curve = *parse_integer(options->decay_curve);
        if (!options->irf_curve.empty()) {
            if (!request.irf) throw CLI::ValidationError("--irf-curve", "needs --irf");
            request.irf_curve = *parse_integer(options->irf_curve);
        }
        if (!options->config.empty()) request.config = options->config;
        request.sets = options->sets;
        if (!options->out.empty()) request.out = options->out;
        if (!options->traces.empty()) request.traces = options->traces;
        try {
            run_fit_command(request);
        } catch (const ConfigUsageError& e) {
            throw CLI::ValidationError(e.what());
        }
    });
    return command;
}

}  // namespace velorin::cli
