// SPDX-License-Identifier: MIT
#include "core/parameter_search.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/format.h"
#include "core/amplitude_solvers.h"
#include "core/core_settings.h"
#include "core/fit_methods.h"
#include "core/data_preparation.h"
#include "core/rate_grid.h"
#include "core/second_difference.h"
#include "core/synthetic_records.h"

namespace velorin::core {
namespace {

using namespace velorin::core::testing;

const std::string kRule = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "─";
    return s;
}();

// Recognises an evaluation line of either search; its number and whether it is
// marked as a new best.
bool parse_eval_line(const std::string& line, int* n, bool* best) {
    static const std::vector<std::string> patterns = {
        "  eval {d} │ offset={.3f} bins ({.4f} ns) │ no rise │ residual={.6f}",
        "  eval {d} │ offset={.3f} bins ({.4f} ns) │ τ_r={.3f} ns │ residual={.6f}",
        "  eval {d} │ τ_rise={.4f} ns │ offset={.3f} bins │ residual={.6f}",
    };
    const std::string marker = " ◄ best";
    *best = line.ends_with(marker);
    const std::string body = *best ? line.substr(0, line.size() - marker.size()) : line;
    for (const auto& pattern : patterns) {
        std::vector<std::string> numbers;
        if (match_line(body, pattern, &numbers)) {
            *n = std::stoi(numbers[0]);
            return line.substr(0, 10) == velorin::format("  eval {:>3d}", *n);
        }
    }
    return false;
}

// Everything the objectives need, built from one synthetic record.
class SearchFixture : public ::testing::Test {
protected:
    // Lifetimes on the grid of small_setup (50 ns · 1000^(−j/39)), so that a
    // noise-free record is fitted exactly at the true offset and rise time.
    static SyntheticShape on_grid_shape() {
        SyntheticShape shape;
        shape.lifetimes = {0.5, 5.0};
        return shape;
    }

    void prepare(const SyntheticShape& shape, bool noisy = false) {
        p = small_setup(shape);
        p.lambda_start = 0.01;
        p.offset_search_min = -20.0;
        p.offset_search_max = 20.0;
        irf_raw_ = synthetic_irf(shape);
        const Eigen::VectorXd mean = synthetic_decay_mean(shape);
        const Eigen::VectorXd decay = noisy ? poisson_sample(mean, 7) : mean;
        prepared_ = prepare_data_quietly(p, decay);
        grid_ = make_rate_grid(p.k_min, p.k_max, p.M);
        D2_ = second_derivative_matrix(p.M);
    }

    // The search's data, its log going to `log` when given.
    SearchData data(LogCapture* log = nullptr) const {
        return SearchData{p, prepared_.signal_counts, prepared_.raw_counts, prepared_.background,
                          &prepared_.poisson_weights, alpha_regularization_scale(prepared_.signal_counts),
                          &irf_raw_, grid_.k_values, D2_,
                          p.lambda_start, log != nullptr ? &log->control() : nullptr};
    }

    // The log without its evaluation lines, which are checked against their
    // patterns on the way and counted per search (numbering restarts at 1).
    static std::vector<std::string> structure(const std::vector<std::string>& lines, std::vector<int>* evals_per_search) {
        std::vector<std::string> rest;
        int expected_next = 1;
        for (const auto& line : lines) {
            int n = 0;
            bool best = false;
            if (parse_eval_line(line, &n, &best)) {
                if (n == 1) {
                    evals_per_search->push_back(0);
                    EXPECT_TRUE(best) << "first evaluation must be a new best: " << line;
                } else {
                    EXPECT_EQ(n, expected_next) << line;
                }
                expected_next = n + 1;
                ++evals_per_search->back();
                continue;
            }
            EXPECT_EQ(line.find("  eval "), std::string::npos) << "malformed evaluation line: " << line;
            rest.push_back(line);
        }
        return rest;
    }

    CoreSettings p;
    Eigen::VectorXd irf_raw_;
    PreparedDecay prepared_;
    RateGrid grid_;
    Eigen::MatrixXd D2_;
};

void expect_sorted_and_complete(const SearchCache& cache, int evaluations) {
    EXPECT_EQ(static_cast<int>(cache.size()), evaluations);
    EXPECT_TRUE(std::is_sorted(cache.begin(), cache.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
}

// Offset only, no rise: the decay sees the IRF 6 bins late, so the best offset
// is −6. Round 1 moves the offset by 6 bins (≥ 0.1 ns), round 2 repeats the same
// search, finds the same point (equal, so no override) and converges.
TEST_F(SearchFixture, OffsetOnlySearchFindsTheShiftAndConvergesInRoundTwo) {
    SyntheticShape shape = on_grid_shape();
    shape.decay_delay_bins = 6;
    prepare(shape);
    p.auto_offset = true;

    LogCapture log;
    const OffsetRiseResult r = find_optimal_params(data(&log));
    std::vector<int> evals;
    const auto rest = structure(log.lines(), &evals);

    EXPECT_NEAR(r.offset, -6.0, 0.5);
    EXPECT_FALSE(r.tau_rise.has_value());
    ASSERT_EQ(evals.size(), 2u);
    EXPECT_EQ(evals[0], evals[1]);
    expect_sorted_and_complete(r.offset_cache, evals[0] + evals[1]);
    EXPECT_TRUE(r.rise_cache.empty());

    const std::string evals_text = " (" + std::to_string(evals[0]) + " evals)";
    const std::string move = velorin::format("{:+.3f} bins  ({:+.4f} ns)", r.offset, r.offset * shape.dt);
    const std::vector<std::string> round_head = {"", kRule, "", kRule, "", "  [Step 1]  optimising offset  (no rise fixed)",
                                                 "  Brent search in [-20.0, 20.0] bins  (λ = 1.00e-02)", ""};
    std::vector<std::string> expected;
    for (int round = 1; round <= 2; ++round) {
        auto head = round_head;
        head[2] = velorin::format("  Alternating optimisation — round {}/20", round);
        expected.insert(expected.end(), head.begin(), head.end());
        expected.push_back("");
        expected.push_back("  → offset = " + move + "  residual = {.6f} " + evals_text);
        expected.push_back("");
        expected.push_back(round == 1 ? velorin::format("  Δoffset = {:.4f} bins  Δτ_rise = 0.0000 ns", std::abs(r.offset))
                                      : "  Δoffset = 0.0000 bins  Δτ_rise = 0.0000 ns");
    }
    const std::vector<std::string> tail = {
        "  → Converged.", "", "", "  ══ Final parameters ══", "  offset   = " + move + "  [auto]",
        velorin::format("  Copy to reuse:  offset_irf = {:.3f}    tau_rise_fixed = N/A", r.offset)};
    expected.insert(expected.end(), tail.begin(), tail.end());
    expect_log_lines(rest, expected);
}

// Rise time only: the offset stays at offset_irf, nothing is recorded for it,
// and the peak-delay bound is never applied (it belongs to the offset step).
TEST_F(SearchFixture, RiseOnlySearchRecoversTheRiseTime) {
    SyntheticShape shape = on_grid_shape();
    shape.rise_ns = 0.6;
    prepare(shape);
    p.include_rise_time = true;
    p.auto_rise = true;
    p.auto_tau_rise_max = true;
    p.tau_rise_fixed = 1.2;
    p.offset_irf = 0.0;

    LogCapture log;
    const OffsetRiseResult r = find_optimal_params(data(&log));
    const std::string text = log.text();

    EXPECT_EQ(r.offset, 0.0);
    ASSERT_TRUE(r.tau_rise.has_value());
    EXPECT_NEAR(*r.tau_rise, 0.6, 0.02);
    EXPECT_TRUE(r.offset_cache.empty());
    EXPECT_FALSE(r.rise_cache.empty());
    EXPECT_TRUE(std::is_sorted(r.rise_cache.begin(), r.rise_cache.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    EXPECT_EQ(text.find("[peak-delay bound]"), std::string::npos);
    EXPECT_EQ(text.find("[Step 1]"), std::string::npos);
    EXPECT_NE(text.find("\n  [Step 2]  optimising τ_rise  (offset = +0.000 bins fixed)\n"
                        "  Brent search in [0.0100, 1.9000] ns  (λ = 1.00e-02)\n\n"),
              std::string::npos);
    EXPECT_NE(text.find("  offset   = +0.000 bins  (+0.0000 ns)  [manual]\n"), std::string::npos);
    EXPECT_NE(text.find(velorin::format("  τ_rise   = {:.4f} ns  [auto]\n", *r.tau_rise)), std::string::npos);
    EXPECT_NE(text.find("  Copy to reuse:  offset_irf = 0.000    tau_rise_fixed = " + repr(*r.tau_rise) + "\n"),
              std::string::npos);
}

// The peak-delay bound: a one-point offset interval pins the optimised offset so
// that the delay between the signal peak and the IRF position is chosen exactly.
TEST_F(SearchFixture, PeakDelayBoundCapsTheRiseSearchOnlyInsideTheRange) {
    struct Case {
        double delay_ns;
        std::string line;
        double effective_max;
    };
    const Case cases[] = {
        {1.5, "  → tau_rise_max capped at 1.500 ns", 1.5},
        {2.5, "  [peak-delay bound]  peak delay=2.500 ns outside (0.010, 1.900) ns — bound not applied", 1.9},
        {0.0, "  [peak-delay bound]  peak delay=0.000 ns outside (0.010, 1.900) ns — bound not applied", 1.9},
    };
    SyntheticShape shape = on_grid_shape();
    prepare(shape);
    Eigen::Index peak_bin = 0;
    prepared_.signal_counts.maxCoeff(&peak_bin);
    for (const Case& c : cases) {
            p.auto_offset = p.include_rise_time = p.auto_rise = p.auto_tau_rise_max = true;
        p.n_alternating_iter = 1;
        const double offset = static_cast<double>(peak_bin) - std::round(c.delay_ns / shape.dt);
        p.offset_search_min = p.offset_search_max = offset;

        LogCapture log;
        const OffsetRiseResult r = find_optimal_params(data(&log));
        const std::string text = log.text();
        EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << c.delay_ns;
        EXPECT_NE(text.find(velorin::format("  Brent search in [0.0100, {:.4f}] ns", c.effective_max)), std::string::npos)
            << c.delay_ns;
        if (c.effective_max < 1.9) {
            EXPECT_NE(text.find(velorin::format("\n  [peak-delay bound]  t_peak(signal)={:.3f} ns, t_peak(IRF)={:.3f} ns  "
                                                "(optimised offset)\n",
                                                peak_bin * shape.dt, offset * shape.dt)),
                      std::string::npos);
        }
        ASSERT_EQ(r.offset_cache.size(), 1u);
        for (const auto& [tau, res] : r.rise_cache) {
            EXPECT_GE(tau, 0.01);
            EXPECT_LE(tau, c.effective_max);
        }
    }
}

// With the true rise time as the start, round 1 ends at an offset a fraction of
// a bin off, where the rise search settles on a compensating rise time; round 2
// then searches the offset at that rise time and ends worse than round 1's best
// recorded evaluation, which overrides it and becomes the round's offset.
TEST_F(SearchFixture, EarlierRoundsBetterEvaluationOverridesTheMinimiser) {
    SyntheticShape shape = on_grid_shape();
    shape.rise_ns = 0.6;
    shape.decay_delay_bins = 6;
    prepare(shape);
    p.auto_offset = p.include_rise_time = p.auto_rise = true;
    p.tau_rise_fixed = 0.6;

    LogCapture log;
    const OffsetRiseResult r = find_optimal_params(data(&log));
    const std::string text = log.text();
    EXPECT_NEAR(r.offset, -6.0, 0.5);
    const auto lines = log.lines();
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("  [Brent override]"); });
    ASSERT_NE(at, lines.end()) << text;
    ASSERT_LT(at + 2, lines.end());
    std::vector<std::string> override_numbers, taken_numbers;
    EXPECT_EQ(*(at - 1), "");
    EXPECT_TRUE(match_line(*at, "  [Brent override]  cached best ({.3f} bins, res={.6f}) is better than Brent result "
                                "({.3f} bins, res={.6f}) — using cached best.", &override_numbers)) << *at;
    EXPECT_EQ(*(at + 1), "");
    EXPECT_TRUE(match_line(*(at + 2), "  → offset = {.3f} bins  ({.4f} ns)  residual = {.6f}  ({d} evals)", &taken_numbers))
        << *(at + 2);
    ASSERT_EQ(override_numbers.size(), 4u);
    ASSERT_EQ(taken_numbers.size(), 4u);
    EXPECT_LT(std::stod(override_numbers[1]), std::stod(override_numbers[3]));
    EXPECT_EQ(override_numbers[0], taken_numbers[0]);  // the cached offset is taken
    EXPECT_EQ(override_numbers[1], taken_numbers[2]);  // with its residual
    // The cached best came from round 1, at the starting rise time.
    const auto best = std::min_element(r.offset_cache.begin(), r.offset_cache.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(velorin::format("{:+.3f}", best->first), override_numbers[0]);
}

TEST(SearchChoiceTest, CachedBestWinsOnlyWhenStrictlyBetter) {
    struct Case {
        SearchCache cache;
        double reported_x, reported_res;
        internal::SearchChoice expected;
    };
    const Case cases[] = {
        {{}, 1.0, 5.0, {1.0, 5.0, false}},
        {{{3.0, 4.0}, {2.0, 2.0}, {7.0, 2.0}}, 1.0, 5.0, {2.0, 2.0, true}},  // first of the equal best
        {{{3.0, 4.0}, {2.0, 5.0}}, 1.0, 4.0, {1.0, 4.0, false}},            // equal: no override
        {{{3.0, 1e30}}, 1.0, 1e30, {1.0, 1e30, false}},
    };
    for (const Case& c : cases) {
        const internal::SearchChoice got = internal::choose_search_result(c.cache, c.reported_x, c.reported_res);
        EXPECT_EQ(got.x, c.expected.x);
        EXPECT_EQ(got.residual, c.expected.residual);
        EXPECT_EQ(got.from_cache, c.expected.from_cache);
    }
}

// An IRF that cannot be prepared costs 1e30 and is counted, recorded and logged
// like any other evaluation; a non-positive rise time is silent.
TEST_F(SearchFixture, FailedPreparationAndNonPositiveRiseTimes) {
    SyntheticShape shape = on_grid_shape();
    prepare(shape);
    internal::SearchState state;
    state.start_search(0.0, std::nullopt);

    LogCapture log;
    const SearchData d = data(&log);
    using internal::SearchedParameter;
    EXPECT_EQ(internal::_search_objective(SearchedParameter::offset, 5000.0, d, state), SEARCH_FAILED_RESIDUAL);
    const double res = internal::_search_objective(SearchedParameter::offset, 0.0, d, state);
    EXPECT_EQ(res, state.offset_cache.back().second);
    EXPECT_LT(res, 1e3);
    EXPECT_EQ(internal::_search_objective(SearchedParameter::rise_time, 0.0, d, state), SEARCH_FAILED_RESIDUAL);
    EXPECT_EQ(internal::_search_objective(SearchedParameter::rise_time, -1.0, d, state), SEARCH_FAILED_RESIDUAL);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  eval   1 │ offset=+5000.000 bins (+250.0000 ns) │ no rise │ "
                        "residual=1000000000000000019884624838656.000000 ◄ best");
    int n = 0;
    bool best = false;
    EXPECT_TRUE(parse_eval_line(lines[1], &n, &best)) << lines[1];
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(best);
    EXPECT_EQ(state.eval_count, 2);
    EXPECT_EQ(state.offset_cache.size(), 2u);
    EXPECT_TRUE(state.rise_cache.empty());
}

// Only the IRF preparation's failure becomes 1e30: a Gaussian that underflows
// everywhere with a rise time folded in ends the search.
TEST_F(SearchFixture, FoldedIrfFailureIsNotSwallowed) {
    SyntheticShape shape = on_grid_shape();
    prepare(shape);
    p.use_gaussian_irf = true;
    const SearchData d = data();
    internal::SearchState state;
    try {
        internal::_residual_joint(-1e5, 1.0, d, state);
        FAIL() << "expected the folded-IRF failure";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "Folded IRF area is zero or negative.");
    }
    // Without a rise time the all-zero IRF gives an all-zero kernel: α = 0 and
    // the residual is the norm of the data.
    EXPECT_NEAR(internal::_residual_joint(-1e5, std::nullopt, d, state), prepared_.signal_counts.norm(), 1e-9 * prepared_.signal_counts.norm());
}

// The residual's kind follows fit_method: on Poisson data at the true offset the
// weighted norm is ≈ √N, the plain norm ≈ √(Σ counts), and √(mean deviance) ≈ 1.
TEST_F(SearchFixture, ResidualFollowsTheFitMethod) {
    SyntheticShape shape = on_grid_shape();
    shape.background = 100.0;  // counts high enough for σ² ≈ observed counts everywhere
    prepare(shape, /*noisy=*/true);
    const double n = static_cast<double>(prepared_.raw_counts.size());
    const double counts = prepared_.raw_counts.sum();
    struct Case {
        const char* method;
        double expected;
    };
    const Case cases[] = {{"poisson_wls", std::sqrt(n)}, {"unweighted_nnls", std::sqrt(counts)}, {"poisson_mle", 1.0}};
    for (const Case& c : cases) {
        p.fit_method = *parse_fit_method(c.method);
        internal::SearchState state;
        const double res = internal::_residual_joint(0.0, std::nullopt, data(), state);
        EXPECT_NEAR(res / c.expected, 1.0, 0.2) << c.method << " residual " << res;
    }
}

}  // namespace
}  // namespace velorin::core
