// SPDX-License-Identifier: MIT
#include "laplace_fit_backend/fit_runner.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/paths.h"
#include "core/decay_simulation.h"
#include "support/small_fit.h"

namespace fs = std::filesystem;

namespace velorin::backend {
namespace {

using test::small_fit_config;
using test::small_record;

// Runs the small record with a measured IRF through the whole path (data curve 0, IRF curve 3) and
// checks what the result owns, how its paths and names are formed, how long its per-bin vectors
// are, and that its statistics match fill_fit_statistics.
TEST(RunFit, MeasuredIrfResult) {
    std::vector<double> decay = small_record().decay;
    std::vector<double> irf = small_record().irf;
    FitConfig config = small_fit_config();
    const FitResult r = run_fit(decay, irf, config, "data/../decay.phd", fs::path("irf.phd"), 0, 3);

    // The caller's record and vectors are not the result's.
    config.M = 7;
    // The caller's config, decay and IRF are changed after the call. The expectations below then
    // show that r kept its own copies: M is still 40 and the raw vectors still equal the record.
    decay[200] = -5.0;
    irf.clear();
    EXPECT_EQ(r.config.M, 40);
    EXPECT_EQ(r.decay_raw, small_record().decay);
    EXPECT_EQ(r.irf_raw, small_record().irf);

    // "data/../decay.phd" must resolve to the same absolute path as "decay.phd", while data_name
    // keeps only the file name.
    EXPECT_EQ(r.data_path, resolve_path("decay.phd"));
    EXPECT_TRUE(r.data_path.is_absolute());
    EXPECT_EQ(r.data_name, "decay.phd");
    EXPECT_EQ(r.irf_name, "irf.phd");
    EXPECT_EQ(r.irf_curve_index, 3);
    EXPECT_EQ(r.fit_method, "poisson_wls");
    EXPECT_EQ(r.stop_data, 512);

    // 502 is the fit window's length, the same count the bad_window error below reports. Each
    // listed per-bin vector must have exactly this size.
    const std::size_t n = 502;
    for (const auto* v : {&r.time_ns, &r.irf_time_ns, &r.raw_counts, &r.data_counts, &r.fit_counts, &r.fit_raw_mean,
                          &r.processed_irf, &r.active_irf, &r.poisson_sigma, &r.poisson_weights, &r.residuals_counts,
                          &r.normalized_residuals, &r.weighted_residuals, &r.pearson_residuals,
                          &r.raw_counts_normalized, &r.fit_raw_mean_normalized, &r.data_normalized,
                          &r.fit_normalized})
        EXPECT_EQ(v->size(), n);
    // The lifetime grid has one entry per M, and M is 40 in small_fit_config.
    EXPECT_EQ(r.tau_ns.size(), 40u);
    // Comparing addresses shows that the short accessors return references to the named members,
    // not copies.
    EXPECT_EQ(&r.t(), &r.time_ns);
    EXPECT_EQ(&r.tau(), &r.tau_ns);
    EXPECT_EQ(&r.nph(), &r.photon_fractions);
    // This is exact equality on doubles, so the last IRF time must come out bit-identical to 501 ×
    // 0.128 ns.
    EXPECT_EQ(r.irf_time_ns[501], 501 * 0.128);
    EXPECT_NEAR(std::accumulate(r.photon_fractions.begin(), r.photon_fractions.end(), 0.0), 1.0, 1e-12);
    // With this config no L-curve and no offset or rise search run. The caches stay empty, the
    // offset is 0 and the lambda is 0.1.
    EXPECT_FALSE(r.lcurve_data.has_value());
    EXPECT_TRUE(r.offset_cache.empty());
    EXPECT_TRUE(r.rise_cache.empty());
    EXPECT_EQ(r.offset_used, 0.0);
    EXPECT_FALSE(r.tau_rise_used.has_value());
    EXPECT_EQ(r.lambda_used, 0.1);
    EXPECT_GT(r.elapsed_seconds, 0.0);

    // The statistics are those of the run's own vectors (their rule: the three-bin case below).
    FitResult restated = r;
    // The statistics are recomputed on a copy with the same deviance. Getting back identical
    // values shows that run_fit derives them from the vectors it stores.
    internal::fill_fit_statistics(restated, r.poisson_deviance);
    EXPECT_EQ(restated.wls_chi_square, r.wls_chi_square);
    EXPECT_EQ(restated.pearson_chi_square, r.pearson_chi_square);
    EXPECT_EQ(restated.pearson_residuals, r.pearson_residuals);
    EXPECT_EQ(restated.fit_raw_mean_normalized, r.fit_raw_mean_normalized);
    EXPECT_GT(r.wls_chi_square, 0.0);
}

// Three bins worked by hand: data 4, 9, 0.5 against fit 2, 10, 0.5; raw counts
// 6, 6, 2 against means 4, 9, 1; weights 0.5, 1, 0.25.
TEST(FitStatistics, ThreeBinsByHand) {
    FitResult r;
    r.data_counts = {4.0, 9.0, 0.5};
    r.fit_counts = {2.0, 10.0, 0.5};
    r.raw_counts = {6.0, 6.0, 2.0};
    r.fit_raw_mean = {4.0, 9.0, 1.0};
    r.poisson_weights = {0.5, 1.0, 0.25};
    // The deviance is passed in, not recomputed, so its per-bin value is simply 1.5 / 3.
    internal::fill_fit_statistics(r, 1.5);

    EXPECT_EQ(r.residuals_counts, (std::vector<double>{2.0, -1.0, 0.0}));
    // Each weighted residual is the residual times its weight: 2·0.5, −1·1 and 0·0.25.
    EXPECT_EQ(r.weighted_residuals, (std::vector<double>{1.0, -1.0, 0.0}));
    // The denominators are the square roots of the means 4, 9 and 1.
    EXPECT_EQ(r.pearson_residuals, (std::vector<double>{1.0, -1.0, 1.0}));  // (6−4)/2, (6−9)/3, (2−1)/1
    // The unweighted sum is 2² + (−1)² + 0² = 5.
    EXPECT_EQ(r.sum_squared_residuals, 5.0);
    // This is the sum of the squared weighted residuals, 1 + 1 + 0. Weight times squared residual
    // would give 3 instead.
    EXPECT_EQ(r.wls_chi_square, 2.0);
    EXPECT_DOUBLE_EQ(r.wls_chi_square_per_bin, 2.0 / 3.0);
    // Each Pearson residual squares to 1, so three bins give 3, or 1 per bin.
    EXPECT_EQ(r.pearson_chi_square, 3.0);
    EXPECT_EQ(r.pearson_chi_square_per_bin, 1.0);
    EXPECT_EQ(r.poisson_deviance, 1.5);
    EXPECT_EQ(r.poisson_deviance_per_bin, 0.5);
    // Signal factor: the largest datum, 9; raw factor: the largest raw count or mean, 9.
    EXPECT_EQ(r.signal_normalization_factor, 9.0);
    EXPECT_EQ(r.raw_normalization_factor, 9.0);
    // The residual 2 is divided by the signal factor 9.
    EXPECT_EQ(r.normalized_residuals[0], 2.0 / 9.0);
    EXPECT_EQ(r.data_normalized[1], 1.0);
    EXPECT_EQ(r.fit_normalized[1], 10.0 / 9.0);
    EXPECT_EQ(r.raw_counts_normalized[0], 6.0 / 9.0);
    EXPECT_EQ(r.fit_raw_mean_normalized[2], 1.0 / 9.0);

    // Factors never fall below 1 count; no bins gives zeros, not NaN.
    FitResult faint;
    faint.data_counts = {0.25};
    faint.fit_counts = {0.25};
    faint.raw_counts = {0.5};
    faint.fit_raw_mean = {0.25};
    faint.poisson_weights = {1.0};
    internal::fill_fit_statistics(faint, 0.0);
    // The largest datum, 0.25, and the largest raw value, 0.5, are both raised to 1.
    EXPECT_EQ(faint.signal_normalization_factor, 1.0);
    EXPECT_EQ(faint.raw_normalization_factor, 1.0);
    // The denominator is √0.25 = 0.5.
    EXPECT_EQ(faint.pearson_residuals, (std::vector<double>{0.5}));  // (0.5−0.25)/0.5
    FitResult empty;
    internal::fill_fit_statistics(empty, 0.0);
    EXPECT_EQ(empty.wls_chi_square_per_bin, 0.0);
    EXPECT_EQ(empty.pearson_chi_square_per_bin, 0.0);
}

// unweighted_nnls with four lambdas builds an L-curve of four points, and its corner picks the
// lambda used. Without a rise time the active IRF is the processed one unchanged.
TEST(RunFit, RiseTimeLCurveAndSearchesReachTheResult) {
    FitConfig config = small_fit_config("unweighted_nnls");
    config.include_rise_time = false;
    config.n_lambda_test = 4;
    config.lambda_min = 0.01;
    config.lambda_max = 10.0;
    const FitResult plain = run_fit(small_record().decay, small_record().irf, config, "d.phd");
    EXPECT_FALSE(plain.tau_rise_used.has_value());
    EXPECT_EQ(plain.active_irf, plain.processed_irf);
    ASSERT_TRUE(plain.lcurve_data.has_value());
    EXPECT_EQ(plain.lcurve_data->lambda_values.size(), 4u);
    EXPECT_EQ(plain.lcurve_data->rho.size(), 4u);
    EXPECT_EQ(plain.lambda_used, plain.lcurve_data->lambda_values[static_cast<std::size_t>(plain.lcurve_data->corner_index)]);
    EXPECT_EQ(plain.irf_name, std::nullopt);  // a measured IRF without a path

    // poisson_mle searches offsets in [−3, 3] with one alternating iteration. The cache must come
    // back strictly increasing in offset, so no offset appears twice.
    FitConfig search = small_fit_config("poisson_mle");
    search.auto_offset = true;
    search.offset_search_min = -3.0;
    search.offset_search_max = 3.0;
    search.n_alternating_iter = 1;
    const FitResult searched = run_fit(small_record().decay, small_record().irf, search, "d.phd");
    EXPECT_FALSE(searched.offset_cache.empty());
    for (std::size_t i = 1; i < searched.offset_cache.size(); ++i)
        EXPECT_LT(searched.offset_cache[i - 1].first, searched.offset_cache[i].first);
}

// The IRF name is "Synthetic Gaussian" for a Gaussian IRF without a path. With a path given, it is
// that path's file name, whether the IRF is Gaussian or measured.
TEST(RunFit, IrfNameCases) {
    FitConfig gaussian = small_fit_config();
    gaussian.use_gaussian_irf = true;
    gaussian.offset_irf = 50.0 - 10.0;  // the IRF peak sits at raw bin 50
    gaussian.irf_sigma_ns = 0.13;
    EXPECT_EQ(run_fit(small_record().decay, std::nullopt, gaussian, "d.phd").irf_name, "Synthetic Gaussian");
    const FitResult named = run_fit(small_record().decay, std::nullopt, gaussian, "d.phd", fs::path("/x/y/irf.phu"));
    EXPECT_EQ(named.irf_name, "irf.phu");
    // A Gaussian IRF stores no raw IRF, even when an IRF path is given.
    EXPECT_FALSE(named.irf_raw.has_value());
    EXPECT_EQ(run_fit(small_record().decay, small_record().irf, small_fit_config(), "d", fs::path("/a/b.txt")).irf_name, "b.txt");
}

// Each bad argument or input must throw InvalidValueError with exactly this text. A call that
// returns normally is recorded as a failure, and any other exception type fails the test.
TEST(RunFit, ArgumentAndInputFailuresComeFirst) {
    std::vector<double> negative = small_record().decay;
    negative[300] = -1.0;
    std::vector<double> negative_irf = small_record().irf;
    negative_irf[0] = -1.0;
    FitConfig gaussian = small_fit_config();
    gaussian.use_gaussian_irf = true;
    FitConfig bad_window = small_fit_config();
    // Stop bin 600 lies past the 502-bin window.
    bad_window.background_stop_bin = 600;

    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {[&] { run_fit(small_record().decay, small_record().irf, small_fit_config(), "d", std::nullopt, -1); },
         "data_curve_index must be at least 0"},
        {[&] { run_fit(small_record().decay, small_record().irf, small_fit_config(), "d", std::nullopt, 0, -1); },
         "irf_curve_index must be a non-negative integer or None"},
        {[&] { run_fit(negative, small_record().irf, small_fit_config(), "d"); }, "decay_counts contains negative counts"},
        {[&] { run_fit(negative, small_record().irf, small_fit_config("poisson_mle"), "d"); },
         "decay_counts contains negative counts"},
        {[&] { run_fit(small_record().decay, negative_irf, gaussian, "d"); }, "irf_counts contains negative counts"},
        {[&] { run_fit(std::vector<double>{}, small_record().irf, small_fit_config(), "d"); }, "decay_counts must not be empty"},
        {[&] { run_fit(small_record().decay, small_record().irf, bad_window, "d"); },
         "background stop bin 600 exceeds the 502-bin fit window"},
        {[&] { run_fit(small_record().decay, std::nullopt, small_fit_config(), "d"); },
         "an experimental IRF is required when use_gaussian_irf is False"},
        {[&] { run_fit(small_record().decay, small_record().irf, small_fit_config(), std::string("a\0b", 3)); },
         "data_path is not a valid path: 'a\\x00b'"},
    };

    // The messages are compared whole, including their wording such as "None" and "False".
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// An all-zero IRF has zero area, so the fit fails naming offset 0.000. A later run on another
// thread must still succeed and fill its 502-bin fit.
TEST(RunFit, CoreFailureLeavesNothingBehind) {
    std::vector<double> dark_irf(512, 0.0);
    try {
        run_fit(small_record().decay, dark_irf, small_fit_config(), "d.phd");
        ADD_FAILURE() << "an all-zero IRF was fitted";
    } catch (const InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "IRF area is zero for offset=0.000 bins. Check bounds keep the IRF peak inside the window.");
    }

    // A run on another thread goes through.
    std::optional<FitResult> other;
    // join() comes before other is read, so the worker's write is complete and visible.
    std::thread worker([&] { other = run_fit(small_record().decay, small_record().irf, small_fit_config(), "d.phd"); });
    worker.join();
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->fit_counts.size(), 502u);
}

}  // namespace
}  // namespace velorin::backend
