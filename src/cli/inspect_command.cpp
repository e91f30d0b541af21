// SPDX-License-Identifier: MIT
#include "cli/inspect_command.h"
#include "cli/number_text.h"

#include <charconv>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::cli {

namespace {

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

struct InspectOptions {
    std::string path;
    std::string curve;
};

}  // namespace

std::string curves_to_json(const std::vector<histogram_file_io::LoadedCurve>& curves) {
    // nlohmann writes doubles with the shortest digits that read back to the
    // same value (and a ".0" on whole numbers), independent of the C locale.
    auto array = nlohmann::ordered_json::array();
    for (const auto& curve : curves) {
        nlohmann::ordered_json object;
        object["path"] = curve.path.string();
        object["counts"] = curve.counts;
        object["channels_declared"] = optional_json(curve.channels_declared);
        object["bin_width_ns"] = optional_json(curve.bin_width_ns);
        object["source_format"] = curve.source_format;
        object["curve_index"] = curve.curve_index;
        object["curve_count"] = curve.curve_count;
        object["time_origin_ns"] = optional_json(curve.time_origin_ns);
        object["channel"] = optional_json(curve.channel);
        array.push_back(std::move(object));
    }
    // A path that is not UTF-8 gets U+FFFD rather than failing the whole output.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void run_inspect(const std::filesystem::path& path, std::optional<std::int64_t> curve, std::ostream& out) {
    std::vector<histogram_file_io::LoadedCurve> curves;
    if (curve) {
        curves.push_back(backend::load_histogram(path, *curve));
    } else {
        curves = backend::load_histogram_curves(path);
    }
    // A file's warnings are the same for each of its curves: told once, on standard error.
    if (!curves.empty())
        for (const std::string& warning : curves.front().warnings) std::cerr << "Warning: " << warning << '\n';
    out << curves_to_json(curves) << '\n';
    out.flush();
}

CLI::App* add_inspect_command(CLI::App& app) {
    auto options = std::make_shared<InspectOptions>();
    CLI::App* command = app.add_subcommand(
        "inspect", "Print the curves of a histogram file (.phu, .ptu, .phd, .thd, marker or two-column ASCII) as JSON");
    command->footer(
        "Prints one JSON array of curve objects, curve 0 first, with the keys path, counts,\n"
        "channels_declared, bin_width_ns, source_format, curve_index, curve_count,\n"
        "time_origin_ns (null when the file does not state it) and channel (the input\n"
        "channel the curve was recorded on; null when the file does not say).\n"
        "Exit status: 0 success; 1 the file could not be loaded (the reason is the last\n"
        "line of standard error); 2 usage error.");
    command->add_option("PATH", options->path, "Histogram file")->required();
    command
        ->add_option("--curve", options->curve,
                     "Load only curve N (counted from 0) instead of every curve of the file")
        ->type_name("N")
        ->check(CLI::Validator(
            [](std::string& text) {
                return parse_integer(text) ? std::string() : "must be an integer, got '" + text + "'";
            },
            "", "integer"));
    command->callback([options] {
        std::optional<std::int64_t> curve;
        if (!options->curve.empty()) curve = parse_integer(options->curve);
        run_inspect(options->path, curve, std::cout);
    });
    return command;
}

}  // namespace velorin::cli
