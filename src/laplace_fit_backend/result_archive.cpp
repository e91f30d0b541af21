// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/result_archive.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/quoting.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "laplace_fit_backend/file_replacement.h"
#include "laplace_fit_backend/npy.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

std::string json_string(std::string_view utf8) {
    std::string out = "\"";
    for (char32_t c : utf8_code_points(utf8)) {
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out.push_back(static_cast<char>(c));
                } else if (c > 0xFFFF) {  // a surrogate pair, as JSON requires
                    const char32_t v = c - 0x10000;
                    out += format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                } else {
                    out += format("\\u{:04x}", static_cast<std::uint32_t>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// These four json_value overloads cover the member types a CONFIG_FIELDS entry can point to.
// std::visit in config_json picks one by the pointed-to member's type.
std::string json_value(const std::string& v) { return json_string(v); }
std::string json_value(bool v) { return v ? "true" : "false"; }
std::string json_value(std::int64_t v) { return format("{}", v); }
std::string json_value(double v) { return repr(v); }

// The same four types encoded as NPY scalar members, used for the per-setting config_ members.
std::string npy_value(const std::string& v) { return npy_text(v); }
std::string npy_value(bool v) { return npy_boolean(v); }
std::string npy_value(std::int64_t v) { return npy_integer(v); }
std::string npy_value(double v) { return npy_real(v); }

}  // namespace

// Builds the members in the order documented in result_archive.h, and readers may rely on that
// order. A new member must go where that layout says, and the counts given there change with it.
// reserve is only a capacity hint.
NpzMembers result_archive_members(const FitResult& r, const BootstrapResult* bootstrap) {
    NpzMembers m;
    m.reserve(99);
    auto add = [&m](std::string key, std::string bytes) { m.emplace_back(std::move(key), std::move(bytes)); };
    add("fit_method", npy_text(r.fit_method));
    add("data_path", npy_text(r.data_path.string()));
    // An absent IRF is stored as an empty text rather than left out, so the 50 fixed members are
    // present for every result. irf_name and irf_raw follow the same rule.
    add("irf_path", npy_text(r.irf_path ? r.irf_path->string() : std::string()));
    add("data_name", npy_text(r.data_name));
    add("irf_name", npy_text(r.irf_name.value_or(std::string())));
    add("config_json", npy_text(config_json(r.config)));
    add("stop_data", npy_integer(r.stop_data));
    add("t", npy_vector(r.time_ns));
    add("irf_time_ns", npy_vector(r.irf_time_ns));
    add("data_raw", npy_vector(r.decay_raw));
    add("irf_raw", npy_vector(r.irf_raw ? std::span<const double>(*r.irf_raw) : std::span<const double>()));
    add("raw_counts_cropped", npy_vector(r.raw_counts));
    add("data_counts", npy_vector(r.data_counts));
    add("fit_counts", npy_vector(r.fit_counts));
    add("fit_raw_mean", npy_vector(r.fit_raw_mean));
    add("processed_irf", npy_vector(r.processed_irf));
    add("active_irf", npy_vector(r.active_irf));
    add("tau", npy_vector(r.tau_ns));
    add("alpha", npy_vector(r.alpha));
    add("nph", npy_vector(r.photon_fractions));
    add("poisson_sigma", npy_vector(r.poisson_sigma));
    add("poisson_weights", npy_vector(r.poisson_weights));
    add("residuals_counts", npy_vector(r.residuals_counts));
    add("normalized_residuals", npy_vector(r.normalized_residuals));
    add("weighted_residuals", npy_vector(r.weighted_residuals));
    add("pearson_residuals", npy_vector(r.pearson_residuals));
    add("raw_counts_normalized", npy_vector(r.raw_counts_normalized));
    add("fit_raw_mean_normalized", npy_vector(r.fit_raw_mean_normalized));
    add("data_normalized", npy_vector(r.data_normalized));
    add("fit_normalized", npy_vector(r.fit_normalized));
    add("raw_normalization_factor", npy_real(r.raw_normalization_factor));
    add("signal_normalization_factor", npy_real(r.signal_normalization_factor));
    add("lambda_used", npy_real(r.lambda_used));
    add("offset_used", npy_real(r.offset_used));
    // No rise time is stored as NaN, so the member stays a real scalar.
    add("tau_rise_used", npy_real(r.tau_rise_used.value_or(std::numeric_limits<double>::quiet_NaN())));
    add("offset_cache", npy_pairs(r.offset_cache));
    add("rise_cache", npy_pairs(r.rise_cache));
    add("background", npy_real(r.background));
    add("background_variance", npy_real(r.background_variance));
    add("alpha_regularization_scale", npy_real(r.alpha_regularization_scale));
    add("sum_squared_residuals", npy_real(r.sum_squared_residuals));
    add("wls_chi_square", npy_real(r.wls_chi_square));
    add("wls_chi_square_per_bin", npy_real(r.wls_chi_square_per_bin));
    add("pearson_chi_square", npy_real(r.pearson_chi_square));
    add("pearson_chi_square_per_bin", npy_real(r.pearson_chi_square_per_bin));
    add("poisson_deviance", npy_real(r.poisson_deviance));
    add("poisson_deviance_per_bin", npy_real(r.poisson_deviance_per_bin));
    add("elapsed_seconds", npy_real(r.elapsed_seconds));
    add("data_curve_index", npy_integer(r.data_curve_index));
    // -1 stands for a result without an IRF curve index.
    add("irf_curve_index", npy_integer(r.irf_curve_index.value_or(-1)));
    // One config_<name> member per CONFIG_FIELDS entry, in that list's order. Each entry holds a
    // pointer-to-member variant, and visiting it reads that setting from r.config and encodes it
    // by its type.
    for (const auto& field : CONFIG_FIELDS)
        std::visit([&](auto member) { add(format("config_{}", field.name), npy_value(r.config.*member)); },
                   field.member);
    add("region_deviance_per_bin", npy_vector(r.region_deviance_per_bin));
    std::string warnings;
    // Warnings are joined with '\n' between them and no trailing newline. With no warnings the
    // text is empty, and a single warning is stored unchanged.
    for (const std::string& w : r.warnings) warnings += (warnings.empty() ? "" : "\n") + w;
    add("warnings", npy_text(warnings));
    // The optional groups come after the fixed and config members. Those members therefore keep
    // their positions whether or not an L-curve, a bootstrap or a region name is present.
    if (r.lcurve_data) {
        add("lcurve_lambda_values", npy_vector(r.lcurve_data->lambda_values));
        add("lcurve_residual_norm", npy_vector(r.lcurve_data->rho));
        add("lcurve_regularization_norm", npy_vector(r.lcurve_data->eta));
        add("lcurve_corner_index", npy_integer(r.lcurve_data->corner_index));
    }
    if (bootstrap != nullptr) {
        add("bootstrap_samples", npy_integer(bootstrap->samples));
        // Stored as a signed 64-bit integer scalar, whatever the seed's own type.
        add("bootstrap_seed", npy_integer(static_cast<std::int64_t>(bootstrap->seed)));
        add("bootstrap_nph_low68", npy_vector(bootstrap->photon_fraction_low68));
        add("bootstrap_nph_high68", npy_vector(bootstrap->photon_fraction_high68));
        add("bootstrap_nph_p16", npy_vector(bootstrap->photon_fraction_p16));
        add("bootstrap_nph_p84", npy_vector(bootstrap->photon_fraction_p84));
        // One (low, high) row per population, in the order of analyse_populations.
        const auto rows = [&](Interval PopulationIntervals::*quantity) {
            // Turns one Interval field of every bootstrap population into a P × 2 table of (low,
            // high) rows. P is bootstrap->populations.size(), and the rows follow that vector's
            // order.
            std::vector<std::pair<double, double>> out;
            for (const PopulationIntervals& p : bootstrap->populations) out.emplace_back((p.*quantity).low, (p.*quantity).high);
            return npy_pairs(out);
        };
        add("bootstrap_tau_mean_ns_68", rows(&PopulationIntervals::tau_mean_ns));
        add("bootstrap_tau_geometric_ns_68", rows(&PopulationIntervals::tau_geometric_ns));
        add("bootstrap_fwhm_ns_68", rows(&PopulationIntervals::fwhm_ns));
        add("bootstrap_photon_fraction_68", rows(&PopulationIntervals::photon_fraction));
    }
    // A region name is only written when it is not empty, and it is always the last member.
    if (!r.data_region.empty()) add("data_region", npy_text(r.data_region));
    return m;
}

namespace {

// ASCII case-insensitive equality. Sizes are compared first, so strings of different lengths never
// match. The unsigned char casts keep std::tolower defined for bytes above 0x7F.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Keys are sorted by the raw bytes of their names, which orders them by code point because UTF-8
// byte order matches code-point order. The output therefore does not depend on the order of
// CONFIG_FIELDS. Names are escaped through json_string just like text values.
std::string config_json(const FitConfig& config) {
    std::vector<std::pair<std::string_view, std::string>> items;
    for (const auto& field : CONFIG_FIELDS)
        std::visit([&](auto member) { items.emplace_back(field.name, json_value(config.*member)); }, field.member);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += json_string(items[i].first);
        out += ": ";
        out += items[i].second;
    }
    out += "}";
    return out;
}

fs::path result_archive_path(const fs::path& path) {
    // Expand "~" before judging the name: "~" alone names the home folder.
    std::string text = path.string();
    // "~" or "~/x": everything before the first slash is handed to resolve_path to expand, and the
    // rest is appended unchanged.
    if (!text.empty() && text.front() == '~') {
        const auto slash = text.find('/');
        const fs::path home = resolve_path(text.substr(0, slash));
        text = home.string() + (slash == std::string::npos ? std::string() : text.substr(slash));
    }
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    fs::path expanded(text);
    const std::string name = expanded.filename().string();
    if (name.empty() || name == "." || name == ".." || text == "/")
        throw InvalidValueError(format("The archive path '{}' names no file", escaped(path.native())));

    // Examples: "fit" becomes "fit.npz", "fit.csv" becomes "fit.npz", and "fit.NPZ" is kept.
    // ".hidden" becomes ".hidden.npz" because a leading dot starts no extension, and "fit."
    // becomes "fit..npz" because a trailing dot starts none either.
    const auto dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0 && dot != name.size() - 1;
    std::string new_name = name;
    if (!has_extension) {
        new_name += ".npz";
    } else if (!iequals(std::string_view(name).substr(dot), ".npz")) {
        new_name = name.substr(0, dot) + ".npz";
    }
    expanded.replace_filename(new_name);
    // Links are resolved only after the name is fixed, so resolution applies to the final .npz
    // name.
    return resolve_path(expanded);
}

// The order matters: the destination is fixed first and its folders are created before writing.
// The whole archive is then built in memory before replace_file_contents touches the file, so a
// failure while encoding leaves any earlier archive in place.
fs::path save_result_npz(const FitResult& result, const fs::path& path, const BootstrapResult* bootstrap) {
    const fs::path destination = result_archive_path(path);
    create_folders(destination.parent_path());
    const std::string archive = npz_archive(result_archive_members(result, bootstrap), destination);
    replace_file_contents(destination, archive);
    return destination;
}

}  // namespace velorin::backend
