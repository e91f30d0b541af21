// SPDX-License-Identifier: MIT
// The settings a careful user would pick for a record, read from the data:
// the fit window, the background windows, the IRF offset (and a Gaussian
// IRF's centre and width), with the rise time off. The window and the command
// line both call this one rule.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "histogram_file_io/loaded_curve.h"
#include "laplace_fit_backend/fit_config.h"

namespace velorin::backend {

// One chosen value: the field, its value as text, and why.
struct SuggestedSetting {
    std::string field;
    std::string value;
    std::string reason;
};

struct SettingsSuggestion {
    FitConfig config;                       // the base configuration with every choice applied
    std::vector<SuggestedSetting> choices;  // in the order they were made
    std::vector<std::string> notes;         // what the user should know about the record
    // The stop chosen before the window was cut to one excitation period, for a
    // user who keeps the period off: without the period there is no cut.
    struct Stop {
        double maxtime = 0.0;
        SuggestedSetting choice;
    };
    std::optional<Stop> stop_without_period;
};

// Suggests settings for `decay` and the measured `irf` (absent: a Gaussian
// IRF is fitted). `base` supplies everything not chosen here. dt is the
// decay's bin width (base.dt when the file has none).
// The choices:
// - the record stop: the last bin before a trailing run of zeros, else where
//   the decay's excess over its floor falls into the noise;
// - the background: the flattest run of the pre-rise region when it holds
//   about 30 bins and 100 counts, else a flat tail; the same for the IRF;
// - the window start: before the rise by max(10 bins, 3 IRF FWHM), and early
//   enough to hold the background windows;
// - the offset: the IRF peak against the decay's 50 % leading edge, searched
//   within ± (2 FWHM + 2 bins); for a Gaussian IRF its centre at that edge and
//   σ from the 10–90 % rise;
// - the excitation period, from the file, when the decay does not settle to a
//   flat tail within the period and is still falling at the window's end (the
//   window then spans at most one period);
// - the rise time off (it trades places with a short decay component);
// - `poisson_mle` with the L-curve rule: on simulated records of known truth
//   (bench/truth_study_bench.cpp) the truest pair at every count level, and
//   the discrepancy rule falls back to the smallest λ on real records, whose
//   rise the model rarely fits within the noise.
// Throws InvalidValueError when the decay holds no counts.
SettingsSuggestion suggest_settings(const FitConfig& base, const histogram_file_io::LoadedCurve& decay,
                                    const histogram_file_io::LoadedCurve* irf);

// Copies the suggested value of every field into `config` except the fields
// named in `kept` (those the user gave explicitly). Returns the log lines:
// "Suggested {field} = {value}: {reason}" for each choice taken, "Kept {field}
// as given" for each one left, then "Note: ..." for each note.
std::vector<std::string> apply_suggestion(FitConfig& config, const SettingsSuggestion& suggestion,
                                          const std::set<std::string>& kept);

// The fields of `config` a window user has evidently chosen, for `kept`: the
// fit method and the λ rule when they differ from the defaults. The window
// cannot tell a default left alone from one chosen, so only a change counts.
std::set<std::string> chosen_method_fields(const FitConfig& config);

}  // namespace velorin::backend
