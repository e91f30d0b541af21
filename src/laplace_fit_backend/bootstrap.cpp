// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/bootstrap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <random>

#include <Eigen/Dense>

#include "common/errors.h"
#include "common/format.h"
#include "common/parallel.h"
#include "core/amplitude_solvers.h"
#include "core/analysis.h"
#include "core/convolution_kernel.h"
#include "core/data_preparation.h"
#include "core/decay_simulation.h"
#include "core/fit_methods.h"
#include "core/fit_statistics.h"
#include "core/low_rank_kernel.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "laplace_fit_backend/fit_runner.h"

namespace velorin::backend {

namespace {

// Returned by percentile and by the intervals when nothing is left to measure.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Samples reduced together: one streamed QR of [W·B | W·y₁ … W·y_C]. Larger
// chunks cost more per QR (it grows with the square of the columns), smaller
// ones repeat the kernel's part; 32 is near the optimum for r ≈ 75.
constexpr Eigen::Index kChunk = 32;

// One sample: its prepared data (background, signal, amplitude scale).
struct Sample {
    // raw and background feed the likelihood refit. signal is the column a least-squares chunk
    // streams into its QR.
    Eigen::VectorXd raw;
    Eigen::VectorXd signal;
    double background = 0.0;
    // This comes from the sample's own signal, as for a new measurement, not from the base fit.
    double alpha_scale = 1.0;
};

// The interval of a value whose fit gave `fitted`, from its samples.
Interval interval_on_fit(double fitted, const std::vector<double>& samples, double upper_limit) {
    // For example, fit 4.0 with q16 3.5, q50 3.8 and q84 4.3 gives low 4.0 − 0.3 = 3.7 and high
    // 4.0 + 0.5 = 4.5, each clamped to [0, upper_limit].
    const double q16 = percentile(samples, 0.16);
    const double q50 = percentile(samples, 0.50);
    const double q84 = percentile(samples, 0.84);
    // q50 is NaN only when every sample was NaN.
    if (std::isnan(fitted) || std::isnan(q50)) return {kNaN, kNaN};
    return {std::clamp(fitted - (q50 - q16), 0.0, upper_limit), std::clamp(fitted + (q84 - q50), 0.0, upper_limit)};
}

}  // namespace

// Taken by value, so removing NaNs and sorting leave the caller's vector untouched. For
// {1,2,3,4,5} and q 0.16: h = 0.64, lo = 0, result 1 + 0.64·(2 − 1) = 1.64.
double percentile(std::vector<double> values, double q) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    if (values.empty()) return kNaN;
    std::sort(values.begin(), values.end());
    const double h = q * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(h));
    // A single value, or q = 1 (h = size − 1), has no upper neighbour, so the largest value is
    // returned.
    if (lo + 1 >= values.size()) return values.back();
    return values[lo] + (h - static_cast<double>(lo)) * (values[lo + 1] - values[lo]);
}

namespace {

// What the refits of all samples share.
struct RefitModel {
    core::CoreSettings settings;
    core::RateGrid grid;
    // The regularisation matrix passed to every solver.
    Eigen::MatrixXd D2;
    std::shared_ptr<const core::ConvolutionKernel> A;
    // Left empty for poisson_mle, whose refits use A directly.
    core::KernelFactors factors;  // least squares only: what a chunk's reduction streams
    // One weight per fit row, N entries like fit_raw_mean.
    Eigen::VectorXd weights;      // the base fit's Poisson weights
    // The starting point handed to both solvers.
    Eigen::VectorXd base_alpha;
    bool mle = false;
    bool weighted = false;
};

// The base fit at its own λ, offset and rise time, none searched.
RefitModel refit_model(const FitResult& base) {
    FitConfig config = base.config;
    // A single λ test at the fitted value, with offset and rise fixed at their used values.
    // core_settings then describes one fit without searches.
    config.n_lambda_test = 1;
    config.lambda_start = base.lambda_used;
    config.auto_offset = false;
    config.offset_irf = base.offset_used;
    config.auto_rise = false;
    // With no rise time used, the copied config keeps its own tau_rise_fixed.
    if (base.tau_rise_used) config.tau_rise_fixed = *base.tau_rise_used;

    RefitModel m;
    m.settings = config.core_settings();
    // The likelihood refits start from the base amplitudes; the problem is
    // convex, so a second start from the NNLS solution would reach the same optimum.
    m.settings.poisson_mle_multistart = false;
    m.mle = m.settings.fit_method == core::FitMethod::poisson_mle;
    m.weighted = m.settings.fit_method == core::FitMethod::poisson_wls;

    std::optional<Eigen::VectorXd> irf_raw;
    if (base.irf_raw)
        irf_raw = Eigen::Map<const Eigen::VectorXd>(base.irf_raw->data(), static_cast<Eigen::Index>(base.irf_raw->size()));
    m.grid = core::make_rate_grid(m.settings.k_min, m.settings.k_max, m.settings.M);
    m.D2 = core::second_derivative_matrix(m.settings.M);
    // Only the kernel of build_kernel_model's result is kept. The rise time goes in only when the
    // config includes it.
    m.A = core::build_kernel_model(m.settings, irf_raw ? &*irf_raw : nullptr, base.offset_used,
                                   config.include_rise_time ? base.tau_rise_used : std::nullopt, m.grid.k_values)
              .A;
    if (!m.mle) m.factors = m.A->factors();
    const Eigen::Index N = static_cast<Eigen::Index>(base.fit_raw_mean.size());
    // Reads N entries of poisson_weights.
    m.weights = Eigen::Map<const Eigen::VectorXd>(base.poisson_weights.data(), N);
    m.base_alpha = Eigen::Map<const Eigen::VectorXd>(base.alpha.data(), static_cast<Eigen::Index>(base.alpha.size()));
    return m;
}

// The shared reduction of one chunk of least-squares samples: one streamed QR of
// [W·C | W·y₁ … W·y_C], and the columns' block mapped to α.
struct ChunkReduction {
    core::LeastSquaresReduction qr;
    // The kernel columns' rows of R expressed in α coordinates, shared by every sample of the
    // chunk.
    Eigen::MatrixXd r_alpha;  // kb × M
    // At most cols. R has fewer rows than columns when the fit has few data rows.
    Eigen::Index kb = 0;
};

// The matrix is streamed in row blocks: kernel columns first, then one column per sample's signal.
// The samples ride along as columns, so their projections appear inside R. The right-hand side is
// therefore a zero vector, and rows are weighted only for poisson_wls.
ChunkReduction reduce_chunk(const RefitModel& m, const std::vector<Sample>& samples, std::size_t first,
                            std::size_t count) {
    const Eigen::MatrixXd& columns = m.factors.columns;
    const Eigen::Index cols = columns.cols();
    const Eigen::Index N = columns.rows();
    ChunkReduction out;
    out.qr = core::internal::reduce_columns(
        cols + static_cast<Eigen::Index>(count),
        [&](Eigen::Index row, Eigen::Ref<Eigen::MatrixXd> block) {
            const Eigen::Index b = block.rows();
            block.leftCols(cols) = columns.middleRows(row, b);
            for (std::size_t c = 0; c < count; ++c)
                block.col(cols + static_cast<Eigen::Index>(c)) = samples[first + c].signal.segment(row, b);
        },
        Eigen::VectorXd::Zero(N), m.weighted ? &m.weights : nullptr);
    out.kb = std::min<Eigen::Index>(out.qr.r.rows(), cols);
    // An empty to_alpha means the columns are already in α coordinates.
    out.r_alpha = m.factors.to_alpha.size() ? Eigen::MatrixXd(out.qr.r.topLeftCorner(out.kb, cols) * m.factors.to_alpha)
                                            : Eigen::MatrixXd(out.qr.r.topLeftCorner(out.kb, cols));
    return out;
}

// The refit of one sample; `c` is its column within its chunk's reduction.
Eigen::VectorXd refit_sample(const RefitModel& m, const Sample& s, const ChunkReduction* chunk, Eigen::Index c,
                             const core::RunControl& control) {
    Eigen::VectorXd alpha;
    if (m.mle) {
        // Runs at the fixed λ from base_alpha on the sample's raw counts and background. No second
        // start is made.
        alpha = core::solve_poisson_mle(m.settings, *m.A, s.raw, s.background, m.D2, m.settings.lambda_start,
                                        s.alpha_scale, &m.base_alpha, nullptr, &control)
                    .alpha;
    } else {
        const Eigen::Index cols = m.factors.columns.cols();
        const Eigen::MatrixXd& r = chunk->qr.r;
        core::LeastSquaresReduction one;
        // The chunk's R is reused as a one-sample reduction.
        one.r = chunk->r_alpha;
        // The first kb entries of the sample's column are its Qᵀy against the kernel columns.
        one.qty = r.col(cols + c).head(chunk->kb);
        const Eigen::Index rows_after =
            std::max<Eigen::Index>(0, std::min<Eigen::Index>(r.rows(), cols + c + 1) - cols);
        one.residual_sq = r.col(cols + c).segment(cols, rows_after).squaredNorm();
        alpha = core::solve_nnls(m.settings, one, m.D2, m.settings.lambda_start, s.alpha_scale, &m.base_alpha);
    }
    core::internal::check_amplitude_sign(alpha);
    return alpha;
}

}  // namespace

BootstrapResult run_bootstrap(const FitResult& base, const BootstrapSettings& settings,
                              const core::RunControl& control) {
    // Rejected before any model is built or any sample is drawn.
    if (settings.samples < 2)
        throw InvalidValueError(format("bootstrap_samples must be at least 2; it is {}", settings.samples));
    const Eigen::Index N = static_cast<Eigen::Index>(base.fit_raw_mean.size());
    const Eigen::Index M = static_cast<Eigen::Index>(base.tau_ns.size());
    const std::int64_t S = settings.samples;
    const unsigned threads = thread_count(settings.threads);

    const PopulationAnalysis analysis = analyse_populations(base);
    // The region measures expect lifetimes in ascending order, so a descending grid's fractions
    // are reversed first.
    const bool descending = M > 1 && base.tau_ns.front() > base.tau_ns.back();
    std::vector<RegionMeasure> fitted;
    {
        std::vector<double> ascending(base.photon_fractions.begin(), base.photon_fractions.end());
        if (descending) std::reverse(ascending.begin(), ascending.end());
        // The centres of the population intervals.
        fitted = measure_regions(analysis.tau_ns, ascending, analysis.populations);
    }
    // Sized up front so parallel refits write disjoint slots by sample index.
    std::vector<Eigen::VectorXd> nph(static_cast<std::size_t>(S));          // per sample
    std::vector<std::vector<RegionMeasure>> measures(static_cast<std::size_t>(S));  // per sample

    {
        const RefitModel m = refit_model(base);
        const Eigen::Index start = static_cast<Eigen::Index>(m.settings.start_data);
        const Eigen::VectorXd mean = Eigen::Map<const Eigen::VectorXd>(base.fit_raw_mean.data(), N);
        // Only rows start..start+N−1 are redrawn for each sample. Rows outside the fit keep their
        // measured counts.
        Eigen::VectorXd decay = Eigen::Map<const Eigen::VectorXd>(base.decay_raw.data(), base.decay_raw.size());

        // Samples are drawn in order from one generator, a round of chunks at a
        // time; the chunks of a round are reduced and refitted on the pool. A
        // chunk's composition is fixed (kChunk consecutive samples), so every
        // sample's bits are those of a one-thread run.
        std::mt19937_64 generator(settings.seed);
        std::int64_t reported = 0;  // the last step reported: each is reported once
        // With 4 threads a round holds 128 samples, so S = 300 runs rounds of 128, 128 and 44.
        const std::int64_t per_round = kChunk * static_cast<std::int64_t>(threads);
        for (std::int64_t round_start = 0; round_start < S; round_start += per_round) {
            core::throw_if_cancelled(control);
            const std::int64_t round_size = std::min(per_round, S - round_start);
            std::vector<Sample> samples(static_cast<std::size_t>(round_size));
            // Drawing is sequential on this thread in sample order, so the generator's stream does
            // not depend on the thread count.
            for (Sample& s : samples) {
                for (Eigen::Index i = 0; i < N; ++i)
                    decay(start + i) = static_cast<double>(core::internal::sample_poisson(generator, mean(i)));
                core::PreparedDecay prepared = core::prepare_data_quietly(m.settings, decay);
                s.raw = std::move(prepared.raw_counts);
                s.signal = std::move(prepared.signal_counts);
                s.background = prepared.background;
                s.alpha_scale = core::alpha_regularization_scale(s.signal);
            }

            // Rounded up: a round of 44 gives chunks of 32 and 12.
            const std::int64_t chunks = (round_size + kChunk - 1) / kChunk;
            std::vector<ChunkReduction> reductions(static_cast<std::size_t>(m.mle ? 0 : chunks));
            if (!m.mle) {
                // Each chunk reads its own slice of samples and writes only its own slot.
                parallel_for(chunks, threads, [&](std::int64_t k) {
                    core::throw_if_cancelled(control);
                    const auto first = static_cast<std::size_t>(k * kChunk);
                    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, round_size - k * kChunk));
                    reductions[static_cast<std::size_t>(k)] = reduce_chunk(m, samples, first, count);
                });
            }

            // A likelihood refit's warning goes to the log in sample order.
            std::vector<std::string> warnings(static_cast<std::size_t>(round_size));
            parallel_for(
                round_size, threads,
                [&](std::int64_t i) {
                    core::throw_if_cancelled(control);
                    // Each refit keeps the shared cancellation but collects log lines in its own
                    // string, so parallel warnings never interleave.
                    core::RunControl sample_control;
                    sample_control.cancel = control.cancel;
                    std::string& warning = warnings[static_cast<std::size_t>(i)];
                    sample_control.log = [&warning](std::string_view line) { (warning += line) += '\n'; };
                    // Chunk k holds samples k·32 onward of this round, so sample 45 is column 13
                    // of chunk 1.
                    const ChunkReduction* chunk = m.mle ? nullptr : &reductions[static_cast<std::size_t>(i / kChunk)];
                    const Eigen::VectorXd alpha = refit_sample(m, samples[static_cast<std::size_t>(i)], chunk,
                                                               static_cast<Eigen::Index>(i % kChunk), sample_control);
                    const std::size_t at = static_cast<std::size_t>(round_start + i);
                    nph[at] = core::photon_fractions(m.grid.tau_values, alpha, base.tau_rise_used);
                    std::vector<double> ascending(static_cast<std::size_t>(M));
                    for (Eigen::Index j = 0; j < M; ++j)
                        ascending[static_cast<std::size_t>(descending ? M - 1 - j : j)] = nph[at](j);
                    measures[at] = measure_regions(analysis.tau_ns, ascending, analysis.populations);
                },
                [&](std::int64_t finished) {
                    // Progress steps count samples across all rounds, not within the current
                    // round.
                    reported = round_start + finished;
                    control.report("bootstrap", reported, S);
                });
            for (const std::string& warning : warnings) {
                // Every stored line ends with '\n' from the per-sample logger, so each split
                // yields one complete line.
                for (std::size_t from = 0; from < warning.size();) {
                    const std::size_t end = warning.find('\n', from);
                    control.log_line(std::string_view(warning).substr(from, end - from));
                    from = end + 1;
                }
            }
        }
        // Makes sure the final step, S of S, is reported exactly once.
        if (reported != S) control.report("bootstrap", S, S);
    }

    // Regrouped per grid point so each point's percentiles see all S samples.
    std::vector<std::vector<double>> nph_samples(static_cast<std::size_t>(M));  // per grid point
    for (std::size_t j = 0; j < static_cast<std::size_t>(M); ++j) {
        nph_samples[j].reserve(static_cast<std::size_t>(S));
        for (const Eigen::VectorXd& v : nph) nph_samples[j].push_back(v(static_cast<Eigen::Index>(j)));
    }

    BootstrapResult out;
    out.samples = S;
    out.seed = settings.seed;
    out.photon_fraction_p16.resize(static_cast<std::size_t>(M));
    out.photon_fraction_p84.resize(static_cast<std::size_t>(M));
    out.photon_fraction_low68.resize(static_cast<std::size_t>(M));
    out.photon_fraction_high68.resize(static_cast<std::size_t>(M));
    for (std::size_t j = 0; j < static_cast<std::size_t>(M); ++j) {
        // Plain percentiles of the refits, which are not centred on the fit.
        out.photon_fraction_p16[j] = percentile(nph_samples[j], 0.16);
        out.photon_fraction_p84[j] = percentile(nph_samples[j], 0.84);
        // A photon fraction is capped at 1.
        const Interval band = interval_on_fit(base.photon_fractions[j], nph_samples[j], 1.0);
        out.photon_fraction_low68[j] = band.low;
        out.photon_fraction_high68[j] = band.high;
    }
    for (std::size_t p = 0; p < analysis.populations.size(); ++p) {
        std::vector<double> mean, tau, fwhm, fraction;
        for (const auto& m : measures) {
            mean.push_back(m[p].tau_mean_ns);
            tau.push_back(m[p].tau_geometric_ns);
            fwhm.push_back(m[p].fwhm_ns);
            fraction.push_back(m[p].photon_fraction);
        }
        // Lifetimes and widths have no upper bound; only zero clamps them.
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
