// SPDX-License-Identifier: MIT
// PlotPanel: control row, positive-value test, scale toggling and its refusal box.
#include <cmath>

#include <QComboBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "gui/figure.h"
#include "gui/figure_canvas.h"
#include "gui/graph.h"
#include "gui/plot_panel.h"
#include "gui/qt_test_app.h"

using velorin::gui::Figure;
using velorin::gui::Graph;
using velorin::gui::LineStyle;
using velorin::gui::PlotPanel;
using velorin::gui::PointStyle;
using velorin::gui::Scale;

namespace {

// Holds the title and text of every information box the panel raises, in the order they were
// raised.
struct Boxes {
    QStringList titles;
    QStringList texts;
};

class PlotPanelTest : public ::testing::Test {
protected:
    // Every test needs the shared QApplication before it can build widgets.
    void SetUp() override { velorin::test::qt_application(); }

    // Replaces the panel's information dialog with a recorder, so a refusal becomes an entry in
    // boxes and no modal box opens. It must be called before any click that could refuse.
    void record_boxes(PlotPanel& panel) {
        panel.dialogs.information = [this](QWidget*, const QString& title, const QString& text) {
            boxes.titles << title;
            boxes.texts << text;
        };
    }
    Boxes boxes;
};

// A panel built from the figure alone gets no selectors, no scale buttons and no selected axis.
// The enable and refresh calls must still run without dereferencing the missing controls.
TEST_F(PlotPanelTest, PanelWithoutNamesHasOnlyToolbarAndCanvas) {
    Figure figure(8, 6, 2, 1);
    PlotPanel panel(figure);
    EXPECT_EQ(panel.axis_selector, nullptr);
    EXPECT_EQ(panel.residual_selector, nullptr);
    EXPECT_EQ(panel.x_scale_button, nullptr);
    EXPECT_EQ(panel._selected_axis(), nullptr);
    panel.set_scale_controls_enabled(true);  // must be harmless
    panel.refresh_scale_buttons();
    EXPECT_EQ(panel.findChildren<QPushButton*>().size(), 0);
}

// Four graph names give four entries in the axis selector. Each residual mode is a pair of shown
// text and item data, so entry 1 carries "normalized".
TEST_F(PlotPanelTest, ControlRowHasOneEntryPerGraphAndStartsDisabled) {
    Figure figure(10, 7, 2, 2);
    PlotPanel panel(figure, {"A", "B", "C", "D"}, {{"χ² / bin", "statistical"}, {"Normalized", "normalized"}});
    ASSERT_NE(panel.axis_selector, nullptr);
    EXPECT_EQ(panel.axis_selector->count(), figure.graph_count());
    ASSERT_NE(panel.residual_selector, nullptr);
    EXPECT_EQ(panel.residual_selector->itemData(1).toString(), "normalized");
    EXPECT_TRUE(panel.residual_selector->toolTip().startsWith("Changes only the residual graph"));
    EXPECT_EQ(panel.x_scale_button->text(), "X axis: linear");
    EXPECT_EQ(panel.y_scale_button->text(), "Y axis: linear");
    // Every control starts disabled and only becomes usable after
    // set_scale_controls_enabled(true).
    for (QWidget* w : std::initializer_list<QWidget*>{panel.axis_selector, panel.residual_selector,
                                                      panel.x_scale_button, panel.y_scale_button})
        EXPECT_FALSE(w->isEnabled());

    // Disabled buttons do not react.
    panel.y_scale_button->click();
    // The scale is unchanged because the click on the disabled button was ignored.
    EXPECT_EQ(figure.graph(0).y_scale(), Scale::linear);

    // Passing names without residual modes leaves the residual selector out entirely.
    Figure three(10, 5, 1, 3);
    PlotPanel without_modes(three, {"L-curve", "Offset history", "Rise-time history"});
    EXPECT_EQ(without_modes.axis_selector->count(), 3);
    EXPECT_EQ(without_modes.residual_selector, nullptr);
}

// _has_positive_values looks at one axis, named "x" or "y". Text and bands never count, and zero
// is not positive. Non-finite values are ignored. A reference line counts only its position on its
// own axis and counts as positive along the other: a horizontal line at 0 gives x true and y
// false.
TEST_F(PlotPanelTest, PositiveValueTestCoversEveryKindOfContent) {
    struct Case {
        const char* name;
        void (*draw)(Graph&);
        bool x_positive;
        bool y_positive;
    };
    const Case cases[] = {
        {"empty", [](Graph&) {}, false, false},
        {"centred note only", [](Graph& g) { g.add_text(0.5, 0.5, "Manual offset"); }, false, false},
        {"band only", [](Graph& g) { g.add_vertical_band(1, 2, Qt::gray, 0.2); }, false, false},
        {"line, negative y", [](Graph& g) { g.add_line({1, 2}, {-1, 0}, LineStyle{}); }, true, false},
        {"line, non-finite y", [](Graph& g) { g.add_line({-1, -2}, {NAN, INFINITY}, LineStyle{}); }, false, false},
        {"points use their own column", [](Graph& g) { g.add_points({-3}, {4}, PointStyle{}); }, false, true},
        {"horizontal line at 0", [](Graph& g) { g.add_horizontal_line(0.0, LineStyle{}); }, true, false},
        {"horizontal line at 2", [](Graph& g) { g.add_horizontal_line(2.0, LineStyle{}); }, true, true},
        {"vertical line at -1", [](Graph& g) { g.add_vertical_line(-1.0, LineStyle{}); }, false, true},
        {"vertical line at 3", [](Graph& g) { g.add_vertical_line(3.0, LineStyle{}); }, true, true},
    };
    // A fresh figure for each case keeps earlier content from leaking into the next check.
    for (const Case& c : cases) {
        Figure figure(4, 3, 1, 1);
        c.draw(figure.graph(0));
        EXPECT_EQ(PlotPanel::_has_positive_values(figure.graph(0), "x"), c.x_positive) << c.name;
        EXPECT_EQ(PlotPanel::_has_positive_values(figure.graph(0), "y"), c.y_positive) << c.name;
    }
}

TEST_F(PlotPanelTest, ToggleSwitchesTheSelectedGraphAndRefusesLogWithoutPositiveValues) {
    Figure figure(10, 5, 1, 3);
    figure.graph(0).add_line({1, 2, 3}, {0.5, 0.1, 0.01}, LineStyle{});
    figure.graph(1).add_text(0.5, 0.5, "Manual offset");
    PlotPanel panel(figure, {"L-curve", "Offset history", "Rise-time history"});
    record_boxes(panel);
    panel.set_scale_controls_enabled(true);

    // Graph 0 has positive y values, so log is accepted and the button's text follows the new
    // scale.
    panel.y_scale_button->click();
    EXPECT_EQ(figure.graph(0).y_scale(), Scale::log);
    EXPECT_EQ(panel.y_scale_button->text(), "Y axis: log");
    EXPECT_EQ(panel.x_scale_button->text(), "X axis: linear");

    // Changing the selection refreshes both buttons to show the newly selected graph's scales.
    panel.axis_selector->setCurrentIndex(1);  // the note-only graph
    EXPECT_EQ(panel.y_scale_button->text(), "Y axis: linear");
    // Graph 1 holds only a note, so the switch is refused: the scale stays linear and exactly one
    // box is recorded.
    panel.x_scale_button->click();
    EXPECT_EQ(figure.graph(1).x_scale(), Scale::linear);
    ASSERT_EQ(boxes.titles.size(), 1);
    EXPECT_EQ(boxes.titles[0], "Logarithmic scale unavailable");
    EXPECT_EQ(boxes.texts[0], "The selected graph has no positive X values.");
    // The Y axis is refused in the same way. QStringList::value returns an empty string if no
    // second box was recorded, so a missing box fails the comparison instead of reading out of
    // range.
    panel.y_scale_button->click();
    EXPECT_EQ(boxes.texts.value(1), "The selected graph has no positive Y values.");

    // Back from log to linear never asks.
    panel.axis_selector->setCurrentIndex(0);
    EXPECT_EQ(panel.y_scale_button->text(), "Y axis: log");
    // After clear() graph 0 has nothing positive, and its log scale is set directly, without going
    // through the panel.
    figure.graph(0).clear();  // now nothing positive, but linear needs no check
    figure.graph(0).set_y_scale(Scale::log);
    panel.y_scale_button->click();
    EXPECT_EQ(figure.graph(0).y_scale(), Scale::linear);
    // Still two boxes, so turning log back to linear raised no new refusal.
    EXPECT_EQ(boxes.titles.size(), 2);

    // The toggle asks for one deferred repaint.
    const int before = panel.canvas->redraw_count();
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.canvas->redraw_count(), before + 1);
}

}  // namespace
