// SPDX-License-Identifier: MIT
// ResultsView on its own: the stale cover follows the shown result, a withdrawn
// result is not drawn again, and the export buttons only ask.
#include "gui/results_view.h"

#include <memory>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <gtest/gtest.h>

#include "gui/graph.h"
#include "gui/plot_panel.h"
#include "gui/populations_table.h"
#include "gui/qt_test_app.h"
#include "gui/small_result.h"
#include "gui/stale_note.h"

namespace velorin::gui {
namespace {

// Builds the expected list in the order that covers() reads the panels: fit, diagnostic, summary,
// populations. One note for each of the four covered panels.
QStringList all_four(const QString& note) { return {note, note, note, note}; }

class ResultsViewTest : public ::testing::Test {
protected:
    // Each test gets a fresh view, so stale covers, the shown result and signal connections never
    // carry over from one test to the next.
    void SetUp() override {
        // The Qt application must exist before any widget is built.
        test::qt_application();
        // The text callback ignores what it is given.
        view = std::make_unique<ResultsView>(Dialogs::interactive(), nullptr, [](const QString&) {});
    }
    // Reads the four stale covers in a fixed order, so that a single list comparison checks that
    // every panel agrees.
    QStringList covers() const {
        return {view->fit_stale_note()->note(), view->diagnostic_stale_note()->note(), view->summary_stale_note()->note(),
                view->populations_panel()->stale_note->note()};
    }
    std::unique_ptr<ResultsView> view;
};

TEST_F(ResultsViewTest, StaleCoverOnlyOverAResultThatWasDrawn) {
    const QString note = QStringLiteral("Previous result · a new fit is running");
    view->mark_previous(note);  // nothing drawn yet: nothing to grey
    EXPECT_EQ(covers(), all_four(QString()));

    // The one warning passed here must reach the warning note, led by its heading and a bullet, as
    // the check on its text shows.
    view->show_result(small_result(), nullptr, {QStringLiteral("the background window may overlap the rise")});
    EXPECT_GT(view->summary_table()->rowCount(), 0);
    EXPECT_FALSE(view->warning_note()->isHidden());
    EXPECT_TRUE(view->warning_note()->text().startsWith(QStringLiteral("Warning about this fit:\n• the background")));
    view->mark_previous(note);
    EXPECT_EQ(covers(), all_four(note));
    EXPECT_EQ(view->previous_note(), note);
    // An empty note takes the cover away from all four panels at once.
    view->mark_previous({});
    EXPECT_EQ(covers(), all_four(QString()));

    // Withdrawn, the result stays drawn under its cover, without its warnings.
    view->withdraw_result();
    // A withdrawn result can still be covered, because it stays drawn.
    view->mark_previous(note);
    EXPECT_EQ(covers(), all_four(note));
    // Withdrawing clears the result's warnings, so the warning note hides.
    EXPECT_TRUE(view->warning_note()->isHidden());
}

// small_result has normalized residuals of ±0.3 in all six bins, so RMS = sqrt(6 × 0.09 / 6) =
// 0.3. The title of graph 3 therefore shows which residual kind was last drawn.
TEST_F(ResultsViewTest, ResidualDisplayRedrawsTheShownResultUntilItIsWithdrawn) {
    view->show_result(small_result(), nullptr, {});
    QComboBox* display = view->residual_display();
    display->setCurrentIndex(display->findData(QStringLiteral("normalized")));
    EXPECT_EQ(view->fit_graph(3).title(), QStringLiteral("Normalized residuals - RMS = 0.3"));

    // After withdrawal, switching the display to counts must leave graph 3 with its old normalized
    // title, because nothing is redrawn.
    view->withdraw_result();
    display->setCurrentIndex(display->findData(QStringLiteral("counts")));
    EXPECT_EQ(view->fit_graph(3).title(), QStringLiteral("Normalized residuals - RMS = 0.3"));
}

TEST_F(ResultsViewTest, ExportButtonsAskTheWindowAndFollowTheEnabledState) {
    // Each counter tallies one signal's emissions, so the two clicks on the traces button must
    // give 2.
    int npz = 0, traces = 0, figures = 0;
    QObject::connect(view.get(), &ResultsView::export_npz_requested, [&] { ++npz; });
    QObject::connect(view.get(), &ResultsView::export_traces_requested, [&] { ++traces; });
    QObject::connect(view.get(), &ResultsView::export_figures_requested, [&] { ++figures; });
    view->show_result(small_result(), nullptr, {});
    view->set_exports_enabled(true);
    view->export_npz_button()->click();
    view->export_traces_button()->click();
    view->export_traces_button()->click();
    view->export_figures_button()->click();
    EXPECT_EQ(npz, 1);
    EXPECT_EQ(traces, 2);
    EXPECT_EQ(figures, 1);
    // Enabling exports also enables the scale buttons of the plot panels.
    EXPECT_TRUE(view->fit_panel()->x_scale_button->isEnabled());

    // Disabling exports switches off all six listed buttons: the three export buttons, the
    // populations export, and the two scale buttons.
    view->set_exports_enabled(false);
    for (QPushButton* button : {view->export_npz_button(), view->export_traces_button(), view->export_figures_button(),
                                view->populations_panel()->export_populations_button, view->fit_panel()->x_scale_button,
                                view->diagnostic_panel()->y_scale_button})
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    view->export_npz_button()->click();  // a disabled button emits nothing
    EXPECT_EQ(npz, 1);
}

}  // namespace
}  // namespace velorin::gui
