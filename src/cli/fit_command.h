// SPDX-License-Identifier: MIT
// velorin-cli fit: runs one fit without the window.
//
//   velorin-cli fit DECAY [--irf IRF] [--decay-curve N] [--irf-curve N]
//                         [--config CONFIG.json] [--set FIELD=VALUE]...
//                         [--out RESULT.npz] [--traces TRACES.txt]
//
// The configuration starts at the FitConfig defaults, takes the fields of
// CONFIG.json (an object with any subset of the 32 field names), then each
// --set in order. The decay's settings are then adopted as the window adopts
// them (backend::adopt_decay_settings), for the fields not set: dt becomes the
// decay's bin width and maxtime is lowered to the record's end when the decay
// has a bin width; start_data at or beyond the bin count becomes
// max(0, bins − 1). The core's log goes to standard output as it is written,
// then the 16 summary rows "quantity<TAB>value", then one line per export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/config_assembly.h"
#include "laplace_fit_backend/fit_config.h"
#include "laplace_fit_backend/picoharp_data.h"

namespace CLI {
class App;
}

namespace velorin::cli {

// Adopts the decay's bin width and record length for the fields not in `given`
// (backend::adopt_decay_settings).
void adopt_decay_settings(backend::FitConfig& config, const std::set<std::string>& given,
                          const backend::PicoHarpData& decay);

struct FitRequest {
    std::filesystem::path decay;
    std::optional<std::filesystem::path> irf;
    std::int64_t decay_curve = 0;
    std::optional<std::int64_t> irf_curve;
    std::optional<std::filesystem::path> config;
    std::vector<std::string> sets;
    std::optional<std::filesystem::path> out;
    std::optional<std::filesystem::path> traces;
};

// Runs the request, printing to standard output. Throws ConfigUsageError for a
// bad configuration (before any file is loaded) and velorin::Error for every
// other failure (loading, validation, the fit, the exports).
void run_fit_command(const FitRequest& request);

// Adds the "fit" subcommand; a ConfigUsageError becomes a CLI usage error.
CLI::App* add_fit_command(CLI::App& app);

}  // namespace velorin::cli
