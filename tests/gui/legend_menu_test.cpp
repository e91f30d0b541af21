// SPDX-License-Identifier: MIT
#include "gui/legend_menu.h"

#include <memory>

#include <QAction>
#include <QMenu>
#include <gtest/gtest.h>

#include "gui/figure.h"
#include "gui/graph.h"
#include "gui/qt_test_app.h"

namespace velorin::gui {
namespace {

// What drawing code does on every new result: clear, draw, show the legend,
// place it in the corner it finds emptiest.
void redraw_content(Graph& graph, Qt::Alignment placed) {
    graph.clear();
    LineStyle style;
    style.label = QStringLiteral("fit");
    graph.add_line({1, 2, 3}, {3, 2, 1}, style);
    graph.show_legend(8.0);
    graph.set_legend_alignment(placed);
}

QAction* action_named(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (action->text() == text) return action;
    ADD_FAILURE() << "no entry " << text.toStdString();
    return nullptr;
}

// A corner or a hidden legend chosen from the menu outlasts the redraws of new
// results, which place the legend themselves; "emptiest corner" hands the
// place back to them.
TEST(LegendMenu, ChoicesOutlastRedraws) {
    test::qt_application();
    Figure figure(8.0, 6.0, 1, 2);
    Graph& graph = figure.graph(1);
    redraw_content(graph, Qt::AlignTop | Qt::AlignRight);
    int redraws = 0;
    std::unique_ptr<QMenu> menu(legend_menu(figure, 1, [&] { ++redraws; }));
    EXPECT_TRUE(action_named(*menu, "Show legend")->isChecked());
    EXPECT_TRUE(action_named(*menu, "Legend in the emptiest corner")->isChecked());

    action_named(*menu, "Legend bottom left")->trigger();
    EXPECT_EQ(redraws, 1);
    redraw_content(graph, Qt::AlignTop | Qt::AlignRight);
    EXPECT_EQ(graph.legend_alignment(), Qt::AlignBottom | Qt::AlignLeft);
    EXPECT_TRUE(graph.legend_visible());

    action_named(*menu, "Show legend")->trigger();  // unchecks it
    EXPECT_FALSE(graph.legend_visible());
    redraw_content(graph, Qt::AlignBottom | Qt::AlignRight);
    EXPECT_FALSE(graph.legend_visible());
    EXPECT_EQ(redraws, 2);

    // A fresh menu shows the graph's state; choosing a place shows the legend again.
    menu.reset(legend_menu(figure, 1, [&] { ++redraws; }));
    EXPECT_FALSE(action_named(*menu, "Show legend")->isChecked());
    EXPECT_TRUE(action_named(*menu, "Legend bottom left")->isChecked());
    action_named(*menu, "Legend in the emptiest corner")->trigger();
    EXPECT_TRUE(graph.legend_visible());
    EXPECT_EQ(graph.legend_alignment(), Qt::AlignBottom | Qt::AlignRight);  // the last placement
    EXPECT_EQ(figure.graph(0).legend_alignment(), Qt::AlignTop | Qt::AlignRight);  // other graphs untouched
}

}  // namespace
}  // namespace velorin::gui
