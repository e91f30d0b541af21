// SPDX-License-Identifier: MIT
// One graph of a figure: an axis rectangle of the plotting surface plus a record
// of everything drawn into it. The record is what the program reads back (the
// plot panel's positive-value test, tests), so every drawing call keeps it in
// step with the drawn objects.
//
// Sizes follow the usual print conventions at the figure's 100 pixels per inch:
// line widths, marker sizes (diameters) and font sizes are in points.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include <QBrush>
#include <QColor>
#include <QPen>
#include <QStringList>
#include <QString>

class QCPAxis;
class QCPAxisRect;
class QCPLegend;
class QCPTextElement;
class QCustomPlot;

namespace velorin::gui {

// Axis scale. Its name ("linear" or "log") is what the scale buttons show.
enum class Scale { linear, log };
QString scale_name(Scale scale);

enum class Marker {
    none,    // no marker: a plain line
    circle,  // filled disc
    star,    // filled five-pointed star
};

struct LineStyle {
    QColor color{Qt::black};
    double width = 1.0;     // points
    double opacity = 1.0;   // 0 transparent … 1 opaque
    bool dashed = false;
    bool draw_line = true;  // false: markers only
    Marker marker = Marker::none;
    double marker_size = 0.0;  // points (diameter)
    QString label;          // legend label; empty: not in the legend
};

struct PointStyle {
    QColor color{Qt::black};
    Marker marker = Marker::circle;
    double size = 4.0;  // points (diameter)
    QString label;      // legend label; empty: not in the legend
};

// A line series: x and y in data units, drawn in the given order.
struct LineSeries {
    std::vector<double> x;
    std::vector<double> y;
    LineStyle style;
};

// A point collection: one (x, y) row per point (an N × 2 position table).
struct PointCollection {
    std::vector<std::array<double, 2>> positions;
    PointStyle style;
};

// A reference line across the whole graph: horizontal at a y level, or
// vertical at an x position.
struct ReferenceLine {
    bool horizontal = true;
    double position = 0.0;
    LineStyle style;
};

// A shaded band over the full height between two x positions.
struct VerticalBand {
    double x_from = 0.0;
    double x_to = 0.0;
    QColor color;
    double opacity = 1.0;
    QString label;
};

// Text at graph-relative coordinates: (0, 0) bottom left, (1, 1) top right.
struct TextNote {
    double x = 0.5;
    double y = 0.5;
    QString text;
};

class Graph {
public:
    // Binds to an axis rectangle and title element owned by `plot`.
    Graph(QCustomPlot* plot, QCPAxisRect* rect, QCPTextElement* title);
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Drawing. x and y must have the same length (the shorter length is used).
    void add_line(const std::vector<double>& x, const std::vector<double>& y, const LineStyle& style);
    void add_points(const std::vector<double>& x, const std::vector<double>& y, const PointStyle& style);
    void add_horizontal_line(double y, const LineStyle& style);
    void add_vertical_line(double x, const LineStyle& style);
    void add_vertical_band(double x_from, double x_to, const QColor& color, double opacity,
                           const QString& label = {});
    // The region between two curves over the same ascending x, filled in
    // style.color at style.opacity and edged by thin lines, under the data.
    void add_filled_band(const std::vector<double>& x, const std::vector<double>& low,
                         const std::vector<double>& high, const LineStyle& style);
    // Centred at (x, y) in graph-relative coordinates; lines split at '\n'.
    void add_text(double x, double y, const QString& text);

    void set_title(const QString& title);
    void set_x_label(const QString& label);
    void set_y_label(const QString& label);
    // Shows the legend of the labelled content, font size in points.
    void show_legend(double font_size);
    // Corner of the graph the legend sits in (top right unless set), unless
    // the user pinned it elsewhere.
    void set_legend_alignment(Qt::Alignment alignment);
    // The user's legend choices, kept through clear() and every redraw: the
    // legend hidden, or pinned to a corner (nullopt: where the drawing code
    // places it, with set_legend_alignment).
    void set_legend_hidden(bool hidden);
    bool legend_hidden() const { return legend_hidden_; }
    void pin_legend(std::optional<Qt::Alignment> corner);
    std::optional<Qt::Alignment> legend_pin() const { return legend_pin_; }
    // Whether the legend is drawn, and the corner it is drawn in.
    bool legend_visible() const;
    Qt::Alignment legend_alignment() const;
    // Grid lines on major and minor ticks of both axes.
    void show_grid(double opacity);

    // A logarithmic scale draws non-positive values at the graph's edge.
    void set_x_scale(Scale scale);
    void set_y_scale(Scale scale);
    Scale x_scale() const { return x_scale_; }
    Scale y_scale() const { return y_scale_; }

    // Smaller fonts for a graph that has little room (a small window): tick
    // labels 8 pt, axis labels 8.5 pt, title 9.5 pt instead of 9, 10 and 11.
    void set_compact(bool compact);
    bool compact() const { return compact_; }
    // The height in pixels the rotated y label may take (0: unlimited). A longer
    // label is set in a smaller font, down to 6.5 pt, then elided at its end;
    // y_label() keeps the full text.
    void set_y_label_room(double pixels);
    // The y label as drawn (possibly elided) and its font size in points.
    QString y_label_shown() const;
    double y_label_point_size() const;

    // On a log Y scale, values at or below `floor` are clipped stand-ins for
    // values a log axis cannot show: they are drawn, but the data limits leave
    // them out, so the view never spans empty decades down to the floor.
    void set_y_limit_floor(double floor) { y_limit_floor_ = floor; }

    // Recomputes the data limits from the current content and sets the view to
    // them (with a 5 % margin, in the scale's own space).
    void rescale_to_data();

    // Removes all content, title, labels, legend and grid; both scales linear.
    void clear();

    // Read back.
    const std::vector<LineSeries>& lines() const { return lines_; }
    const std::vector<PointCollection>& point_collections() const { return points_; }
    const std::vector<ReferenceLine>& reference_lines() const { return reference_lines_; }
    const std::vector<VerticalBand>& bands() const { return bands_; }
    const std::vector<TextNote>& texts() const { return texts_; }
    QString title() const { return title_; }
    QString x_label() const;
    QString y_label() const;
    std::optional<double> legend_font_size() const { return legend_font_size_; }
    std::optional<double> grid_opacity() const { return grid_opacity_; }
    // Labels in the legend, in drawing order (empty when no legend is shown).
    QStringList legend_labels() const;

    QCPAxisRect* axis_rect() const { return rect_; }
    QCPAxis* x_axis() const;
    QCPAxis* y_axis() const;

private:
    void apply_scale(QCPAxis* axis, Scale scale);
    void add_legend_proxy(const QString& label, const QPen& pen, const QBrush& brush);
    // A straight line across the whole axis rect at `position` (data coordinates).
    void add_reference_line(bool horizontal, double position, const LineStyle& style);
    void show_legend_if_wanted();

    QCustomPlot* plot_;
    QCPAxisRect* rect_;
    QCPTextElement* title_element_;
    QCPLegend* legend_ = nullptr;

    Scale x_scale_ = Scale::linear;
    Scale y_scale_ = Scale::linear;
    QString title_;
    std::optional<double> legend_font_size_;
    Qt::Alignment placed_alignment_ = Qt::AlignTop | Qt::AlignRight;  // the drawing code's choice
    bool legend_hidden_ = false;
    std::optional<Qt::Alignment> legend_pin_;
    std::optional<double> grid_opacity_;
    std::optional<double> y_limit_floor_;
    bool compact_ = false;
    QString y_label_;
    double y_label_room_ = 0.0;
    void fit_y_label();
    std::vector<LineSeries> lines_;
    std::vector<PointCollection> points_;
    std::vector<ReferenceLine> reference_lines_;
    std::vector<VerticalBand> bands_;
    std::vector<TextNote> texts_;
};

}  // namespace velorin::gui
