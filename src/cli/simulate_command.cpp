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

#include "cli/config_assembly.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"

namespace velorin::cli {

namespace {

using histogram_file_io::HistogramFileFormat;

// Reals are parsed here rather than by CLI11, whose strtold would follow the
// C locale's decimal separator.
std::optional<double> parse_real(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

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

const CLI::Validator REAL_NUMBER(
    [](std::string& text) { return parse_real(text) ? std::string() : "must be a finite number, got '" + text + "'"; },
    "", "finite real number");

const CLI::Validator REAL_LIST(
    [](std::string& text) {
        return parse_real_list(text) ? std::string()
                                     : "must be comma-separated finite numbers, got '" + text + "'";
    },
    "", "comma-separated real numbers");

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

double total(const std::vector<double>& counts) { return std::accumulate(counts.begin(), counts.end(), 0.0); }

}  // namespace

void run_simulate(const SimulateRequest& request, std::ostream& out) {
    const core::DecaySimulationSettings& s = request.settings;
    core::validate_simulation_settings(s);
    const auto destinations = checked_output_destinations(
        {{"--out-decay", request.out_decay, &velorin::resolve_path}, {"--out-irf", request.out_irf, &velorin::resolve_path}});
    const std::filesystem::path& decay_path = destinations[0];
    const std::filesystem::path& irf_path = destinations[1];
    const std::string decay_extension = extension_of(decay_path);
    const HistogramFileFormat format = request.format.value_or(
        decay_extension == ".phd"   ? HistogramFileFormat::phd
        : decay_extension == ".ptu" ? HistogramFileFormat::ptu
                                    : HistogramFileFormat::phu);
    check_name_fits_format(decay_path, format);
    check_name_fits_format(irf_path, format);

    const core::SimulatedRecord record = core::simulate_decay(s);
    const std::string truth = velorin::format(
        "lifetimes {} ns; photon fractions {}; {} bins of {} ns; peak {} counts; background {} counts per bin; "
        "IRF FWHM {} ns at {} ns; seed {}",
        joined(s.lifetimes_ns), joined(s.fractions), s.bins, repr(s.bin_width_ns), repr(s.peak_counts),
        repr(s.background), repr(s.irf_fwhm_ns), repr(s.irf_position_ns), s.seed);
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
};

void declare_simulate_options(CLI::App* command, SimulateOptions& o) {
    command->add_option("--out-decay", o.out_decay, "File for the decay (overwritten if present)")
        ->required()
        ->type_name("FILE");
    command->add_option("--out-irf", o.out_irf, "File for the IRF (overwritten if present)")
        ->required()
        ->type_name("FILE");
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
}

// The validators have accepted every text by now, so the parses succeed.
SimulateRequest simulate_request(const SimulateOptions& o, const CLI::App& command) {
    SimulateRequest request;
    request.out_decay = o.out_decay;
    request.out_irf = o.out_irf;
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
    command->callback([options, command] {
        const SimulateRequest request = simulate_request(*options, *command);
        try {
            run_simulate(request, std::cout);
        } catch (const UsageError& e) {
            throw CLI::ValidationError(e.what());
        }
    });
    return command;
}

}  // namespace velorin::cli
