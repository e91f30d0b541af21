// SPDX-License-Identifier: MIT
#include "gui/legend_menu.h"

#include <memory>
#include <optional>
#include <utility>

#include <QActionGroup>
#include <QMenu>
#include <qcustomplot.h>

#include "gui/figure.h"
#include "gui/graph.h"

namespace velorin::gui {

// The graph is taken by reference and captured by reference in every lambda below, so the menu
// must not be used after the figure drops graph `index`. The menu has no parent;
// enable_legend_menu deletes it once exec returns.
QMenu* legend_menu(Figure& figure, int index, std::function<void()> redraw) {
    Graph& graph = figure.graph(index);
    auto* menu = new QMenu;
    QAction* shown = menu->addAction(QStringLiteral("Show legend"));
    shown->setCheckable(true);
    shown->setChecked(!graph.legend_hidden());
    // The menu is the connection's context object, so the lambda is disconnected when the menu is
    // destroyed. Unchecking hides the legend and checking shows it; `redraw` may be empty and is
    // then skipped.
    QObject::connect(shown, &QAction::toggled, menu, [&graph, redraw](bool on) {
        graph.set_legend_hidden(!on);
        if (redraw) redraw();
    });
    menu->addSeparator();
    auto* corners = new QActionGroup(menu);
    // The nullopt entry stands for no pin, which is the emptiest-corner placement that drawing
    // code chooses.
    const std::pair<QString, std::optional<Qt::Alignment>> places[] = {
        {QStringLiteral("Legend in the emptiest corner"), std::nullopt},
        {QStringLiteral("Legend top left"), Qt::AlignTop | Qt::AlignLeft},
        {QStringLiteral("Legend top right"), Qt::AlignTop | Qt::AlignRight},
        {QStringLiteral("Legend bottom left"), Qt::AlignBottom | Qt::AlignLeft},
        {QStringLiteral("Legend bottom right"), Qt::AlignBottom | Qt::AlignRight},
    };
    for (const auto& [label, corner] : places) {
        QAction* action = menu->addAction(label);
        action->setCheckable(true);
        // Exactly the entry equal to the graph's pin starts checked; the action group keeps the
        // entries exclusive, so choosing one unchecks the rest.
        action->setChecked(graph.legend_pin() == corner);
        corners->addAction(action);
        // `corner = corner` copies the structured binding into the lambda, which outlives this
        // loop iteration.
        QObject::connect(action, &QAction::triggered, menu, [&graph, corner = corner, redraw] {
            graph.pin_legend(corner);
            if (graph.legend_hidden()) graph.set_legend_hidden(false);  // choosing a place asks to see it
            if (redraw) redraw();
        });
    }
    return menu;
}

void enable_legend_menu(Figure& figure, std::function<void()> redraw) {
    QCustomPlot* surface = figure.surface();
    surface->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(surface, &QWidget::customContextMenuRequested, surface,
                     [&figure, surface, redraw = std::move(redraw)](const QPoint& at) {
                         // A negative index means the click hit no graph, and then no menu opens.
                         const int index = figure.graph_at(at);
                         if (index < 0) return;
                         std::unique_ptr<QMenu> menu(legend_menu(figure, index, redraw));
                         menu->exec(surface->mapToGlobal(at));
                     });
}

}  // namespace velorin::gui
