// SPDX-License-Identifier: MIT
// The main window as built: every control, the configuration it yields, the
// enabling rule, the busy lock, the window's own validation, settings and close.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "gui/figure.h"
#include "gui/input_preview.h"
#include "gui/plot_panel.h"
#include "gui/results_view.h"
#include "gui/window_support.h"

using velorin::backend::FitConfig;
using velorin::gui::FitMainWindow;

namespace {

// The form row's label; a field may sit in a row widget beside a note (k_min, k_max).
QString row_label(QWidget* field) {
    // Walks up from the field. At the first ancestor whose parent has a form layout, it returns
    // that form's label for the widget at this level. So a spin box inside a row widget gets the
    // row widget's label.
    for (QWidget* widget = field; widget != nullptr && widget->parentWidget() != nullptr;
         widget = widget->parentWidget()) {
        auto* form = qobject_cast<QFormLayout*>(widget->parentWidget()->layout());
        // No form layout at this level: go one parent up.
        if (form == nullptr) continue;
        auto* label = qobject_cast<QLabel*>(form->labelForField(widget));
        // The search stops at the first form found, even when the widget is not a field there. An
        // empty string is returned then, as it is when the label is not a QLabel.
        return label ? label->text() : QString();
    }
    // No form layout anywhere up to the top-level widget.
    return {};
}

// One expected double spin box: the pointer to member picks the box in a FitMainWindow, and the
// rest are its expected label and properties. An empty tooltip here means any non-empty tooltip
// passes, since every string starts with an empty prefix.
struct DoubleRow {
    QDoubleSpinBox* FitMainWindow::*box;
    const char* label;
    double minimum, maximum;
    int decimals;
    double step;
    const char* suffix;
    double initial;
    const char* tooltip;
};

// As DoubleRow for integer spin boxes, with no decimals or step: every integer box is expected to
// step by 1.
struct IntegerRow {
    QSpinBox* FitMainWindow::*box;
    const char* label;
    int minimum, maximum;
    const char* suffix;
    int initial;
    const char* tooltip;
};

// Check boxes carry their own text, so the expected text takes the place of a form label.
struct CheckRow {
    QCheckBox* FitMainWindow::*box;
    const char* text;
    bool checked;
    const char* tooltip;
};

// Qt rounds bounds to the decimals: 1e-9 at 6 decimals is 0, 1e-12 at 9 decimals is 0.
const DoubleRow DOUBLE_ROWS[] = {
    {&FitMainWindow::dt, "Bin width dt", 1e-9, 1e6, 9, 0.001, " ns/bin", 0.128, ""},
    {&FitMainWindow::maxtime, "Record stop time", 1e-6, 1e9, 6, 10.0, " ns", 8330.0,
     "Legacy-compatible absolute record stop: stop bin = int(record stop time / dt)."},
    {&FitMainWindow::irf_sigma_ns, "Gaussian sigma", 0.0, 1e6, 6, 0.01, " ns", 0.25, ""},
    {&FitMainWindow::offset_irf, "Manual offset", -1e6, 1e6, 6, 0.1, " bins", -3.024,
     "Experimental: fractional sampling shift. Synthetic: Gaussian centre within the cropped window."},
    {&FitMainWindow::offset_search_min, "Automatic search minimum", -1e6, 1e6, 6, 1.0, " bins", -50.0, ""},
    {&FitMainWindow::offset_search_max, "Automatic search maximum", -1e6, 1e6, 6, 1.0, " bins", 50.0, ""},
    {&FitMainWindow::tau_rise_fixed, "Fixed rise time", 0.0, 1e9, 6, 0.01, " ns", 1.896, ""},
    {&FitMainWindow::tau_rise_min, "Rise search minimum", 0.0, 1e9, 6, 0.01, " ns", 0.01, ""},
    {&FitMainWindow::tau_rise_max, "Rise search maximum", 0.0, 1e9, 6, 0.1, " ns", 1.9, ""},
    {&FitMainWindow::k_min, "Minimum rate k_min", 0.0, 1e12, 9, 0.0001, " ns⁻¹", 0.0001, ""},
    {&FitMainWindow::k_max, "Maximum rate k_max", 0.0, 1e12, 6, 1.0, " ns⁻¹", 1000.0, ""},
    {&FitMainWindow::lambda_start, "Manual / optimization λ", 0.0, 1e12, 9, 0.01, "", 0.1,
     "Used directly in manual mode and during automatic offset/rise searches."},
    {&FitMainWindow::lambda_min, "L-curve λ minimum", 0.0, 1e12, 9, 0.01, "", 0.01, ""},
    {&FitMainWindow::lambda_max, "L-curve λ maximum", 0.0, 1e12, 6, 1.0, "", 1000.0, ""},
    {&FitMainWindow::poisson_variance_floor, "Variance floor", 0.0, 1e12, 9, 0.1, " count²", 1.0,
     "Poisson WLS only. This is the minimum variance assigned to a bin. Increasing it limits the weight of empty and "
     "low-count tail bins: sigma² = max(estimated variance, variance floor)."},
};

// Both background stop bins have a minimum of 1 while their start bins allow 0.
const IntegerRow INTEGER_ROWS[] = {
    {&FitMainWindow::start_data, "First analysis bin", 0, 10000000, " bins", 100, ""},
    {&FitMainWindow::background_start_bin, "Data background start", 0, 10000000, " bins", 0, ""},
    {&FitMainWindow::background_stop_bin, "Data background stop", 1, 10000000, " bins", 50, ""},
    {&FitMainWindow::irf_background_start_bin, "IRF background start", 0, 10000000, " bins", 0, ""},
    {&FitMainWindow::irf_background_stop_bin, "IRF background stop", 1, 10000000, " bins", 50, ""},
    {&FitMainWindow::n_alternating_iter, "Alternating iterations", 1, 1000, " rounds", 20, ""},
    {&FitMainWindow::M, "Grid points M", 3, 10000, " points", 500,
     "More grid points improve resolution but use more memory and time."},
    {&FitMainWindow::n_lambda_test, "Lambda tests (1 = manual)", 1, 1000, " tests", 20, ""},
};

const CheckRow CHECK_ROWS[] = {
    {&FitMainWindow::back, "Subtract measured background", true, ""},
    {&FitMainWindow::auto_offset, "Find offset automatically", false, ""},
    {&FitMainWindow::include_rise_time, "Include a rise time", true, ""},
    {&FitMainWindow::auto_rise, "Find rise time automatically", false, ""},
    {&FitMainWindow::auto_tau_rise_max, "Cap upper bound from peak delay", false,
     "The legacy peak-delay cap is available when both rise and offset are automatic."},
    {&FitMainWindow::regularize_normalized_alpha, "Scale α before smoothness penalty", true, ""},
    {&FitMainWindow::include_background_uncertainty, "Include background-mean uncertainty", true, ""},
};

class FitMainWindowTest : public ::testing::Test {
protected:
    // Builds the windows and holds what the tests use around them: queued files, a temporary
    // folder, and the start folders and filters asked of file dialogs.
    velorin::test::WindowHarness harness;
};

TEST_F(FitMainWindowTest, EveryControlHasItsRangeDecimalsStepSuffixInitialValueAndTooltip) {
    auto window = harness.make_window();
    for (const DoubleRow& row : DOUBLE_ROWS) {
        // Reads the spin box from this window through the row's pointer to member.
        QDoubleSpinBox* box = (*window).*row.box;
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row_label(box), QString::fromUtf8(row.label));
        EXPECT_DOUBLE_EQ(box->minimum(), row.minimum);
        EXPECT_DOUBLE_EQ(box->maximum(), row.maximum);
        EXPECT_EQ(box->decimals(), row.decimals);
        EXPECT_DOUBLE_EQ(box->singleStep(), row.step);
        EXPECT_EQ(box->suffix(), QString::fromUtf8(row.suffix));
        EXPECT_DOUBLE_EQ(box->value(), row.initial);
        EXPECT_TRUE(box->toolTip().startsWith(QString::fromUtf8(row.tooltip)));
        EXPECT_FALSE(box->toolTip().isEmpty());
        // keyboardTracking off: a typed value takes effect when editing finishes, not on each
        // keystroke.
        EXPECT_FALSE(box->keyboardTracking());
        // The minimum width is checked for the double boxes only, not the integer ones.
        EXPECT_GE(box->minimumWidth(), 145);
    }
    for (const IntegerRow& row : INTEGER_ROWS) {
        QSpinBox* box = (*window).*row.box;
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row_label(box), QString::fromUtf8(row.label));
        EXPECT_EQ(box->minimum(), row.minimum);
        EXPECT_EQ(box->maximum(), row.maximum);
        EXPECT_EQ(box->singleStep(), 1);
        EXPECT_EQ(box->suffix(), QString::fromUtf8(row.suffix));
        EXPECT_EQ(box->value(), row.initial);
        EXPECT_TRUE(box->toolTip().startsWith(QString::fromUtf8(row.tooltip)));
        EXPECT_FALSE(box->toolTip().isEmpty());
        EXPECT_FALSE(box->keyboardTracking());
    }
    for (const CheckRow& row : CHECK_ROWS) {
        QCheckBox* box = (*window).*row.box;
        SCOPED_TRACE(row.text);
        EXPECT_EQ(box->text(), QString::fromUtf8(row.text));
        EXPECT_EQ(box->isChecked(), row.checked);
        EXPECT_TRUE(box->toolTip().startsWith(QString::fromUtf8(row.tooltip)));
        EXPECT_FALSE(box->toolTip().isEmpty());
    }
    EXPECT_EQ(row_label(window->fit_method), "Fit method");
    EXPECT_EQ(window->offset_label->text(), "Manual offset");
    EXPECT_TRUE(window->real_irf_radio->isChecked());
    EXPECT_FALSE(window->gaussian_irf_radio->isChecked());
    EXPECT_EQ(window->results->export_npz_button()->toolTip(),
              "Save raw data and IRF, processed curves, fit, lifetime distribution, residuals, diagnostics, metrics, "
              "and the complete fit configuration. With a bootstrap, also its band, intervals, sample count and seed.");
    EXPECT_EQ(window->results->export_traces_button()->toolTip(),
              "Save the fitted-window time, data minus background, fit, and fit plus background as four tab-delimited "
              "ASCII columns.");
}

// Texts that said less or other than the window does: the input help named
// only three formats, a count of one read "1 tests".
TEST_F(FitMainWindowTest, TextsNameEveryFormatAndCountInTheSingular) {
    auto window = harness.make_window();
    // The help label is found by its object name inside the input group box. The test stops if it
    // is missing, since the checks below read it.
    const auto* help = window->input_group_box->findChild<QLabel*>(QStringLiteral("inputFormatHelp"));
    ASSERT_NE(help, nullptr);
    // Every binary extension of the open dialog's filter, and the ASCII forms.
    for (const char* extension : {".phd", ".phu", ".ptu", ".thd"}) {
        EXPECT_TRUE(velorin::gui::HISTOGRAM_FILE_FILTER.contains(QStringLiteral("*") + extension));
        EXPECT_TRUE(help->text().contains(extension)) << extension;
        EXPECT_TRUE(window->load_decay_button->toolTip().contains(extension)) << extension;
    }
    EXPECT_TRUE(help->text().contains("ASCII"));

    struct Case {
        QSpinBox* box;
        int value;
        const char* shown;
    };
    const Case cases[] = {
        {window->n_lambda_test, 1, "1 test"},
        {window->n_lambda_test, 2, "2 tests"},
        {window->n_lambda_test, 20, "20 tests"},
        {window->n_alternating_iter, 1, "1 round"},
        {window->n_alternating_iter, 3, "3 rounds"},
    };
    for (const Case& c : cases) {
        // The suffix follows the value: the singular "test" or "round" for 1, the plural from 2
        // up.
        c.box->setValue(c.value);
        EXPECT_EQ(c.box->text(), QString::fromUtf8(c.shown));
    }
}

// The IRF's bin width is compared with dt only once a decay has set dt: with
// no decay, dt is the default, and no warning is due.
TEST_F(FitMainWindowTest, AnIrfLoadedBeforeAnyDecayIsNotComparedWithTheDefaultBinWidth) {
    struct Case {
        const char* name;
        bool decay_first;
        bool warned;
    };
    const Case cases[] = {{"IRF alone", false, false}, {"IRF after a decay of another width", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window per case, so a decay loaded in one case cannot set dt for the next.
        auto window = harness.make_window();
        if (c.decay_first) {
            // The decay and the IRF differ only in the last argument, 0.128 versus 0.016, which
            // the case name calls another width.
            harness.next_files.push_back(harness.phd("decay.phd", velorin::test::peaked_curve(900, 100, 500.0, 0.128)));
            window->_load_decay();
            // wait_for_loads runs before the IRF is loaded or anything is read, so the decay has
            // set dt by then.
            window->wait_for_loads();
        }
        harness.next_files.push_back(harness.phd("irf.phd", velorin::test::peaked_curve(900, 100, 500.0, 0.016)));
        window->_load_irf();
        window->wait_for_loads();
        ASSERT_TRUE(window->irf_data.has_value());
        // The warning appears only in the case where a decay was loaded first.
        EXPECT_EQ(window->log_view->toPlainText().contains("WARNING: selected IRF bin width"), c.warned);
    }
}

TEST_F(FitMainWindowTest, ConfigurationRightAfterStartIsTheDefault) {
    auto window = harness.make_window();
    // Every control's initial value must match the matching default of FitConfig.
    EXPECT_EQ(window->_config(), FitConfig{});
}

TEST_F(FitMainWindowTest, EveryControlReachesItsConfigurationFieldDisabledOrNot) {
    auto window = harness.make_window();
    // Index 2 is "poisson_mle" by the item data order checked in the next test, and lambda_rule
    // index 1 is "discrepancy".
    window->fit_method->setCurrentIndex(2);
    window->back->setChecked(false);
    window->gaussian_irf_radio->setChecked(true);
    window->auto_offset->setChecked(false);  // the search bounds are disabled but still read
    window->offset_search_min->setValue(-7.5);
    window->dt->setValue(0.004);
    window->start_data->setValue(12);
    window->M->setValue(321);
    window->lambda_max->setValue(55.5);
    window->lambda_rule->setCurrentIndex(1);
    const FitConfig config = window->_config();
    EXPECT_EQ(config.fit_method, "poisson_mle");
    EXPECT_FALSE(config.back);
    EXPECT_TRUE(config.use_gaussian_irf);
    // With automatic offset off, the search minimum is disabled, yet _config still reads its value
    // of -7.5.
    EXPECT_FALSE(window->offset_search_min->isEnabled());
    EXPECT_DOUBLE_EQ(config.offset_search_min, -7.5);
    EXPECT_DOUBLE_EQ(config.dt, 0.004);
    EXPECT_EQ(config.start_data, 12);
    EXPECT_EQ(config.M, 321);
    EXPECT_DOUBLE_EQ(config.lambda_max, 55.5);
    EXPECT_EQ(config.lambda_rule, "discrepancy");
}

TEST_F(FitMainWindowTest, ItemDataOrdersShortcutAndDisabledExports) {
    auto window = harness.make_window();
    // Collects each item's data as a string, in item order. The data, not the shown text, is what
    // _config stores.
    const auto data = [](QComboBox* box) {
        QStringList values;
        for (int i = 0; i < box->count(); ++i) values << box->itemData(i).toString();
        return values;
    };
    EXPECT_EQ(data(window->fit_method), (QStringList{"poisson_wls", "unweighted_nnls", "poisson_mle"}));
    EXPECT_EQ(window->fit_method->itemText(0), "Poisson weighted χ²");
    EXPECT_EQ(data(window->lambda_rule), (QStringList{"lcurve", "discrepancy"}));
    EXPECT_EQ(window->lambda_rule->itemText(0), "L-curve corner");
    ASSERT_NE(window->results->residual_display(), nullptr);
    EXPECT_EQ(data(window->results->residual_display()), (QStringList{"statistical", "normalized", "counts"}));
    EXPECT_EQ(window->results->residual_display()->itemText(0), "χ² / bin");
    EXPECT_EQ(window->save_all_npz_action->shortcut().toString(QKeySequence::PortableText), "Ctrl+S");
    EXPECT_EQ(window->save_all_npz_action->text(), "Save all results as &NPZ…");
    // Saving all results and the three export buttons start disabled.
    EXPECT_FALSE(window->save_all_npz_action->isEnabled());
    for (QPushButton* b : {window->results->export_npz_button(), window->results->export_traces_button(), window->results->export_figures_button()})
        EXPECT_FALSE(b->isEnabled());

    // Tabs, figures and the panels' graph selectors.
    ASSERT_EQ(window->tabs->count(), 4);
    EXPECT_EQ(window->tabs->tabText(0), "Input preview");
    EXPECT_EQ(window->tabs->tabText(3), "Numerical summary");
    EXPECT_EQ(window->preview->separate_figure().preferred_pixel_size(), QSize(800, 600));
    EXPECT_EQ(window->results->fit_figure().preferred_pixel_size(), QSize(1000, 700));
    EXPECT_EQ(window->results->diagnostic_figure().preferred_pixel_size(), QSize(1000, 500));
    EXPECT_EQ(window->preview->separate_figure().graph_count(), 2);
    EXPECT_EQ(window->results->fit_figure().graph_count(), 4);
    EXPECT_EQ(window->results->diagnostic_figure().graph_count(), 3);
    // The preview's separate panel has no graph selector. The fit and diagnostic panels each list
    // one entry per graph of their figure, 4 and 3.
    EXPECT_EQ(window->preview->separate_panel()->axis_selector, nullptr);
    EXPECT_EQ(window->results->fit_panel()->axis_selector->count(), 4);
    EXPECT_EQ(window->results->diagnostic_panel()->axis_selector->count(), 3);
    EXPECT_EQ(window->results->summary_table()->columnCount(), 2);
    EXPECT_EQ(window->results->summary_table()->horizontalHeaderItem(1)->text(), "Value");
}

TEST_F(FitMainWindowTest, StartLogAndLogCapacity) {
    auto window = harness.make_window();
    EXPECT_EQ(window->log_view->toPlainText(),
              "Ready. Load a decay and choose an experimental or synthetic IRF.\n"
              "Choose poisson_wls, unweighted_nnls, or poisson_mle (MLE / MLS).\n");
    EXPECT_TRUE(QFontInfo(window->log_view->font()).fixedPitch());
    EXPECT_EQ(window->log_view->font().pointSize(), 9);
    QString many;
    // 15010 lines exceed the log's limit. The oldest go first: the last line stays and the start
    // text is gone.
    for (int i = 0; i < 15010; ++i) many += QStringLiteral("line %1\n").arg(i);
    window->_append_log(many);
    EXPECT_LE(window->log_view->document()->blockCount(), 15000);
    EXPECT_TRUE(window->log_view->toPlainText().endsWith("line 15009\n"));
    EXPECT_FALSE(window->log_view->toPlainText().contains("Ready."));
}

// The enabling rule over its conditions.
TEST_F(FitMainWindowTest, EachDependentControlIsEnabledExactlyWhenItHasAnEffect) {
    // Each case sets the inputs first and then gives the expected enabled state of each dependent
    // control. By the table, the IRF file widgets follow the experimental IRF, sigma the synthetic
    // one, and the fixed rise time needs a rise without automatic rise. The cap needs a rise with
    // both rise and offset automatic.
    struct Case {
        const char* name;
        bool gaussian, background, auto_offset, rise, auto_rise;
        int method;
        int lambda_tests;
        // expected
        bool irf_widgets, sigma, data_background, irf_background, floor, background_uncertainty, offset, search,
            auto_rise_box, rise_fixed, rise_bounds, cap, iterations, lambda_bounds;
    };
    const Case cases[] = {
        {"defaults", false, true, false, true, false, 0, 20,
         true, false, true, true, true, true, true, false, true, true, false, false, false, true},
        {"synthetic IRF", true, true, false, true, false, 0, 20,
         false, true, true, false, true, true, true, false, true, true, false, false, false, true},
        {"background off", false, false, false, true, false, 0, 20,
         true, false, false, false, true, false, true, false, true, true, false, false, false, true},
        {"unweighted", false, true, false, true, false, 1, 1,
         true, false, true, true, false, false, true, false, true, true, false, false, false, false},
        {"automatic offset and rise", false, true, true, true, true, 2, 3,
         true, false, true, true, false, false, false, true, true, false, true, true, true, true},
        {"rise off, automatic rise checked", false, true, false, false, true, 0, 20,
         true, false, true, true, true, true, true, false, false, false, false, false, false, true},
        {"rise off, automatic offset", false, true, true, false, true, 0, 20,
         true, false, true, true, true, true, false, true, false, false, false, false, true, true},
    };
    // One window serves every case, so each case sets all inputs. The expected state must follow
    // from the current inputs alone, whatever the previous case left.
    auto window = harness.make_window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (c.gaussian ? window->gaussian_irf_radio : window->real_irf_radio)->setChecked(true);
        window->back->setChecked(c.background);
        window->auto_offset->setChecked(c.auto_offset);
        window->include_rise_time->setChecked(c.rise);
        window->auto_rise->setChecked(c.auto_rise);
        window->fit_method->setCurrentIndex(c.method);
        // Alternating iterations are expected on with automatic offset, or with a rise found
        // automatically. A checked automatic rise without a rise does not count.
        window->n_lambda_test->setValue(c.lambda_tests);
        for (QWidget* w : std::initializer_list<QWidget*>{window->load_irf_button, window->irf_path,
                                                          window->irf_metadata, window->irf_channel_selector})
            EXPECT_EQ(w->isEnabled(), c.irf_widgets);
        EXPECT_EQ(window->irf_sigma_ns->isEnabled(), c.sigma);
        EXPECT_EQ(window->background_start_bin->isEnabled(), c.data_background);
        EXPECT_EQ(window->background_stop_bin->isEnabled(), c.data_background);
        EXPECT_EQ(window->irf_background_start_bin->isEnabled(), c.irf_background);
        EXPECT_EQ(window->irf_background_stop_bin->isEnabled(), c.irf_background);
        EXPECT_EQ(window->poisson_variance_floor->isEnabled(), c.floor);
        EXPECT_EQ(window->include_background_uncertainty->isEnabled(), c.background_uncertainty);
        EXPECT_EQ(window->offset_irf->isEnabled(), c.offset);
        EXPECT_EQ(window->offset_search_min->isEnabled(), c.search);
        EXPECT_EQ(window->offset_search_max->isEnabled(), c.search);
        EXPECT_EQ(window->auto_rise->isEnabled(), c.auto_rise_box);
        EXPECT_EQ(window->tau_rise_fixed->isEnabled(), c.rise_fixed);
        EXPECT_EQ(window->tau_rise_min->isEnabled(), c.rise_bounds);
        EXPECT_EQ(window->tau_rise_max->isEnabled(), c.rise_bounds);
        EXPECT_EQ(window->auto_tau_rise_max->isEnabled(), c.cap);
        EXPECT_EQ(window->n_alternating_iter->isEnabled(), c.iterations);
        EXPECT_EQ(window->lambda_min->isEnabled(), c.lambda_bounds);
        EXPECT_EQ(window->lambda_max->isEnabled(), c.lambda_bounds);
        EXPECT_EQ(window->lambda_rule->isEnabled(), c.lambda_bounds);
        // Never touched by the rule.
        for (QWidget* w : std::initializer_list<QWidget*>{window->dt, window->back, window->auto_offset,
                                                          window->fit_method, window->lambda_start, window->offset_label})
            EXPECT_TRUE(w->isEnabled());
    }
}

TEST_F(FitMainWindowTest, BusyLockFreezesTheWholePanelAndKeepsTheRuleOnRelease) {
    auto window = harness.make_window();
    // One lambda test turns the lambda bounds off by the rule, so the release can be told apart
    // from enabling everything.
    window->n_lambda_test->setValue(1);
    window->_set_busy(true);
    EXPECT_TRUE(window->_busy);
    EXPECT_FALSE(window->settings_scroll->isEnabled());
    EXPECT_FALSE(window->input_group_box->isEnabled());
    EXPECT_FALSE(window->load_decay_button->isEnabled());
    // While busy, the run button stays enabled because it now cancels the fit; its text changes to
    // match.
    EXPECT_TRUE(window->run_button->isEnabled());  // it cancels now
    EXPECT_FALSE(window->dt->isEnabled());
    EXPECT_EQ(window->run_button->text(), "Cancel fit");
    EXPECT_EQ(window->statusBar()->currentMessage(), "Fit in progress…");
    EXPECT_TRUE(window->save_log_button->isEnabled());  // the log panel is not locked

    window->_set_busy(false);
    EXPECT_TRUE(window->run_button->isEnabled());
    EXPECT_TRUE(window->dt->isEnabled());
    // Releasing the lock reapplies the enabling rule instead of enabling every control.
    EXPECT_FALSE(window->lambda_min->isEnabled());  // still off by the rule
    EXPECT_EQ(window->run_button->text(), "Run selected fit");
    EXPECT_EQ(window->statusBar()->currentMessage(), "Ready");
}

TEST_F(FitMainWindowTest, ExtraValidationLimits) {
    // The Gaussian sigma in bins: 0.25 ns / 0.128 ns per bin = 1.953125 bins, so 8 sigma is 15.625
    // bins.
    const double sigma_bins = 0.25 / 0.128;
    const std::string outside =
        "The synthetic Gaussian centre is outside the analysis window. Choose a centre within the cropped window or "
        "enable automatic offset.";
    const std::string interval = "The automatic offset interval cannot place the Gaussian in the fit window.";
    const std::string lambda = "Use 1 lambda test for manual mode, or at least 3 for an L-curve.";
    struct Case {
        const char* name;
        int n_lambda_test;
        bool gaussian;
        bool automatic;
        double offset, search_min, search_max;
        // An empty expected error means the configuration must pass.
        std::string error;  // empty: passes
    };
    // With the 1000-bin window the synthetic centre may lie from -15.625 to 999 + 15.625 =
    // 1014.625 bins; 0.1 beyond either end fails. An automatic interval passes when it reaches
    // into that span, even when it only touches its end, as "interval reaching in" does.
    const Case cases[] = {
        {"two lambda tests", 2, false, false, 0, 0, 0, lambda},
        {"one lambda test", 1, false, false, 0, 0, 0, ""},
        {"three lambda tests", 3, false, false, 0, 0, 0, ""},
        {"experimental IRF ignores the centre", 20, false, false, -1e5, 0, 0, ""},
        {"lowest centre", 20, true, false, -8 * sigma_bins, 0, 0, ""},
        {"below lowest", 20, true, false, -8 * sigma_bins - 0.1, 0, 0, outside},
        {"highest centre", 20, true, false, 999 + 8 * sigma_bins, 0, 0, ""},
        {"above highest", 20, true, false, 999 + 8 * sigma_bins + 0.1, 0, 0, outside},
        {"interval reaching in", 20, true, true, -1e5, -1e4, -8 * sigma_bins, ""},
        {"interval wholly before", 20, true, true, 0, -1e4, -8 * sigma_bins - 0.1, interval},
        {"interval wholly after", 20, true, true, 0, 999 + 8 * sigma_bins + 0.1, 1e4, interval},
        {"interval covering", 20, true, true, 0, -1e4, 1e4, ""},
        {"lambda checked first", 2, true, false, -1e5, 0, 0, lambda},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitConfig config;
        config.dt = 0.128;
        config.irf_sigma_ns = 0.25;
        config.start_data = 100;
        // 140.81 / 0.128 = 1100.078…, which truncates to stop bin 1100. The added 0.01 keeps
        // rounding of 1100 × 0.128 from giving bin 1099.
        config.maxtime = 1100 * 0.128 + 0.01;  // stop bin 1100: a window of 1000 bins
        ASSERT_EQ(config.stop_data(), 1100);
        config.n_lambda_test = c.n_lambda_test;
        config.use_gaussian_irf = c.gaussian;
        config.auto_offset = c.automatic;
        config.offset_irf = c.offset;
        config.offset_search_min = c.search_min;
        config.offset_search_max = c.search_max;
        if (c.error.empty()) {
            // Called on the class, with no window: the check depends only on the configuration.
            EXPECT_NO_THROW(FitMainWindow::_extra_validation(config));
        } else {
            try {
                FitMainWindow::_extra_validation(config);
                ADD_FAILURE() << "no error";
            } catch (const velorin::InvalidValueError& error) {
                EXPECT_EQ(error.what(), c.error);
            }
        }
    }
}

TEST_F(FitMainWindowTest, FirstStartSizeThenGeometryAndFolderRestoredAfterClose) {
    QSettings store(velorin::gui::SETTINGS_ORGANISATION, velorin::gui::SETTINGS_APPLICATION);
    // The stored folder is written before the window is built, so the window reads it at start.
    store.setValue("last_directory", harness.folder.path());
    store.sync();
    {
        auto window = harness.make_window();
        EXPECT_EQ(window->size(),
                  velorin::gui::first_start_size(velorin::gui::available_screen_size()).expandedTo(window->minimumSize()));
        EXPECT_EQ(window->windowTitle(), "Velorin");
        EXPECT_EQ(window->last_directory, harness.folder.path());
        // The file dialog is asked to start in the remembered folder, with the histogram filter.
        window->_choose_file("Load decay data");
        EXPECT_EQ(harness.starts.value(0), harness.folder.path());
        EXPECT_EQ(harness.filters.value(0), velorin::gui::HISTOGRAM_FILE_FILTER);
        window->show();
        window->resize(1200, 800);
        // Closing saves the geometry, so the next window opens at 1200×800.
        EXPECT_TRUE(window->close());
    }
    store.sync();
    EXPECT_FALSE(store.value("geometry").toByteArray().isEmpty());
    // After the close exactly these four keys are stored.
    EXPECT_EQ(QStringList(store.allKeys()),
              (QStringList{"geometry", "last_directory", "last_fit_settings", "suggest_settings_on_load"}));
    auto again = harness.make_window();
    EXPECT_EQ(again->size(), QSize(1200, 800));
}

TEST_F(FitMainWindowTest, CloseIsRefusedWhileTheFitThreadRuns) {
    auto window = harness.make_window();
    window->show();
    QThread thread;
    thread.start();
    // A running thread set as the fit thread makes close ask whether to cancel the fit.
    window->_thread = &thread;
    QStringList asked;
    // The question dialog is replaced: it records what is asked and answers no.
    window->dialogs.question = [&](QWidget*, const QString& title, const QString& text) {
        asked << title + ": " + text;
        return false;  // keep the fit and the window
    };
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(asked, QStringList{"Fit still running: A fit is still running. Cancel the fit and close the window?"});
    EXPECT_FALSE(QSettings(velorin::gui::SETTINGS_ORGANISATION, velorin::gui::SETTINGS_APPLICATION)
                     .contains("geometry"));  // nothing saved
    thread.quit();
    // The thread is stopped and waited for before the window is closed and before the QThread is
    // destroyed; Qt aborts when a running QThread is destroyed.
    thread.wait();
    // Once the thread has finished, the close goes through.
    EXPECT_TRUE(window->close());
}

}  // namespace
