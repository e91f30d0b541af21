// SPDX-License-Identifier: MIT
// velorin-cli simulate: writes a simulated decay with known lifetimes and its
// matching IRF, in any of five input formats, for validating a fit
// against the truth and for example data.
//
//   velorin-cli simulate --out-decay FILE --out-irf FILE [--format phu|phd|ptu|marker|generic]
//                        [--ptu-records generic|picoharp]
//                        [--lifetimes 0.4,3.2] [--fractions 0.6,0.4] [--bin-width NS] [--bins N]
//                        [--peak-counts C] [--background B] [--irf-fwhm NS] [--irf-position NS]
//                        [--seed S]
//   velorin-cli simulate --image WxH --out-decay SCAN.ptu --out-irf IRF.ptu [--out-truth FILE.json]
//                        [--region X0,Y0,X1,Y1@LIFETIMES[@FRACTIONS[@LOG_WIDTH[@PHOTONS]]]]...
//                        [--photons-per-pixel N] [--sync-period NS] [--frames N] [--incomplete-first L]
//                        [--incomplete-last L] [--bidirectional] [--sin-correction S] [--frame-marker-first]
//                        [--pixel-syncs N] [--line-gap-syncs N]
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "core/decay_simulation.h"
#include "core/image_simulation.h"
#include "histogram_file_io/histogram_writers.h"
#include "histogram_file_io/ptu_reader.h"
#include "histogram_file_io/ptu_writer.h"

namespace CLI {
class App;
}

namespace velorin::cli {

struct SimulateRequest {
    std::filesystem::path out_decay;
    std::filesystem::path out_irf;
    // Absent: PHD when the decay's file name ends in ".phd", PTU for ".ptu", else PHU.
    std::optional<histogram_file_io::HistogramFileFormat> format;
    std::uint32_t ptu_record_type = histogram_file_io::PTU_GENERIC_T3;  // T3 record type of a PTU file
    core::DecaySimulationSettings settings;
    // Present: a scanned lifetime image is written to out_decay (a PTU file
    // with line and frame markers), the IRF to out_irf (a PTU decay) and the
    // truth to out_truth (JSON); `settings` gives the seed, nothing else.
    struct Image {
        core::ImageSimulationSpec scene;           // bins = sync period / bin width, rounded up
        histogram_file_io::PtuScanSettings scan;  // the scene's size, frames and timing
        std::filesystem::path out_truth;
        double irf_photons = 1e5;                 // expected photons of the IRF record
    };
    std::optional<Image> image;
};

// Simulates the record and writes the decay, then the IRF. Prints what was
// written to `out` (the truth, then one "... written to: {path}" line per
// file). Throws InvalidValueError for bad settings, for both outputs naming
// the same file, or for a file name that our loader would hand to another
// reader than the chosen format's (PHD needs ".phd"; PTU must not end in
// ".phu"; the text formats must not end in ".phd", ".phu", ".ptu" or ".thd");
// FileAccessError when a file cannot be written.
// Nothing is written when a check fails.
// With `image`: the scan, the IRF and the truth; the truth names every setting,
// each region's lifetimes as simulated and its expected decay folded over the
// sync period, the folded IRF and which frames are complete.
void run_simulate(const SimulateRequest& request, std::ostream& out);

// Adds the "simulate" subcommand to `app`; its callback parses the options
// (a malformed number or list is a CLI11 validation error, i.e. a usage error)
// and calls run_simulate with standard output, letting velorin::Error escape.
CLI::App* add_simulate_command(CLI::App& app);

}  // namespace velorin::cli
