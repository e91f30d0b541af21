// SPDX-License-Identifier: MIT
// Many fits at once in one process: eight different fits (each method, fixed λ
// and L-curve, offset and rise searches, the compressed kernel, bootstraps on
// their own threads) run four at a time give the same archive bytes, the same
// log and the same bootstrap bits as the same fits run one after another.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/parallel.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/result_archive.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/small_fit.h"

namespace velorin::backend {
namespace {

// 4096 bins × 80 rates: large enough for the compressed kernel.
const core::SimulatedRecord& long_record() {
    // Built once, on the first call; C++ makes that first initialisation thread-safe. Jobs keep a
    // pointer to this record, which stays valid until the program ends. Concurrent jobs therefore
    // read the same counts without copying them.
    static const core::SimulatedRecord record = [] {
        core::DecaySimulationSettings s;
        s.bins = 4096;
        s.irf_position_ns = 6.4;
        s.lifetimes_ns = {0.8, 5.0};
        s.fractions = {0.4, 0.6};
        s.peak_counts = 3000.0;
        s.background = 2.0;
        return core::simulate_decay(s);
    }();
    return record;
}

// One fit to run. record points at shared static data, so copying a Job never copies counts.
// bootstrap_samples of 0 means no bootstrap. bootstrap_threads is used only by the concurrent
// pass.
struct Job {
    std::string name;
    FitConfig config;
    const core::SimulatedRecord* record;
    std::int64_t bootstrap_samples = 0;
    std::int64_t bootstrap_threads = 1;
};

// Builds the same list in the same order on every call, so index i names the same job in the
// sequential and the concurrent pass. Later variants start as copies of earlier ones: the
// discrepancy job copies the MLE L-curve settings, and the rise job copies the offset-search
// settings.
std::vector<Job> jobs() {
    const auto small = [](const std::string& method) { return test::small_fit_config(method); };
    std::vector<Job> out;
    out.push_back({"wls fixed", small("poisson_wls"), &test::small_record()});
    FitConfig lcurve = small("unweighted_nnls");
    lcurve.n_lambda_test = 6;
    out.push_back({"nnls L-curve", lcurve, &test::small_record()});
    out.push_back({"mle fixed", small("poisson_mle"), &test::small_record()});
    FitConfig mle_lcurve = small("poisson_mle");
    mle_lcurve.n_lambda_test = 5;
    out.push_back({"mle L-curve", mle_lcurve, &test::small_record()});
    FitConfig discrepancy = mle_lcurve;
    discrepancy.lambda_rule = "discrepancy";
    out.push_back({"mle discrepancy rule", discrepancy, &test::small_record()});
    FitConfig offset = small("poisson_wls");
    offset.auto_offset = true;
    offset.offset_irf = -2.0;
    offset.offset_search_min = -8.0;
    offset.offset_search_max = 8.0;
    offset.n_alternating_iter = 2;
    out.push_back({"offset search", offset, &test::small_record()});
    FitConfig rise = offset;
    rise.fit_method = "unweighted_nnls";
    rise.include_rise_time = true;
    rise.auto_rise = true;
    rise.tau_rise_fixed = 0.3;
    out.push_back({"offset and rise search", rise, &test::small_record()});
    FitConfig compressed = small("poisson_wls");
    // 4096 × 0.128 = 524.288, so with a 0.128 ns bin width the stop bin is 4096, the whole of
    // long_record.
    compressed.maxtime = 4096 * 0.128;
    compressed.M = 80;
    compressed.n_lambda_test = 4;
    // The trailing 40 and 2 fill bootstrap_samples and bootstrap_threads by aggregate order.
    out.push_back({"compressed kernel with bootstrap", compressed, &long_record(), 40, 2});
    out.push_back({"mle bootstrap", small("poisson_mle"), &test::small_record(), 12, 3});
    return out;
}

struct Outcome {
    std::string archive;  // the archive's bytes, elapsed time zeroed
    std::string log;
    std::optional<BootstrapResult> bootstrap;
};

// Each job gets its own LogCapture and its own folder, so concurrent jobs never share a log or an
// output file.
Outcome run_job(const Job& job, const std::filesystem::path& folder, bool one_thread_bootstrap) {
    test::LogCapture log;
    FitResult result = run_fit(job.record->decay, job.record->irf, job.config, "decay.phd",
                               std::filesystem::path("irf.phd"), 0, std::nullopt, log.control());
    Outcome out;
    if (job.bootstrap_samples > 0) {
        BootstrapSettings settings;
        settings.samples = job.bootstrap_samples;
        settings.seed = 5;
        // The sequential reference always bootstraps on one thread. The concurrent pass uses the
        // job's own thread count, so equal results also show that the bootstrap's numbers do not
        // depend on how many threads draw the samples.
        settings.threads = one_thread_bootstrap ? 1 : job.bootstrap_threads;
        out.bootstrap = run_bootstrap(result, settings, log.control());
    }
    // The elapsed time is measured by the clock and differs from run to run; left in, it would
    // make every archive comparison fail.
    result.elapsed_seconds = 0.0;
    // The bytes are read from the path save_result_npz returns, not from the path that was asked
    // for.
    const std::filesystem::path file = save_result_npz(result, folder / "result.npz");
    std::ifstream in(file, std::ios::binary);
    out.archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out.log = log.text();
    return out;
}

void expect_same_bootstrap(const BootstrapResult& got, const BootstrapResult& want) {
    EXPECT_EQ(got.photon_fraction_p16, want.photon_fraction_p16);
    EXPECT_EQ(got.photon_fraction_p84, want.photon_fraction_p84);
    ASSERT_EQ(got.populations.size(), want.populations.size());
    for (std::size_t p = 0; p < want.populations.size(); ++p) {
        // Interval fields may be NaN, and NaN never compares equal under ==, so the intervals are
        // compared by their raw bytes instead.
        const auto same = [](const Interval& a, const Interval& b) {
            // Bit for bit, NaN included.
            return std::memcmp(&a, &b, sizeof(Interval)) == 0;
        };
        EXPECT_TRUE(same(got.populations[p].tau_mean_ns, want.populations[p].tau_mean_ns)) << p;
        EXPECT_TRUE(same(got.populations[p].tau_geometric_ns, want.populations[p].tau_geometric_ns)) << p;
        EXPECT_TRUE(same(got.populations[p].fwhm_ns, want.populations[p].fwhm_ns)) << p;
        EXPECT_TRUE(same(got.populations[p].photon_fraction, want.populations[p].photon_fraction)) << p;
    }
}

TEST(ConcurrentFits, FourAtATimeGiveTheBitsOfOneAtATime) {
    const test::ScratchFolder scratch;
    const std::vector<Job> all = jobs();
    const auto n = static_cast<std::int64_t>(all.size());

    // The reference pass runs first, one job after another, each writing into alone_i.
    std::vector<Outcome> alone;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::filesystem::path folder = scratch.path() / ("alone_" + std::to_string(i));
        alone.push_back(run_job(all[static_cast<std::size_t>(i)], folder, /*one_thread_bootstrap=*/true));
    }

    // Pre-sized so that each concurrent task assigns only its own slot; no two tasks touch the
    // vector's size.
    std::vector<Outcome> together(all.size());
    // Runs every index 0..n-1 through parallel_for with 4, the four-at-a-time of this test; each
    // task writes into together_i.
    parallel_for(n, 4, [&](std::int64_t i) {
        const std::filesystem::path folder = scratch.path() / ("together_" + std::to_string(i));
        together[static_cast<std::size_t>(i)] = run_job(all[static_cast<std::size_t>(i)], folder, false);
    });

    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        ASSERT_FALSE(alone[i].archive.empty());
        // EXPECT_TRUE on == reports only a short message on a mismatch, where EXPECT_EQ would
        // print both whole archives.
        EXPECT_TRUE(together[i].archive == alone[i].archive) << "the archives differ";
        EXPECT_EQ(together[i].log, alone[i].log);
        ASSERT_EQ(together[i].bootstrap.has_value(), alone[i].bootstrap.has_value());
        if (alone[i].bootstrap) expect_same_bootstrap(*together[i].bootstrap, *alone[i].bootstrap);
    }
    // The fits differ from each other: each job is a fit of its own.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(alone[i].archive, alone[i - 1].archive) << i;
}

}  // namespace
}  // namespace velorin::backend
