// SPDX-License-Identifier: MIT
// A fit cancelled at a safe point of the core fails with CancelledError through
// run_fit, like any other failure: the parameter block is restored, the lock is
// free and the next fit runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/run_control.h"
#include "laplace_fit_backend/fit_runner.h"
#include "support/small_fit.h"

namespace velorin::backend {
namespace {

TEST(Cancellation, EachStageStopsAtItsNextSafePoint) {
    struct Case {
        const char* name;
        const char* method;
        std::int64_t n_lambda;
        bool auto_offset;
        std::string stage;  // the stage whose report triggers the cancel
    };
    const Case cases[] = {
        {"least-squares L-curve", "poisson_wls", 10, false, "L-curve"},
        {"likelihood L-curve", "poisson_mle", 10, false, "L-curve"},
        {"offset search", "unweighted_nnls", 1, true, "offset search"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitConfig config = test::small_fit_config(c.method);
        config.n_lambda_test = c.n_lambda;
        config.auto_offset = c.auto_offset;

        core::CancellationToken token;
        std::vector<std::int64_t> steps;
        core::RunControl control;
        control.cancel = &token;
        control.progress = [&](const core::Progress& p) {
            if (p.stage != c.stage) return;
            steps.push_back(p.step);
            if (p.step == 2) token.request();
        };
        try {
            run_fit(test::small_record().decay, test::small_record().irf, config, "d.phd", std::nullopt, 0,
                    std::nullopt, control);
            ADD_FAILURE() << "not cancelled";
        } catch (const CancelledError& e) {
            EXPECT_STREQ(e.what(), "Fit cancelled.");
        }
        // Stopped right after the report that asked for it.
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), 2);

        // Nothing is left over: the same fit runs to the end.
        const FitResult again = run_fit(test::small_record().decay, test::small_record().irf, config, "d.phd");
        EXPECT_EQ(again.alpha.size(), static_cast<std::size_t>(config.M));
    }
}

TEST(Cancellation, AlreadyRequestedStopsBeforeAnyWork) {
    core::CancellationToken token;
    token.request();
    core::RunControl control;
    control.cancel = &token;
    int reports = 0;
    control.progress = [&](const core::Progress&) { ++reports; };
    EXPECT_THROW(run_fit(test::small_record().decay, test::small_record().irf, test::small_fit_config(), "d.phd",
                         std::nullopt, 0, std::nullopt, control),
                 CancelledError);
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace velorin::backend
