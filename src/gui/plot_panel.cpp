// SPDX-License-Identifier: MIT
#include "gui/plot_panel.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/figure.h"
#include "gui/figure_canvas.h"
#include "gui/graph.h"
#include "gui/navigation_toolbar.h"

namespace velorin::gui {

// Builds the canvas first, because the toolbar takes a reference to it, then stacks the toolbar,
// the optional control row and the canvas from top to bottom.
PlotPanel::PlotPanel(Figure& figure_, const QStringList& axis_names_, const ResidualModes& residual_modes_,
                     QWidget* parent)
    : QWidget(parent), figure(figure_), axis_names(axis_names_), residual_modes(residual_modes_) {
    canvas = new FigureCanvas(figure, this);
    toolbar = new NavigationToolbar(*canvas, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toolbar);

    // Without axis names the selectors and scale buttons are never created and stay null, so every
    // method that touches them checks axis_names or the pointer first.
    if (!axis_names.isEmpty()) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(6, 0, 6, 2);
        row->addWidget(new QLabel(QStringLiteral("Graph"), this));
        axis_selector = new QComboBox(this);
        axis_selector->addItems(axis_names);
        row->addWidget(axis_selector, 1);
        if (!residual_modes.empty()) {
            row->addWidget(new QLabel(QStringLiteral("Residual display"), this));
            residual_selector = new QComboBox(this);
            // Each entry shows its label and keeps its value as the item's data.
            for (const auto& [label, value] : residual_modes) residual_selector->addItem(label, value);
            residual_selector->setToolTip(QStringLiteral(
                "Changes only the residual graph; it never refits the data. The χ²/bin curve contains signed "
                "statistical residuals, whose squared mean is the displayed χ²/bin."));
            row->addWidget(residual_selector);
        }
        x_scale_button = new QPushButton(QStringLiteral("X axis: linear"), this);
        y_scale_button = new QPushButton(QStringLiteral("Y axis: linear"), this);
        row->addWidget(x_scale_button);
        row->addWidget(y_scale_button);
        layout->addLayout(row);

        // Picking another graph relabels both scale buttons from that graph's own scales.
        connect(axis_selector, qOverload<int>(&QComboBox::currentIndexChanged), this,
                [this](int) { refresh_scale_buttons(); });
        connect(x_scale_button, &QPushButton::clicked, this, [this] { _toggle_scale(QStringLiteral("x")); });
        connect(y_scale_button, &QPushButton::clicked, this, [this] { _toggle_scale(QStringLiteral("y")); });
    }
    // Stretch factor 1 gives the canvas all spare height, and the control row keeps its natural
    // size.
    layout->addWidget(canvas, 1);
    // The controls start disabled; the owner enables them once there is a graph to switch. Until
    // refresh_scale_buttons runs, both buttons read "linear".
    set_scale_controls_enabled(false);
}

void PlotPanel::set_scale_controls_enabled(bool enabled) {
    if (axis_names.isEmpty()) return;
    axis_selector->setEnabled(enabled);
    x_scale_button->setEnabled(enabled);
    y_scale_button->setEnabled(enabled);
    if (residual_selector != nullptr) residual_selector->setEnabled(enabled);
}

void PlotPanel::refresh_scale_buttons() {
    if (axis_names.isEmpty()) return;
    const Graph* graph = _selected_axis();
    if (graph == nullptr) return;
    x_scale_button->setText(QStringLiteral("X axis: ") + scale_name(graph->x_scale()));
    y_scale_button->setText(QStringLiteral("Y axis: ") + scale_name(graph->y_scale()));
}

Graph* PlotPanel::_selected_axis() const {
    if (axis_selector == nullptr) return nullptr;
    const int index = axis_selector->currentIndex();
    // The selector may list more names than the figure has graphs. For example, three names and
    // two graphs: index 2 yields nullptr, and the toggle does nothing.
    if (index < 0 || index >= figure.graph_count()) return nullptr;
    return &figure.graph(index);
}

bool PlotPanel::_has_positive_values(const Graph& graph, const QString& dimension) {
    const bool x = dimension == QLatin1String("x");
    // NaN, infinities, zero and negatives are all rejected, since a log axis can show none of
    // them.
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    for (const LineSeries& line : graph.lines()) {
        for (double v : x ? line.x : line.y)
            if (positive(v)) return true;
    }
    for (const PointCollection& collection : graph.point_collections()) {
        for (const auto& p : collection.positions)
            if (positive(p[x ? 0 : 1])) return true;
    }
    for (const ReferenceLine& line : graph.reference_lines()) {
        // A line spanning the graph covers positive values along its own direction.
        const bool spans_dimension = line.horizontal == x;
        if (spans_dimension || positive(line.position)) return true;
    }
    return false;
}

void PlotPanel::_toggle_scale(const QString& dimension) {
    Graph* graph = _selected_axis();
    if (graph == nullptr) return;
    const bool x = dimension == QLatin1String("x");
    const Scale current = x ? graph->x_scale() : graph->y_scale();
    // Log goes to linear; any other scale goes to log. Only the step to log is checked, so
    // returning to linear is always allowed.
    const Scale next = current == Scale::log ? Scale::linear : Scale::log;
    if (next == Scale::log && !_has_positive_values(*graph, dimension)) {
        dialogs.information(this, QStringLiteral("Logarithmic scale unavailable"),
                            QStringLiteral("The selected graph has no positive %1 values.").arg(x ? "X" : "Y"));
        return;
    }
    // The selected graph is always first. Only X switches spread to linked graphs; Y switches
    // touch the selected graph alone.
    std::vector<Graph*> changed = {graph};
    if (x) {
        const int selected = axis_selector->currentIndex();
        for (const std::vector<int>& group : x_scale_groups_) {
            // Groups without the selected index are skipped. Members outside the figure are
            // dropped, and the selected graph is not added a second time.
            if (std::find(group.begin(), group.end(), selected) == group.end()) continue;
            for (int index : group)
                if (index != selected && index >= 0 && index < figure.graph_count()) changed.push_back(&figure.graph(index));
        }
    }
    for (Graph* g : changed) {
        // A linked graph without positive times stays as it is.
        if (g != graph && next == Scale::log && !_has_positive_values(*g, dimension)) continue;
        if (x)
            g->set_x_scale(next);
        else
            g->set_y_scale(next);
        // Rescaling after the switch fits the view to the data under the new scale.
        g->rescale_to_data();
    }
    // Button texts come from the selected graph, and one redraw then shows every changed graph.
    refresh_scale_buttons();
    canvas->request_redraw();
}

}  // namespace velorin::gui

