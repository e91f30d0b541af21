// SPDX-License-Identifier: MIT
// The window in daily use: number boxes that show clean values and ignore a
// passing wheel, a layout that keeps loading and running in view, tooltips,
// cancelling a fit, progress, status messages that stay for their time,
// earlier results marked as such, readable ticks and the alignment preview.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <QAbstractSpinBox>
#include <QAction>
#include <QImage>
#include <QAbstractItemView>
#include <QMenuBar>
#include <QMenu>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "gui/figure.h"
#include "gui/fit_support.h"
#include "gui/graph.h"
#include "gui/input_preview.h"
#include "gui/plot_panel.h"
#include "gui/populations_table.h"
#include "gui/result_plots.h"
#include "gui/results_view.h"
#include "gui/spin_boxes.h"
#include "gui/stale_note.h"
#include "laplace_fit_backend/fit_runner.h"

#include <qcustomplot.h>

namespace velorin::gui {
namespace {

using test::load_inputs;
using test::small_record;

TEST(NumberDisplay, TidyNumberDropsBinaryNoiseButNotDigitsThatMatter) {
    struct Case {
        double value;
        int decimals;
        const char* shown;
    };
    const Case cases[] = {
        {static_cast<double>(0.128f), 9, "0.128"},    // float32 bin widths as a PHD header stores them
        {static_cast<double>(0.016f), 9, "0.016"},
        {static_cast<double>(0.004f), 9, "0.004"},
        {8330.0, 6, "8330"},
        {4096 * static_cast<double>(0.016f), 6, "65.536"},
        {-3.024, 6, "-3.024"},
        {0.0001, 9, "0.0001"},
        {1000.0, 6, "1000"},
        {0.0, 6, "0"},
        {0.123456789, 9, "0.1234568"},  // seven significant digits
        {3.14159, 2, "3.14"},  // never more decimals than the box has
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(tidy_number(c.value, c.decimals), QString::fromUtf8(c.shown));
    }
}

class DailyUse : public testing::Test {
protected:
    void SetUp() override { window = harness.make_window(); }
    // A 400-bin decay peaking at bin 150 and an IRF peaking at bin 140, bins of 0.25 ns, through the open dialogs.
    void load_peaked_pair() {
        std::vector<double> decay(400, 2.0);
        decay[150] = 1000.0;
        std::vector<double> irf(400, 0.0);
        irf[140] = 50.0;
        harness.next_files.push_back(harness.phd("decay.phd", {decay, 0.25}));
        window->_load_decay();
        harness.next_files.push_back(harness.phd("irf.phd", {irf, 0.25}));
        window->_load_irf();
        window->wait_for_loads();
    }
    test::WindowHarness harness;
    std::unique_ptr<FitMainWindow> window;
};

TEST_F(DailyUse, BoxesShowCleanValuesAndKeepTheFullValueThroughAFocusChange) {
    const double width = static_cast<double>(0.128f);  // 0.128000006…
    window->dt->setValue(width);
    const double kept = window->dt->value();
    EXPECT_EQ(window->dt->text(), QStringLiteral("0.128 ns/bin"));
    EXPECT_EQ(window->maxtime->text(), QStringLiteral("8330 ns"));
    // Re-reading the shown text (what a focus-out does) changes nothing.
    window->dt->interpretText();
    EXPECT_EQ(window->dt->value(), kept);
    EXPECT_NE(window->dt->value(), 0.128);
    // Text typed by the user is read as typed.
    window->dt->findChild<QLineEdit*>()->setText(QStringLiteral("0.25 ns/bin"));
    window->dt->interpretText();
    EXPECT_EQ(window->dt->value(), 0.25);
}

TEST_F(DailyUse, TheWheelChangesABoxOrAChoiceOnlyWhenItHasTheFocus) {
    window->show();
    QApplication::setActiveWindow(window.get());
    const auto turn = [](QWidget* widget) {
        const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
        QWheelEvent wheel(at, widget->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 3 * 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(widget, &wheel);
    };
    const double offset = window->offset_irf->value();
    const int start = window->start_data->value();
    const int method = window->fit_method->currentIndex();
    window->run_button->setFocus();
    turn(window->offset_irf);
    turn(window->start_data);
    turn(window->fit_method);
    EXPECT_EQ(window->offset_irf->value(), offset);
    EXPECT_EQ(window->start_data->value(), start);
    EXPECT_EQ(window->fit_method->currentIndex(), method);
    for (QWidget* w : std::initializer_list<QWidget*>{window->offset_irf, window->start_data, window->fit_method})
        EXPECT_EQ(w->focusPolicy(), Qt::StrongFocus);  // the wheel gives no focus either

    window->start_data->setFocus();
    if (window->start_data->hasFocus()) {  // needs an active window, which some platforms never give
        turn(window->start_data);
        EXPECT_NE(window->start_data->value(), start);
    }
}

TEST_F(DailyUse, LoadAndRunStayOutsideTheScrollingPanelWithShortcutsAndTooltips) {
    for (QWidget* w : std::initializer_list<QWidget*>{window->load_decay_button, window->load_irf_button,
                                                      window->run_button})
        EXPECT_FALSE(window->settings_scroll->isAncestorOf(w));
    EXPECT_TRUE(window->settings_scroll->isAncestorOf(window->dt));
    QStringList keys;
    for (QShortcut* s : window->run_shortcuts) keys << s->key().toString(QKeySequence::PortableText);
    EXPECT_EQ(keys, (QStringList{"Ctrl+R", "F5"}));
    EXPECT_TRUE(window->run_button->toolTip().contains("Ctrl+R"));
    EXPECT_TRUE(window->run_button->toolTip().contains("F5"));

    // Every control of the settings column says what it does.
    QStringList silent;
    for (QWidget* w : window->settings_column->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractButton*>(w) ||
                             qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w);
        if (control && !qobject_cast<QAbstractSpinBox*>(w->parentWidget()) && !qobject_cast<QComboBox*>(w->parentWidget()) &&
            w->toolTip().isEmpty())
            silent << w->metaObject()->className() + QStringLiteral(" ") + w->objectName();
    }
    EXPECT_TRUE(silent.isEmpty()) << silent.join(", ").toStdString();
    for (QSpinBox* box : {window->background_start_bin, window->background_stop_bin,
                          window->irf_background_start_bin, window->irf_background_stop_bin})
        EXPECT_TRUE(box->toolTip().contains("counted from the first analysis bin"));
    EXPECT_TRUE(window->maxtime->toolTip().contains("ns"));

    // 1/k beside the rates, following them.
    EXPECT_EQ(window->k_min_lifetime->text(), QStringLiteral("τ = 10000 ns"));
    EXPECT_EQ(window->k_max_lifetime->text(), QStringLiteral("τ = 0.001 ns"));
    window->k_max->setValue(4.0);
    EXPECT_EQ(window->k_max_lifetime->text(), QStringLiteral("τ = 0.25 ns"));
}

TEST(WindowSize, FirstStartSizeIsTheSmallerOfTheDefaultAnd90PercentOfTheScreen) {
    struct Case {
        QSize available;
        QSize expected;
    };
    const Case cases[] = {
        {{1920, 1040}, {1450, 900}},
        {{1366, 728}, {1229, 655}},
        {{1600, 1200}, {1440, 900}},
        {{}, {1450, 900}},
    };
    for (const Case& c : cases) EXPECT_EQ(first_start_size(c.available), c.expected);
}

TEST_F(DailyUse, TheWholeWindowFitsA1366By768Screen) {
    window->show();
    const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
    EXPECT_LE(least.width(), 1366);
    EXPECT_LE(least.height(), 768 - 40 - 30);  // a task bar and a title bar
}

// --- Running, cancelling, status and earlier results -------------------------

QStringList thrice(const QString& text) { return {text, text, text}; }

class DailyFit : public DailyUse {
protected:
    void run_one_fit() {
        window->_start_fit();
        ASSERT_TRUE(test::wait_for_fit(*window));
    }
    QStringList notes() const {
        return {window->results->fit_stale_note()->note(), window->results->diagnostic_stale_note()->note(),
                window->results->summary_stale_note()->note()};
    }
};

TEST_F(DailyFit, CancelStopsTheFitKeepsThePreviousResultMarkedAndUnlocks) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    run_one_fit();
    ASSERT_TRUE(window->result.has_value());
    EXPECT_EQ(notes(), thrice(QString()));
    const int rows = window->results->summary_table()->rowCount();
    harness.boxes.clear();
    window->log_view->clear();
    {
        // Holding the fit keeps it from finishing before the cancel.
        const test::FitHold hold(*window);
        window->_start_fit();
        EXPECT_EQ(window->run_button->text(), QStringLiteral("Cancel fit"));
        EXPECT_TRUE(window->run_button->isEnabled());
        EXPECT_EQ(notes(), thrice(QStringLiteral("Previous result · a new fit is running")));
        window->run_button->click();
        EXPECT_EQ(window->run_button->text(), QStringLiteral("Cancelling…"));
        EXPECT_FALSE(window->run_button->isEnabled());
    }
    ASSERT_TRUE(test::wait_for_fit(*window));
    EXPECT_TRUE(window->log_view->toPlainText().endsWith(QStringLiteral("Fit cancelled.\n")));
    EXPECT_FALSE(window->log_view->toPlainText().contains(QStringLiteral("FIT FAILED")));
    EXPECT_TRUE(harness.boxes.empty());
    EXPECT_EQ(notes(), thrice(QStringLiteral("Previous result · the last fit was cancelled")));
    EXPECT_EQ(window->results->summary_table()->rowCount(), rows);  // still shown, under the cover
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Fit cancelled"));
    EXPECT_TRUE(window->settings_scroll->isEnabled());
    EXPECT_TRUE(window->load_decay_button->isEnabled());
    EXPECT_EQ(window->run_button->text(), QStringLiteral("Run selected fit"));
    EXPECT_TRUE(window->run_button->isEnabled());

    // A new result removes the mark.
    run_one_fit();
    EXPECT_EQ(notes(), thrice(QString()));
}

TEST_F(DailyFit, AFailedFitMarksThePreviousResultAndKeepsItsMessage) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    run_one_fit();
    harness.next_files.push_back(harness.phd("flat_irf.phd", {std::vector<double>(512, 0.0), 0.128}));
    window->_load_irf();
    window->wait_for_loads();
    EXPECT_EQ(notes(), thrice(QStringLiteral("Previous result · the input has changed since")));
    run_one_fit();
    EXPECT_EQ(notes(), thrice(QStringLiteral("Previous result · the last fit failed")));
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Fit failed"));
}

// Every event that leaves the shown result behind greys all of it, the
// populations panel and its averages included, and the exports follow one
// rule: a result whose inputs are gone cannot be exported any more (the
// populations CSV once wrote the old fit under the old file's name); after a
// settings change, a cancel or a failure the result stays exportable, since it
// is still valid for its own inputs and settings.
TEST_F(DailyFit, EveryInvalidatingEventMarksThePopulationsPanelAndItsExportsAsTheRest) {
    struct Event {
        const char* name;
        std::function<void()> happen;
        QString note;
        bool exportable;
    };
    const auto fail = [this] {
        window->_on_fit_start = [] { throw std::runtime_error("the test stops this fit"); };
        window->_start_fit();
        ASSERT_TRUE(test::wait_for_fit(*window));
        window->_on_fit_start = nullptr;
    };
    const auto cancel = [this] {
        {
            const test::FitHold hold(*window);
            window->_start_fit();
            window->_cancel_fit();
        }
        ASSERT_TRUE(test::wait_for_fit(*window));
    };
    const Event events[] = {
        {"new decay",
         [this] {
             harness.next_files.push_back(harness.phd("other.phd", {small_record().decay, 0.128}));
             window->_load_decay();
             window->wait_for_loads();
         },
         QStringLiteral("Previous result · the input has changed since"), false},
        {"new IRF",
         [this] {
             harness.next_files.push_back(harness.phd("other_irf.phd", {small_record().irf, 0.128}));
             window->_load_irf();
             window->wait_for_loads();
         },
         QStringLiteral("Previous result · the input has changed since"), false},
        {"settings changed", [this] { window->M->setValue(41); },
         QStringLiteral("Previous result · the settings have changed since"), true},
        {"run cancelled", cancel, QStringLiteral("Previous result · the last fit was cancelled"), true},
        {"run failed", fail, QStringLiteral("Previous result · the last fit failed"), true},
    };
    for (const Event& event : events) {
        SCOPED_TRACE(event.name);
        window = harness.make_window();
        load_inputs(*window, harness, small_record().decay, small_record().irf);
        test::set_small_settings(*window);
        run_one_fit();
        ASSERT_TRUE(window->result.has_value());
        ASSERT_TRUE(window->results->populations_panel()->export_populations_button->isEnabled());
        const backend::FitResult fitted = *window->result;

        event.happen();
        EXPECT_EQ(notes(), thrice(event.note));
        EXPECT_EQ(window->results->populations_panel()->stale_note->note(), event.note);
        // The cover lies over the table and the mean lifetimes.
        QWidget* covered = window->results->populations_panel()->stale_note->parentWidget();
        EXPECT_TRUE(covered->isAncestorOf(window->results->populations_panel()->table));
        EXPECT_TRUE(covered->isAncestorOf(window->results->populations_panel()->averages_label));

        EXPECT_EQ(window->result.has_value(), event.exportable);
        for (QPushButton* b : {window->results->export_npz_button(), window->results->populations_panel()->export_populations_button,
                               window->results->populations_panel()->export_distribution_button})
            EXPECT_EQ(b->isEnabled(), event.exportable) << b->text().toStdString();
        EXPECT_EQ(window->save_all_npz_action->isEnabled(), event.exportable);

        // An export writes the shown fit under its own decay's name, or nothing at all.
        harness.save_starts.clear();
        const QString written = harness.folder.path() + "/populations.csv";
        harness.next_saves.push_back(written);
        window->results->populations_panel()->_export_populations();
        harness.next_saves.clear();
        if (event.exportable) {
            ASSERT_EQ(harness.save_starts.size(), 1);
            EXPECT_TRUE(harness.save_starts[0].endsWith("/decay_poisson_wls_populations.csv"))
                << harness.save_starts[0].toStdString();
            EXPECT_EQ(window->result->data_path, fitted.data_path);
            EXPECT_TRUE(QFile::exists(written));
            QFile::remove(written);
        } else {
            EXPECT_TRUE(harness.save_starts.isEmpty());
            EXPECT_FALSE(QFile::exists(written));
        }
    }
}

// Settings set back to the fitted ones show the result as current again.
TEST_F(DailyFit, SettingsSetBackToTheFittedOnesRemoveTheMark) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    run_one_fit();
    window->fit_method->setCurrentIndex(window->fit_method->findData(QStringLiteral("poisson_mle")));
    EXPECT_EQ(notes(), thrice(QStringLiteral("Previous result · the settings have changed since")));
    window->fit_method->setCurrentIndex(window->fit_method->findData(QStringLiteral("poisson_wls")));
    EXPECT_EQ(notes(), thrice(QString()));
    EXPECT_EQ(window->results->populations_panel()->stale_note->note(), QString());
}

// "Yes" to "cancel the fit and close?" closes the window even when the fit
// ended while the question was open (it once stayed open).
TEST_F(DailyFit, YesClosesTheWindowAlsoWhenTheFitEndedDuringTheQuestion) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    window->show();
    auto hold = std::make_unique<test::FitHold>(*window);
    window->_start_fit();
    int asked = 0;
    window->dialogs.question = [&](QWidget*, const QString&, const QString&) {
        ++asked;
        hold.reset();  // the fit goes on and ends while the question is open
        EXPECT_TRUE(test::wait_for_fit(*window));
        return true;
    };
    window->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(window->isVisible());
}

// A click meant as "Cancel fit" that arrives just after the fit ended starts
// no new fit; a later click does.
TEST_F(DailyFit, ARunClickRightAfterTheFitEndedIsIgnored) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    run_one_fit();
    ASSERT_TRUE(window->_run_role_changed.isValid());
    window->_run_role_changed.restart();  // the button has just turned back to "Run selected fit"
    window->run_button->click();
    EXPECT_FALSE(window->_busy);
    EXPECT_EQ(harness.log_lines(*window).filter("Starting Poisson-weighted chi-square fit").size(), 1);
    window->_run_role_changed.invalidate();  // as when the guard's time has passed
    window->run_button->click();
    EXPECT_TRUE(window->_busy);
    ASSERT_TRUE(test::wait_for_fit(*window));
    EXPECT_EQ(harness.log_lines(*window).filter("Starting Poisson-weighted chi-square fit").size(), 2);
    // Cancelling is never delayed: the click right after the start cancels.
    {
        const test::FitHold hold(*window);
        window->_start_fit();
        window->run_button->click();
        EXPECT_EQ(window->run_button->text(), QStringLiteral("Cancelling…"));
    }
    ASSERT_TRUE(test::wait_for_fit(*window));
}

// Closing over a result never saved as NPZ asks once; "Don't ask again" is kept.
TEST_F(DailyFit, ClosingOverAnUnsavedResultAsksUnlessToldNotTo) {
    window->show();
    EXPECT_TRUE(window->close());  // no result: nothing to ask
    EXPECT_TRUE(harness.confirmations.isEmpty());

    window = harness.make_window();
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    run_one_fit();
    window->show();
    harness.confirm_answer = {false, false};
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    ASSERT_EQ(harness.confirmations.size(), 1);
    EXPECT_TRUE(harness.confirmations[0].startsWith("Unsaved result: "));

    // Saved as NPZ: nothing is lost, nothing asked.
    harness.next_saves.push_back(harness.folder.path() + "/saved.npz");
    window->_export_npz();
    EXPECT_TRUE(window->close());
    EXPECT_EQ(harness.confirmations.size(), 1);

    // Yes with "Don't ask again": closes, and the next window does not ask.
    window = harness.make_window();
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    run_one_fit();
    window->show();
    harness.confirm_answer = {true, true};
    EXPECT_TRUE(window->close());
    EXPECT_EQ(harness.confirmations.size(), 2);
    window = harness.make_window();
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    run_one_fit();
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_EQ(harness.confirmations.size(), 2);
}

// The window's style sheet once painted every widget's background, menus and
// list popups included, which removed the highlight of the item under the
// mouse or the keyboard: Quit was clicked for Save settings.
TEST_F(DailyUse, MenusAndChoicePopupsHighlightTheActiveItem) {
    window->show();
    const auto row_colour = [](QWidget& popup, const QRect& row) {
        const QImage image = popup.grab().toImage();
        return image.pixelColor(row.left() + 3, row.center().y());  // left of the text, inside the row
    };
    QMenu* menu = window->menuBar()->actions().first()->menu();
    ASSERT_NE(menu, nullptr);
    menu->popup(window->mapToGlobal(QPoint(10, 10)));
    QCoreApplication::processEvents();
    QAction* first = window->open_decay_action;
    QAction* second = window->open_irf_action;
    menu->setActiveAction(first);
    QCoreApplication::processEvents();
    const QColor active = row_colour(*menu, menu->actionGeometry(first));
    const QColor plain = row_colour(*menu, menu->actionGeometry(second));
    EXPECT_NE(active, plain) << active.name().toStdString();
    menu->hide();

    // A choice box's list shows the current row highlighted.
    QComboBox* box = window->fit_method;
    box->showPopup();
    QCoreApplication::processEvents();
    auto* view = box->view();
    ASSERT_NE(view, nullptr);
    view->setCurrentIndex(box->model()->index(1, 0));
    QCoreApplication::processEvents();
    const QImage list = view->viewport()->grab().toImage();
    const QRect chosen = view->visualRect(box->model()->index(1, 0));
    const QRect other = view->visualRect(box->model()->index(2, 0));
    EXPECT_NE(list.pixelColor(chosen.left() + 2, chosen.center().y()),
              list.pixelColor(other.left() + 2, other.center().y()));
    box->hidePopup();
}

// A fit that resolved no lifetime is not "Fit completed": the status bar and
// a note beside the summary say why; a sound fit shows no note.
TEST_F(DailyFit, WarningsOfTheFitAreShownInTheStatusBarAndBesideTheSummary) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    // Lifetimes of 1 and 8 ns on a grid of 0.01 to 0.1 ns: all at its long end.
    window->k_min->setValue(10.0);
    window->k_max->setValue(100.0);
    run_one_fit();
    ASSERT_TRUE(window->result.has_value());
    const QString warning = QStringLiteral(
        "every population lies at an end of the lifetime grid (0.01 to 0.1 ns), so no lifetime was resolved; check "
        "the fit window, the background window, the IRF offset and the grid's k_min and k_max");
    ASSERT_FALSE(window->result_warnings.isEmpty());
    EXPECT_EQ(window->result_warnings.front(), warning);
    EXPECT_EQ(std::count_if(window->result_warnings.begin(), window->result_warnings.end(),
                            [&](const QString& w) { return w.endsWith(warning); }),
              1);  // once, though the fit's log carries it too
    EXPECT_FALSE(window->results->warning_note()->isHidden());
    EXPECT_TRUE(window->results->warning_note()->text().contains(warning));
    EXPECT_TRUE(window->statusBar()->currentMessage().startsWith(QStringLiteral("Fit finished with ")))
        << window->statusBar()->currentMessage().toStdString();
    EXPECT_TRUE(window->statusBar()->currentMessage().endsWith(warning));
    EXPECT_TRUE(harness.log_lines(*window).contains(QStringLiteral("WARNING: ") + warning));

    // A fit of the same record on a sound grid drops that warning; what is
    // left is the rise's (this record's IRF is 1.5 bins wide).
    window->k_min->setValue(0.01);
    window->k_max->setValue(20.0);
    run_one_fit();
    ASSERT_EQ(window->result_warnings.size(), 1);
    EXPECT_TRUE(window->result_warnings.front().startsWith(QStringLiteral("[fit warning] the Poisson deviance around the rise")));
    EXPECT_FALSE(window->results->warning_note()->text().contains(warning));

    // With every warning gone the note hides and the fit is plainly completed.
    window->show_result([&] {
        backend::FitResult sound = *window->result;
        sound.warnings.clear();
        return sound;
    }());
    EXPECT_TRUE(window->result_warnings.isEmpty());
    EXPECT_TRUE(window->results->warning_note()->isHidden());
    EXPECT_TRUE(window->statusBar()->currentMessage().startsWith(QStringLiteral("Fit completed in ")));
}

TEST_F(DailyFit, NoMarkBeforeAnyResultIsShown) {
    window->_mark_previous_result(QStringLiteral("Previous result · a new fit is running"));
    EXPECT_EQ(notes(), thrice(QString()));
}

TEST_F(DailyFit, ClosingDuringAFitAsksThenCancelsAndClosesWhenItHasStopped) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    window->show();
    int asked = 0;
    window->dialogs.question = [&](QWidget*, const QString&, const QString&) {
        ++asked;
        return true;
    };
    {
        const test::FitHold hold(*window);
        window->_start_fit();
        EXPECT_FALSE(window->close());
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->close());  // asked once only
        EXPECT_EQ(asked, 1);
    }
    ASSERT_TRUE(test::wait_for_fit(*window));
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->log_view->toPlainText().endsWith(QStringLiteral("Fit cancelled.\n")));
}

TEST_F(DailyFit, ProgressBarIsDeterminateOnlyWithAKnownTotal) {
    window->_set_busy(true);
    window->fit_progress->show();
    window->_fit_progress(QStringLiteral("L-curve"), 3, 20);
    EXPECT_EQ(window->fit_progress->maximum(), 20);
    EXPECT_EQ(window->fit_progress->value(), 3);
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Fit in progress… L-curve 3 of 20"));
    window->_fit_progress(QStringLiteral("offset search"), 7, 0);
    EXPECT_EQ(window->fit_progress->maximum(), 0);  // indeterminate
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Fit in progress… offset search"));
    window->_set_busy(false);
    window->_fit_progress(QStringLiteral("L-curve"), 4, 20);  // a late report after the end changes nothing
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Ready"));
}

// --- Plots ---------------------------------------------------------------------

TEST(ReadableTicks, LogAxisLabelsStayDistinctAtNarrowSpans) {
    test::qt_application();
    for (const double width_px : {230.0, 1000.0}) {
        for (const auto& [lo, hi] : std::vector<std::pair<double, double>>{
                 {431.40, 431.46}, {431.4012, 431.4019}, {2.0, 2.3}, {1e-3, 1e5}}) {
            SCOPED_TRACE(testing::Message() << lo << " … " << hi << " at " << width_px << " px");
            Figure figure(width_px / 100.0, 3.0, 1, 1);
            Graph& graph = figure.graph(0);
            graph.add_line({lo, (lo + hi) / 2, hi}, {lo, (lo + hi) / 2, hi}, LineStyle{});
            graph.set_x_scale(Scale::log);
            graph.set_y_scale(Scale::log);
            figure.surface()->setViewport(QRect(0, 0, static_cast<int>(width_px), 300));
            figure.surface()->replot();
            figure.surface()->replot();  // the second one lays out ticks for the laid-out size
            for (QCPAxis* axis : {graph.x_axis(), graph.y_axis()}) {
                const QVector<QString> labels = axis->tickVectorLabels();
                ASSERT_GE(labels.size(), 2);
                EXPECT_EQ(std::set<QString>(labels.begin(), labels.end()).size(), static_cast<std::size_t>(labels.size()))
                    << QStringList(labels.toList()).join(" | ").toStdString();
            }
            // The labels fit their axis without running into each other.
            const QFontMetrics metrics(graph.x_axis()->tickLabelFont());
            int across = 0;
            for (const QString& label : graph.x_axis()->tickVectorLabels()) across += metrics.horizontalAdvance(label) + 8;
            EXPECT_LE(across, graph.axis_rect()->width());
            EXPECT_LE(graph.y_axis()->tickVectorLabels().size() * (metrics.height() + 2), graph.axis_rect()->height());
        }
    }
}

// The rotated y labels of the fit graphs stay within their own row: not over
// the figure's title, not into the row below, and not cut at the bottom. At the
// first-start size on a 1366×768 screen they shrink or elide; on a large screen
// they stay whole in their usual font.
TEST_F(DailyFit, FitGraphYLabelsStayWithinTheirRowAtEveryWindowSize) {
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    window->show();
    run_one_fit();
    struct Case {
        QSize window;
        bool whole;  // every label shown in full
    };
    for (const Case& c : {Case{{1229, 655}, false}, Case{{1450, 900}, true}}) {
        SCOPED_TRACE(testing::Message() << c.window.width() << "×" << c.window.height());
        window->resize(c.window);
        window->tabs->setCurrentIndex(1);
        QApplication::processEvents();
        QCustomPlot* surface = window->results->fit_figure().surface();
        surface->replot();
        surface->replot();
        bool all_whole = true;
        for (int g = 0; g < window->results->fit_figure().graph_count(); ++g) {
            const Graph& graph = window->results->fit_figure().graph(g);
            SCOPED_TRACE(graph.y_label().toStdString());
            ASSERT_FALSE(graph.y_label().isEmpty());
            const QString shown = graph.y_label_shown();
            all_whole = all_whole && shown == graph.y_label();
            QFont font = graph.y_axis()->labelFont();
            const double length = QFontMetricsF(font).horizontalAdvance(shown);
            const QRect inner = graph.axis_rect()->rect();
            const QRect outer = graph.axis_rect()->outerRect();
            const double centre = inner.center().y();
            const double title_line = QFontMetricsF(font).height() * 1.6;  // the graph's own title above
            EXPECT_GE(centre - length / 2, outer.top() - title_line);
            EXPECT_LE(centre + length / 2, outer.bottom() + 1);
            EXPECT_GE(graph.y_label_point_size(), 6.5);
        }
        EXPECT_EQ(all_whole, c.whole);
    }
}

// At the first-start size on a 1366×768 screen the summary's values stay in
// view beside their names.
TEST_F(DailyFit, SummaryValuesStayInViewOnASmallScreen) {
    window->resize(1229, 655);
    window->show();
    window->tabs->setCurrentIndex(3);
    QApplication::processEvents();
    load_inputs(*window, harness, small_record().decay, small_record().irf);
    test::set_small_settings(*window);
    run_one_fit();
    window->tabs->setCurrentIndex(3);
    QApplication::processEvents();
    const QTableWidget& table = *window->results->summary_table();
    ASSERT_EQ(table.rowCount(), 19);
    EXPECT_LE(table.columnViewportPosition(1) + table.viewport()->width() / 3, table.viewport()->width());
}

TEST(ResultViews, ClipFloorIsForDrawingOnlyAndLifetimesStartZoomedToTheDistribution) {
    test::qt_application();
    backend::FitResult r;
    r.fit_method = "poisson_wls";
    r.time_ns = {0.0, 1.0, 2.0, 3.0, 4.0};
    r.data_normalized = {1.0, 0.5, 0.0, -0.2, 0.01};  // two values drawn at the floor
    r.fit_normalized = {1.0, 0.5, 0.1, 0.05, 0.01};
    r.raw_counts_normalized = r.data_normalized;
    r.fit_raw_mean_normalized = r.fit_normalized;
    r.normalized_residuals = r.residuals_counts = r.pearson_residuals = r.weighted_residuals =
        std::vector<double>(5, 0.0);
    // A grid of 1e-3 … 1e4 ns with photons between 1 and 10 ns only.
    for (int i = 0; i < 8; ++i) {
        r.tau_ns.push_back(std::pow(10.0, 4 - i));
        const double tau = r.tau_ns.back();
        r.photon_fractions.push_back(tau >= 1.0 && tau <= 10.0 ? 0.5 : (tau == 100.0 ? 1e-5 : 0.0));
    }
    Figure figure(10.0, 7.0, 2, 2);
    draw_fit_figure(figure, r, RESIDUAL_NORMALIZED);
    for (int g : {0, 1}) {
        const QCPRange y = figure.graph(g).y_axis()->range();
        EXPECT_GT(y.lower, 1e-3);  // the data's smallest positive value is 0.01
        EXPECT_LT(y.upper, 2.0);
        EXPECT_EQ(figure.graph(g).point_collections()[0].positions[1][1], 1e-12);  // still drawn at the floor
    }
    const QCPRange tau = figure.graph(2).x_axis()->range();
    EXPECT_DOUBLE_EQ(tau.lower, 0.1);  // 1 ns less one decade
    EXPECT_DOUBLE_EQ(tau.upper, 100.0);  // 10 ns plus one decade; 1e-5 of the peak is below 1e-4

    struct Case {
        std::vector<double> tau, fractions;
        std::optional<std::pair<double, double>> view;
    };
    const Case cases[] = {
        {{100, 10, 1, 0.1}, {0, 0, 0, 0}, std::nullopt},
        {{100, 10, 1, 0.1}, {0, 1, 0, 0}, std::pair{1.0, 100.0}},
        {{100, 10, 1, 0.1}, {2e-4, 1, 0, 0}, std::pair{1.0, 100.0}},  // 2e-4 of the peak counts; clamped to the grid
        {{0.1, 1, 10, 100}, {0, 0, 0, 1}, std::pair{10.0, 100.0}},
    };
    for (const Case& c : cases) EXPECT_EQ(lifetime_view(c.tau, c.fractions), c.view);
}

TEST_F(DailyUse, AlignmentPreviewIsTheDefaultWithIrfScaledToTheDecayPeakAndShadedWindows) {
    EXPECT_EQ(window->preview->current_view(), static_cast<QWidget*>(window->preview->alignment_panel()));
    EXPECT_EQ(window->preview->view_selector()->currentText(), QStringLiteral("Decay and IRF"));
    EXPECT_EQ(window->preview->alignment_graph().texts().size(), 1u);

    load_peaked_pair();
    window->start_data->setValue(20);
    window->background_start_bin->setValue(5);
    window->background_stop_bin->setValue(15);
    window->offset_irf->setValue(0.0);

    const Graph& g = window->preview->alignment_graph();
    ASSERT_EQ(g.lines().size(), 2u);
    EXPECT_EQ(g.lines()[0].x[150], 150 * 0.25);  // record time
    const auto& irf_line = g.lines()[1];
    EXPECT_DOUBLE_EQ(*std::max_element(irf_line.y.begin(), irf_line.y.end()), 1000.0);
    EXPECT_DOUBLE_EQ(irf_line.x[140], 140 * 0.25);
    ASSERT_EQ(g.bands().size(), 3u);
    EXPECT_EQ(g.bands()[0].label, QStringLiteral("analysis window"));
    EXPECT_DOUBLE_EQ(g.bands()[0].x_from, 20 * 0.25);
    EXPECT_EQ(g.bands()[1].label, QStringLiteral("decay background"));
    EXPECT_DOUBLE_EQ(g.bands()[1].x_from, (20 + 5) * 0.25);
    EXPECT_DOUBLE_EQ(g.bands()[1].x_to, (20 + 15) * 0.25);
    EXPECT_EQ(g.bands()[2].label, QStringLiteral("IRF background"));
    EXPECT_EQ(g.y_scale(), Scale::log);
    EXPECT_GE(g.y_axis()->range().lower, 0.1);  // autoscaled to the data, not to a clip floor

    window->back->setChecked(false);
    EXPECT_EQ(window->preview->alignment_graph().bands().size(), 1u);  // no background windows without subtraction
    window->preview->view_selector()->setCurrentIndex(1);
    EXPECT_EQ(window->preview->current_view(), static_cast<QWidget*>(window->preview->separate_panel()));
}

// The preview's cursors and the controls are one setting: a drag sets the
// control to the snapped bin, an edit moves the cursor, and every window-edge
// control notes its record bin and time.
TEST_F(DailyUse, PreviewCursorsAndWindowControlsMoveTogether) {
    load_peaked_pair();
    window->back->setChecked(true);
    window->auto_offset->setChecked(false);
    window->offset_irf->setValue(1.5);
    window->start_data->setValue(20);
    window->maxtime->setValue(80.0);
    window->background_start_bin->setValue(5);
    window->background_stop_bin->setValue(15);
    window->irf_background_start_bin->setValue(2);
    window->irf_background_stop_bin->setValue(10);

    const auto notes = [&] {
        return QStringList{window->start_data_note->text(), window->maxtime_note->text(),
                           window->background_start_note->text(), window->background_stop_note->text(),
                           window->irf_background_start_note->text(), window->irf_background_stop_note->text()};
    };
    EXPECT_EQ(notes(), (QStringList{"bin 20 · 5 ns", "bin 320 · 80 ns", "bin 25 · 6.25 ns", "bin 35 · 8.75 ns",
                                    "bin 23.5 · 5.875 ns", "bin 31.5 · 7.875 ns"}));

    InputPreview& preview = *window->preview;
    ASSERT_TRUE(preview.drag_cursor(PreviewCursor::background_stop, 19.6));  // record bin 78.4
    EXPECT_EQ(window->background_stop_bin->value(), 58);
    EXPECT_DOUBLE_EQ(*preview.cursor_time(PreviewCursor::background_stop), 78 * 0.25);
    EXPECT_EQ(window->background_stop_note->text(), QStringLiteral("bin 78 · 19.5 ns"));
    ASSERT_TRUE(preview.drag_cursor(PreviewCursor::analysis_stop, 60.05));
    EXPECT_EQ(window->_config().stop_data(), 240);
    EXPECT_EQ(window->maxtime_note->text(), QStringLiteral("bin 240 · 60 ns"));
    ASSERT_TRUE(preview.drag_cursor(PreviewCursor::analysis_start, 2.6));
    EXPECT_EQ(window->start_data->value(), 10);
    ASSERT_TRUE(preview.drag_cursor(PreviewCursor::irf_background_start, (10 + 1.5 + 4.2) * 0.25));
    EXPECT_EQ(window->irf_background_start_bin->value(), 4);

    window->background_start_bin->setValue(7);
    EXPECT_DOUBLE_EQ(*preview.cursor_time(PreviewCursor::background_start), (10 + 7) * 0.25);
    window->offset_irf->setValue(3.0);
    EXPECT_DOUBLE_EQ(*preview.cursor_time(PreviewCursor::irf_background_start), (10 + 3 + 4) * 0.25);
    // A searched shift is unknown before the fit: the IRF window is drawn unshifted.
    window->auto_offset->setChecked(true);
    EXPECT_DOUBLE_EQ(*preview.cursor_time(PreviewCursor::irf_background_start), (10 + 4) * 0.25);
    EXPECT_EQ(window->irf_background_start_note->text(), QStringLiteral("bin 14 · 3.5 ns"));
}

}  // namespace
}  // namespace velorin::gui
