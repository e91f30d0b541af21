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

using backend::FitConfig;

std::optional<std::int64_t> parse_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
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

void adopt_decay_settings(FitConfig& config, const std::set<std::string>& given, const backend::PicoHarpData& decay) {
    backend::adopt_decay_settings(config, decay,
                                  {.dt = given.contains("dt"),
                                   .maxtime = given.contains("maxtime"),
                                   .start_data = given.contains("start_data")});
}

void run_fit_command(const FitRequest& request) {
    std::vector<backend::OutputRequest> outputs;
    if (request.out) outputs.push_back({"--out", *request.out, backend::result_archive_path});
    if (request.traces) outputs.push_back({"--traces", *request.traces, backend::trace_file_path});
    checked_output_destinations(outputs);
    std::set<std::string> given;
    FitConfig config = assemble_fit_config_from(request.config, request.sets, given);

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
    command->callback([options, command] {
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
        if (command->count("--out") > 0) request.out = options->out;
        if (command->count("--traces") > 0) request.traces = options->traces;
        try {
            run_fit_command(request);
        } catch (const UsageError& e) {
            throw CLI::ValidationError(e.what());
        }
    });
    return command;
}

}  // namespace velorin::cli
