// SPDX-License-Identifier: MIT
// Fit settings as text: the JSON object that `velorin-cli fit --config` reads
// and the window's settings presets are, and its reader. One reader serves
// both, so a preset saved by the window fits the same on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "common/errors.h"
#include "laplace_fit_backend/fit_config.h"

namespace velorin::backend {

// A settings text that cannot be taken: not JSON, not an object, an unknown
// field, or a value of the wrong JSON type. The message names the source and
// the field ("CONFIG.json: field 'M' expects a 64-bit integer, got 1.5").
class ConfigTextError : public Error {
public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "ConfigTextError"; }
};

// The bootstrap a preset may carry beside the 35 fields, as the optional keys
// "bootstrap_samples" (0 = off) and "bootstrap_seed", both whole numbers ≥ 0.
// They are no FitConfig fields: the bootstrap follows a fit and never changes it.
struct PresetBootstrap {
    std::optional<std::int64_t> samples;
    std::optional<std::int64_t> seed;
};

// What a field takes, in the words of the messages ("a 64-bit integer", …).
std::string_view expected_field_kind(const ConfigField& field);

// Sets the fields named in `json_text`, a JSON object of any subset of the 35
// field names, on `config`; the others keep their values. A real field takes
// any JSON number, an integer field a whole one, a boolean true or false, a
// text a string. `source` prefixes every message. The names set are added to
// `given` when it is not null. The text is checked while it is parsed: it must
// be one flat object, each value is judged by its JSON type before it is used
// (so an array or object is refused where it opens, however deeply it would
// nest), a field named twice and a number beyond the double range are refused.
// Throws ConfigTextError at the first fault; then `config` may hold the fields
// set before it (callers apply to a copy).
// The two bootstrap keys are always accepted (a negative or fractional value
// is refused like a bad field value); they go to `bootstrap` when it is not
// null, and are not added to `given`.
void apply_config_json(FitConfig& config, std::string_view json_text, std::string_view source,
                       std::set<std::string>* given = nullptr, PresetBootstrap* bootstrap = nullptr);

// All 35 fields as a JSON object, one field per line in declaration order,
// reals in their shortest round-trip form, then the bootstrap keys that
// `bootstrap` holds: what apply_config_json reads back to equal values.
std::string config_preset_text(const FitConfig& config, const PresetBootstrap& bootstrap = {});

// The settings reference: one line per field in declaration order, tab-separated
// name, kind (as expected_field_kind words it), default value (as JSON writes
// it) and description (unit, meaning, range).
std::vector<std::string> settings_reference();

}  // namespace velorin::backend
