// SPDX-License-Identifier: MIT
#include "cli/simulate_command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/config_assembly.h"
#include "common/errors.h"
#include "common/file_replacement.h"
#include "common/format.h"
#include "common/paths.h"

namespace velorin::cli {

namespace {

using histogram_file_io::HistogramFileFormat;

// Reals are parsed here rather than by CLI11, whose strtold would follow the
// C locale's decimal separator.
std::optional<double> parse_real(std::string_view text) {
    // One leading "+" is stripped because from_chars does not accept it; "inf" and "nan" parse but
    // fail the isfinite test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Splits at each comma and requires every piece to parse, so "0.4,3.2" gives {0.4, 3.2} while "",
// "1,,2" or a trailing comma gives nullopt.
std::optional<std::vector<double>> parse_real_list(std::string_view text) {
    std::vector<double> values;
    while (true) {
        const auto comma = text.find(',');
        const auto value = parse_real(text.substr(0, comma));
        if (!value) return std::nullopt;
        values.push_back(*value);
        if (comma == std::string_view::npos) return values;
        text.remove_prefix(comma + 1);
    }
}

// A CLI11 validator accepts on an empty message and reports any other text; the option text is
// left unchanged.
const CLI::Validator REAL_NUMBER(
    [](std::string& text) { return parse_real(text) ? std::string() : "must be a finite number, got '" + text + "'"; },
    "", "finite real number");

const CLI::Validator REAL_LIST(
    [](std::string& text) {
        return parse_real_list(text) ? std::string()
                                     : "must be comma-separated finite numbers, got '" + text + "'";
    },
    "", "comma-separated real numbers");

// Unsigned from_chars refuses a minus sign, so "-1" fails instead of wrapping; no "+" is stripped
// here, so "+1" fails too.
std::optional<std::uint64_t> parse_seed(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// CLI11 would wrap a negative seed around to a huge unsigned one.
const CLI::Validator SEED(
    [](std::string& text) {
        return parse_seed(text) ? std::string()
                                : "must be a whole number from 0 to 18446744073709551615, got '" + text + "'";
    },
    "", "unsigned 64-bit integer");

// Joins the shortest round-trip texts with ", ", e.g. {0.4, 3.2} gives "0.4, 3.2"; an empty list
// gives an empty text.
std::string joined(const std::vector<double>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += repr(values[i]);
    }
    return out;
}

// The extension as the loading dispatch sees it: from the last dot, lower-case,
// none when the dot is the name's first or last character.
std::string extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The loader picks PHD only by the ".phd" name and reads any ".phu" name as
// PHU and any ".ptu" or ".thd" name as binary, so some name/format pairs
// would not load back.
void check_name_fits_format(const std::filesystem::path& path, HistogramFileFormat format) {
    const std::string ext = extension_of(path);
    const bool text_format = format == HistogramFileFormat::marker || format == HistogramFileFormat::generic;
    // Each refused pair is one the loader would misread: PHD needs the ".phd" name, a PTU named
    // ".phu" would be read as PHU, and a text format under a binary name would be read as binary.
    if (format == HistogramFileFormat::phd && ext != ".phd") {
        throw InvalidValueError(path.string() + ": a PHD file must be named *.phd to be read back as PHD");
    }
    if (format == HistogramFileFormat::ptu && ext == ".phu") {
        throw InvalidValueError(path.string() + ": a PTU file must not be named *.phu; it would be read as PHU");
    }
    if (text_format && (ext == ".phd" || ext == ".phu" || ext == ".ptu" || ext == ".thd")) {
        throw InvalidValueError(velorin::format("{}: a {} text file must not be named *{}; it would be read as binary",
                                                path.string(), histogram_file_io::format_name(format), ext));
    }
}

// Sums in double so large records do not overflow before the count is printed.
double total(const std::vector<double>& counts) { return std::accumulate(counts.begin(), counts.end(), 0.0); }

// Each component becomes an object with its lifetime and photon fraction, in the order given.
nlohmann::ordered_json components_json(const std::vector<core::LifetimeComponent>& components) {
    auto array = nlohmann::ordered_json::array();
    for (const core::LifetimeComponent& c : components)
        array.push_back({{"lifetime_ns", c.lifetime_ns}, {"fraction", c.fraction}});
    return array;
}

// The truth of a simulated scan: every setting, each region's lifetimes as
// simulated and its expected decay, the IRF, and the frames a reader uses.
std::string image_truth_json(const SimulateRequest::Image& image, const core::ImageTruth& truth, std::uint64_t photons) {
    const core::ImageSimulationSpec& scene = image.scene;
    const histogram_file_io::PtuScanSettings& scan = image.scan;
    nlohmann::ordered_json j;
    j["width"] = scene.width;
    j["height"] = scene.height;
    j["bins"] = scene.bins;
    j["bin_width_ns"] = scene.bin_width_ns;
    j["sync_period_ns"] = scene.sync_period_ns;
    j["bins_in_period"] = truth.bins_in_period;
    // Always true: the scan writer gets micro times folded over the sync period, as the option
    // help states.
    j["micro_times_folded_over_period"] = true;
    j["irf_position_ns"] = scene.irf_position_ns;
    j["irf_fwhm_ns"] = scene.irf_fwhm_ns;
    j["background_per_pixel"] = scene.background_per_pixel;
    j["seed"] = scene.seed;
    j["photons_written"] = photons;
    nlohmann::ordered_json frames;
    frames["complete"] = scan.frames;
    frames["incomplete_first_lines"] = scan.first_frame_lines;
    frames["incomplete_last_lines"] = scan.last_frame_lines;
    // Frame numbers in file order, as the reader numbers them.
    auto complete = nlohmann::ordered_json::array();
    // The reader numbers an incomplete leading frame 0, so complete frames then start at 1; e.g. 3
    // complete frames with 5 leading lines give [1, 2, 3], without them [0, 1, 2].
    for (std::size_t f = 0; f < scan.frames; ++f) complete.push_back(f + (scan.first_frame_lines > 0 ? 1 : 0));
    frames["complete_frame_numbers"] = complete;
    frames["frame_marker_first"] = scan.frame_marker_first;
    j["frames"] = frames;
    j["scan"] = {{"bidirectional", scan.bidirectional},
                 {"sin_correction_percent", scan.sin_correction_percent},
                 {"pixel_syncs", scan.pixel_syncs},
                 {"line_gap_syncs", scan.line_gap_syncs},
                 {"record_type", scan.record_type}};
    auto regions = nlohmann::ordered_json::array();
    for (std::size_t r = 0; r < scene.regions.size(); ++r) {
        const core::ImageRegion& region = scene.regions[r];
        nlohmann::ordered_json o;
        o["x0"] = region.x0;
        o["y0"] = region.y0;
        o["x1"] = region.x1;
        o["y1"] = region.y1;
        o["components"] = components_json(region.components);
        o["log_width"] = region.log_width;
        o["photons_per_pixel"] = region.photons_per_pixel;
        // lifetimes_simulated and expected_decay come from the truth computed for region r, so
        // they are indexed like scene.regions.
        o["lifetimes_simulated"] = components_json(truth.region_lifetimes[r]);
        o["expected_decay"] = truth.region_decays[r];
        regions.push_back(std::move(o));
    }
    j["regions"] = regions;
    j["regions_note"] = "pixels [x0, x1) x [y0, y1); a later region covers an earlier one; fractions are photon "
                        "fractions; expected_decay and irf sum to 1 and are folded over the sync period";
    j["irf"] = truth.irf;
    // Indented one space per level and ended with a newline; invalid UTF-8 becomes U+FFFD rather
    // than failing the write.
    return j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void run_simulate_image(const SimulateRequest& request, std::ostream& out) {
    const SimulateRequest::Image& image = *request.image;
    // The destinations come back in the order given: the scan, the IRF, then the truth JSON.
    const auto destinations = checked_output_destinations({{"--out-decay", request.out_decay, &velorin::resolve_path},
                                                           {"--out-irf", request.out_irf, &velorin::resolve_path},
                                                           {"--out-truth", image.out_truth, &velorin::resolve_path}});
    // Only the scan and the IRF are PTU files; the truth is JSON and needs no name check.
    for (std::size_t i = 0; i < 2; ++i) check_name_fits_format(destinations[i], HistogramFileFormat::ptu);
    // The truth is computed once before writing, since every pixel's simulation draws on it.
    const core::ImageTruth truth = core::image_truth(image.scene);

    std::uint64_t photons = 0;
    std::vector<std::uint32_t> counts;
    // The writer calls the lambda for each pixel of each frame; each count in a bin becomes one
    // photon whose micro time is that bin index.
    histogram_file_io::write_ptu_scan(
        destinations[0], image.scan,
        [&](std::size_t frame, std::size_t y, std::size_t x, std::vector<histogram_file_io::PtuScanPhoton>& pixel) {
            core::simulate_pixel(image.scene, truth, frame, x, y, counts);
            for (std::size_t bin = 0; bin < counts.size(); ++bin)
                for (std::uint32_t n = 0; n < counts[bin]; ++n) pixel.push_back({0, static_cast<std::uint32_t>(bin)});
            // photons totals what was handed to the writer; it is printed and stored in the truth,
            // which is why the truth file is written last.
            photons += pixel.size();
        },
        velorin::format("Velorin simulated scan: {} x {} pixels, seed {}", image.scene.width, image.scene.height,
                        image.scene.seed));

    // A generator of its own, seeded from the scene seed, so the IRF's noise repeats exactly for a
    // given seed.
    std::mt19937_64 generator(image.scene.seed ^ 0x1F0ull);
    std::vector<double> irf(image.scene.bins);
    for (std::size_t i = 0; i < irf.size(); ++i)
        irf[i] = static_cast<double>(core::internal::sample_poisson(generator, image.irf_photons * truth.irf[i]));
    // The IRF goes out as a single PTU T3 decay with the scan's record type and bin width.
    histogram_file_io::write_ptu_t3(destinations[1], {{irf, image.scene.bin_width_ns}}, image.scan.record_type,
                                    "Velorin simulated IRF of the scan");
    replace_file_contents(destinations[2], image_truth_json(image, truth, photons));

    out << velorin::format("Simulated scan: {} x {} pixels, {} bins of {} ns, sync period {} ns, {} regions, {} "
                           "complete frames\n",
                           image.scene.width, image.scene.height, image.scene.bins, repr(image.scene.bin_width_ns),
                           repr(image.scene.sync_period_ns), image.scene.regions.size(), image.scan.frames);
    out << velorin::format("Scan written to: {} ({} photons)\n", destinations[0].string(),
                           grouped(static_cast<std::int64_t>(photons)));
    out << velorin::format("IRF written to: {} ({} counts)\n", destinations[1].string(),
                           grouped(static_cast<std::int64_t>(total(irf))));
    out << velorin::format("Truth written to: {}\n", destinations[2].string());
    out.flush();
}

}  // namespace

void run_simulate(const SimulateRequest& request, std::ostream& out) {
    // An image request takes its own path and writes a scan, an IRF and a truth file instead of
    // two decays.
    if (request.image) {
        run_simulate_image(request, out);
        return;
    }
    const core::DecaySimulationSettings& s = request.settings;
    // The settings are checked before any destination is resolved or file written.
    core::validate_simulation_settings(s);
    const auto destinations = checked_output_destinations(
        {{"--out-decay", request.out_decay, &velorin::resolve_path}, {"--out-irf", request.out_irf, &velorin::resolve_path}});
    const std::filesystem::path& decay_path = destinations[0];
    const std::filesystem::path& irf_path = destinations[1];
    const std::string decay_extension = extension_of(decay_path);
    // An explicit --format wins; otherwise the decay's name chooses: ".phd" gives PHD, ".ptu"
    // gives PTU and anything else, e.g. ".txt", gives PHU.
    const HistogramFileFormat format = request.format.value_or(
        decay_extension == ".phd"   ? HistogramFileFormat::phd
        : decay_extension == ".ptu" ? HistogramFileFormat::ptu
                                    : HistogramFileFormat::phu);
    // Both names are checked before either file is written, so a mismatch leaves no file behind.
    check_name_fits_format(decay_path, format);
    check_name_fits_format(irf_path, format);

    const core::SimulatedRecord record = core::simulate_decay(s);
    // The same truth text is stored as each file's comment and printed, so a file records the
    // settings that produced it.
    const std::string truth = velorin::format(
        "lifetimes {} ns; photon fractions {}; {} bins of {} ns; peak {} counts; background {} counts per bin; "
        "IRF FWHM {} ns at {} ns; seed {}",
        joined(s.lifetimes_ns), joined(s.fractions), s.bins, repr(s.bin_width_ns), repr(s.peak_counts),
        repr(s.background), repr(s.irf_fwhm_ns), repr(s.irf_position_ns), s.seed);
    // PTU goes through the T3 photon writer with the chosen record type; every other format goes
    // through the histogram writer.
    const auto write = [&](const std::filesystem::path& path, const std::vector<double>& counts,
                           const std::string& comment) {
        if (format == HistogramFileFormat::ptu) {
            histogram_file_io::write_ptu_t3(path, {{counts, s.bin_width_ns}}, request.ptu_record_type, comment);
        } else {
            histogram_file_io::write_histogram(path, format, {counts, s.bin_width_ns}, comment);
        }
    };
    write(decay_path, record.decay, "Velorin simulated decay: " + truth);
    write(irf_path, record.irf, "Velorin simulated IRF: " + truth);

    out << "Simulated decay: " << truth << '\n';
    out << velorin::format("Decay written to: {} ({} counts)\n", decay_path.string(),
                           grouped(static_cast<std::int64_t>(total(record.decay))));
    out << velorin::format("IRF written to: {} ({} counts)\n", irf_path.string(),
                           grouped(static_cast<std::int64_t>(total(record.irf))));
    out.flush();
}

namespace {

// Reals stay text so the validators and parse_real read them whatever the locale; an empty
// fractions, image or out_truth text means the option was not given.
struct SimulateOptions {
    std::string out_decay;
    std::string out_irf;
    std::string format;
    std::string ptu_records = "generic";
    std::string lifetimes = "0.4,3.2";
    std::string fractions;
    std::string bin_width = "0.128";
    std::int64_t bins = 65536;
    std::string peak_counts = "10000";
    std::string background = "0.2";
    std::string irf_fwhm = "0.2";
    std::string irf_position = "25.6";
    std::string seed = "1";
    std::string image;
    std::string out_truth;
    std::vector<std::string> regions;
    std::string photons_per_pixel = "1000";
    std::string sync_period = "12.5";
    std::size_t frames = 1;
    std::size_t incomplete_first = 0;
    std::size_t incomplete_last = 0;
    bool bidirectional = false;
    std::string sin_correction = "0";
    bool frame_marker_first = false;
    std::uint64_t pixel_syncs = 0;
    std::uint64_t line_gap_syncs = 0;
};

void declare_simulate_options(CLI::App* command, SimulateOptions& o) {
    command->add_option("--out-decay", o.out_decay, "File for the decay (overwritten if present)")
        ->required()
        ->type_name("FILE");
    command->add_option("--out-irf", o.out_irf, "File for the IRF (overwritten if present)")
        ->required()
        ->type_name("FILE");
    // CLI11 restricts the value to the five names; simulate_request maps it to a format through
    // format_name.
    command
        ->add_option("--format", o.format,
                     "File format of both files: phu (PicoQuant PHU), phd (PicoHarp 300 PHD; names must end in "
                     ".phd), ptu (PicoQuant PTU, one T3 photon record per count; at most 32768 bins, 4096 "
                     "with PicoHarp records), marker (PicoQuant ASCII export with marker lines) or generic (two "
                     "columns: time in ns, counts). Default: phd when the decay's name ends in .phd, ptu when it "
                     "ends in .ptu, else phu")
        ->check(CLI::IsMember({"phu", "phd", "ptu", "marker", "generic"}))
        ->type_name("FORMAT");
    command
        ->add_option("--ptu-records", o.ptu_records,
                     "T3 record type of a PTU file: generic (MultiHarp and PicoHarp 330) or picoharp (PicoHarp 300)")
        ->check(CLI::IsMember({"generic", "picoharp"}))
        ->capture_default_str()
        ->type_name("TYPE");
    command
        ->add_option("--lifetimes", o.lifetimes, "True lifetimes in ns, comma-separated")
        ->check(REAL_LIST)
        ->capture_default_str()
        ->type_name("NS,...");
    command
        ->add_option("--fractions", o.fractions,
                     "Photon fraction of each lifetime, comma-separated, summing to 1. Default: 0.6,0.4 with the "
                     "default lifetimes, else equal fractions")
        ->check(REAL_LIST)
        ->type_name("F,...");
    command->add_option("--bin-width", o.bin_width, "Bin width in ns")
        ->check(REAL_NUMBER)
        ->capture_default_str()
        ->type_name("NS");
    command->add_option("--bins", o.bins, "Number of bins of each record")->capture_default_str()->type_name("N");
    command
        ->add_option("--peak-counts", o.peak_counts,
                     "Expected counts of the highest bin of the decay and of the IRF, background included")
        ->check(REAL_NUMBER)
        ->capture_default_str()
        ->type_name("C");
    command->add_option("--background", o.background, "Expected flat background in counts per bin")
        ->check(REAL_NUMBER)
        ->capture_default_str()
        ->type_name("B");
    command->add_option("--irf-fwhm", o.irf_fwhm, "Full width at half maximum of the IRF's Gaussian, ns")
        ->check(REAL_NUMBER)
        ->capture_default_str()
        ->type_name("NS");
    command
        ->add_option("--irf-position", o.irf_position,
                     "Centre of the IRF's Gaussian, ns from the start of the record (the decay starts there too)")
        ->check(REAL_NUMBER)
        ->capture_default_str()
        ->type_name("NS");
    command->add_option("--seed", o.seed, "Seed of the noise generator")
        ->check(SEED)
        ->capture_default_str()
        ->type_name("S");
    // image_request applies its own defaults for bin width, IRF position and background only when
    // those options are absent, so the decay defaults here do not carry over.
    command
        ->add_option("--image", o.image,
                     "Write a scanned lifetime image of W x H pixels instead: --out-decay receives the PTU scan "
                     "(T3 records with line and frame markers), --out-irf the IRF as a PTU decay and --out-truth "
                     "the truth as JSON. Micro times are folded over the sync period as an instrument records them. "
                     "Bins: the sync period over --bin-width (default 0.05 ns here), rounded up; the IRF sits at "
                     "--irf-position (default 1 ns here); --background is per bin and pixel (default 0 here)")
        ->type_name("WxH");
    command->add_option("--out-truth", o.out_truth, "Truth of an image (default: the scan's name with .truth.json)")
        ->type_name("FILE");
    // Each occurrence is kept as text; parse_region reads it later with the photons per pixel as
    // default.
    command
        ->add_option("--region", o.regions,
                     "A region of an image, repeatable, later ones covering earlier ones: pixels [X0, X1) x [Y0, Y1), "
                     "lifetimes in ns, their photon fractions (default equal), the standard deviation of ln(lifetime) "
                     "of a log-normal distribution around each (default 0: single lifetimes) and its photons per "
                     "pixel (default --photons-per-pixel). Default: one vertical stripe per --lifetimes value")
        ->type_name("X0,Y0,X1,Y1@NS,...[@F,...[@WIDTH[@N]]]");
    command->add_option("--photons-per-pixel", o.photons_per_pixel, "Expected photons per pixel of a region, all complete frames")
        ->check(REAL_NUMBER)
        ->capture_default_str()
        ->type_name("N");
    command->add_option("--sync-period", o.sync_period, "Laser period of an image, ns")
        ->check(REAL_NUMBER)
        ->capture_default_str()
        ->type_name("NS");
    command->add_option("--frames", o.frames, "Complete frames of an image")->capture_default_str()->type_name("N");
    command->add_option("--incomplete-first", o.incomplete_first,
                        "Lines of an incomplete frame before the complete ones (its last lines)")
        ->capture_default_str()
        ->type_name("L");
    command->add_option("--incomplete-last", o.incomplete_last,
                        "Lines of an incomplete frame after the complete ones (its first lines)")
        ->capture_default_str()
        ->type_name("L");
    command->add_flag("--bidirectional", o.bidirectional, "Odd lines of an image run right to left");
    command->add_option("--sin-correction", o.sin_correction,
                        "Sinusoidal scan over this central percentage of the half period (0: linear)")
        ->check(REAL_NUMBER)
        ->capture_default_str()
        ->type_name("S");
    command->add_flag("--frame-marker-first", o.frame_marker_first,
                      "Frame marker with each frame's first line start (default: after its last line stop)");
    // No default is shown because 0 means image_request computes it from the brightest pixel.
    command->add_option("--pixel-syncs", o.pixel_syncs,
                        "Sync periods per pixel (default: twice the photons per pixel and frame, at least 64)")
        ->type_name("N");
    command->add_option("--line-gap-syncs", o.line_gap_syncs, "Sync periods between a line stop and the next line start")
        ->capture_default_str()
        ->type_name("N");
}

// Unsigned from_chars, so a sign, an empty text or trailing characters give nullopt.
std::optional<std::size_t> parse_count(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "X0,Y0,X1,Y1@NS,...[@F,...[@WIDTH[@N]]]"
core::ImageRegion parse_region(const std::string& text, double photons_per_pixel) {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (true) {
        const auto at = rest.find('@');
        parts.push_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    const auto bad = [&] {
        return CLI::ValidationError("--region",
                                    "must be X0,Y0,X1,Y1@LIFETIMES[@FRACTIONS[@LOG_WIDTH[@PHOTONS]]], got '" + text + "'");
    };
    // Corners and lifetimes are required; at most three optional parts may follow.
    if (parts.size() < 2 || parts.size() > 5) throw bad();
    const auto corners = parse_real_list(parts[0]);
    if (!corners || corners->size() != 4) throw bad();
    core::ImageRegion region;
    std::array<std::size_t, 4> c{};
    for (std::size_t i = 0; i < 4; ++i) {
        const double v = (*corners)[i];
        // Corners are read as reals, so "1e2" passes as 100, but each must be a whole number from
        // 0 to 1e6.
        if (v < 0 || v != std::floor(v) || v > 1e6) throw bad();
        c[i] = static_cast<std::size_t>(v);
    }
    region.x0 = c[0];
    region.y0 = c[1];
    region.x1 = c[2];
    region.y1 = c[3];
    const auto lifetimes = parse_real_list(parts[1]);
    if (!lifetimes) throw bad();
    // Without given fractions each lifetime gets an equal share, e.g. two lifetimes get 0.5 each.
    std::vector<double> fractions(lifetimes->size(), 1.0 / static_cast<double>(lifetimes->size()));
    if (parts.size() > 2) {
        const auto given = parse_real_list(parts[2]);
        if (!given) throw bad();
        fractions = *given;
    }
    // Given fractions must match the lifetimes one for one.
    if (fractions.size() != lifetimes->size()) throw bad();
    region.components.clear();
    for (std::size_t i = 0; i < lifetimes->size(); ++i) region.components.push_back({(*lifetimes)[i], fractions[i]});
    // --photons-per-pixel is the default; a fifth part overrides it below.
    region.photons_per_pixel = photons_per_pixel;
    if (parts.size() > 3) {
        const auto width = parse_real(parts[3]);
        if (!width) throw bad();
        region.log_width = *width;
    }
    if (parts.size() > 4) {
        const auto photons = parse_real(parts[4]);
        if (!photons) throw bad();
        region.photons_per_pixel = *photons;
    }
    return region;
}

SimulateRequest::Image image_request(const SimulateOptions& o, const CLI::App& command, std::uint32_t record_type) {
    const auto refuse = [](const std::string& option, const std::string& why) {
        throw CLI::ValidationError(option, why);
    };
    // These decay-only options are refused when given on the command line together with --image.
    for (const char* option : {"--bins", "--fractions", "--peak-counts"})
        if (command.count(option) > 0) refuse(option, "does not apply to --image");
    // Either "x" or "X" separates the sizes, e.g. "256x128" gives 256 by 128; without a separator,
    // or with a zero size, the text is refused.
    const auto x = o.image.find_first_of("xX");
    const auto width = parse_count(std::string_view(o.image).substr(0, x));
    const auto height = x == std::string::npos ? std::nullopt : parse_count(std::string_view(o.image).substr(x + 1));
    if (!width || !height || *width == 0 || *height == 0) refuse("--image", "must be WxH, e.g. 256x256, got '" + o.image + "'");

    SimulateRequest::Image image;
    core::ImageSimulationSpec& scene = image.scene;
    scene.width = *width;
    scene.height = *height;
    // The decay's default of 0.128 ns is not used here; an image without --bin-width gets 0.05 ns.
    scene.bin_width_ns = command.count("--bin-width") > 0 ? *parse_real(o.bin_width) : 0.05;
    scene.sync_period_ns = *parse_real(o.sync_period);
    // The tiny shrink keeps a ratio that is whole but for rounding from gaining a bin: 12.5 ns
    // over 0.05 ns gives 250 bins, not 251.
    const double bins = std::ceil(scene.sync_period_ns / scene.bin_width_ns * (1.0 - 1e-9));
    // The negated test also refuses NaN and infinity, e.g. from a zero bin width, and a negative
    // ratio.
    if (!(bins >= 1.0 && bins <= 32768.0)) refuse("--sync-period", "over --bin-width gives 1 to 32768 bins");
    scene.bins = static_cast<std::size_t>(bins);
    scene.irf_position_ns = command.count("--irf-position") > 0 ? *parse_real(o.irf_position) : 1.0;
    scene.irf_fwhm_ns = *parse_real(o.irf_fwhm);
    scene.frames = o.frames;
    scene.seed = *parse_seed(o.seed);
    const double photons = *parse_real(o.photons_per_pixel);
    const double background = command.count("--background") > 0 ? *parse_real(o.background) : 0.0;
    // The per-bin background times the bins in the period gives the expected background of a
    // pixel, e.g. 0.1 × 250 = 25 photons.
    scene.background_per_pixel = background * std::min(bins, std::ceil(scene.sync_period_ns / scene.bin_width_ns));
    // Without regions, each lifetime fills a full-height vertical stripe, the width divided by
    // integer division: 256 pixels and two lifetimes give [0, 128) and [128, 256).
    if (o.regions.empty()) {
        const std::vector<double> lifetimes = *parse_real_list(o.lifetimes);
        for (std::size_t i = 0; i < lifetimes.size(); ++i) {
            core::ImageRegion stripe;
            stripe.x0 = i * scene.width / lifetimes.size();
            stripe.x1 = (i + 1) * scene.width / lifetimes.size();
            stripe.y1 = scene.height;
            stripe.components = {{lifetimes[i], 1.0}};
            stripe.photons_per_pixel = photons;
            // A stripe with no width is skipped, e.g. width 3 with 4 lifetimes gives stripe 0 as
            // [0, 0).
            if (stripe.x1 > stripe.x0) scene.regions.push_back(stripe);
        }
    } else {
        for (const std::string& text : o.regions) scene.regions.push_back(parse_region(text, photons));
    }
    try {
        core::validate_image_simulation(scene);
    } catch (const InvalidValueError& e) {
        // The scene's invalid values are reported as a CLI11 validation error on the command line.
        throw CLI::ValidationError(e.what());
    }

    histogram_file_io::PtuScanSettings& scan = image.scan;
    scan.pixels_x = scene.width;
    scan.lines = scene.height;
    scan.frames = scene.frames;
    scan.first_frame_lines = o.incomplete_first;
    scan.last_frame_lines = o.incomplete_last;
    // The brightest expected pixel is the largest region's photons plus background, never less
    // than the background alone.
    double brightest = scene.background_per_pixel;
    for (const core::ImageRegion& r : scene.regions) brightest = std::max(brightest, r.photons_per_pixel + scene.background_per_pixel);
    // By default, a pixel lasts twice the brightest pixel's expected photons per frame, at least
    // 64: 1000 photons over 1 frame give 2000 sync periods, over 10 frames give 200.
    scan.pixel_syncs = o.pixel_syncs > 0 ? o.pixel_syncs
                                         : std::max<std::uint64_t>(64, static_cast<std::uint64_t>(std::ceil(
                                                                           2.0 * brightest / static_cast<double>(scene.frames))));
    scan.line_gap_syncs = o.line_gap_syncs;
    scan.bidirectional = o.bidirectional;
    scan.sin_correction_percent = *parse_real(o.sin_correction);
    scan.frame_marker_first = o.frame_marker_first;
    scan.bin_width_ns = scene.bin_width_ns;
    scan.sync_period_ns = scene.sync_period_ns;
    scan.record_type = record_type;

    // Without --out-truth, the decay's name takes a new extension: "scan.ptu" becomes
    // "scan.truth.json".
    std::filesystem::path truth = o.out_truth;
    if (truth.empty()) {
        truth = std::filesystem::path(o.out_decay);
        truth.replace_extension(".truth.json");
    }
    image.out_truth = truth;
    return image;
}

// The validators have accepted every text by now, so the parses succeed.
SimulateRequest simulate_request(const SimulateOptions& o, const CLI::App& command) {
    SimulateRequest request;
    request.out_decay = o.out_decay;
    request.out_irf = o.out_irf;
    // The format name is matched against each format's name; with no --format it stays empty and
    // run_simulate chooses from the decay's name.
    if (!o.format.empty()) {
        for (const auto f : {HistogramFileFormat::phu, HistogramFileFormat::phd, HistogramFileFormat::ptu,
                             HistogramFileFormat::marker, HistogramFileFormat::generic}) {
            if (histogram_file_io::format_name(f) == o.format) request.format = f;
        }
    }
    request.ptu_record_type =
        o.ptu_records == "picoharp" ? histogram_file_io::PTU_PICOHARP_T3 : histogram_file_io::PTU_GENERIC_T3;
    core::DecaySimulationSettings& s = request.settings;
    s.lifetimes_ns = *parse_real_list(o.lifetimes);
    // Explicit fractions win; lifetimes given without fractions get equal shares; with neither,
    // the fractions stay as the settings hold them.
    if (command.count("--fractions") > 0) {
        s.fractions = *parse_real_list(o.fractions);
    } else if (command.count("--lifetimes") > 0) {
        s.fractions.assign(s.lifetimes_ns.size(), 1.0 / static_cast<double>(s.lifetimes_ns.size()));
    }
    s.bin_width_ns = *parse_real(o.bin_width);
    s.bins = o.bins;
    s.peak_counts = *parse_real(o.peak_counts);
    s.background = *parse_real(o.background);
    s.irf_fwhm_ns = *parse_real(o.irf_fwhm);
    s.irf_position_ns = *parse_real(o.irf_position);
    s.seed = *parse_seed(o.seed);
    // The image part is built only when --image was given, from the same options plus the chosen
    // PTU record type.
    if (!o.image.empty()) request.image = image_request(o, command, request.ptu_record_type);
    return request;
}

}  // namespace

CLI::App* add_simulate_command(CLI::App& app) {
    auto options = std::make_shared<SimulateOptions>();
    CLI::App* command = app.add_subcommand(
        "simulate",
        "Write a simulated TCSPC decay with known lifetimes and its matching IRF. The decay is a mixture of "
        "exponential decays (lifetimes given with their photon fractions) convolved with the IRF, plus a flat "
        "background, with Poisson noise; the IRF is a Gaussian with a weak exponential tail (5 % of its photons, "
        "time constant equal to the FWHM), recorded with the same peak counts and background. The same seed "
        "always gives the same counts. The defaults give a PicoHarp-like record of 65536 bins of 0.128 ns that "
        "the fit's default window covers.");
    declare_simulate_options(command, *options);
    // The callback captures the command as well, because simulate_request asks it which options
    // were given.
    command->callback([options, command] {
        const SimulateRequest request = simulate_request(*options, *command);
        // A UsageError from the run is rethrown as a CLI11 validation error so CLI11 reports it as
        // a usage error; simulate_request's own errors are already of that kind.
        try {
            run_simulate(request, std::cout);
        } catch (const UsageError& e) {
            throw CLI::ValidationError(e.what());
        }
    });
    return command;
}

}  // namespace velorin::cli
