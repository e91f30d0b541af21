// SPDX-License-Identifier: MIT
#include "cli/inspect_command.h"
#include "cli/number_text.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/errors.h"

#include "histogram_file_io/ptu_image_reader.h"
#include "laplace_fit_backend/histogram_loading.h"

namespace velorin::cli {

namespace {

// Turns an empty optional into JSON null and a present one into its value, so an absent fact still
// appears as a key.
template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Keeps the raw option text for the callback; the curve stays text until checked, and an empty
// text means --curve was not given.
struct InspectOptions {
    std::string path;
    std::string curve;
};

}  // namespace

std::string curves_to_json(const std::vector<histogram_file_io::LoadedCurve>& curves, const std::string& image_json) {
    // The image text is parsed once and the same object is copied into every curve; an empty text
    // leaves it null, so no curve gets an "image" key.
    const nlohmann::ordered_json image = image_json.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(image_json);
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
        if (!image.is_null()) object["image"] = image;
        array.push_back(std::move(object));
    }
    // A path that is not UTF-8 gets U+FFFD rather than failing the whole output.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Compares the extension without regard to case, so "scan.PTU" passes as well as "scan.ptu"; a
// name with no extension gives an empty text and fails.
bool named_ptu(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".ptu";
}

// The image facts of a scan: one pass over its records into a 1 × 1 × 1 cube,
// so that the counts are exact and the memory small.
std::string image_json(const std::filesystem::path& path) {
    histogram_file_io::PtuImageOptions options;
    const histogram_file_io::PtuImageHeader header = histogram_file_io::read_ptu_image_header(path);
    // The spatial bin is never smaller than the width and never below 2^20, which is what gives
    // the single pixel described above.
    options.space_bin = std::max<std::size_t>(header.pixels_x, 1u << 20);
    // Rounds the period's bins up to a power of two, e.g. 3125 to 4096, so one time bin spans the
    // whole period; a period of 0 bins is taken as 1.
    options.time_bin = std::bit_ceil(std::max<std::size_t>(header.bins_per_period, 1));
    options.keep_incomplete_frames = true;
    // The first read keeps incomplete frames, so its frame count and photon total include them.
    const histogram_file_io::PtuImage all = histogram_file_io::read_ptu_image(path, options);
    options.keep_incomplete_frames = false;
    std::size_t complete = 0;
    std::uint64_t in_incomplete = 0;
    try {
        // The second read drops incomplete frames; the photons it drops are subtracted from the
        // first total below, e.g. 1,000,000 in all and 40,000 dropped leaves 960,000.
        const histogram_file_io::PtuImage used = histogram_file_io::read_ptu_image(path, options);
        complete = used.frames_used;
        in_incomplete = used.photons_in_dropped_frames;
    } catch (const InvalidValueError&) {
        in_incomplete = all.photons_in_image;  // no complete frame
    }
    nlohmann::ordered_json j;
    j["width"] = header.pixels_x;
    // The height is the lines per frame the reader found; lines_declared beside it is what the
    // header states.
    j["height"] = all.lines_per_frame;
    j["lines_declared"] = header.lines_declared;
    j["frames_found"] = all.frames_found;
    j["frames_complete"] = complete;
    j["channels"] = all.channels;
    j["bidirectional"] = header.bidirectional;
    j["sin_correction_percent"] = header.sin_correction_percent;
    j["time_per_pixel_ms"] = header.time_per_pixel_ms;
    j["photons_in_image"] = all.photons_in_image - in_incomplete;
    j["photons_outside_lines"] = all.photons_outside_lines;
    j["photons_in_incomplete_frames"] = in_incomplete;
    return j.dump();
}

}  // namespace

void run_inspect(const std::filesystem::path& path, std::optional<std::int64_t> curve, std::ostream& out) {
    std::vector<histogram_file_io::LoadedCurve> curves;
    // A given curve index loads only that curve; without one, every curve of the file is loaded,
    // curve 0 first.
    if (curve) {
        curves.push_back(backend::load_histogram(path, *curve));
    } else {
        curves = backend::load_histogram_curves(path);
    }
    // A file's warnings are the same for each of its curves: told once, on standard error.
    if (!curves.empty())
        for (const std::string& warning : curves.front().warnings) std::cerr << "Warning: " << warning << '\n';
    // named_ptu is tested first, so only files named *.ptu are probed for line and frame markers;
    // every other file gets no image facts.
    const std::string image =
        named_ptu(path) && histogram_file_io::ptu_is_image(path) ? image_json(path) : std::string();
    // All loading and the image pass finish before anything is written, so a failure leaves out
    // untouched.
    out << curves_to_json(curves, image) << '\n';
    out.flush();
}

CLI::App* add_inspect_command(CLI::App& app) {
    // The options live in a shared pointer that the callback copies, so they stay alive as long as
    // the command does.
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
                // Checked with parse_integer rather than CLI11's own conversion, so an empty text,
                // hexadecimal, "1.0" or a value beyond 64 bits is refused before the callback
                // runs.
                return parse_integer(text) ? std::string() : "must be an integer, got '" + text + "'";
            },
            "", "integer"));
    command->callback([options] {
        std::optional<std::int64_t> curve;
        // The validator has already accepted any non-empty text, so this parse always yields a
        // value.
        if (!options->curve.empty()) curve = parse_integer(options->curve);
        run_inspect(options->path, curve, std::cout);
    });
    return command;
}

}  // namespace velorin::cli
