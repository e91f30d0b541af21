// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/fit_quality.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/populations.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <new>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "common/errors.h"
#include "common/format.h"
#include "common/quoting.h"
#include "common/paths.h"
#include "core/analysis.h"
#include "core/convolution_kernel.h"
#include "core/data_preparation.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"

namespace fs = std::filesystem;

namespace velorin::backend {

namespace {

// Copies the Eigen vector's contiguous values into a new std::vector.
std::vector<double> to_vector(const Eigen::VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

// What the core's part of a run hands to the rest.
struct CoreRun {
    core::AnalysisOutput analysis;
    // Poisson mean of the raw counts, built from the fitted curve and background with the core's
    // mu floor; deviance is computed against it.
    Eigen::VectorXd raw_mean;
    Eigen::VectorXd photon_fractions;
    double deviance = 0.0;
    double elapsed_seconds = 0.0;
};

// The timer covers run_analysis and the three derived quantities only. The snapshot, validation
// and path resolution all happen earlier in run_fit.
CoreRun run_core(const core::CoreSettings& settings, const std::vector<double>& decay, const Eigen::VectorXd* irf,
                 const core::RunControl& control, core::KernelCache* cache) {
    const auto start = std::chrono::steady_clock::now();

    CoreRun run;
    // The decay is mapped without copying, so the vector must outlive this call; run_fit's local
    // snapshot does.
    run.analysis = core::run_analysis(
        settings, Eigen::Map<const Eigen::VectorXd>(decay.data(), static_cast<Eigen::Index>(decay.size())), irf,
        control, cache);
    const core::AnalysisOutput& a = run.analysis;
    // raw_mean must exist before the deviance. Both use settings.poisson_mu_floor, so the deviance
    // compares against the same floored mean.
    run.raw_mean = core::poisson_mean_from_signal(a.fitted_curve, a.background, settings.poisson_mu_floor);
    run.photon_fractions = core::photon_fractions(a.tau_values, a.alpha, a.tau_rise_used);
    run.deviance = core::poisson_deviance(a.raw_counts, run.raw_mean, settings.poisson_mu_floor);

    run.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// Counts near the top of the 64-bit range overflow inside the fit without any
// step failing (a square, a sum of tau * alpha): the result would carry NaN or
// infinity, or a distribution normalised by infinity to all zeros. Such a
// result is refused, naming the first value concerned.
void require_finite_result(const FitResult& r) {
    // The largest absolute decay count serves only the messages and the > 1e100 overflow test
    // below.
    double largest = 0.0;
    for (const double c : r.decay_raw) largest = std::max(largest, std::abs(c));
    // fail always throws; the first non-finite entry met stops the check.
    const auto fail = [&](std::string_view name) {
        throw RuntimeError(format("The fit's {} is not finite: decay counts up to {:.3e} are too large to fit", name,
                                  largest));
    };
    // Vectors are checked in this order, then the scalars. The per-bin statistics derive from the
    // listed totals and are not listed.
    const std::pair<std::string_view, const std::vector<double>*> vectors[] = {
        {"background-subtracted data", &r.data_counts},  {"fitted curve", &r.fit_counts},
        {"Poisson mean", &r.fit_raw_mean},                {"Poisson sigma", &r.poisson_sigma},
        {"amplitude distribution (alpha)", &r.alpha},     {"photon-fraction distribution", &r.photon_fractions},
        {"residuals", &r.residuals_counts},               {"weighted residuals", &r.weighted_residuals},
        {"Pearson residuals", &r.pearson_residuals},
    };
    for (const auto& [name, values] : vectors)
        for (const double v : *values)
            if (!std::isfinite(v)) fail(name);
    const std::pair<std::string_view, double> scalars[] = {
        {"background", r.background},
        {"background variance", r.background_variance},
        {"regularisation scale", r.alpha_regularization_scale},
        {"sum of squared residuals", r.sum_squared_residuals},
        {"Poisson-weighted chi-square", r.wls_chi_square},
        {"Pearson chi-square", r.pearson_chi_square},
        {"Poisson deviance", r.poisson_deviance},
    };
    for (const auto& [name, value] : scalars)
        if (!std::isfinite(value)) fail(name);
    // A fit that found nothing is no result: a distribution of zeros has no
    // lifetimes, and every average of it would be 0 / 0. The message names the
    // likeliest cause, from the data inward to the settings.
    const bool any_amplitude = std::any_of(r.alpha.begin(), r.alpha.end(), [](double a) { return a > 0.0; });
    // The causes are tried from the data inward: no raw counts, then a background above the
    // signal, then a zero IRF, then the grid or settings.
    if (!any_amplitude) {
        const auto positive = [](const std::vector<double>& v) {
            return std::any_of(v.begin(), v.end(), [](double x) { return x > 0.0; });
        };
        std::string cause;
        if (!positive(r.raw_counts)) {
            cause = format("the decay has no counts in the fitted bins {}–{}", r.config.start_data, r.stop_data);
        } else if (std::accumulate(r.data_counts.begin(), r.data_counts.end(), 0.0) <= 0.0) {
            // A non-positive sum of the background-subtracted signal means the subtracted
            // background swallowed the decay.
            cause = format("the background ({:.6g} counts/bin, from window bins {}–{}) is above the decay; set the "
                           "background window before the rise, or use --auto",
                           r.background, r.config.background_start_bin, r.config.background_stop_bin);
        } else if (!positive(r.active_irf)) {
            // Reached only when the data carry signal but active_irf has no positive bin.
            cause = "the IRF is zero over the fitted bins; check the IRF, irf_sigma_ns, tau_rise_fixed and the "
                    "bin width";
        } else {
            // Data and IRF look usable, so the grid, strength or variance floor is named.
            cause = format("no lifetime of the grid fits the decay at strength {:.6g}; check lambda_start, "
                           "poisson_variance_floor, k_min and k_max",
                           r.lambda_used);
        }
        // Thrown even when every value is finite.
        throw RuntimeError("every amplitude is zero: " + cause);
    }
    // Photon fractions are tau * alpha over their sum; with a positive
    // amplitude they sum to 1 unless that sum overflowed or vanished.
    double fraction_sum = 0.0;
    for (const double f : r.photon_fractions) fraction_sum += f;
    // Written as !(sum > 0.5) so a NaN sum also fails. With a positive amplitude the sum should be
    // about 1.
    if (!(fraction_sum > 0.5)) {
        // Decay counts above 1e100 attribute the failure to overflow of tau × alpha; otherwise the
        // generic normalisation message follows.
        if (largest > 1e100) fail("photon-fraction normalisation (sum of tau * alpha)");
        throw RuntimeError(format("the photon fractions cannot be normalised: they sum to {:.6g}; check k_min and "
                                  "k_max",
                                  fraction_sum));
    }
}

}  // namespace

// Rejects embedded NULs, then resolves with resolve_path. A filesystem_error becomes
// InvalidValueError with the same text; other exceptions pass through unchanged.
fs::path internal::_absolute_source_path(const fs::path& path, std::string_view label) {
    const std::string& text = path.native();
    // The platform's calls would silently cut the path at an embedded NUL.
    if (text.find('\0') != std::string::npos)
        throw InvalidValueError(format("{} is not a valid path: {}", label, quoted_text(text)));
    try {
        return resolve_path(path);
    } catch (const fs::filesystem_error&) {
        throw InvalidValueError(format("{} is not a valid path: {}", label, quoted_text(text)));
    }
}

namespace internal {

// data_counts, fit_counts, raw_counts, poisson_weights and fit_raw_mean must all be length n.
// fit_raw_mean must be positive for the Pearson residuals.
void fill_fit_statistics(FitResult& r, double deviance) {
    const std::size_t n = r.data_counts.size();
    const std::vector<double>& d = r.data_counts;
    const std::vector<double>& f = r.fit_counts;
    const std::vector<double>& raw = r.raw_counts;
    const std::vector<double>& w = r.poisson_weights;
    const std::vector<double>& mu = r.fit_raw_mean;
    r.residuals_counts.resize(n);
    r.weighted_residuals.resize(n);
    r.pearson_residuals.resize(n);
    // Both factors start at 1, so data peaking below 1 is never scaled up. Example: a signal
    // maximum of 0.4 keeps the factor at 1.
    double signal_factor = 1.0;
    double raw_factor = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        r.residuals_counts[i] = d[i] - f[i];
        r.weighted_residuals[i] = r.residuals_counts[i] * w[i];
        r.pearson_residuals[i] = (raw[i] - mu[i]) / std::sqrt(mu[i]);
        signal_factor = std::max(signal_factor, d[i]);
        // The raw factor covers both the counts and the mean, so both normalised curves stay at or
        // below 1.
        raw_factor = std::max({raw_factor, raw[i], mu[i]});
    }
    r.signal_normalization_factor = signal_factor;
    r.raw_normalization_factor = raw_factor;
    auto divided = [](const std::vector<double>& v, double by) {
        std::vector<double> out(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / by;
        return out;
    };
    r.data_normalized = divided(d, signal_factor);
    r.fit_normalized = divided(f, signal_factor);
    r.normalized_residuals = divided(r.residuals_counts, signal_factor);
    r.raw_counts_normalized = divided(raw, raw_factor);
    r.fit_raw_mean_normalized = divided(mu, raw_factor);

    // Compensated sums: tens of thousands of squares of very different size.
    auto sum_of_squares = [](const std::vector<double>& v) {
        double sum = 0.0, carry = 0.0;
        for (double x : v) {
            const double y = x * x - carry;
            const double t = sum + y;
            carry = (t - sum) - y;
            sum = t;
        }
        return sum;
    };
    // Floored at one bin, so an empty window divides by 1, not 0.
    const double bins = static_cast<double>(std::max<std::size_t>(n, 1));
    r.sum_squared_residuals = sum_of_squares(r.residuals_counts);
    r.wls_chi_square = sum_of_squares(r.weighted_residuals);
    r.pearson_chi_square = sum_of_squares(r.pearson_residuals);
    r.wls_chi_square_per_bin = r.wls_chi_square / bins;
    r.pearson_chi_square_per_bin = r.pearson_chi_square / bins;
    // The deviance comes from run_core and is not recomputed here; the per-region split is
    // computed later by region_deviance.
    r.poisson_deviance = deviance;
    r.poisson_deviance_per_bin = deviance / bins;
}

}  // namespace internal

// Order: snapshot, validate, settings, paths, core run, assembly, statistics, finiteness check,
// quality warnings.
FitResult run_fit(CountView decay_counts, const std::optional<CountView>& irf_counts, const FitConfig& config,
                  const fs::path& data_path, const std::optional<fs::path>& irf_path, std::int64_t data_curve_index,
                  std::optional<std::int64_t> irf_curve_index, const core::RunControl& control,
                  core::KernelCache* cache) {
    // The data index must be ≥ 0; a negative IRF index is refused with its own message.
    internal::_require_int("data_curve_index", data_curve_index, 0);
    if (irf_curve_index && *irf_curve_index < 0)
        throw InvalidValueError("irf_curve_index must be a non-negative integer or None");

    // Negative decay counts are accepted only for unweighted_nnls; the IRF snapshot never allows
    // them.
    std::vector<double> decay = internal::_count_snapshot("decay_counts", decay_counts,
                                                config.fit_method == core::FIT_METHOD_UNWEIGHTED_NNLS);
    std::optional<std::vector<double>> irf;
    if (irf_counts) irf = internal::_count_snapshot("irf_counts", *irf_counts);
    // Validation runs on the double snapshots, after conversion from the caller's type.
    config.validate(decay, irf ? std::optional<CountView>(*irf) : std::nullopt);
    // Built after validate, so an unknown method or λ rule surfaces from validate's rules first
    // where they overlap.
    const core::CoreSettings settings = config.core_settings();

    // Paths are resolved before the core runs, so a bad path costs no fit.
    const fs::path data_abs = internal::_absolute_source_path(data_path, "data_path");
    std::optional<fs::path> irf_abs;
    if (irf_path) irf_abs = internal::_absolute_source_path(*irf_path, "irf_path");
    std::optional<std::string> irf_name;
    // A file name takes precedence over the synthetic label; with neither, irf_name stays absent.
    if (irf_abs) irf_name = irf_abs->filename().string();
    else if (config.use_gaussian_irf) irf_name = "Synthetic Gaussian";

    std::optional<Eigen::VectorXd> irf_eigen;
    // Assigning the Map to a VectorXd copies the values, so this vector is independent of irf.
    if (irf) irf_eigen = Eigen::Map<const Eigen::VectorXd>(irf->data(), static_cast<Eigen::Index>(irf->size()));
    // The lambda turns an allocation failure in the core into a message estimating the largest
    // matrix.
    CoreRun run = [&] {
        try {
            return run_core(settings, decay, irf_eigen ? &*irf_eigen : nullptr, control, cache);
        } catch (const std::bad_alloc&) {
            // The largest matrices of a fit are N x M (the kernel) and M x M.
            const double bins = static_cast<double>(config.stop_data() - config.start_data);
            const double rates = static_cast<double>(config.M);
            const double gigabytes = std::max(bins, rates) * rates * 8.0 / 1e9;
            throw RuntimeError(format("Not enough memory for the fit: M = {} rates over N = {} fitted bins needs "
                                      "about {:.1f} GB for one of its matrices",
                                      config.M, config.stop_data() - config.start_data, gigabytes));
        }
    }();
    const core::AnalysisOutput& a = run.analysis;

    FitResult r;
    r.config = config;
    r.data_path = data_abs;
    r.irf_path = irf_abs;
    r.data_name = data_abs.filename().string();
    r.irf_name = std::move(irf_name);
    r.fit_method = config.fit_method;
    r.stop_data = config.stop_data();
    // Moved only after run_core finished reading it through the Map.
    r.decay_raw = std::move(decay);
    // Safe to move: irf_eigen holds its own copy.
    r.irf_raw = std::move(irf);
    r.time_ns = to_vector(a.t);
    r.raw_counts = to_vector(a.raw_counts);
    r.data_counts = to_vector(a.data);
    r.fit_counts = to_vector(a.fitted_curve);
    r.fit_raw_mean = to_vector(run.raw_mean);
    r.processed_irf = to_vector(a.processed_irf);
    r.active_irf = to_vector(a.active_irf);
    r.tau_ns = to_vector(a.tau_values);
    r.alpha = to_vector(a.alpha);
    r.photon_fractions = to_vector(run.photon_fractions);
    r.poisson_sigma = to_vector(a.poisson_sigma);
    r.poisson_weights = to_vector(a.poisson_weights);

    // Spans the processed IRF, at dt per bin from 0.
    r.irf_time_ns.resize(r.processed_irf.size());
    for (std::size_t k = 0; k < r.irf_time_ns.size(); ++k) r.irf_time_ns[k] = static_cast<double>(k) * config.dt;

    // Needs data, fit, raw, weights and raw mean filled first.
    internal::fill_fit_statistics(r, run.deviance);

    if (a.lcurve_data)
        r.lcurve_data = FitLCurve{to_vector(a.lcurve_data->lambda_values), to_vector(a.lcurve_data->rho),
                                  to_vector(a.lcurve_data->eta), a.lcurve_data->corner_index};
    r.offset_cache.assign(a.offset_cache.begin(), a.offset_cache.end());
    r.rise_cache.assign(a.rise_cache.begin(), a.rise_cache.end());
    r.lambda_used = a.lambda_used;
    r.offset_used = a.offset_used;
    r.tau_rise_used = a.tau_rise_used;
    r.background = a.background;
    r.background_variance = a.background_variance;
    r.alpha_regularization_scale = a.alpha_scale;
    r.elapsed_seconds = run.elapsed_seconds;
    r.data_curve_index = data_curve_index;
    r.irf_curve_index = irf_curve_index;
    // Runs after the statistics because it checks the chi-squares and deviance, and before the
    // warnings so they never see non-finite values.
    require_finite_result(r);
    const RegionDeviance regions = region_deviance(r);
    r.region_deviance_per_bin = regions.per_bin;
    r.warnings = fit_warnings(r, regions);
    // Population resolution warnings follow the fit-quality warnings.
    for (std::string& warning : resolution_warnings(analyse_populations(r))) r.warnings.push_back(std::move(warning));
    // Each warning is logged through control, in result order.
    for (const std::string& warning : r.warnings) control.log_line("[fit warning] " + warning);
    return r;
}

}  // namespace velorin::backend
