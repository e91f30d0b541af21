// SPDX-License-Identifier: MIT
#include "cli/image_command.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/config_assembly.h"
#include "cli/fit_command.h"
#include "cli/fit_outputs.h"
#include "cli/number_text.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/quoting.h"
#include "histogram_file_io/ptu_image_reader.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "laplace_fit_backend/image_outputs.h"
#include "laplace_fit_backend/pixel_fits.h"
#include "laplace_fit_backend/settings_suggestion.h"

namespace fs = std::filesystem;

namespace velorin::cli {

namespace {

// The raw text of each option, kept as strings so that an empty string means the option was not
// given. The callback parses them with whole and real, and the struct is shared with the callback
// through a shared_ptr.
struct ImageOptions {
    std::string image, channel, frames, bin, time_bin, threshold, median, harmonic, background, background_bins;
    std::string irf, irf_curve, irf_sigma, irf_position, reference, reference_curve, reference_lifetime, jobs, out_dir;
    bool keep_incomplete = false;
    bool distributions = false, auto_settings = false, keep_distributions = false;
    std::string config, fit_threshold;
    std::vector<std::string> sets;
};

// The calibration described for the Calibration log line and for ImageFacts. The response and
// reference cases dereference calibration_file, which the callback always sets together with those
// two kinds. The empty string returned after the switch covers a kind value outside the
// enumerators.
std::string calibration_text(const ImageRequest& r) {
    using Kind = backend::PhasorCalibrationSource::Kind;
    switch (r.calibration.kind) {
        case Kind::none: return "none (phases include the instrument's delay)";
        case Kind::response: return format("IRF {} curve {}", r.calibration_file->string(), r.calibration_curve);
        case Kind::gaussian:
            return format("Gaussian IRF, sigma {} ns at {} ns", repr(r.calibration.sigma_ns),
                          repr(r.calibration.centre_ns));
        case Kind::reference:
            return format("reference {} curve {} of lifetime {} ns", r.calibration_file->string(),
                          r.calibration_curve, repr(r.calibration.reference_lifetime_ns));
    }
    return {};
}

// Accepts only text that parse_integer reads, within the inclusive range from lowest to highest.
// For example, "--bin 0" fails with "must be a whole number from 1 to 1024, got '0'".
std::int64_t whole(const std::string& text, const char* option, std::int64_t lowest, std::int64_t highest) {
    const auto value = parse_integer(text);
    if (!value || *value < lowest || *value > highest)
        throw CLI::ValidationError(option, format("must be a whole number from {} to {}, got '{}'", lowest, highest,
                                                  text));
    return *value;
}

// Has no range check; callers that need a sign test it after the call.
double real(const std::string& text, const char* option) {
    const auto value = parse_real(text);
    if (!value) throw CLI::ValidationError(option, "must be a finite number, got '" + text + "'");
    return *value;
}

// The per-pixel distributions of cube channel `c`: the whole image's summed
// decay sets the fit up as `velorin-cli fit` would set up a decay file, then
// every pixel is fitted with it. Returns the files written.
std::vector<fs::path> fit_every_pixel(const ImageRequest& request, backend::FitConfig config,
                                      const std::set<std::string>& given,
                                      const std::optional<histogram_file_io::LoadedCurve>& irf,
                                      const histogram_file_io::PtuImage& image, std::size_t c, const std::string& suffix) {
    const ImageCube& cube = image.cube;
    // The mask covers every pixel, from (0, 0) to (width − 1, height − 1). Summing over it gives
    // the whole channel's decay, which sets up the fit.
    const backend::ImageRegion whole{
        core::rectangle_mask(cube.width(), cube.height(), 0, 0, cube.width() - 1, cube.height() - 1), "whole image"};
    const histogram_file_io::LoadedCurve decay = backend::region_curve(
        cube, c, image.bin_width_ns, whole, resolve_path(request.image), image.channels[c], image.sync_period_ns);
    // The summed decay's own settings are taken into config except for the fields in given, which
    // the user set through --config or --set.
    adopt_decay_settings(config, given, decay);
    if (request.auto_settings) {
        // The suggestion also leaves the fields in given alone, and each setting it changes is
        // logged as one line. With no IRF it is given a null pointer.
        const backend::SettingsSuggestion suggestion = backend::suggest_settings(config, decay, irf ? &*irf : nullptr);
        for (const std::string& line : backend::apply_suggestion(config, suggestion, given)) log_line(line);
    }

    backend::PixelFitOptions options;
    options.photon_threshold = request.fit_threshold;
    options.keep_distributions = request.keep_distributions;
    options.threads = request.threads;
    core::RunControl control;
    // Cancellation goes through the same flag that fit_cancellation returns for the fit command.
    control.cancel = &fit_cancellation();
    control.log = [](std::string_view line) { log_line(line); };
    // The IRF counts go to the pixel fits only when a measured response was loaded; otherwise the
    // fits run with no IRF.
    const backend::PixelFitResult result = backend::fit_pixels(
        cube, c, irf ? std::optional<backend::CountView>(irf->counts) : std::nullopt, config, options, decay.path,
        control);
    for (const std::string& warning : result.global.warnings) std::cerr << "Warning: " << warning << '\n';
    const core::PixelMaps& maps = result.maps;
    log_line(format("Pixel fits\t{} of {} pixels fitted, {} below {} photons", maps.fitted_pixels, cube.pixels(),
                    maps.skipped_pixels, repr(request.fit_threshold)));
    // Populations are numbered from 1 in the log.
    for (std::size_t p = 0; p < result.populations.populations.size(); ++p)
        log_line(format("Population {}\t{:.6g} ns in the whole image, {:.6g} of its photons", p + 1,
                        result.populations.populations[p].tau_geometric_ns,
                        result.populations.populations[p].photon_fraction));

    // The suffix keeps the files of different channels apart within the one output folder.
    return backend::write_pixel_maps(request.out_dir, suffix, result);
}

}  // namespace

// Splits the text at commas; each item is a frame number N or an inclusive range A-B. For example,
// "0,2,5-7" gives 0, 2, 5, 6, 7. Order and duplicates are kept as written.
std::vector<std::size_t> parse_frame_list(std::string_view text) {
    std::vector<std::size_t> frames;
    const auto bad = [&] {
        return UsageError(format("--frames {}: expected frame numbers from 0 and ranges, as 0,2,5-7", escaped(text)));
    };
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // The dash is searched from index 1, so a leading '-' stays part of the number, which then
        // fails the negative check.
        const auto dash = item.find('-', 1);
        const auto first = parse_integer(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : parse_integer(item.substr(dash + 1));
        // This rejects a failed parse, a negative first frame, a reversed range such as "5-3", and
        // a range longer than 1,000,001 frames.
        if (!first || !last || *first < 0 || *last < *first || *last - *first > 1000000) throw bad();
        for (std::int64_t f = *first; f <= *last; ++f) frames.push_back(static_cast<std::size_t>(f));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return frames;
}

// The work is ordered so that cheap failures come first. Paths are checked against --out-dir, then
// the fit settings are read, then the image. The calibration phasor is built next, and then each
// channel is written, with its pixel fits when --distributions is given. The returned list holds
// every file written, in the order written.
std::vector<fs::path> run_image_command(const ImageRequest& request) {
    std::vector<LabelledFile> inputs{{"FILE", request.image}};
    // The label follows the calibration kind, so that a clash message names the option the user
    // actually typed.
    if (request.calibration_file)
        inputs.push_back({request.calibration.kind == backend::PhasorCalibrationSource::Kind::reference ? "--reference"
                                                                                                      : "--irf",
                          *request.calibration_file});
    if (request.config) inputs.push_back({"--config", *request.config});
    // The outputs are known only once the channels are; the folder itself must not be an input.
    check_outputs_apart(inputs, {{"--out-dir", request.out_dir}});
    // The fit settings are read before the image, so that a mistyped field fails at once.
    std::set<std::string> given;
    // given collects the fields the user set explicitly, for the adopt and suggest steps in
    // fit_every_pixel. Without --distributions the default FitConfig is never used.
    const backend::FitConfig fit_config =
        request.distributions ? assemble_fit_config_from(request.config, request.sets, given) : backend::FitConfig{};

    histogram_file_io::PtuImageOptions options;
    options.channel = request.channel;
    options.frames = request.frames;
    options.keep_incomplete_frames = request.keep_incomplete_frames;
    options.time_bin = request.time_bin;
    options.space_bin = request.space_bin;
    const histogram_file_io::PtuImage image = histogram_file_io::read_ptu_image(request.image, options);
    const ImageCube& cube = image.cube;
    log_line(format("Image\t{} × {} pixels, {} bins of {} ns, period {} ns", cube.width(), cube.height(), cube.bins(),
                    repr(image.bin_width_ns), repr(image.sync_period_ns)));
    log_line(format("Frames\t{} used of {} found", image.frames_used, image.frames_found));
    log_line(format("Photons\t{} in the image, {} outside lines, {} in frames not used",
                    grouped(static_cast<std::int64_t>(image.photons_in_image)),
                    grouped(static_cast<std::int64_t>(image.photons_outside_lines)),
                    grouped(static_cast<std::int64_t>(image.photons_in_dropped_frames))));
    // The cube holds 16-bit counts, and counts above that limit were dropped while it was filled.
    if (cube.saturated_counts() > 0)
        std::cerr << format("Warning: {} counts did not fit the 16-bit cube and were lost; use fewer frames or no "
                            "binning\n",
                            grouped(static_cast<std::int64_t>(cube.saturated_counts())));

    // The file-based kinds get their counts and bin width from the loaded curve. A file that does
    // not state its bin width is refused, because the calibration needs one.
    backend::PhasorCalibrationSource source = request.calibration;
    if (request.calibration_file) {
        const histogram_file_io::LoadedCurve curve = backend::load_histogram(*request.calibration_file,
                                                                             request.calibration_curve);
        if (!curve.bin_width_ns)
            throw InvalidValueError(format("{}: the file does not state its bin width, which the calibration needs",
                                           escaped(curve.path.native())));
        source.counts = curve.counts;
        source.bin_width_ns = *curve.bin_width_ns;
    }
    // The calibration is computed once, at the image's sync period and the requested harmonic, and
    // is shared by all channels.
    const core::Phasor calibration = backend::phasor_calibration(source, image.sync_period_ns, request.harmonic);
    // A measured response calibrates the phasor and is the pixel fits' IRF as well.
    std::optional<histogram_file_io::LoadedCurve> fit_irf;
    // Only a measured IRF is used for fitting; a reference decay calibrates the phasor but is not
    // given to the pixel fits. The file is loaded a second time here, for the fit.
    if (request.distributions && request.calibration.kind == backend::PhasorCalibrationSource::Kind::response)
        fit_irf = backend::load_histogram(*request.calibration_file, request.calibration_curve);
    log_line(format("Calibration\t{}: factor g {} s {}", calibration_text(request), repr(calibration.g),
                    repr(calibration.s)));

    // The same settings serve every channel; only the channel index changes in the loop.
    core::PhasorImageSettings settings;
    settings.axis = {image.bin_width_ns, image.sync_period_ns, request.harmonic};
    settings.background = request.background;
    settings.calibration = calibration;
    settings.min_photons = request.threshold;
    settings.median_passes = request.median_passes;
    settings.threads = request.threads;

    std::vector<fs::path> written;
    for (std::size_t c = 0; c < cube.channels(); ++c) {
        const core::PhasorImage phasor = core::image_phasor(cube, c, settings);
        std::size_t kept = 0;
        // A pixel counts as kept when its g is not NaN.
        for (const double g : phasor.g) kept += !std::isnan(g);
        log_line(format("Channel {}\t{} of {} pixels with at least {} photons", image.channels[c], kept,
                        cube.pixels(), request.threshold));
        backend::ImageFacts facts{resolve_path(request.image), image.channels[c], image.bin_width_ns,
                                  image.sync_period_ns, request.harmonic, calibration, calibration_text(request)};
        // The suffix is added only for multi-channel cubes. For example, channel 2 of two gives
        // "_ch2", while a single channel gives no suffix.
        const std::string suffix = cube.channels() > 1 ? format("_ch{}", image.channels[c]) : std::string();
        for (const fs::path& file : backend::write_image_outputs(request.out_dir, suffix, cube, c, phasor, facts)) {
            log_line("Written: " + escaped(file.native()));
            written.push_back(file);
        }
        // Without --distributions the loop ends after the phasor outputs.
        if (!request.distributions) continue;
        for (const fs::path& file : fit_every_pixel(request, fit_config, given, fit_irf, image, c, suffix)) {
            log_line("Written: " + escaped(file.native()));
            written.push_back(file);
        }
    }
    return written;
}

// The options are bound to a shared ImageOptions that the callback captures, so they outlive this
// function. All checks between options happen in the callback, after CLI11 has parsed the command
// line.
CLI::App* add_image_command(CLI::App& app) {
    auto o = std::make_shared<ImageOptions>();
    CLI::App* command = app.add_subcommand(
        "image", "Phasor analysis of a scanned lifetime image (PTU): intensity, g, s, tau_phi and tau_m maps as "
                 "float TIFF, the cube and maps as NPZ, the phasor as CSV.");
    command->add_option("FILE", o->image, "PTU image file (T3 records with line and frame markers)")->required();
    command->add_option("--channel", o->channel, "Only this record channel (default: every channel with photons)")
        ->type_name("C");
    command->add_option("--frames", o->frames, "Frames to sum, from 0 in file order, e.g. 0,2,5-7 (default: all "
                                               "complete frames)")
        ->type_name("LIST");
    command->add_flag("--keep-incomplete-frames", o->keep_incomplete, "Also use a first or last frame cut short");
    command->add_option("--bin", o->bin, "Sum K × K pixels into one (default 1)")->type_name("K");
    command->add_option("--time-bin", o->time_bin, "Sum F micro-time bins into one: 1, 2, 4, ... (default 1)")
        ->type_name("F");
    command->add_option("--threshold", o->threshold, "Photons a pixel needs for a phasor (default 1)")
        ->type_name("N");
    command->add_option("--median", o->median, "3 × 3 median filter of g and s, applied N times (default 0)")
        ->type_name("N");
    command->add_option("--harmonic", o->harmonic, "Harmonic of the laser frequency (default 1)")->type_name("n");
    command->add_option("--background", o->background, "Counts per bin and pixel subtracted (default 0)")
        ->type_name("B");
    command->add_option("--background-bins", o->background_bins,
                        "Subtract each pixel's mean count over bins FIRST..LAST-1 instead")
        ->type_name("FIRST,LAST");
    command->add_option("--irf", o->irf, "Calibrate with this measured IRF (its phase and modulation)")
        ->type_name("IRF");
    command->add_option("--irf-curve", o->irf_curve, "Curve of the IRF file, from 0 (default 0)")->type_name("N");
    command->add_option("--irf-sigma", o->irf_sigma, "Calibrate with a Gaussian IRF of this sigma (ns)")
        ->type_name("S");
    command->add_option("--irf-position", o->irf_position,
                        "Centre of the Gaussian IRF, ns from the start of the period")
        ->type_name("T");
    command->add_option("--reference", o->reference, "Calibrate with a decay of known lifetime")->type_name("REF");
    command->add_option("--reference-curve", o->reference_curve, "Curve of the reference file (default 0)")
        ->type_name("N");
    command->add_option("--reference-lifetime", o->reference_lifetime, "Lifetime of the reference (ns)")
        ->type_name("TAU");
    command->add_option("-j,--jobs", o->jobs, "Threads (default: the machine's cores)")->type_name("N");
    command->add_flag("--distributions", o->distributions,
                      "Also fit every pixel's lifetime distribution (maps of mean lifetimes, population fractions, "
                      "deviance; pixel_maps.npz)");
    command->add_option("--config", o->config, "Fit settings for --distributions (JSON, as velorin-cli fit)")
        ->type_name("CONFIG.json");
    command->add_option("--set", o->sets, "Fit setting FIELD=VALUE for --distributions (repeatable)")
        ->type_name("FIELD=VALUE");
    command->add_flag("--auto", o->auto_settings, "Fit settings suggested from the whole image's decay");
    command->add_option("--fit-threshold", o->fit_threshold,
                        "Photons a pixel needs to be fitted with --distributions (default 100)")
        ->type_name("N");
    command->add_flag("--keep-distributions", o->keep_distributions,
                      "Store every pixel's distribution in pixel_maps.npz");
    command->add_option("--out-dir", o->out_dir, "Folder for the outputs (created when missing)")
        ->type_name("DIR")
        ->required();
    command->callback([o, command] {
        using Kind = backend::PhasorCalibrationSource::Kind;
        ImageRequest r;
        r.image = o->image;
        // A required option can still be given as an empty string, so that case is refused here.
        if (o->out_dir.empty()) throw CLI::ValidationError("--out-dir", "the path is empty");
        r.out_dir = o->out_dir;
        if (!o->channel.empty()) r.channel = static_cast<std::uint32_t>(whole(o->channel, "--channel", 0, 4095));
        try {
            // count is used instead of an emptiness test, so that an empty --frames value still
            // goes through parse_frame_list instead of meaning all frames.
            if (command->count("--frames") > 0) r.frames = parse_frame_list(o->frames);
        } catch (const UsageError& e) {
            throw CLI::ValidationError(e.what());
        }
        r.keep_incomplete_frames = o->keep_incomplete;
        if (!o->bin.empty()) r.space_bin = static_cast<std::size_t>(whole(o->bin, "--bin", 1, 1024));
        if (!o->time_bin.empty()) r.time_bin = static_cast<std::size_t>(whole(o->time_bin, "--time-bin", 1, 65536));
        // The upper bound is INT64_MAX because whole returns a signed 64-bit value.
        if (!o->threshold.empty())
            r.threshold = static_cast<std::uint64_t>(whole(o->threshold, "--threshold", 0, INT64_MAX));
        if (!o->median.empty()) r.median_passes = static_cast<int>(whole(o->median, "--median", 0, 100));
        if (!o->harmonic.empty()) r.harmonic = static_cast<int>(whole(o->harmonic, "--harmonic", 1, 100));
        if (!o->jobs.empty()) r.threads = whole(o->jobs, "-j", 1, 256);
        if (!o->background.empty() && !o->background_bins.empty())
            throw CLI::ValidationError("--background and --background-bins", "take one of the two");
        if (!o->background.empty()) {
            r.background.counts_per_bin = real(o->background, "--background");
            if (r.background.counts_per_bin < 0) throw CLI::ValidationError("--background", "must not be negative");
        }
        if (!o->background_bins.empty()) {
            // Expects FIRST,LAST. For example, "10,50" sets the window to bins 10 to 50, which the
            // help text describes as bins 10..49. A missing comma leaves last empty, and the
            // option is refused.
            const auto comma = o->background_bins.find(',');
            const auto first = parse_integer(std::string_view(o->background_bins).substr(0, comma));
            const auto last = comma == std::string::npos ? std::nullopt
                                                         : parse_integer(o->background_bins.substr(comma + 1));
            if (!first || !last || *first < 0 || *last <= *first)
                throw CLI::ValidationError("--background-bins", "expected FIRST,LAST with 0 ≤ FIRST < LAST");
            r.background.window_first = static_cast<std::size_t>(*first);
            r.background.window_last = static_cast<std::size_t>(*last);
        }

        // Each non-empty option adds 1, so sources is the number of calibration kinds given.
        const int sources = !o->irf.empty() + !o->irf_sigma.empty() + !o->reference.empty();
        if (sources > 1) throw CLI::ValidationError("--irf, --irf-sigma and --reference", "take one of the three");
        if (!o->irf_curve.empty() && o->irf.empty()) throw CLI::ValidationError("--irf-curve", "needs --irf");
        if (!o->irf_position.empty() && o->irf_sigma.empty())
            throw CLI::ValidationError("--irf-position", "needs --irf-sigma");
        if (!o->reference_curve.empty() && o->reference.empty())
            throw CLI::ValidationError("--reference-curve", "needs --reference");
        // Both options are given or neither; together with the check below, --irf-sigma and
        // --irf-position are likewise required together.
        if (o->reference.empty() != o->reference_lifetime.empty())
            throw CLI::ValidationError("--reference and --reference-lifetime", "go together");
        if (!o->irf.empty()) {
            r.calibration.kind = Kind::response;
            r.calibration_file = o->irf;
            // Without --irf-curve, the calibration_curve already set in ImageRequest is used.
            if (!o->irf_curve.empty()) r.calibration_curve = whole(o->irf_curve, "--irf-curve", 0, INT64_MAX);
        } else if (!o->irf_sigma.empty()) {
            if (o->irf_position.empty()) throw CLI::ValidationError("--irf-sigma", "needs --irf-position");
            r.calibration.kind = Kind::gaussian;
            r.calibration.sigma_ns = real(o->irf_sigma, "--irf-sigma");
            r.calibration.centre_ns = real(o->irf_position, "--irf-position");
        } else if (!o->reference.empty()) {
            r.calibration.kind = Kind::reference;
            r.calibration_file = o->reference;
            if (!o->reference_curve.empty())
                r.calibration_curve = whole(o->reference_curve, "--reference-curve", 0, INT64_MAX);
            r.calibration.reference_lifetime_ns = real(o->reference_lifetime, "--reference-lifetime");
        }
        // Each of these options only affects the pixel fits, so any of them without
        // --distributions is refused instead of being ignored.
        const bool fit_options = !o->config.empty() || !o->sets.empty() || o->auto_settings ||
                                 !o->fit_threshold.empty() || o->keep_distributions;
        if (fit_options && !o->distributions)
            throw CLI::ValidationError("--config, --set, --auto, --fit-threshold and --keep-distributions",
                                       "need --distributions");
        r.distributions = o->distributions;
        if (!o->config.empty()) r.config = fs::path(o->config);
        r.sets = o->sets;
        r.auto_settings = o->auto_settings;
        if (!o->fit_threshold.empty()) {
            r.fit_threshold = real(o->fit_threshold, "--fit-threshold");
            if (r.fit_threshold < 0) throw CLI::ValidationError("--fit-threshold", "must not be negative");
        }
        r.keep_distributions = o->keep_distributions;
        // The calibration file's own background: its mean over the same bins, when asked for.
        if (r.background.window_first) r.calibration.background = r.background;
        try {
            // The list of written files is not needed here because run_image_command logs each
            // file. A UsageError, such as an output clash or a bad template, is reported by CLI11
            // as a validation error; other errors propagate unchanged.
            run_image_command(r);
        } catch (const UsageError& e) {
            throw CLI::ValidationError(e.what());
        }
    });
    return command;
}

}  // namespace velorin::cli
