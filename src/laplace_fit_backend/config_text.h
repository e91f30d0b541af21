// SPDX-License-Identifier: MIT
// Fit settings as text: the JSON object that `velorin-cli fit --config` reads
// and the window's settings presets are, and its reader. One reader serves
// both, so a preset saved by the window fits the same on the command line.
#pragma once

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

// What a field takes, in the words of the messages ("a 64-bit integer", …).
std::string_view expected_field_kind(const ConfigField& field);

// Sets the fields named in `json_text`, a JSON object of any subset of the 33
// field names, on `config`; the others keep their values. A real field takes
// any JSON number, an integer field a whole one, a boolean true or false, a
// text a string. `source` prefixes every message. The names set are added to
// `given` when it is not null. The text is checked while it is parsed: it must
// be one flat object, each value is judged by its JSON type before it is used
// (so an array or object is refused where it opens, however deeply it would
// nest), a field named twice and a number beyond the double range are refused.
// Throws ConfigTextError at the first fault; then `config` may hold the fields
// set before it (callers apply to a copy).
void apply_config_json(FitConfig& config, std::string_view json_text, std::string_view source,
                       std::set<std::string>* given = nullptr);

// All 33 fields as a JSON object, one field per line in declaration order,
// reals in their shortest round-trip form: what apply_config_json reads back
// to an equal FitConfig.
std::string config_preset_text(const FitConfig& config);

// The settings reference: one line per field in declaration order, tab-separated
// name, kind (as expected_field_kind words it), default value (as JSON writes
// it) and description (unit, meaning, range).
std::vector<std::string> settings_reference();

}  // namespace velorin::backend
