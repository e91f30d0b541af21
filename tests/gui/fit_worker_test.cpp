// SPDX-License-Identifier: MIT
// The worker on its own (run on the test thread, signals recorded in order)
// and driven through the window (_start_fit, a real worker thread).
#include "gui/fit_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include "common/format.h"
#include "gui/fit_support.h"
#include "gui/graph.h"
#include "gui/populations_table.h"
#include "gui/result_plots.h"
#include "gui/results_view.h"
#include "laplace_fit_backend/bootstrap.h"
#include "laplace_fit_backend/fit_runner.h"
#include "laplace_fit_backend/npz_probe.h"

namespace velorin::gui {
namespace {

using test::load_inputs;
using test::small_record;
using fs_path = std::filesystem::path;

// Seventy-two '=' characters; the worker's banner frames its heading with this line, and the tests
// match it both inside the joined log text and as a whole log line.
const QString RULE = QString(72, QLatin1Char('='));

// Every signal of one run, in the order emitted.
struct Recorded {
    // One entry per signal, appended as each is emitted, so the tests can check that every entry
    // before the last two is "log" and that "finished" comes last.
    std::vector<QString> events;  // "log", "succeeded", "failed", "finished"
    QString log;
    // Each log emission kept apart, so each one can be checked to end in '\n'; `log` holds the
    // same pieces joined in order.
    std::vector<QString> pieces;
    // Filled only by `succeeded`; `message` and `details` are filled only by `failed`, so a test
    // can tell which outcome happened from these fields alone.
    std::optional<backend::FitResult> result;
    QString message;
    QString details;
};

// Connects recording lambdas with no context object, so each runs in the emitting thread at emit
// time, then calls run() on this thread; when run() returns, every signal has already been
// recorded.
Recorded run_directly(FitWorker& worker) {
    Recorded r;
    QObject::connect(&worker, &FitWorker::log, [&](const QString& text) {
        r.events.push_back(QStringLiteral("log"));
        r.pieces.push_back(text);
        r.log += text;
    });
    QObject::connect(&worker, &FitWorker::succeeded, [&](const backend::FitResult& result) {
        r.events.push_back(QStringLiteral("succeeded"));
        r.result = result;
    });
    QObject::connect(&worker, &FitWorker::failed, [&](const QString& message, const QString& details) {
        r.events.push_back(QStringLiteral("failed"));
        r.message = message;
        r.details = details;
    });
    QObject::connect(&worker, &FitWorker::finished, [&] { r.events.push_back(QStringLiteral("finished")); });
    worker.run();
    return r;
}

// The last two constructor arguments, 0 and 2, are the decay and IRF curve indices; they come back
// in the banner lines and in the result's irf_curve_index.
TEST(FitWorker, SuccessLogsBannerCoreLinesAndCompletionThenSucceedsThenFinishes) {
    // The worker must leave std::cout's buffer as it found it, even though the fit's text ends up
    // in `log` signals.
    std::streambuf* const out_before = std::cout.rdbuf();
    FitWorker worker(small_record().decay, small_record().irf, test::small_fit_config(), "/data/decay.phd",
                     "/data/irf.phd", 0, 2);
    const Recorded r = run_directly(worker);

    EXPECT_EQ(std::cout.rdbuf(), out_before);
    // At least three events: one or more logs, then `succeeded`, then `finished`.
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_EQ(r.events[r.events.size() - 2], QStringLiteral("succeeded"));
    EXPECT_EQ(r.events.back(), QStringLiteral("finished"));
    // Writing `i + 2 < size` rather than `i < size - 2` keeps the unsigned subtraction from
    // wrapping when there are few events.
    for (std::size_t i = 0; i + 2 < r.events.size(); ++i) EXPECT_EQ(r.events[i], QStringLiteral("log"));
    for (const QString& piece : r.pieces) EXPECT_TRUE(piece.endsWith('\n')) << piece.toStdString();

    const QString banner = QStringLiteral("\n") + RULE + QStringLiteral("\nStarting Poisson-weighted chi-square fit\n"
                                                                        "Decay input curve: 0\nIRF input curve: 2\n") +
                           RULE + QStringLiteral("\n");
    // On a mismatch only the first 300 characters are printed, which is enough to show the banner.
    EXPECT_TRUE(r.log.startsWith(banner)) << r.log.left(300).toStdString();
    // indexOf returns -1 when the line is missing, so this check fails both when the core settings
    // line is absent and when it falls inside the banner.
    EXPECT_GT(r.log.indexOf(QStringLiteral("  fit_method = poisson_wls\n")), banner.size() - 1);
    ASSERT_TRUE(r.result.has_value());
    // The same format string is applied to the same elapsed_seconds, so the last line must match
    // exactly; for example 0.4567 s prints as "0.457".
    EXPECT_TRUE(r.log.endsWith(QString::fromStdString(format("\nFit completed in {:.3f} s\n", r.result->elapsed_seconds))));
    EXPECT_EQ(r.result->irf_curve_index, std::optional<std::int64_t>(2));
}

// With a Gaussian IRF there are no IRF samples and no IRF path, so the banner runs straight from
// the decay line into the closing rule.
TEST(FitWorker, SyntheticIrfHasNoIrfBannerLine) {
    backend::FitConfig config = test::small_fit_config();
    config.use_gaussian_irf = true;
    config.offset_irf = 40.0;
    FitWorker worker(small_record().decay, std::nullopt, config, "/data/decay.phd", std::nullopt);
    const Recorded r = run_directly(worker);
    // If the fit failed, the failure details are printed to explain the missing result.
    ASSERT_TRUE(r.result.has_value()) << r.details.toStdString();
    EXPECT_FALSE(r.log.contains(QStringLiteral("IRF input curve")));
    EXPECT_TRUE(r.log.contains(QStringLiteral("Decay input curve: 0\n") + RULE));
}

// An all-zero IRF has zero area, which the fit rejects; both std::cout and std::cerr must come
// back unchanged on this error path too.
TEST(FitWorker, FailureRestoresStreamsAndReportsKindAndMessage) {
    std::streambuf* const out_before = std::cout.rdbuf();
    std::streambuf* const err_before = std::cerr.rdbuf();
    const std::vector<double> zeros(512, 0.0);
    FitWorker worker(small_record().decay, zeros, test::small_fit_config(), "/data/decay.phd", "/data/irf.phd");
    const Recorded r = run_directly(worker);

    EXPECT_EQ(std::cout.rdbuf(), out_before);
    EXPECT_EQ(std::cerr.rdbuf(), err_before);
    // Here the event list ends with `failed` and then `finished`; the log before them holds at
    // least the banner.
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[r.events.size() - 2], QStringLiteral("failed"));
    EXPECT_EQ(r.events.back(), QStringLiteral("finished"));
    EXPECT_TRUE(r.message.startsWith(QStringLiteral("IRF area is zero"))) << r.message.toStdString();
    EXPECT_TRUE(r.details.contains(QStringLiteral("InvalidValueError"))) << r.details.toStdString();
    // The details carry the error kind and also repeat the short message.
    EXPECT_TRUE(r.details.contains(r.message));
    // The banner is logged before the fit fails, so even a failed run's log opens with a blank
    // line and the rule.
    EXPECT_TRUE(r.log.startsWith(QStringLiteral("\n") + RULE));
}

// --- Through the window ------------------------------------------------------

class WindowFit : public testing::Test {
protected:
    // Each test starts with a fresh window. Its question hook records "title: text" and returns
    // `answer_yes`, which it reads at call time, so a test can set `answer_yes` after SetUp and
    // have it take effect.
    void SetUp() override {
        window = harness.make_window();
        window->dialogs.question = [this](QWidget*, const QString& title, const QString& text) {
            questions.push_back(title + QStringLiteral(": ") + text);
            return answer_yes;
        };
    }
    QStringList log_lines() const { return test::WindowHarness::log_lines(*window); }

    test::WindowHarness harness;
    std::unique_ptr<FitMainWindow> window;
    QStringList questions;
    bool answer_yes = false;
};

// Each method gets its own window. The window from SetUp is replaced, so its question hook is not
// installed here; no question is expected in this test.
TEST_F(WindowFit, SuccessfulRunShowsResultsAndUnlocks) {
    for (const char* method : {"poisson_wls", "unweighted_nnls"}) {
        SCOPED_TRACE(method);
        window = harness.make_window();
        load_inputs(*window, harness, small_record().decay, small_record().irf);
        test::set_small_settings(*window, method);
        // Clearing the log drops the loading messages, so the banner index found below belongs to
        // this run.
        window->log_view->clear();

        // _start_fit returns while the fit runs on the worker's thread. The busy flag, disabled
        // settings, "Cancel fit" label and visible progress bar are already in place before any
        // event is processed.
        window->_start_fit();
        EXPECT_TRUE(window->_busy);
        EXPECT_FALSE(window->settings_scroll->isEnabled());
        EXPECT_EQ(window->run_button->text(), QStringLiteral("Cancel fit"));
        EXPECT_FALSE(window->fit_progress->isHidden());
        // Processes events until the window is idle and its thread pointer is null; the wait gives
        // up after 120 s and returns false.
        ASSERT_TRUE(test::wait_for_fit(*window));

        const QStringList lines = log_lines();
        // Both loaded files are read at curve 0, so the banner reports curve 0 for decay and IRF
        // alike, unlike the direct run's 0 and 2.
        const int banner = lines.indexOf(QStringLiteral("Starting Poisson-weighted chi-square fit"));
        ASSERT_GE(banner, 2);
        EXPECT_EQ(lines[banner - 1], RULE);
        EXPECT_EQ(lines[banner - 2], QString());
        EXPECT_EQ(lines[banner + 1], QStringLiteral("Decay input curve: 0"));
        EXPECT_EQ(lines[banner + 2], QStringLiteral("IRF input curve: 0"));
        EXPECT_EQ(lines[banner + 3], RULE);
        // The core settings line includes the method name, so this finds the line for the method
        // under test and checks that it comes after the banner's closing rule.
        const int core_line = lines.indexOf(QStringLiteral("  fit_method = ") + method);
        EXPECT_GT(core_line, banner + 3);
        ASSERT_TRUE(window->result.has_value());
        const int done = lines.indexOf(QString::fromStdString(format("Fit completed in {:.3f} s", window->result->elapsed_seconds)));
        EXPECT_GT(done, core_line);
        // The completion message starts with '\n', which leaves an empty line just before it.
        EXPECT_EQ(lines[done - 1], QString());

        EXPECT_EQ(window->tabs->currentIndex(), 1);
        for (QPushButton* b : {window->results->export_npz_button(), window->results->export_traces_button(), window->results->export_figures_button()})
            EXPECT_TRUE(b->isEnabled());
        EXPECT_TRUE(window->save_all_npz_action->isEnabled());
        // The default residual display depends on the method: "Normalized" for unweighted_nnls and
        // "χ² / bin" for poisson_wls.
        EXPECT_EQ(window->results->residual_display()->currentText(),
                  std::string(method) == "unweighted_nnls" ? QStringLiteral("Normalized") : QStringLiteral("χ² / bin"));
        EXPECT_EQ(window->results->summary_table()->rowCount(), 19);  // the sixteen, then the regions' deviances
        // The thread's end leaves the completion message on show. This record's
        // IRF (1.5 bins wide) meets the kernel's bin sampling at the rise, and
        // the fit says so.
        ASSERT_EQ(window->result->warnings.size(), 1u);
        EXPECT_TRUE(window->result->warnings[0].starts_with("the Poisson deviance around the rise is"));
        // The status bar prints the time with two decimals and adds the "[fit warning]" prefix,
        // while the log prints three decimals.
        EXPECT_EQ(window->statusBar()->currentMessage(),
                  QString::fromStdString(format("Fit finished with a warning in {:.2f} s: [fit warning] {}",
                                                window->result->elapsed_seconds, window->result->warnings[0])));
        EXPECT_TRUE(window->fit_progress->isHidden());
        EXPECT_TRUE(window->settings_scroll->isEnabled());
        EXPECT_EQ(window->run_button->text(), QStringLiteral("Run selected fit"));
        // Once the thread has ended, the window no longer holds its worker.
        EXPECT_TRUE(window->_worker.isNull());
    }
}

// The window path of the all-zero-IRF failure: a log block, one critical box, no result, and a UI
// that is unlocked again.
TEST_F(WindowFit, FailingRunReportsAndLeavesNoResult) {
    load_inputs(*window, harness, small_record().decay, std::vector<double>(512, 0.0));
    test::set_small_settings(*window);
    window->_start_fit();
    ASSERT_TRUE(test::wait_for_fit(*window));

    // The log is not cleared here, so the failure block is searched in the full text and must come
    // after this run's banner.
    const QString log = window->log_view->toPlainText();
    const int block = log.indexOf(QStringLiteral("\nFIT FAILED\nError kind: InvalidValueError\nMessage: IRF area is zero"));
    ASSERT_GE(block, 0) << log.toStdString();
    EXPECT_GT(block, log.indexOf(QStringLiteral("Starting Poisson-weighted chi-square fit")));
    // Exactly one message box: a critical one titled "Fit failed", with the short message first
    // and the pointer to the terminal last.
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].kind, QStringLiteral("critical"));
    EXPECT_EQ(harness.boxes[0].title, QStringLiteral("Fit failed"));
    EXPECT_TRUE(harness.boxes[0].text.startsWith(QStringLiteral("IRF area is zero")));
    EXPECT_TRUE(harness.boxes[0].text.endsWith(
        QStringLiteral("\n\nFull diagnostic details are available in the integrated terminal.")));

    // A failure stores no result, so the export button and the save-all action stay disabled while
    // the settings are enabled again.
    EXPECT_FALSE(window->result.has_value());
    EXPECT_FALSE(window->results->export_npz_button()->isEnabled());
    EXPECT_FALSE(window->save_all_npz_action->isEnabled());
    EXPECT_TRUE(window->settings_scroll->isEnabled());
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Fit failed"));  // not replaced by "Ready"
}

// The hold keeps the worker blocked before the fit begins. This keeps the thread alive for as long
// as the checks need, so the window still counts as running.
TEST_F(WindowFit, OneFitAtATimeAndNoCloseWhileItRuns) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    {
        // Holding the fit keeps the worker's thread running until the checks are done.
        const test::FitHold hold(*window);
        window->_start_fit();
        // The running thread's address is kept so the test can show that a second start made no
        // new thread.
        QThread* const first = window->_thread.data();
        ASSERT_NE(first, nullptr);

        // A start while busy is ignored: the thread pointer stays the same one.
        window->_start_fit();
        EXPECT_EQ(window->_thread.data(), first);
        // Closing while the fit runs asks a question; the SetUp hook answers No, so close()
        // returns false.
        EXPECT_FALSE(window->close());  // asked, answered No
        ASSERT_EQ(questions.size(), 1);
        EXPECT_TRUE(questions[0].startsWith(QStringLiteral("Fit still running: ")));
    }
    // The hold has been released at the end of the block above, so the fit goes on and this wait
    // can finish.
    ASSERT_TRUE(test::wait_for_fit(*window));
    // Only one banner appears in the log, so the refused second start never ran a fit.
    EXPECT_EQ(log_lines().filter(QStringLiteral("Starting Poisson-weighted chi-square fit")).size(), 1);
    // With no fit running, close() succeeds.
    EXPECT_TRUE(window->close());
}

// Each case must be turned down by _start_fit before any worker exists: the window is not busy, it
// has no thread, and it shows at most one warning box and at most one log line.
TEST_F(WindowFit, ChecksBeforeTheStartRefuseWithoutRunning) {
    struct Case {
        const char* name;
        bool decay;
        bool irf;
        std::function<void(FitMainWindow&)> setup;
        QString box_title;  // empty: no box
        QString log_line;   // empty: nothing logged
    };
    const Case cases[] = {
        {"no decay", false, false, {}, QStringLiteral("Missing decay"), {}},
        {"no IRF", true, false, {}, QStringLiteral("Missing IRF"), {}},
        {"two lambda tests", true, true, [](FitMainWindow& w) { w.n_lambda_test->setValue(2); },
         QStringLiteral("Invalid fit settings"),
         QStringLiteral("SETTINGS ERROR: Use 1 lambda test for manual mode, or at least 3 for an L-curve.")},
        {"bin-width mismatch answered No", true, true,
         [](FitMainWindow& w) {
             // 51.2 is 512 × 0.1, just as set_small_settings uses 512 × 0.128, so only the
             // bin-width check stops the start.
             w.dt->setValue(0.1);
             w.maxtime->setValue(51.2);
         },
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh window with a hook that always answers No, whatever `answer_yes`
        // is. `questions` builds up across all cases.
        window = harness.make_window();
        window->dialogs.question = [this](QWidget*, const QString& title, const QString& text) {
            questions.push_back(title + QStringLiteral(": ") + text);
            return false;
        };
        // The harness is shared by all cases, so boxes from the previous case are cleared first.
        harness.boxes.clear();
        // The "no decay" case loads nothing. The "no IRF" case passes an empty IRF, which makes
        // load_inputs skip the IRF load.
        if (c.decay) load_inputs(*window, harness, small_record().decay, c.irf ? small_record().irf : std::vector<double>{});
        test::set_small_settings(*window);
        if (c.setup) c.setup(*window);
        // The log text is snapshotted after loading and settings, so only what _start_fit appends
        // is compared.
        const QString log_before = window->log_view->toPlainText();

        window->_start_fit();
        EXPECT_FALSE(window->_busy);
        EXPECT_TRUE(window->_thread.isNull());
        if (c.box_title.isEmpty()) {
            EXPECT_TRUE(harness.boxes.empty());
        } else {
            ASSERT_EQ(harness.boxes.size(), 1u);
            EXPECT_EQ(harness.boxes[0].kind, QStringLiteral("warning"));
            EXPECT_EQ(harness.boxes[0].title, c.box_title);
        }
        // The appended tail is trimmed. For cases with no log line, an empty result compares equal
        // to the default-constructed QString.
        const QString added = window->log_view->toPlainText().mid(log_before.size());
        EXPECT_EQ(added.trimmed(), c.log_line);
    }
    // Across all four cases only the bin-width case asked a question. Its text quotes the 0.128
    // ns/channel that load_inputs wrote into the PHD header.
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0], QStringLiteral("Bin-width mismatch: The decay header reports 0.128 ns/channel, but dt is "
                                           "set to 0.1 ns/channel. Continue with the entered value?"));
}

// The question is answered Yes, so the fit runs with dt 0.1 rather than the header's 0.128, and
// the stored config shows this.
TEST_F(WindowFit, BinWidthMismatchAnsweredYesRunsWithTheEnteredWidth) {
    answer_yes = true;
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    window->dt->setValue(0.1);
    window->maxtime->setValue(51.2);
    window->_start_fit();
    EXPECT_EQ(questions.size(), 1);
    ASSERT_TRUE(test::wait_for_fit(*window));
    ASSERT_TRUE(window->result.has_value());
    EXPECT_EQ(window->result->config.dt, 0.1);
}

// The bootstrap rides on the fit's run: its progress and cancellation, and its
// result reaches the table, the band and the stored result. A cancel during the
// bootstrap keeps the fit. Off (0 samples) runs no bootstrap at all.
TEST_F(WindowFit, BootstrapFollowsTheFitWithProgressAndCancelKeepsTheFit) {
    struct Case {
        const char* name;
        int samples;
        bool cancel_at_first_sample;
    };
    const Case cases[] = {{"off", 0, false}, {"five samples", 5, false}, {"cancelled", 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = harness.make_window();
        load_inputs(*window, harness, small_record().decay, small_record().irf);
        test::set_small_settings(*window);
        // Zero samples turns the bootstrap off; the fixed seed makes the run repeatable against
        // the direct call below.
        window->bootstrap_samples->setValue(c.samples);
        window->bootstrap_seed->setValue(7);
        window->log_view->clear();

        // The progress slot runs on the worker's thread, so `steps` and `total` are guarded by
        // this mutex.
        std::mutex mutex;
        std::vector<std::pair<QString, qint64>> steps;  // bootstrap steps, as reported
        qint64 total = 0;
        {
            // Holding the fit keeps it from starting, let alone ending,
            // before the worker's progress is followed.
            const test::FitHold hold(*window);
            window->_start_fit();
            ASSERT_FALSE(window->_worker.isNull());
            // The cancellation handle is captured by value, so the slot reaches it without going
            // through window->_worker.
            const auto token = window->_worker->cancellation;
            // The connection is made while the hold still blocks the worker, so no bootstrap step
            // is emitted before it. The worker is the context and the connection is direct, so the
            // slot runs on the worker's thread as each step is emitted.
            QObject::connect(
                window->_worker.data(), &FitWorker::progress, window->_worker.data(),
                [&, token](const QString& stage, qint64 step, qint64 of) {
                    const std::lock_guard lock(mutex);
                    if (stage != QStringLiteral("bootstrap")) return;
                    steps.emplace_back(stage, step);
                    total = of;
                    // Cancellation is requested at the first bootstrap step; later steps can still
                    // be reported before the worker notices the request.
                    if (c.cancel_at_first_sample) token->request();
                },
                Qt::DirectConnection);
        }
        ASSERT_TRUE(test::wait_for_fit(*window));

        ASSERT_TRUE(window->result.has_value());
        const QString log = window->log_view->toPlainText();
        const Graph& distribution = window->results->fit_graph(2);
        // The band is drawn as lines whose labels start with "68% band". Five samples draw one
        // such line; when the bootstrap is off or cancelled, there is none.
        const auto band_lines = std::count_if(distribution.lines().begin(), distribution.lines().end(),
                                              [](const LineSeries& l) { return l.style.label.startsWith(QStringLiteral("68% band")); });
        if (c.samples == 0) {
            EXPECT_TRUE(steps.empty());
            EXPECT_FALSE(window->bootstrap_result.has_value());
            EXPECT_FALSE(log.contains(QStringLiteral("Bootstrap")));
            EXPECT_EQ(band_lines, 0);
            continue;
        }
        ASSERT_FALSE(steps.empty());
        // `total` is the progress's "of" value, which must equal the number of samples requested.
        EXPECT_EQ(total, c.samples);
        // A cancelled bootstrap keeps the fit result and drops only the intervals. The log names
        // the bootstrap, not the fit, as cancelled, and the summary keeps its 19 rows.
        if (c.cancel_at_first_sample) {
            EXPECT_FALSE(window->bootstrap_result.has_value());
            EXPECT_TRUE(log.contains(QStringLiteral("Bootstrap cancelled; the fit is kept without intervals.")));
            EXPECT_FALSE(log.contains(QStringLiteral("Fit cancelled.")));
            EXPECT_EQ(band_lines, 0);
            EXPECT_EQ(window->results->summary_table()->rowCount(), 19);
            continue;
        }
        // Progress runs up to n of n when the bootstrap is not interrupted.
        EXPECT_EQ(steps.back().second, c.samples);
        ASSERT_TRUE(window->bootstrap_result.has_value());
        EXPECT_TRUE(log.contains(QStringLiteral("Bootstrap: 5 Poisson samples, seed 7\n")));
        EXPECT_TRUE(log.contains(QStringLiteral("Bootstrap completed in ")));
        // The window's settings reach the backend: the same seed run directly gives the same bits.
        const backend::BootstrapResult direct = backend::run_bootstrap(*window->result, {5, 7});
        EXPECT_EQ(window->bootstrap_result->samples, 5);
        EXPECT_EQ(window->bootstrap_result->photon_fraction_p16, direct.photon_fraction_p16);
        EXPECT_EQ(window->bootstrap_result->photon_fraction_p84, direct.photon_fraction_p84);
        EXPECT_EQ(band_lines, 1);
        // The band drawn is the one placed on the fit, so the fitted
        // distribution never leaves it (at the C153 peak the samples' own
        // percentiles lay below the fit).
        EXPECT_EQ(window->bootstrap_result->photon_fraction_low68, direct.photon_fraction_low68);
        const auto upper = std::find_if(distribution.lines().begin(), distribution.lines().end(), [](const LineSeries& l) {
            return l.style.label.startsWith(QStringLiteral("68% band"));
        });
        ASSERT_NE(upper, distribution.lines().begin());
        // The line just before the first "68% band" line is the band's other edge.
        const LineSeries& lower = *(upper - 1);
        const std::vector<double>& fit = window->result->photon_fractions;  // descending τ; the band ascends
        ASSERT_EQ(upper->y.size(), fit.size());
        // The band is stored in reverse order from the fit, so index i of the band pairs with
        // fit[n-1-i]; for example, band y[0] pairs with fit[n-1].
        for (std::size_t i = 0; i < fit.size(); ++i) {
            EXPECT_LE(lower.y[i], fit[fit.size() - 1 - i]);
            EXPECT_GE(upper->y[i], fit[fit.size() - 1 - i]);
        }
        // "Save all results (NPZ)" carries the bootstrap.
        if (test::numpy_available()) {
            const fs_path archive = harness.folder_path() / "with_bootstrap.npz";
            // The save dialog is replaced by a hook that returns the fixed path; `archive`
            // outlives the _export_npz call that uses it.
            window->dialogs.save_file = [&](QWidget*, const QString&, const QString&, const QString&) {
                return QString::fromStdString(archive.string());
            };
            window->_export_npz();
            const auto members = test::read_npz(archive);
            ASSERT_TRUE(members.has_value());
            // The archive must carry the scalars (samples and seed) and the arrays' shapes: one
            // value per τ for the low band, and a lower/upper pair for each population.
            EXPECT_EQ(test::member(*members, "bootstrap_samples")["value"], 5);
            EXPECT_EQ(test::member(*members, "bootstrap_seed")["value"], 7);
            EXPECT_EQ(test::member(*members, "bootstrap_nph_low68")["shape"], nlohmann::json({fit.size()}));
            EXPECT_EQ(test::member(*members, "bootstrap_photon_fraction_68")["shape"],
                      nlohmann::json({window->bootstrap_result->populations.size(), 2u}));
        }
        // The band and the markers leave the distribution's lifetime view as it was chosen.
        const auto view = lifetime_view(window->result->tau_ns, window->result->photon_fractions);
        ASSERT_TRUE(view.has_value());
        EXPECT_DOUBLE_EQ(distribution.x_axis()->range().lower, view->first);
        EXPECT_DOUBLE_EQ(distribution.x_axis()->range().upper, view->second);
        QStringList header;
        for (int col = 0; col < window->results->populations_panel()->table->columnCount(); ++col)
            header << window->results->populations_panel()->table->horizontalHeaderItem(col)->text();
        EXPECT_TRUE(header.contains(QStringLiteral("Lifetime 68% (ns)"))) << header.join(',').toStdString();
        // A new input drops the intervals with the result they belong to.
        window->_invalidate_result();
        EXPECT_FALSE(window->bootstrap_result.has_value());
    }
}

// A window destroyed with its fit's thread still alive stops that thread
// itself: once the fit has ended, the thread's quit is still queued for an
// event loop that no longer runs; while the fit runs, nobody will see its
// result. Before either, the destructor waited for ever, or for the whole run.
TEST_F(WindowFit, DestroyingTheWindowEndsItsFitThread) {
    struct Case {
        const char* name;
        bool fit_ended;  // else destroyed at the bootstrap's first sample of many
    };
    for (const Case& c : {Case{"fit ended, quit not yet delivered", true}, Case{"bootstrap running", false}}) {
        SCOPED_TRACE(c.name);
        window = harness.make_window();
        load_inputs(*window, harness, small_record().decay, small_record().irf);
        test::set_small_settings(*window);
        // Zero samples means the worker finishes soon after the hold ends. 100,000 samples keep
        // the bootstrap running long after its first step.
        window->bootstrap_samples->setValue(c.fit_ended ? 0 : 100'000);
        std::atomic<bool> reached{false};
        std::atomic<qint64> last_sample{0};
        {
            const test::FitHold hold(*window);
            window->_start_fit();
            ASSERT_FALSE(window->_worker.isNull());
            FitWorker* worker = window->_worker.data();
            if (c.fit_ended)
                QObject::connect(worker, &FitWorker::finished, worker, [&] { reached = true; }, Qt::DirectConnection);
            else
                QObject::connect(
                    worker, &FitWorker::progress, worker,
                    [&](const QString& stage, qint64 step, qint64) {
                        if (stage != QStringLiteral("bootstrap")) return;
                        last_sample = step;
                        reached = true;
                    },
                    Qt::DirectConnection);
        }
        // No events run on this thread from here on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!reached && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(reached);

        std::atomic<bool> destroyed{false};
        // If the destructor blocks for over a minute, the watchdog reports it and ends the process
        // with std::_Exit, skipping destructors, so a hang becomes a failure instead of a stalled
        // run.
        std::thread watchdog([&] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!destroyed && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (destroyed) return;
            std::fprintf(stderr, "%s: the window's destructor still waits for its fit's thread after a minute\n", c.name);
            std::_Exit(1);
        });
        // The window's destructor has to end the still-running fit thread by itself.
        window.reset();
        destroyed = true;
        watchdog.join();
        if (!c.fit_ended) {
            // The last sample reported is below the total, so the destructor cut the bootstrap
            // short instead of waiting for all 100,000 samples.
            EXPECT_LT(last_sample, 100'000);  // cancelled, not run to its end
        }
    }
}

// One sample is rejected before anything starts: the window does not become busy, and a single box
// gives the allowed values.
TEST_F(WindowFit, OneBootstrapSampleIsRefusedBeforeTheStart) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    window->bootstrap_samples->setValue(1);
    window->_start_fit();
    EXPECT_FALSE(window->_busy);
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].text, QStringLiteral("Bootstrap samples must be 0 (off) or at least 2."));
}

}  // namespace
}  // namespace velorin::gui
