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

#include "common/errors.h"
#include "common/format.h"
#include "common/log.h"
#include "common/paths.h"
#include "laplace_fit_backend/config_text.h"
#include "laplace_fit_backend/decay_settings.h"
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
    if (!config_json_text.empty()) backend::apply_config_json(config, config_json_text, "CONFIG.json", &given);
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
    backend::adopt_decay_settings(config, decay,
                                  {.dt = given.contains("dt"),
                                   .maxtime = given.contains("maxtime"),
                                   .start_data = given.contains("start_data")});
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
