// SPDX-License-Identifier: MIT
// A figure shown in the window: the navigation toolbar, an optional row of
// controls (graph selector, residual display selector, X and Y scale buttons)
// and the canvas. The panel draws nothing itself; it only switches the axis
// scales of the selected graph.
#pragma once

#include <utility>
#include <vector>

#include <QStringList>
#include <QWidget>

#include "gui/dialogs.h"

class QComboBox;
class QPushButton;

namespace velorin::gui {

class Figure;
class FigureCanvas;
class Graph;
class NavigationToolbar;

class PlotPanel : public QWidget {
    Q_OBJECT
public:
    // (label, value) entries of the residual selector.
    using ResidualModes = std::vector<std::pair<QString, QString>>;

    // `figure` must outlive the panel. Without axis names there is no control row.
    explicit PlotPanel(Figure& figure, const QStringList& axis_names = {}, const ResidualModes& residual_modes = {},
                       QWidget* parent = nullptr);

    // Enables or disables the graph selector, both scale buttons and the
    // residual selector; nothing for a panel without graph names.
    void set_scale_controls_enabled(bool enabled);
    // Graphs (by index) that share one quantity on their X axes, such as the
    // time of a decay and of its residuals: switching the X scale of one
    // switches them all. Groups do not overlap.
    void link_x_scales(std::vector<int> graphs) { x_scale_groups_.push_back(std::move(graphs)); }
    // Button texts from the selected graph's scales ("X axis: log", …).
    void refresh_scale_buttons();

    // The graph at the selector's index, or nullptr.
    Graph* _selected_axis() const;
    // True when a line series, point collection or reference line of the graph
    // has a finite value > 0 in `dimension` ("x" or "y"); bands and texts do not count.
    static bool _has_positive_values(const Graph& graph, const QString& dimension);
    // Switches the selected graph's scale in `dimension` ("x" or "y") between
    // linear and log; refuses log without positive values, with a box.
    void _toggle_scale(const QString& dimension);

    Figure& figure;
    FigureCanvas* canvas;
    NavigationToolbar* toolbar;
    QStringList axis_names;
    ResidualModes residual_modes;
    QComboBox* axis_selector = nullptr;      // only with axis names
    QComboBox* residual_selector = nullptr;  // only with axis names and residual modes
    QPushButton* x_scale_button = nullptr;   // only with axis names
    QPushButton* y_scale_button = nullptr;   // only with axis names

    Dialogs dialogs = Dialogs::interactive();

private:
    std::vector<std::vector<int>> x_scale_groups_;
};

}  // namespace velorin::gui
