// SPDX-License-Identifier: MIT
#include "gui/graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QFontMetrics>
#include <QPointer>
#include <qcustomplot.h>

namespace velorin::gui {

namespace internal {

// The figure is laid out at 100 pixels per inch; a point is 1/72 inch.
constexpr double PIXELS_PER_POINT = 100.0 / 72.0;

QColor with_opacity(QColor color, double opacity) {
    // Clamps the opacity, so 1.4 gives a fully opaque colour and -0.2 a fully transparent one.
    color.setAlphaF(std::clamp(opacity, 0.0, 1.0));
    return color;
}

QPen line_pen(const LineStyle& style) {
    QPen pen(with_opacity(style.color, style.opacity));
    // Widths are given in points; 1.5 pt becomes 1.5 × 100/72 ≈ 2.08 px.
    pen.setWidthF(style.width * PIXELS_PER_POINT);
    pen.setStyle(style.dashed ? Qt::DashLine : Qt::SolidLine);
    pen.setCapStyle(Qt::FlatCap);
    // With draw_line off, NoPen overrides any dash setting, so only the markers of the series
    // show.
    if (!style.draw_line) pen.setStyle(Qt::NoPen);
    return pen;
}

// Filled five-pointed star in the 6-unit box that custom scatter shapes use.
QPainterPath star_path() {
    QPainterPath path;
    constexpr double outer = 3.0;
    constexpr double inner = 1.2;
    // Ten vertices alternate between radius 3 (tips, even i) and radius 1.2 (notches), 36° apart,
    // starting straight up at -90°.
    for (int i = 0; i < 10; ++i) {
        const double radius = (i % 2 == 0) ? outer : inner;
        const double angle = -M_PI / 2.0 + i * M_PI / 5.0;
        const QPointF p(radius * std::cos(angle), radius * std::sin(angle));
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

QCPScatterStyle scatter_style(Marker marker, const QColor& color, double size_points) {
    // Marker sizes are in points as well; 6 pt becomes about 8.33 px.
    const double size = size_points * PIXELS_PER_POINT;
    switch (marker) {
        case Marker::none:
            return QCPScatterStyle(QCPScatterStyle::ssNone);
        case Marker::circle:
            return QCPScatterStyle(QCPScatterStyle::ssDisc, color, color, size);
        case Marker::star:
            return QCPScatterStyle(star_path(), QPen(color, 0.6), QBrush(color), size);
    }
    // Reached only by a Marker value outside the enumerators handled above, which then draws no
    // marker.
    return QCPScatterStyle(QCPScatterStyle::ssNone);
}

bool usable(double v, Scale scale) {
    // NaN and infinities never count; on a log scale zero and negative values are dropped too,
    // because they have no position there.
    return std::isfinite(v) && (scale == Scale::linear || v > 0.0);
}

// View limits for values already filtered for the scale; 5 % margins in the
// scale's own space, as data limits look cramped without them.
QCPRange view_range(double lo, double hi, bool any, Scale scale) {
    // With no usable value the range defaults to 1–10 on a log axis and 0–1 on a linear one.
    if (!any) return scale == Scale::log ? QCPRange(1.0, 10.0) : QCPRange(0.0, 1.0);
    if (scale == Scale::log) {
        double a = std::log10(lo);
        double b = std::log10(hi);
        // All values equal on a log axis widen to one decade: for 100, a = b = 2 becomes 1.5–2.5,
        // and with the pad, 1.45–2.55, i.e. about 28.2–354.8.
        if (a == b) {
            a -= 0.5;
            b += 0.5;
        }
        const double pad = 0.05 * (b - a);
        return QCPRange(std::pow(10.0, a - pad), std::pow(10.0, b + pad));
    }
    if (lo == hi) {
        // A single linear value widens by 5 % of itself (200 gives 190–210), or by ±1 when it is
        // 0.
        const double half = lo == 0.0 ? 1.0 : 0.05 * std::abs(lo);
        return QCPRange(lo - half, hi + half);
    }
    const double pad = 0.05 * (hi - lo);
    // For example, data from 0 to 10 gives a pad of 0.5 and a view from -0.5 to 10.5.
    return QCPRange(lo - pad, hi + pad);
}

// Starts at +inf/-inf so the first usable value sets both limits; `any` stays false when nothing
// was usable, and view_range checks it instead of reading the infinite limits.
struct Extent {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool any = false;
    void add(double v, Scale scale) {
        if (!usable(v, scale)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        any = true;
    }
};

// Tick labels that stay readable on a small graph and distinct at any span.
// The number of ticks follows the axis's length in pixels, so labels do not
// run into each other; where the labels of neighbouring ticks would read the
// same (a narrow span far from zero: 431.41, 431.42, … all "431.4" at four
// digits) the precision grows until they differ.
template <class Base>
class ReadableTicker : public Base {
public:
    explicit ReadableTicker(QCPAxis* axis) : axis_(axis) {}

    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision, QVector<double>& ticks,
                  QVector<double>* subTicks, QVector<QString>* tickLabels) override {
        // Tick count from the axis length: a 400 px wide axis at 95 px per label gives 4; 150 px
        // gives 1, raised to 2; 1000 px gives 10, capped at 5.
        int count = 5;
        if (axis_ != nullptr && axis_->axisRect() != nullptr) {
            const bool horizontal = axis_->orientation() == Qt::Horizontal;
            const int length = horizontal ? axis_->axisRect()->width() : axis_->axisRect()->height();
            const int spacing = horizontal ? 95 : 42;  // pixels a label needs along the axis
            if (length > 0) count = std::clamp(length / spacing, 2, 5);
        }
        // At least two labelled ticks, or the scale cannot be read.
        for (;; ++count) {
            this->setTickCount(count);
            Base::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
            if (ticks.size() >= 2 || count >= 8) break;
        }
        if (tickLabels == nullptr) return;
        // Adds one digit at a time, up to 15, until no two neighbouring labels read the same; only
        // neighbours are compared, since the ticks ascend.
        for (int p = precision + 1; p <= 15 && !distinct(*tickLabels); ++p)
            *tickLabels = this->createLabelVector(ticks, locale, formatChar, p);
        // Long labels on a short axis: every other tick until they fit.
        while (ticks.size() > 2 && !fits(*tickLabels)) {
            QVector<double> kept_ticks;
            QVector<QString> kept_labels;
            for (int i = 0; i < ticks.size(); i += 2) {
                kept_ticks.push_back(ticks[i]);
                kept_labels.push_back((*tickLabels)[i]);
            }
            ticks = kept_ticks;
            *tickLabels = kept_labels;
        }
    }

private:
    bool fits(const QVector<QString>& labels) const {
        // Without an axis or its rect there is nothing to measure, so the labels are taken to fit.
        if (axis_ == nullptr || axis_->axisRect() == nullptr) return true;
        const QFontMetrics metrics(axis_->tickLabelFont());
        if (axis_->orientation() == Qt::Horizontal) {
            int across = 0;
            // Horizontal: the label widths plus an 8 px gap each must fit in the rect's width;
            // vertical: each label needs its line height plus 2 px.
            for (const QString& label : labels) across += metrics.horizontalAdvance(label) + 8;
            return across <= axis_->axisRect()->width();
        }
        return labels.size() * (metrics.height() + 2) <= axis_->axisRect()->height();
    }

    static bool distinct(const QVector<QString>& labels) {
        for (int i = 1; i < labels.size(); ++i)
            if (labels[i] == labels[i - 1]) return false;
        return true;
    }

    // A QPointer becomes null if the axis is deleted, so generate then falls back to 5 ticks and
    // fits() accepts the labels.
    QPointer<QCPAxis> axis_;
};

// Over fewer than 1.6 decades the log ticker falls back to evenly spaced
// ticks (90, 95, 100, …), which "10ⁿ" labels without decimals cannot tell
// apart: those get plain numbers with 4 significant digits.
void fit_log_labels(QCPAxis* axis) {
    if (axis->scaleType() != QCPAxis::stLogarithmic) return;
    const QCPRange range = axis->range();
    // For example, 90–200 spans log10(2.22) ≈ 0.35 decades and gets "gb" with 4 digits, while
    // 1–1000 spans 3 decades and gets "eb" with precision 0; a lower bound that is not above zero
    // counts as few decades.
    const bool few_decades = !(range.lower > 0.0) || std::log10(range.upper / range.lower) < 1.6;
    axis->setNumberFormat(few_decades ? QStringLiteral("gb") : QStringLiteral("eb"));
    axis->setNumberPrecision(few_decades ? 4 : 0);
}

}  // namespace internal

QString scale_name(Scale scale) { return scale == Scale::log ? QStringLiteral("log") : QStringLiteral("linear"); }

Graph::Graph(QCustomPlot* plot, QCPAxisRect* rect, QCPTextElement* title)
    : plot_(plot), rect_(rect), title_element_(title) {
    // The legend sits in the axis rect's inset layout, top right, over a mostly opaque white
    // background, and stays hidden until show_legend asks for it.
    legend_ = new QCPLegend;
    rect_->insetLayout()->addElement(legend_, Qt::AlignTop | Qt::AlignRight);
    legend_->setLayer(QStringLiteral("legend"));
    legend_->setBrush(QColor(255, 255, 255, 210));
    legend_->setBorderPen(QPen(QColor(0xcc, 0xcc, 0xcc)));
    legend_->setVisible(false);
    for (QCPAxis* axis : {x_axis(), y_axis()}) {
        axis->setNumberFormat(QStringLiteral("gb"));
        QFont font = axis->tickLabelFont();
        font.setPointSizeF(9.0);
        axis->setTickLabelFont(font);
        QFont label_font = axis->labelFont();
        label_font.setPointSizeF(10.0);
        axis->setLabelFont(label_font);
        // Reapplies the log label format on every range change, zoom included; the axis is the
        // connection's context, so the connection ends with the axis.
        QObject::connect(axis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), axis,
                         [axis](const QCPRange&) { internal::fit_log_labels(axis); });
    }
    // Leaves the graph empty, with linear axes and default ranges.
    clear();
}

void Graph::set_compact(bool compact) {
    compact_ = compact;
    for (QCPAxis* axis : {x_axis(), y_axis()}) {
        QFont font = axis->tickLabelFont();
        font.setPointSizeF(compact ? 8.0 : 9.0);
        axis->setTickLabelFont(font);
        QFont label_font = axis->labelFont();
        label_font.setPointSizeF(compact ? 8.5 : 10.0);
        axis->setLabelFont(label_font);
        axis->setLabelPadding(compact ? 2 : 5);
    }
    // Called after the loop because fit_y_label sets the y label font itself, overriding the size
    // just set here.
    fit_y_label();
    QFont title_font = title_element_->font();
    title_font.setPointSizeF(compact ? 9.5 : 11.0);
    title_element_->setFont(title_font);
}

void Graph::set_legend_alignment(Qt::Alignment alignment) {
    // The placed alignment is kept even while a pin is active, so removing the pin can restore it.
    placed_alignment_ = alignment;
    rect_->insetLayout()->setInsetAlignment(0, legend_pin_.value_or(alignment));  // the legend is the inset's only element
}

void Graph::set_legend_hidden(bool hidden) {
    legend_hidden_ = hidden;
    show_legend_if_wanted();
}

void Graph::pin_legend(std::optional<Qt::Alignment> corner) {
    legend_pin_ = corner;
    // nullopt removes the pin and returns the legend to the last alignment given to
    // set_legend_alignment.
    rect_->insetLayout()->setInsetAlignment(0, legend_pin_.value_or(placed_alignment_));
}

bool Graph::legend_visible() const { return legend_->visible(); }

Qt::Alignment Graph::legend_alignment() const { return rect_->insetLayout()->insetAlignment(0); }

QCPAxis* Graph::x_axis() const { return rect_->axis(QCPAxis::atBottom); }
QCPAxis* Graph::y_axis() const { return rect_->axis(QCPAxis::atLeft); }

void Graph::add_line(const std::vector<double>& x, const std::vector<double>& y, const LineStyle& style) {
    // Extra values in the longer vector are ignored; the kept copies feed rescale_to_data.
    const std::size_t n = std::min(x.size(), y.size());
    LineSeries series{std::vector<double>(x.begin(), x.begin() + n), std::vector<double>(y.begin(), y.begin() + n),
                      style};
    const QVector<double> qx(series.x.begin(), series.x.end());
    const QVector<double> qy(series.y.begin(), series.y.end());
    const QPen pen = internal::line_pen(style);
    const QCPScatterStyle scatter =
        internal::scatter_style(style.marker, internal::with_opacity(style.color, style.opacity), style.marker_size);

    // A graph with ascending x keeps adaptive sampling (long histograms); any
    // other order needs a parametric curve to keep the drawing order.
    QCPAbstractPlottable* plottable = nullptr;
    // Non-decreasing x can use a QCPGraph marked as already sorted; any other order uses a
    // QCPCurve, which keeps the given order of the points.
    if (std::is_sorted(series.x.begin(), series.x.end())) {
        auto* graph = plot_->addGraph(x_axis(), y_axis());
        graph->setData(qx, qy, true);
        graph->setPen(pen);
        graph->setLineStyle(style.draw_line ? QCPGraph::lsLine : QCPGraph::lsNone);
        graph->setScatterStyle(scatter);
        plottable = graph;
    } else {
        auto* curve = new QCPCurve(x_axis(), y_axis());
        curve->setData(qx, qy);
        curve->setPen(pen);
        curve->setLineStyle(style.draw_line ? QCPCurve::lsLine : QCPCurve::lsNone);
        curve->setScatterStyle(scatter);
        plottable = curve;
    }
    plottable->setName(style.label);
    // An empty label keeps the series out of the legend.
    if (!style.label.isEmpty()) plottable->addToLegend(legend_);
    lines_.push_back(std::move(series));
    rescale_to_data();
    show_legend_if_wanted();
}

void Graph::add_filled_band(const std::vector<double>& x, const std::vector<double>& low,
                            const std::vector<double>& high, const LineStyle& style) {
    // Both edges are truncated to the shortest of the three vectors.
    const auto n = static_cast<std::ptrdiff_t>(std::min({x.size(), low.size(), high.size()}));
    LineStyle unlabelled = style;  // the band is one legend entry
    unlabelled.label.clear();
    const LineSeries lower_series{{x.begin(), x.begin() + n}, {low.begin(), low.begin() + n}, unlabelled};
    const LineSeries upper_series{{x.begin(), x.begin() + n}, {high.begin(), high.begin() + n}, style};
    const QVector<double> qx(lower_series.x.begin(), lower_series.x.end());
    const QPen edge = internal::line_pen(style);
    auto* lower = plot_->addGraph(x_axis(), y_axis());
    lower->setData(qx, QVector<double>(lower_series.y.begin(), lower_series.y.end()), true);
    auto* upper = plot_->addGraph(x_axis(), y_axis());
    upper->setData(qx, QVector<double>(upper_series.y.begin(), upper_series.y.end()), true);
    upper->setBrush(internal::with_opacity(style.color, style.opacity));
    // The upper edge is filled down to the lower one; only the upper edge carries the label, so
    // the band shows as a single legend entry.
    upper->setChannelFillGraph(lower);
    for (QCPGraph* g : {lower, upper}) {
        g->setPen(edge);
        g->setLayer(QStringLiteral("grid"));  // under the data lines
    }
    upper->setName(style.label);
    if (!style.label.isEmpty()) upper->addToLegend(legend_);
    // Both edges are kept so that the full width of the band counts in the view range.
    lines_.push_back(lower_series);
    lines_.push_back(upper_series);
    rescale_to_data();
    show_legend_if_wanted();
}

void Graph::add_points(const std::vector<double>& x, const std::vector<double>& y, const PointStyle& style) {
    const std::size_t n = std::min(x.size(), y.size());
    PointCollection collection{{}, style};
    collection.positions.reserve(n);
    QVector<double> qx;
    QVector<double> qy;
    for (std::size_t i = 0; i < n; ++i) {
        collection.positions.push_back({x[i], y[i]});
        qx.push_back(x[i]);
        qy.push_back(y[i]);
    }
    // A curve with no connecting line, so the points are drawn in the given order as markers only.
    auto* curve = new QCPCurve(x_axis(), y_axis());
    curve->setData(qx, qy);
    curve->setLineStyle(QCPCurve::lsNone);
    curve->setPen(QPen(style.color));
    curve->setScatterStyle(internal::scatter_style(style.marker, style.color, style.size));
    curve->setName(style.label);
    if (!style.label.isEmpty()) curve->addToLegend(legend_);
    points_.push_back(std::move(collection));
    rescale_to_data();
    show_legend_if_wanted();
}

void Graph::add_horizontal_line(double y, const LineStyle& style) { add_reference_line(true, y, style); }

void Graph::add_vertical_line(double x, const LineStyle& style) { add_reference_line(false, x, style); }

void Graph::add_reference_line(bool horizontal, double position, const LineStyle& style) {
    auto* line = new QCPItemStraightLine(plot_);
    // Clipped to this rect, which is also how clear() finds the item to remove it.
    line->setClipAxisRect(rect_);
    line->setPen(internal::line_pen(style));
    // Along the line the position is a fraction of the axis rect, so the line
    // spans it at any zoom; across, it is in data coordinates.
    const auto along = QCPItemPosition::ptAxisRectRatio;
    const auto across = QCPItemPosition::ptPlotCoords;
    for (QCPItemPosition* p : {line->point1, line->point2}) {
        p->setAxes(x_axis(), y_axis());
        p->setAxisRect(rect_);
        p->setTypeX(horizontal ? along : across);
        p->setTypeY(horizontal ? across : along);
    }
    if (horizontal) {
        line->point1->setCoords(0.0, position);
        line->point2->setCoords(1.0, position);
    } else {
        line->point1->setCoords(position, 0.0);
        line->point2->setCoords(position, 1.0);
    }
    if (!style.label.isEmpty()) add_legend_proxy(style.label, internal::line_pen(style), Qt::NoBrush);
    // The position is kept so it counts in the range: a horizontal line at y = 5 stretches the y
    // view to include 5.
    reference_lines_.push_back({horizontal, position, style});
    rescale_to_data();
    show_legend_if_wanted();
}

void Graph::add_vertical_band(double x_from, double x_to, const QColor& color, double opacity, const QString& label) {
    auto* band = new QCPItemRect(plot_);
    band->setClipAxisRect(rect_);
    band->setLayer(QStringLiteral("grid"));  // under the data lines
    band->setPen(Qt::NoPen);
    band->setBrush(internal::with_opacity(color, opacity));
    for (QCPItemPosition* p : {band->topLeft, band->bottomRight}) {
        p->setAxes(x_axis(), y_axis());
        p->setAxisRect(rect_);
        p->setTypeX(QCPItemPosition::ptPlotCoords);
        // x is in data coordinates; y runs from 0 to 1 of the rect, so the band fills the full
        // height at any zoom.
        p->setTypeY(QCPItemPosition::ptAxisRectRatio);
    }
    band->topLeft->setCoords(x_from, 0.0);
    band->bottomRight->setCoords(x_to, 1.0);
    // The legend swatch is at least 30 % opaque, so a band at opacity 0.1 still shows clearly in
    // the legend.
    if (!label.isEmpty()) add_legend_proxy(label, Qt::NoPen, internal::with_opacity(color, std::max(opacity, 0.3)));
    // Both x edges count in the x range; the band adds nothing to the y range.
    bands_.push_back({x_from, x_to, color, opacity, label});
    rescale_to_data();
    show_legend_if_wanted();
}

// x and y are fractions of the axis rect, with y counted from the bottom; texts take no part in
// the view range.
void Graph::add_text(double x, double y, const QString& text) {
    auto* item = new QCPItemText(plot_);
    item->setClipAxisRect(rect_);
    item->position->setAxes(x_axis(), y_axis());
    item->position->setAxisRect(rect_);
    item->position->setType(QCPItemPosition::ptAxisRectRatio);
    item->position->setCoords(x, 1.0 - y);  // the surface counts y from the top
    item->setPositionAlignment(Qt::AlignCenter);
    item->setTextAlignment(Qt::AlignCenter);
    QFont font = item->font();
    font.setPointSizeF(10.0);
    item->setFont(font);
    item->setText(text);
    texts_.push_back({x, y, text});
}

void Graph::add_legend_proxy(const QString& label, const QPen& pen, const QBrush& brush) {
    // Items cannot sit in a legend; an empty series with the item's look can.
    auto* proxy = plot_->addGraph(x_axis(), y_axis());
    // The proxy holds no data, so only its legend icon is drawn; as a plottable of this rect,
    // clear() removes it too.
    proxy->setPen(pen);
    proxy->setBrush(brush);
    proxy->setName(label);
    proxy->addToLegend(legend_);
}

void Graph::set_title(const QString& title) {
    title_ = title;
    title_element_->setText(title);
    // An empty title also hides the title element.
    title_element_->setVisible(!title.isEmpty());
}

void Graph::set_x_label(const QString& label) { x_axis()->setLabel(label); }
void Graph::set_y_label(const QString& label) {
    y_label_ = label;
    fit_y_label();
}

void Graph::set_y_label_room(double pixels) {
    // Negative room is clamped to 0, and a room of 0 turns the fitting off.
    y_label_room_ = std::max(0.0, pixels);
    fit_y_label();
}

QString Graph::y_label_shown() const { return y_axis()->label(); }
double Graph::y_label_point_size() const { return y_axis()->labelFont().pointSizeF(); }

void Graph::fit_y_label() {
    constexpr double SMALLEST_POINTS = 6.5;
    QFont font = y_axis()->labelFont();
    font.setPointSizeF(compact_ ? 8.5 : 10.0);
    QString shown = y_label_;
    // For example, a 300 px label at 10 pt with 200 px of room scales to 10 × 200/300 × 0.98 ≈
    // 6.53 pt; the 2 % margin absorbs rounding in the metrics.
    if (y_label_room_ > 0.0 && !y_label_.isEmpty()) {
        const double width = QFontMetricsF(font).horizontalAdvance(y_label_);
        if (width > y_label_room_) {
            font.setPointSizeF(std::max(SMALLEST_POINTS, font.pointSizeF() * y_label_room_ / width * 0.98));
            const QFontMetricsF metrics(font);
            // If even the 6.5 pt floor is too wide, the label is cut with an ellipsis; y_label_
            // still holds the full text.
            if (metrics.horizontalAdvance(y_label_) > y_label_room_)
                shown = metrics.elidedText(y_label_, Qt::ElideRight, y_label_room_);
        }
    }
    y_axis()->setLabelFont(font);
    y_axis()->setLabel(shown);
}
QString Graph::x_label() const { return x_axis()->label(); }
// Returns the full label, not the possibly shortened one y_label_shown reports.
QString Graph::y_label() const { return y_label_; }

void Graph::show_legend(double font_size) {
    // The remembered size is what marks the legend as wanted; clear() forgets it.
    legend_font_size_ = font_size;
    QFont font = legend_->font();
    font.setPointSizeF(font_size);
    legend_->setFont(font);
    show_legend_if_wanted();
}

void Graph::show_legend_if_wanted() {
    // The legend shows only when it is wanted, not hidden, and has at least one entry.
    legend_->setVisible(!legend_hidden_ && legend_font_size_.has_value() && legend_->itemCount() > 0);
}

QStringList Graph::legend_labels() const {
    QStringList labels;
    // A hidden legend reports no labels even if it has entries.
    if (!legend_->visible()) return labels;
    for (int i = 0; i < legend_->itemCount(); ++i) {
        if (auto* item = qobject_cast<QCPPlottableLegendItem*>(legend_->item(i)))
            labels.push_back(item->plottable()->name());
    }
    return labels;
}

void Graph::show_grid(double opacity) {
    grid_opacity_ = opacity;
    // Pen width 0 draws a 1 px line; the sub-grid uses 60 % of the opacity, so 0.5 gives 0.3.
    QPen major(internal::with_opacity(QColor(0x80, 0x80, 0x80), opacity), 0.0, Qt::SolidLine);
    QPen minor(internal::with_opacity(QColor(0x80, 0x80, 0x80), opacity * 0.6), 0.0, Qt::SolidLine);
    for (QCPAxis* axis : {x_axis(), y_axis()}) {
        axis->grid()->setVisible(true);
        axis->grid()->setSubGridVisible(true);
        axis->grid()->setPen(major);
        axis->grid()->setSubGridPen(minor);
        axis->grid()->setZeroLinePen(major);
    }
}

void Graph::apply_scale(QCPAxis* axis, Scale scale) {
    if (scale == Scale::log) {
        axis->setScaleType(QCPAxis::stLogarithmic);
        // A new ticker each call; 8 sub-ticks mark 2 through 9 within each decade.
        auto ticker = QSharedPointer<internal::ReadableTicker<QCPAxisTickerLog>>::create(axis);
        ticker->setSubTickCount(8);
        axis->setTicker(ticker);
        // Applied at once, because the range may not change and so rangeChanged may not fire.
        internal::fit_log_labels(axis);
    } else {
        axis->setScaleType(QCPAxis::stLinear);
        axis->setTicker(QSharedPointer<internal::ReadableTicker<QCPAxisTicker>>::create(axis));
        axis->setNumberFormat(QStringLiteral("gb"));
        axis->setNumberPrecision(6);
    }
}

void Graph::set_x_scale(Scale scale) {
    x_scale_ = scale;
    apply_scale(x_axis(), scale);
    // Rescaled because a log axis drops non-positive values that a linear one keeps.
    rescale_to_data();
}

void Graph::set_y_scale(Scale scale) {
    y_scale_ = scale;
    apply_scale(y_axis(), scale);
    rescale_to_data();
}

void Graph::rescale_to_data() {
    internal::Extent xs;
    internal::Extent ys;
    const auto add_y = [&](double v) {
        // On a log y axis with a floor set, values at or below the floor are left out of the y
        // range.
        if (!(y_scale_ == Scale::log && y_limit_floor_ && v <= *y_limit_floor_)) ys.add(v, y_scale_);
    };
    for (const auto& line : lines_) {
        for (double v : line.x) xs.add(v, x_scale_);
        for (double v : line.y) add_y(v);
    }
    for (const auto& collection : points_) {
        for (const auto& p : collection.positions) {
            xs.add(p[0], x_scale_);
            add_y(p[1]);
        }
    }
    // A reference line counts only on the axis it crosses: horizontal lines extend y, vertical
    // lines extend x.
    for (const auto& line : reference_lines_) (line.horizontal ? ys : xs).add(line.position, line.horizontal ? y_scale_ : x_scale_);
    for (const auto& band : bands_) {
        xs.add(band.x_from, x_scale_);
        xs.add(band.x_to, x_scale_);
    }
    x_axis()->setRange(internal::view_range(xs.lo, xs.hi, xs.any, x_scale_));
    y_axis()->setRange(internal::view_range(ys.lo, ys.hi, ys.any, y_scale_));
}

void Graph::clear() {
    legend_->clearItems();
    legend_->setVisible(false);
    // Only plottables on this rect are removed, so other graphs on the same plot keep theirs.
    for (QCPAbstractPlottable* p : rect_->plottables()) plot_->removePlottable(p);
    // Every item of this graph is clipped to its rectangle.
    for (int i = plot_->itemCount() - 1; i >= 0; --i) {
        QCPAbstractItem* item = plot_->item(i);
        if (item->clipAxisRect() == rect_) plot_->removeItem(item);
    }
    lines_.clear();
    points_.clear();
    reference_lines_.clear();
    bands_.clear();
    texts_.clear();
    legend_font_size_.reset();
    grid_opacity_.reset();
    y_limit_floor_.reset();
    // Goes through the setters so the text elements and the stored labels are reset together.
    set_title({});
    set_x_label({});
    set_y_label({});
    for (QCPAxis* axis : {x_axis(), y_axis()}) {
        axis->grid()->setVisible(false);
        axis->grid()->setSubGridVisible(false);
    }
    x_scale_ = Scale::linear;
    y_scale_ = Scale::linear;
    apply_scale(x_axis(), Scale::linear);
    apply_scale(y_axis(), Scale::linear);
    rescale_to_data();
}

}  // namespace velorin::gui
