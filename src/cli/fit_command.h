// SPDX-License-Identifier: MIT
// velorin-cli fit: runs one fit without the window.
//
//   velorin-cli fit DECAY... [--irf IRF] [--decay-curve N] [--irf-curve N]
//                         [--config CONFIG.json] [--set FIELD=VALUE]...
//                         [--out RESULT.npz] [--traces TRACES.txt]
//                         [--populations FILE.csv] [--distribution FILE.csv]
//                         [--bootstrap N [--seed S]]
//                         [--table RESULTS.csv] [-j N] [--out-dir DIR [--name TEMPLATE]]
//                         [--region x0,y0,x1,y1 | --mask MASK.tif]
//
// The configuration starts at the FitConfig defaults, takes the fields of
// CONFIG.json (an object with any subset of the 35 field names), then each
// --set in order. The decay's settings are then adopted as the window adopts
// them (backend::adopt_decay_settings), for the fields not set: dt becomes the
// decay's bin width and maxtime is lowered to the record's end when the decay
// has a bin width; start_data at or beyond the bin count becomes
// max(0, bins − 1). The core's log goes to standard output as it is written,
// then the 16 summary rows "quantity<TAB>value", the average lifetimes and the
// populations, then one line per export.
//
// With --region or --mask the decay file is a scanned image (PTU): the decay
// fitted is the sum of the region's pixels (both corners of the rectangle
// included; the mask's non-zero pixels) over its complete frames, in the
// channel that --decay-curve counts (the N-th channel with photons, as the
// whole decay's curves are counted). The region's name goes to the log
// ("Region<TAB>...") and to the archive's data_region member. One decay only.
//
// Several decay files (or --table) make a batch: the settings and the IRF are
// shared, each decay is fitted in a process of its own (-j N at once; the
// core's parameter block is process-wide), so each gives the numbers of a lone
// run bit for bit. One CSV row per decay goes to --table, a failed decay gets
// its row with the message, and the exit status is 1 if any failed. A child
// stopped on its own by SIGINT / SIGTERM gets the row "the fit process was
// stopped by SIGTERM" (or SIGINT); the children die with a parent that is
// killed outright.
// SIGINT / SIGTERM cancel: "Fit cancelled." on standard error, exit status
// 130, no output files written (a batch stops its children too).
// Before anything is read, every output is checked against every input and
// every other output (check_outputs_apart) and for writability; empty paths
// are usage errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/config_assembly.h"
#include "cli/fit_outputs.h"
#include "core/run_control.h"
#include "laplace_fit_backend/fit_config.h"
#include "histogram_file_io/loaded_curve.h"

namespace CLI {
class App;
}

namespace velorin::cli {

// Adopts the decay's bin width and record length for the fields not in `given`
// (backend::adopt_decay_settings).
void adopt_decay_settings(backend::FitConfig& config, const std::set<std::string>& given,
                          const histogram_file_io::LoadedCurve& decay);

struct FitRequest {
    std::filesystem::path decay;
    std::optional<std::filesystem::path> irf;
    std::int64_t decay_curve = 0;
    std::optional<std::int64_t> irf_curve;
    std::optional<std::filesystem::path> config;
    std::vector<std::string> sets;
    std::optional<std::filesystem::path> out;
    std::optional<std::filesystem::path> traces;
    std::optional<std::filesystem::path> populations;   // populations CSV
    std::optional<std::filesystem::path> distribution;  // distribution CSV
    std::int64_t bootstrap = 0;                          // samples; 0: none
    std::uint64_t seed = 1;
    std::int64_t bootstrap_threads = 0;                  // refits at once; 0: the machine's cores
    bool auto_settings = false;                          // --auto: settings suggested from the data, under the given ones
    // Writes "{name}_{method}_results.npz", "_traces.txt", "_populations.csv"
    // and "_distribution.csv" into this folder, {name} being `name` filled in
    // by expand_name (fit_outputs.h) with this decay's `index` (from 1).
    std::optional<std::filesystem::path> out_dir;
    std::string name{DEFAULT_NAME_TEMPLATE};
    std::size_t index = 1;
    // Fit the summed decay of a region of an image instead of the whole decay.
    std::optional<std::string> region;          // "x0,y0,x1,y1"
    std::optional<std::filesystem::path> mask;  // TIFF, non-zero pixels
};

// What a finished single fit hands to a batch: its table row.
struct FitOutcome {
    std::string table_row;
};

// The files a request reads, labelled for check_outputs_apart: `decays`
// ("DECAY"), the IRF ("--irf"), the configuration ("--config") and the mask ("--mask").
std::vector<LabelledFile> fit_inputs(const FitRequest& request, const std::vector<std::filesystem::path>& decays);

// Runs the request for one decay, printing to standard output. Throws
// UsageError for outputs that clash with an input or each other
// (check_outputs_apart), ConfigUsageError for a bad configuration (both before
// any file is loaded),
// CancelledError when SIGINT / SIGTERM arrived before the exports (nothing is
// written then), and velorin::Error for every other failure (loading,
// validation, the fit, the exports).
FitOutcome run_fit_command(const FitRequest& request);

// Several decays, each like run_fit_command(request with that decay) in a child
// process, at most `jobs` at once; each child's output is printed whole, in
// file order. Writes the table (when given) and returns the exit status: 0,
// 1 when a decay failed, 130 when cancelled. Before any child starts, reads
// the configuration as run_fit_command does (same errors) and throws
// UsageError when outputs clash with inputs or each other, or when two decays
// would get one --out-dir name ("{a} and {b} would both write {file}: ...").
int run_fit_batch(const FitRequest& request, const std::vector<std::filesystem::path>& decays, int jobs,
                  const std::optional<std::filesystem::path>& table);

// The cancellation token that SIGINT / SIGTERM set while a fit command runs.
const core::CancellationToken& fit_cancellation();

// Installs the SIGINT / SIGTERM handlers for a scope and restores the previous ones.
class ScopedCancelSignals {
public:
    ScopedCancelSignals();
    ~ScopedCancelSignals();
    ScopedCancelSignals(const ScopedCancelSignals&) = delete;
    ScopedCancelSignals& operator=(const ScopedCancelSignals&) = delete;

private:
    struct Saved;
    Saved* saved_;
};

// Adds the "fit" subcommand; a ConfigUsageError becomes a CLI usage error.
CLI::App* add_fit_command(CLI::App& app);

}  // namespace velorin::cli
