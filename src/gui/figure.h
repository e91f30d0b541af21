// SPDX-License-Identifier: MIT
// A figure of the plotting layer: a preferred size in inches (100 pixels per
// inch on screen), a grid of graphs created row by row, an optional title over
// the whole figure, and PNG, SVG and PDF export. The layout keeps tick labels, axis labels
// and titles inside the figure at any size.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QPointer>
#include <QSize>
#include <QWidget>
#include <QString>

#include "gui/graph.h"

class QCPLayoutGrid;
class QCPTextElement;
class QCustomPlot;
class QImage;

namespace velorin::gui {

class Figure {
public:
    static constexpr double PIXELS_PER_INCH = 100.0;

    // width_inches × height_inches preferred size; rows × columns graphs (≥ 1 each).
    Figure(double width_inches, double height_inches, int rows, int columns);
    ~Figure();
    Figure(const Figure&) = delete;
    Figure& operator=(const Figure&) = delete;

    // Graphs in creation order (row by row).
    int graph_count() const { return static_cast<int>(graphs_.size()); }
    Graph& graph(int index) { return *graphs_.at(static_cast<std::size_t>(index)); }
    const Graph& graph(int index) const { return *graphs_.at(static_cast<std::size_t>(index)); }
    int rows() const { return rows_; }
    int columns() const { return columns_; }

    // Title over the whole figure (empty: none), font size in points.
    void set_title(const QString& title, double font_size = 12.0);
    QString title() const { return title_; }

    // Shows graph `index` alone over the whole figure (with its own title and
    // the figure's), or every graph in its place again for -1 (also for an
    // index out of range). Hidden graphs keep their content. The caller redraws.
    void set_enlarged(int index);
    // The graph shown alone, or -1.
    int enlarged() const { return enlarged_; }
    // The graph whose area (axes, labels and title included) holds `position`
    // in the drawing surface's pixels, among those shown; -1 when none.
    int graph_at(const QPointF& position) const;
    // From now on a double-click on a graph enlarges it, and a double-click on
    // the enlarged graph shows all again; `redraw` is called after each change.
    void enlarge_on_double_click(std::function<void()> redraw);

    // Preferred size in pixels (inches × 100).
    QSize preferred_pixel_size() const;
    // The size the figure is drawn at: its widget's size while shown; while
    // hidden (another tab), the size it had when last shown, for that is the
    // figure the user saw; never shown, the preferred size.
    QSize current_pixel_size() const;

    // The figure at its current size and layout, rendered at `dpi` dots per
    // inch (so dpi / 100 times its on-screen pixels) and cropped to the drawn
    // content with a 0.1-inch margin.
    QImage render(double dpi) const;
    // Writes render(dpi) as PNG with the resolution recorded in the file,
    // through velorin::replace_file_contents (whole or not at all, never over a
    // device or FIFO, an existing file's mode kept). Throws
    // velorin::FileAccessError when it cannot be encoded or written.
    void save_png(const QString& path, double dpi) const;
    // The figure at its current size and layout as vector graphics, uncropped,
    // one point per on-screen pixel; written as save_png writes (same throws).
    // Lines keep their widths: nothing is drawn as a one-pixel cosmetic pen.
    void save_svg(const QString& path) const;
    void save_pdf(const QString& path) const;

    // The drawing surface; the canvas adopts it as its child widget.
    QCustomPlot* surface() const { return plot_; }

private:
    int rows_;
    int columns_;
    double width_inches_;
    double height_inches_;
    QString title_;
    QCustomPlot* plot_;           // owned; handed to a canvas as its child widget
    QPointer<QWidget> plot_alive_;  // null once a parent widget has deleted the surface
    QCPTextElement* title_element_ = nullptr;
    // Items (reference lines, bands, texts) belong to no graph's layout cell:
    // those of hidden graphs are hidden by their clip rectangle before drawing.
    void hide_items_of_hidden_graphs() const;

    QCPLayoutGrid* grid_ = nullptr;      // rows × columns cells, one per graph
    std::vector<QCPLayoutGrid*> cells_;  // a graph's title above its axes, in creation order
    int enlarged_ = -1;
    QSize last_shown_size_;  // updated by a watcher on the surface's show and resize events
    std::vector<std::unique_ptr<Graph>> graphs_;
};

}  // namespace velorin::gui
