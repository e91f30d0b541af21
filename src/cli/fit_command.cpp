// SPDX-License-Identifier: MIT
#include "cli/fit_command.h"
#include "cli/number_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string_view>
#include <variant>

#include <CLI/CLI.hpp>

#include "common/quoting.h"
#include "common/errors.h"
#include "core/run_control.h"
#include "common/format.h"
#include "common/log.h"
#include "common/paths.h"
#include "laplace_fit_backend/settings_suggestion.h"
#include "laplace_fit_backend/config_text.h"
#include "laplace_fit_backend/decay_settings.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/fit_summary.h"
#include "histogram_file_io/ptu_image_reader.h"
#include "laplace_fit_backend/histogram_loading.h"
#include "laplace_fit_backend/image_analysis.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/populations.h"
#include "laplace_fit_backend/result_tables.h"
#include "laplace_fit_backend/result_archive.h"
#include "laplace_fit_backend/trace_file.h"

namespace fs = std::filesystem;

namespace velorin::cli {

namespace {

using backend::FitConfig;

// Holds the raw option text that CLI11 fills during parsing. The numeric options stay strings, so
// the callback can tell "not given" (empty) from a given value and parse each one only when it is
// present.
struct FitOptions {
    std::vector<std::string> decays;
    std::string irf;
    std::string decay_curve;
    std::string irf_curve;
    std::string config;
    std::vector<std::string> sets;
    std::string out;
    std::string traces;
    std::string populations;
    std::string distribution;
    std::string bootstrap;
    std::string seed;
    std::string table;
    std::string jobs;
    std::string out_dir;
    std::string name;
    std::string region;
    std::string mask;
    bool auto_settings = false;
};

// Checks the option at parse time, so the callback can dereference parse_integer's result without
// testing it. CLI11 reads an empty string from the lambda as "valid" and any other string as the
// error message.
CLI::Validator integer_validator() {
    return CLI::Validator(
        [](std::string& text) { return parse_integer(text) ? std::string() : "must be an integer, got '" + text + "'"; },
        "", "integer");
}

}  // namespace

// Turns the names in `given` into the four keep-flags of the backend call. A field whose name the
// configuration or a --set supplied keeps its value; the other three of dt, maxtime, start_data
// and excitation_period_ns are taken from the decay.
void adopt_decay_settings(FitConfig& config, const std::set<std::string>& given, const histogram_file_io::LoadedCurve& decay) {
    backend::adopt_decay_settings(config, decay,
                                  {.dt = given.contains("dt"),
                                   .maxtime = given.contains("maxtime"),
                                   .start_data = given.contains("start_data"),
                                   .excitation_period_ns = given.contains("excitation_period_ns")});
}

namespace {

std::string interval_text(const backend::Interval& i) { return format("{:.4g}–{:.4g}", i.low, i.high); }

// The average lifetimes and the populations after the summary, tab-separated.
void print_populations(const backend::PopulationAnalysis& analysis, const backend::BootstrapResult* bootstrap) {
    const backend::LifetimeAverages& a = analysis.averages;
    log_line(format("Intensity-weighted mean lifetime\t{:.6g} ns", a.intensity_mean_ns));
    log_line(format("Amplitude-weighted mean lifetime\t{:.6g} ns", a.amplitude_mean_ns));
    log_line(format("Intensity-weighted mean lifetime without end-of-grid populations\t{:.6g} ns",
                    a.intensity_mean_interior_ns));
    log_line(format("Amplitude-weighted mean lifetime without end-of-grid populations\t{:.6g} ns",
                    a.amplitude_mean_interior_ns));
    // Adds interval columns only when a bootstrap ran and gave exactly one interval set per
    // population, so the indexing of bootstrap->populations[p] below stays in range.
    const bool intervals = bootstrap != nullptr && bootstrap->populations.size() == analysis.populations.size();
    std::string header = "Population\tlifetime (ns)\tpeak (ns)\tmean (ns)\tFWHM (ns)\tphoton fraction\tamplitude fraction";
    if (intervals) header += format("\tlifetime 68% (ns)\tFWHM 68% (ns)\tphoton fraction 68% ({} samples)",
                                    bootstrap->samples);
    // The note column is always in the header, and every row ends with either "\tend of grid" or a
    // bare tab. This keeps the column count the same on every line.
    log_line(header + "\tnote");
    for (std::size_t p = 0; p < analysis.populations.size(); ++p) {
        const backend::Population& pop = analysis.populations[p];
        // Populations are numbered from 1 in the first column. The FWHM uses four significant
        // digits and the other values use six.
        std::string line = format("{}\t{:.6g}\t{:.6g}\t{:.6g}\t{:.4g}\t{:.6g}\t{:.6g}", p + 1, pop.tau_geometric_ns,
                                  pop.tau_peak_ns, pop.tau_mean_ns, pop.fwhm_ns, pop.photon_fraction,
                                  pop.amplitude_fraction);
        if (intervals) {
            const backend::PopulationIntervals& b = bootstrap->populations[p];
            line += "\t" + interval_text(b.tau_geometric_ns) + "\t" + interval_text(b.fwhm_ns) + "\t" +
                    interval_text(b.photon_fraction);
        }
        line += pop.at_grid_end ? "\tend of grid" : "\t";
        log_line(line);
    }
}

// The summed decay of the request's region of its image file.
histogram_file_io::LoadedCurve load_region_decay(const FitRequest& request, std::optional<backend::ImageRegion>& region) {
    // Reads the whole PTU image. The channels it counts are only those with photons, and
    // --decay-curve indexes among them.
    const histogram_file_io::PtuImage image = histogram_file_io::read_ptu_image(request.decay);
    const ImageCube& cube = image.cube;
    // The negative test comes before the cast, so a negative index is reported rather than turned
    // into a huge unsigned value.
    if (request.decay_curve < 0 || static_cast<std::size_t>(request.decay_curve) >= cube.channels())
        throw InvalidValueError(format("{}: --decay-curve {} is not among the image's {} channel(s) with photons",
                                       escaped(resolve_path(request.decay).native()), request.decay_curve,
                                       cube.channels()));
    // Lost counts only produce a warning; the fit goes on with the truncated cube.
    if (cube.saturated_counts() > 0)
        std::cerr << format("Warning: {} counts did not fit the 16-bit image cube and were lost\n",
                            grouped(static_cast<std::int64_t>(cube.saturated_counts())));
    const auto channel = static_cast<std::size_t>(request.decay_curve);
    // Called only when --region or --mask is set: the rectangle wins when both could apply, and
    // otherwise *request.mask is dereferenced. The out-parameter lets the caller log the region's
    // name and store it in the result.
    region = request.region ? backend::rectangle_region(*request.region, cube.width(), cube.height())
                            : backend::mask_region(*request.mask, cube.width(), cube.height());
    histogram_file_io::LoadedCurve curve = backend::region_curve(cube, channel, image.bin_width_ns, *region,
                                                                 resolve_path(request.decay), image.channels[channel],
                                                                 image.sync_period_ns);
    // Records the image channel and the image's channel count on the curve, so the result names
    // the channel that was fitted.
    curve.curve_index = request.decay_curve;
    curve.curve_count = static_cast<std::int64_t>(cube.channels());
    return curve;
}

}  // namespace

// Lists the inputs in a fixed order: every decay, then the IRF, the configuration and the mask,
// each only when given.
std::vector<LabelledFile> fit_inputs(const FitRequest& request, const std::vector<fs::path>& decays) {
    std::vector<LabelledFile> inputs;
    for (const fs::path& decay : decays) inputs.push_back({"DECAY", decay});
    if (request.irf) inputs.push_back({"--irf", *request.irf});
    if (request.config) inputs.push_back({"--config", *request.config});
    if (request.mask) inputs.push_back({"--mask", *request.mask});
    return inputs;
}

// The steps run in this order: outputs are checked and the configuration is assembled before any
// data is read, then the data is loaded, settings are adopted, and the fit and optional bootstrap
// run. Everything is printed, and files are written only after the cancellation check.
FitOutcome run_fit_command(const FitRequest& request) {
    std::vector<backend::OutputRequest> outputs;
    if (request.out) outputs.push_back({"--out", *request.out, backend::result_archive_path});
    if (request.traces) outputs.push_back({"--traces", *request.traces, backend::trace_file_path});
    if (request.populations) outputs.push_back({"--populations", *request.populations, &velorin::resolve_path});
    if (request.distribution) outputs.push_back({"--distribution", *request.distribution, &velorin::resolve_path});
    const std::vector<fs::path> destinations = checked_output_destinations(outputs);
    std::set<std::string> given;
    // Fills `given` with the names of the fields set by CONFIG.json or --set. Those names later
    // shield fields from both adopt_decay_settings and the --auto suggestion.
    FitConfig config = assemble_fit_config_from(request.config, request.sets, given);

    std::optional<fs::path> out = request.out, traces = request.traces, populations = request.populations,
                            distribution = request.distribution;
    std::vector<LabelledFile> planned;
    // With --out-dir, the four generated paths (archive, traces, populations, distribution, in
    // that index order) replace any per-file output paths. All four are then checked as planned
    // outputs.
    if (request.out_dir) {
        const std::vector<fs::path> files = out_dir_files(
            *request.out_dir, expand_name(request.name, request.decay, request.decay_curve, request.index),
            config.fit_method);
        out = files[0];
        traces = files[1];
        populations = files[2];
        distribution = files[3];
        for (const fs::path& file : files) planned.push_back({"--out-dir", file});
    } else {
        for (std::size_t k = 0; k < outputs.size(); ++k) planned.push_back({outputs[k].label, destinations[k]});
    }
    // Run before any file is read, so a clash between an output and an input or another output
    // fails without loading data.
    check_outputs_apart(fit_inputs(request, {request.decay}), planned);
    for (const LabelledFile& output : planned) check_writable(output.path);

    std::optional<backend::ImageRegion> region;
    // An image region or mask sums pixels from a PTU image; otherwise the decay file is loaded as
    // a histogram by curve index.
    const histogram_file_io::LoadedCurve decay = request.region || request.mask
                                                     ? load_region_decay(request, region)
                                                     : backend::load_histogram(request.decay, request.decay_curve);
    if (region) log_line("Region\t" + region->name);
    std::optional<histogram_file_io::LoadedCurve> irf;
    // Without --irf-curve, the IRF's first curve (index 0) is used.
    if (request.irf) irf = backend::load_histogram(*request.irf, request.irf_curve.value_or(0));
    for (const std::string& warning : decay.warnings) std::cerr << "Warning: " << warning << '\n';
    if (irf)
        for (const std::string& warning : irf->warnings) std::cerr << "Warning: " << warning << '\n';
    // Adopting comes after the configuration is assembled and before --auto, so the suggestion
    // sees the decay's bin width and record length.
    adopt_decay_settings(config, given, decay);
    if (request.auto_settings) {
        const backend::SettingsSuggestion suggestion = backend::suggest_settings(config, decay, irf ? &*irf : nullptr);
        // apply_suggestion leaves the fields in `given` alone and returns lines describing what it
        // changed; each one is logged.
        for (const std::string& line : backend::apply_suggestion(config, suggestion, given)) log_line(line);
    }

    // One control object serves both the fit and the bootstrap. Its token is the one that SIGINT /
    // SIGTERM set, and its log callback streams the core's lines as they arrive.
    core::RunControl control;
    control.cancel = &fit_cancellation();
    control.log = [](std::string_view line) { log_line(line); };
    // The IRF's counts, path and curve index are passed only when an IRF was loaded; otherwise all
    // three are nullopt.
    backend::FitResult result = backend::run_fit(
        decay.counts, irf ? std::optional<backend::CountView>(irf->counts) : std::nullopt, config, decay.path,
        irf ? std::optional<fs::path>(irf->path) : std::nullopt, decay.curve_index,
        irf ? std::optional<std::int64_t>(irf->curve_index) : std::nullopt, control);
    // Set after the fit so that the archive written below carries the region's name.
    if (region) result.data_region = region->name;
    std::optional<backend::BootstrapResult> bootstrap;
    // The callback only lets a given value through when it is at least 2, so 0 here means no
    // bootstrap.
    if (request.bootstrap > 0) {
        backend::BootstrapSettings settings;
        settings.samples = request.bootstrap;
        settings.seed = request.seed;
        // 0 lets the bootstrap use the machine's cores; -j sets an explicit count.
        settings.threads = request.bootstrap_threads;
        bootstrap = backend::run_bootstrap(result, settings, control);
    }
    const backend::PopulationAnalysis analysis = backend::analyse_populations(result);
    // Null when no bootstrap ran. The printing and every export take this pointer and omit their
    // interval parts when it is null.
    const backend::BootstrapResult* band = bootstrap ? &*bootstrap : nullptr;

    for (const auto& row : backend::summary_rows(result)) log_line(row.quantity + "\t" + row.value);
    print_populations(analysis, band);
    for (const std::string& warning : result.warnings) std::cerr << "Warning: " << warning << '\n';

    // A cancellation that arrived during the fit stops here, before any file is written.
    core::throw_if_cancelled(control);
    // Exports run in a fixed order. If one throws, the files written before it stay on disk.
    if (out) {
        const fs::path written = backend::save_result_npz(result, *out, band);
        log_line("Results exported to: " + escaped(written.native()));
    }
    if (traces) {
        // The same path function used in the output check is applied again, so the file written is
        // the one that was checked.
        const fs::path destination = backend::trace_file_path(*traces);
        backend::write_trace_file(result, destination);
        log_line("Traces exported to: " + escaped(destination.native()));
    }
    if (populations) {
        const fs::path written = backend::write_table(*populations, backend::populations_csv(result, analysis, band));
        log_line("Populations exported to: " + escaped(written.native()));
    }
    if (distribution) {
        const fs::path written = backend::write_table(*distribution, backend::distribution_csv(result, band));
        log_line("Distribution exported to: " + escaped(written.native()));
    }
    // The row carries the decay path as a table cell; a single fit from the callback discards it.
    return {backend::batch_table_row(table_text_cell(request.decay.native()), result, analysis, band)};
}

CLI::App* add_fit_command(CLI::App& app) {
    // Shared so the callback, which runs after this function returns, still reaches the values
    // that CLI11 fills.
    auto options = std::make_shared<FitOptions>();
    CLI::App* command = app.add_subcommand(
        "fit", "Fit one decay, or a batch of decays, and print the core's log, the numerical summary and the "
               "lifetime populations; optionally export the result archive (--out), the fitted traces (--traces), "
               "the populations and the distribution (CSV), and for a batch one table row per decay (--table).");
    // One or more decay paths; more than one makes a batch.
    command->add_option("DECAY", options->decays, "Decay histogram file(s); several make a batch")
        ->required()
        ->expected(1, -1);
    command->add_option("--irf", options->irf, "IRF histogram file (not needed with use_gaussian_irf=true)");
    command->add_option("--decay-curve", options->decay_curve, "Curve of the decay file, from 0 (default 0)")
        ->type_name("N")
        ->check(integer_validator());
    command->add_option("--irf-curve", options->irf_curve, "Curve of the IRF file, from 0 (default 0)")
        ->type_name("N")
        ->check(integer_validator());
    command->add_option("--config", options->config, "JSON object with any of the 35 configuration fields")
        ->type_name("CONFIG.json");
    // take_all keeps the values of every --set occurrence. allow_extra_args(false) makes each
    // --set take one value, so a DECAY that follows it is not absorbed.
    command->add_option("--set", options->sets, "One configuration field, after CONFIG.json; repeatable")
        ->type_name("FIELD=VALUE")
        ->take_all()
        ->allow_extra_args(false);
    command->add_option("--out", options->out, "Write the result archive here (.npz)")->type_name("RESULT.npz");
    command->add_option("--traces", options->traces, "Write the fitted traces here (.txt)")->type_name("TRACES.txt");
    command->add_option("--populations", options->populations, "Write the lifetime populations here (CSV)")
        ->type_name("FILE.csv");
    command->add_option("--distribution", options->distribution, "Write the lifetime distribution here (CSV)")
        ->type_name("FILE.csv");
    command->add_option("--bootstrap", options->bootstrap,
                        "Poisson bootstrap with N refits: 68% intervals of the populations and the distribution")
        ->type_name("N")
        ->check(integer_validator());
    command->add_option("--seed", options->seed, "Seed of the bootstrap (default 1)")
        ->type_name("S")
        ->check(integer_validator());
    command->add_option("--table", options->table, "Batch: one CSV row per decay file")->type_name("RESULTS.csv");
    command->add_option("-j,--jobs", options->jobs,
                        "Batch: fits at once, each in its own process (default 1); one fit: bootstrap refits at "
                        "once (default: the machine's cores)")
        ->type_name("N")
        ->check(integer_validator());
    command->add_option("--out-dir", options->out_dir,
                        "Write each decay's archive, traces, populations and distribution into DIR")
        ->type_name("DIR");
    command->add_option("--name", options->name,
                        "With --out-dir: each decay's file name before \"_{method}_...\"; {stem}, {parent}, "
                        "{curve} and {index} are replaced (default {stem})")
        ->type_name("TEMPLATE");
    // The callback fires as soon as the flag is parsed. Throwing CLI::Success ends parsing with a
    // success status before the required DECAY is checked.
    command
        ->add_flag_callback(
            "--list-settings",
            [] {
                log_line("field\tkind\tdefault\tmeaning");
                for (const std::string& line : backend::settings_reference()) log_line(line);
                throw CLI::Success();
            },
            "Print every configuration field with its kind, default and meaning, and exit")
        ->trigger_on_parse();
    command->add_option("--region", options->region,
                        "The decay file is an image: fit the summed decay of pixels x0..x1, y0..y1 (from 0)")
        ->type_name("x0,y0,x1,y1");
    command->add_option("--mask", options->mask,
                        "The decay file is an image: fit the summed decay of the mask's non-zero pixels")
        ->type_name("MASK.tif");
    command->add_flag("--auto", options->auto_settings,
                      "Choose the fit window, the background windows and the IRF offset from the data (rise time "
                      "off); fields given with --set or --config keep their values");
    // Runs after parsing. The checks depend on order: --irf, --bootstrap and --out-dir are read
    // before the options that need them (--irf-curve, --seed, --name).
    command->callback([options, command] {
        // Given but empty is a usage error: the option would silently do nothing.
        const std::pair<const char*, const std::string*> paths[] = {
            {"--irf", &options->irf}, {"--config", &options->config}, {"--table", &options->table},
            {"--out-dir", &options->out_dir}, {"--mask", &options->mask}};
        // count() separates a flag given with an empty path from one not given at all; only the
        // first is an error.
        for (const auto& [option, value] : paths)
            if (command->count(option) > 0 && value->empty())
                throw CLI::ValidationError(option, "the path is empty");
        FitRequest request;
        request.auto_settings = options->auto_settings;
        if (!options->irf.empty()) request.irf = options->irf;
        // The dereference relies on integer_validator having accepted the text.
        if (!options->decay_curve.empty()) request.decay_curve = *parse_integer(options->decay_curve);
        if (!options->irf_curve.empty()) {
            if (!request.irf) throw CLI::ValidationError("--irf-curve", "needs --irf");
            request.irf_curve = *parse_integer(options->irf_curve);
        }
        if (!options->config.empty()) request.config = options->config;
        request.sets = options->sets;
        // Given but empty is a usage error, found with the other output rules.
        if (command->count("--out") > 0) request.out = options->out;
        if (command->count("--traces") > 0) request.traces = options->traces;
        if (command->count("--populations") > 0) request.populations = options->populations;
        if (command->count("--distribution") > 0) request.distribution = options->distribution;
        if (!options->bootstrap.empty()) {
            request.bootstrap = *parse_integer(options->bootstrap);
            // Any given value below 2, including 0 and negatives, is rejected.
            if (request.bootstrap < 2) throw CLI::ValidationError("--bootstrap", "needs at least 2 samples");
        }
        if (!options->seed.empty()) {
            // This relies on --bootstrap having been parsed above; request.bootstrap is still 0
            // when it was not given.
            if (request.bootstrap == 0) throw CLI::ValidationError("--seed", "needs --bootstrap");
            const std::int64_t seed = *parse_integer(options->seed);
            // Rejected before the cast, which would otherwise turn -1 into 2^64 − 1.
            if (seed < 0) throw CLI::ValidationError("--seed", "must not be negative");
            request.seed = static_cast<std::uint64_t>(seed);
        }
        if (!options->out_dir.empty()) request.out_dir = options->out_dir;
        if (command->count("--name") > 0) {
            if (!request.out_dir) throw CLI::ValidationError("--name", "needs --out-dir");
            try {
                // check_name_template reports problems as UsageError, which is rethrown as a CLI11
                // validation error so it is shown as a usage mistake.
                check_name_template(options->name);
            } catch (const UsageError& e) {
                throw CLI::ValidationError(e.what());
            }
            request.name = options->name;
        }
        int jobs = 1;
        if (!options->jobs.empty()) {
            const std::int64_t j = *parse_integer(options->jobs);
            // A single value serves two roles: the number of child processes in a batch, and the
            // number of bootstrap refits at once in a single fit.
            if (j < 1 || j > 256) throw CLI::ValidationError("-j", "must lie between 1 and 256");
            jobs = static_cast<int>(j);
            request.bootstrap_threads = j;
        }
        if (command->count("--region") > 0 && command->count("--mask") > 0)
            throw CLI::ValidationError("--region and --mask", "take one of the two");
        if (command->count("--region") > 0) request.region = options->region;
        if (!options->mask.empty()) request.mask = options->mask;
        // More than one decay, or --table even with one decay, makes a batch.
        const bool batch = options->decays.size() > 1 || !options->table.empty();
        if (batch && (request.region || request.mask))
            throw CLI::ValidationError("--region and --mask", "take one image, not a batch");
        // Parallel batch children each refit on one thread: the processes share the cores.
        if (batch && jobs > 1) request.bootstrap_threads = 1;
        // A batch writes per-decay files only through --out-dir; single-file outputs would collide
        // across decays.
        if (batch && (request.out || request.traces || request.populations || request.distribution))
            throw CLI::ValidationError("--out, --traces, --populations and --distribution",
                                       "take one decay; a batch writes into --out-dir");
        try {
            // The handlers are installed for the whole run and restored when the scope ends,
            // including when an exception leaves it.
            ScopedCancelSignals signals;
            if (!batch) {
                request.decay = options->decays.front();
                run_fit_command(request);
                return;
            }
            std::vector<fs::path> decays(options->decays.begin(), options->decays.end());
            std::optional<fs::path> table;
            if (!options->table.empty()) table = options->table;
            // A non-zero status (1 for a failed decay, 130 for cancellation) is passed to CLI11 as
            // a RuntimeError, so the program exits with that status.
            const int status = run_fit_batch(request, decays, jobs, table);
            if (status != 0) throw CLI::RuntimeError(status);
        } catch (const UsageError& e) {
            throw CLI::ValidationError(e.what());
        }
    });
    return command;
}

}  // namespace velorin::cli
