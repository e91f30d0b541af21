// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/bootstrap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include <Eigen/Dense>

#include "common/errors.h"
#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/analysis.h"
#include "core/convolution_kernel.h"
#include "core/core_parameters.h"
#include "core/data_preparation.h"
#include "core/decay_simulation.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"
#include "core/low_rank_kernel.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "laplace_fit_backend/configured_core.h"
#include "laplace_fit_backend/fit_runner.h"

namespace velorin::backend {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Samples reduced together: one streamed QR of [W·B | W·y₁ … W·y_C]. Larger
// chunks cost more per QR (it grows with the square of the columns), smaller
// ones repeat the kernel's part; 32 is near the optimum for r ≈ 75.
constexpr Eigen::Index kChunk = 32;

// One sample: its prepared data (background, signal, amplitude scale).
struct Sample {
    Eigen::VectorXd raw;
    Eigen::VectorXd signal;
    double background = 0.0;
    double alpha_scale = 1.0;
};

// The interval of a value whose fit gave `fitted`, from its samples.
Interval interval_on_fit(double fitted, const std::vector<double>& samples, double upper_limit) {
    const double q16 = percentile(samples, 0.16);
    const double q50 = percentile(samples, 0.50);
    const double q84 = percentile(samples, 0.84);
    if (std::isnan(fitted) || std::isnan(q50)) return {kNaN, kNaN};
    return {std::clamp(fitted - (q50 - q16), 0.0, upper_limit), std::clamp(fitted + (q84 - q50), 0.0, upper_limit)};
}

}  // namespace

double percentile(std::vector<double> values, double q) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    if (values.empty()) return kNaN;
    std::sort(values.begin(), values.end());
    const double h = q * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(h));
    if (lo + 1 >= values.size()) return values.back();
    return values[lo] + (h - static_cast<double>(lo)) * (values[lo + 1] - values[lo]);
}

BootstrapResult run_bootstrap(const FitResult& base, const BootstrapSettings& settings,
                              const core::RunControl& control) {
    if (settings.samples < 2)
        throw InvalidValueError(format("bootstrap_samples must be at least 2; it is {}", settings.samples));
    const Eigen::Index N = static_cast<Eigen::Index>(base.fit_raw_mean.size());
    const Eigen::Index M = static_cast<Eigen::Index>(base.tau_ns.size());
    const std::int64_t S = settings.samples;

    // The base fit at its own λ, offset and rise time, none searched.
    FitConfig config = base.config;
    config.n_lambda_test = 1;
    config.lambda_start = base.lambda_used;
    config.auto_offset = false;
    config.offset_irf = base.offset_used;
    config.auto_rise = false;
    if (base.tau_rise_used) config.tau_rise_fixed = *base.tau_rise_used;

    const PopulationAnalysis analysis = analyse_populations(base);
    const bool descending = M > 1 && base.tau_ns.front() > base.tau_ns.back();
    std::vector<RegionMeasure> fitted;
    {
        std::vector<double> ascending(base.photon_fractions.begin(), base.photon_fractions.end());
        if (descending) std::reverse(ascending.begin(), ascending.end());
        fitted = measure_regions(analysis.tau_ns, ascending, analysis.populations);
    }
    std::vector<std::vector<double>> nph_samples(static_cast<std::size_t>(M));  // per grid point
    std::vector<std::vector<RegionMeasure>> measures;                          // per sample
    measures.reserve(static_cast<std::size_t>(S));

    {
        internal::ConfiguredCore configured(config, base.data_path, base.irf_path);
        core::CoreParameters& p = core::core_parameters();
        // The likelihood refits start from the base amplitudes; the problem is
        // convex, so a second start from the NNLS solution would reach the same optimum.
        p.poisson_mle_multistart = false;
        const bool mle = config.fit_method == core::FIT_METHOD_POISSON_MLE;
        const bool weighted = config.fit_method == core::FIT_METHOD_POISSON_WLS;

        Eigen::VectorXd irf_raw;
        if (base.irf_raw) irf_raw = Eigen::Map<const Eigen::VectorXd>(base.irf_raw->data(), base.irf_raw->size());
        const Eigen::VectorXd irf =
            config.use_gaussian_irf ? core::prepare_gaussian_irf(base.offset_used) : core::prepare_irf(irf_raw, base.offset_used);
        std::optional<double> k_rise;
        if (config.include_rise_time && base.tau_rise_used && *base.tau_rise_used > 0.0) k_rise = 1.0 / *base.tau_rise_used;
        const core::RateGrid grid = core::make_rate_grid();
        const Eigen::MatrixXd D2 = core::second_derivative_matrix(M);
        const auto A = core::build_convolution_matrix_irf(N, irf, grid.k_values, k_rise);

        // The columns the reduction streams, and the map from their coefficients to α.
        Eigen::MatrixXd columns;
        Eigen::MatrixXd to_alpha;  // empty: identity
        if (!mle) {
            if (const auto* low = dynamic_cast<const core::LowRankKernel*>(A.get())) {
                columns = low->skeleton_columns();
                to_alpha = low->basis().interpolation;
            } else if (const auto* dense = dynamic_cast<const core::DenseKernel*>(A.get())) {
                columns = dense->matrix();
            } else {
                throw RuntimeError("The bootstrap does not know this kernel representation.");
            }
        }
        const Eigen::Index m = columns.cols();
        const Eigen::VectorXd weights = Eigen::Map<const Eigen::VectorXd>(base.poisson_weights.data(), N);
        const Eigen::VectorXd mean = Eigen::Map<const Eigen::VectorXd>(base.fit_raw_mean.data(), N);
        const Eigen::VectorXd base_alpha = Eigen::Map<const Eigen::VectorXd>(base.alpha.data(), M);
        const Eigen::Index start = static_cast<Eigen::Index>(config.start_data);
        Eigen::VectorXd decay = Eigen::Map<const Eigen::VectorXd>(base.decay_raw.data(), base.decay_raw.size());

        std::mt19937_64 generator(settings.seed);
        for (std::int64_t chunk_start = 0; chunk_start < S; chunk_start += kChunk) {
            const Eigen::Index C = std::min<Eigen::Index>(kChunk, S - chunk_start);
            std::vector<Sample> samples(static_cast<std::size_t>(C));
            for (Sample& s : samples) {
                for (Eigen::Index i = 0; i < N; ++i)
                    decay(start + i) = static_cast<double>(core::internal::sample_poisson(generator, mean(i)));
                core::PreparedDecay prepared = core::prepare_data_quietly(decay);
                s.raw = std::move(prepared.raw_counts);
                s.signal = std::move(prepared.signal_counts);
                s.background = prepared.background;
                s.alpha_scale = core::alpha_regularization_scale(s.signal);
            }

            core::LeastSquaresReduction chunk;
            Eigen::Index kb = 0;
            Eigen::MatrixXd reduced_r;
            if (!mle) {
                chunk = core::internal::reduce_columns(
                    m + C,
                    [&](Eigen::Index row, Eigen::Ref<Eigen::MatrixXd> out) {
                        const Eigen::Index b = out.rows();
                        out.leftCols(m) = columns.middleRows(row, b);
                        for (Eigen::Index c = 0; c < C; ++c)
                            out.col(m + c) = samples[static_cast<std::size_t>(c)].signal.segment(row, b);
                    },
                    Eigen::VectorXd::Zero(N), weighted ? &weights : nullptr);
                kb = std::min<Eigen::Index>(chunk.r.rows(), m);
                reduced_r = to_alpha.size() ? Eigen::MatrixXd(chunk.r.topLeftCorner(kb, m) * to_alpha)
                                            : Eigen::MatrixXd(chunk.r.topLeftCorner(kb, m));
            }

            for (Eigen::Index c = 0; c < C; ++c) {
                core::throw_if_cancelled(control);
                const Sample& s = samples[static_cast<std::size_t>(c)];
                Eigen::VectorXd alpha;
                if (mle) {
                    alpha = core::solve_poisson_mle(*A, s.raw, s.background, D2, base.lambda_used, s.alpha_scale,
                                                    &base_alpha)
                                .alpha;
                } else {
                    core::LeastSquaresReduction one;
                    one.r = reduced_r;
                    one.qty = chunk.r.col(m + c).head(kb);
                    const Eigen::Index rows_after = std::max<Eigen::Index>(
                        0, std::min<Eigen::Index>(chunk.r.rows(), m + c + 1) - m);
                    one.residual_sq = chunk.r.col(m + c).segment(m, rows_after).squaredNorm();
                    alpha = core::solve_nnls(one, D2, base.lambda_used, s.alpha_scale, &base_alpha);
                }
                core::internal::check_amplitude_sign(alpha);
                const Eigen::VectorXd nph = core::photon_fractions(grid.tau_values, alpha, base.tau_rise_used);
                std::vector<double> ascending(static_cast<std::size_t>(M));
                for (Eigen::Index j = 0; j < M; ++j) {
                    nph_samples[static_cast<std::size_t>(j)].push_back(nph(j));
                    ascending[static_cast<std::size_t>(descending ? M - 1 - j : j)] = nph(j);
                }
                measures.push_back(measure_regions(analysis.tau_ns, ascending, analysis.populations));
                control.report("bootstrap", chunk_start + c + 1, S);
            }
        }
    }

    BootstrapResult out;
    out.samples = S;
    out.seed = settings.seed;
    out.photon_fraction_p16.resize(static_cast<std::size_t>(M));
    out.photon_fraction_p84.resize(static_cast<std::size_t>(M));
    for (std::size_t j = 0; j < static_cast<std::size_t>(M); ++j) {
        out.photon_fraction_p16[j] = percentile(nph_samples[j], 0.16);
        out.photon_fraction_p84[j] = percentile(nph_samples[j], 0.84);
    }
    for (std::size_t p = 0; p < analysis.populations.size(); ++p) {
        std::vector<double> mean, tau, fwhm, fraction;
        for (const auto& m : measures) {
            mean.push_back(m[p].tau_mean_ns);
            tau.push_back(m[p].tau_geometric_ns);
            fwhm.push_back(m[p].fwhm_ns);
            fraction.push_back(m[p].photon_fraction);
        }
        constexpr double kUnbounded = std::numeric_limits<double>::infinity();
        PopulationIntervals iv;
        iv.tau_mean_ns = interval_on_fit(fitted[p].tau_mean_ns, mean, kUnbounded);
        iv.tau_geometric_ns = interval_on_fit(fitted[p].tau_geometric_ns, tau, kUnbounded);
        iv.fwhm_ns = interval_on_fit(fitted[p].fwhm_ns, fwhm, kUnbounded);
        iv.photon_fraction = interval_on_fit(fitted[p].photon_fraction, fraction, 1.0);
        out.populations.push_back(iv);
    }
    return out;
}

}  // namespace velorin::backend
