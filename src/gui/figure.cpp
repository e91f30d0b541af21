// SPDX-License-Identifier: MIT
#include "gui/figure.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <QBuffer>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QMouseEvent>
#include <QSvgGenerator>
#include <QTemporaryDir>
#include <qcustomplot.h>

#include "common/errors.h"
#include "common/file_replacement.h"

namespace velorin::gui {

namespace internal {

// Smallest rectangle holding every pixel that differs from the background.
QRect content_box(const QImage& image, QRgb background) {
    int left = image.width();
    int right = -1;
    int top = image.height();
    int bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] == background) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return image.rect();
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Records the surface's size whenever it is shown or resized while shown.
class ShownSizeWatcher : public QObject {
public:
    ShownSizeWatcher(QWidget* surface, QSize* shown_size) : QObject(surface), shown_size_(shown_size) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show || event->type() == QEvent::Resize) {
            const auto* widget = static_cast<QWidget*>(watched);
            if (widget->isVisible()) *shown_size_ = widget->size();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QSize* shown_size_;
};

}  // namespace internal

Figure::Figure(double width_inches, double height_inches, int rows, int columns)
    : rows_(std::max(rows, 1)), columns_(std::max(columns, 1)), width_inches_(width_inches),
      height_inches_(height_inches), plot_(new QCustomPlot), plot_alive_(plot_) {
    plot_->setAutoAddPlottableToLegend(false);
    plot_->setLocale(QLocale::c());  // full stop as decimal point whatever the user's locale
    plot_->setNoAntialiasingOnDrag(true);
    plot_->setAntialiasedElements(QCP::aePlottables | QCP::aeItems | QCP::aeLegendItems | QCP::aeScatters);
    plot_->resize(preferred_pixel_size());
    plot_->installEventFilter(new internal::ShownSizeWatcher(plot_, &last_shown_size_));
    QObject::connect(plot_, &QCustomPlot::beforeReplot, plot_, [this] { hide_items_of_hidden_graphs(); });

    QCPLayoutGrid* layout = plot_->plotLayout();
    layout->clear();
    auto* grid = new QCPLayoutGrid;
    grid_ = grid;
    layout->addElement(0, 0, grid);
    grid->setRowSpacing(8);
    grid->setColumnSpacing(12);

    // Graphs of one column share left and right margins so their axes line up.
    std::vector<QCPMarginGroup*> column_groups;
    for (int c = 0; c < columns_; ++c) column_groups.push_back(new QCPMarginGroup(plot_));

    for (int r = 0; r < rows_; ++r) {
        for (int c = 0; c < columns_; ++c) {
            auto* cell = new QCPLayoutGrid;
            grid->addElement(r, c, cell);
            cells_.push_back(cell);
            cell->setRowSpacing(0);
            QFont font = plot_->font();
            font.setPointSizeF(11.0);
            auto* title = new QCPTextElement(plot_, QString(), font);
            auto* rect = new QCPAxisRect(plot_);
            cell->addElement(0, 0, title);
            cell->addElement(1, 0, rect);
            cell->setRowStretchFactor(0, 0.001);
            rect->setMarginGroup(QCP::msLeft | QCP::msRight, column_groups[static_cast<std::size_t>(c)]);
            graphs_.push_back(std::make_unique<Graph>(plot_, rect, title));
        }
    }
}

Figure::~Figure() {
    graphs_.clear();
    delete plot_alive_.data();  // also when a canvas holds it: the canvas then shows nothing
}

void Figure::set_title(const QString& title, double font_size) {
    title_ = title;
    QCPLayoutGrid* layout = plot_->plotLayout();
    if (title.isEmpty()) {
        if (title_element_ != nullptr) {
            layout->remove(title_element_);
            layout->simplify();
            title_element_ = nullptr;
        }
        return;
    }
    if (title_element_ == nullptr) {
        layout->insertRow(0);
        title_element_ = new QCPTextElement(plot_, QString());
        layout->addElement(0, 0, title_element_);
        layout->setRowStretchFactor(0, 0.001);
    }
    QFont font = plot_->font();
    font.setPointSizeF(font_size);
    title_element_->setFont(font);
    title_element_->setText(title);
}

void Figure::set_enlarged(int index) {
    if (index < 0 || index >= graph_count()) index = -1;
    if (index == enlarged_) return;
    for (QCPLayoutGrid* cell : cells_) grid_->take(cell);
    grid_->simplify();
    if (index < 0) {
        for (int i = 0; i < graph_count(); ++i) {
            grid_->addElement(i / columns_, i % columns_, cells_[static_cast<std::size_t>(i)]);
            cells_[static_cast<std::size_t>(i)]->setVisible(true);
        }
    } else {
        // A cell out of the layout keeps its last place: hidden, it draws
        // nothing there (its axes, curves and legend follow its visibility).
        for (int i = 0; i < graph_count(); ++i) cells_[static_cast<std::size_t>(i)]->setVisible(i == index);
        grid_->addElement(0, 0, cells_[static_cast<std::size_t>(index)]);
    }
    enlarged_ = index;
    hide_items_of_hidden_graphs();
    plot_->plotLayout()->update(QCPLayoutElement::upLayout);
}

void Figure::hide_items_of_hidden_graphs() const {
    const QCPAxisRect* shown = enlarged_ < 0 ? nullptr : graphs_[static_cast<std::size_t>(enlarged_)]->axis_rect();
    for (int i = 0; i < plot_->itemCount(); ++i) {
        QCPAbstractItem* item = plot_->item(i);
        item->setVisible(shown == nullptr || item->clipAxisRect() == shown);
    }
}

int Figure::graph_at(const QPointF& position) const {
    for (int i = 0; i < graph_count(); ++i) {
        const QCPLayoutGrid* cell = cells_[static_cast<std::size_t>(i)];
        if (cell->realVisibility() && cell->outerRect().contains(position.toPoint())) return i;
    }
    return -1;
}

void Figure::enlarge_on_double_click(std::function<void()> redraw) {
    QObject::connect(plot_, &QCustomPlot::mouseDoubleClick, plot_, [this, redraw = std::move(redraw)](QMouseEvent* event) {
        const int under = graph_at(event->pos());
        if (under < 0) return;
        set_enlarged(enlarged_ < 0 ? under : -1);
        if (redraw) redraw();
    });
}

QSize Figure::preferred_pixel_size() const {
    return QSize(static_cast<int>(std::lround(width_inches_ * PIXELS_PER_INCH)),
                 static_cast<int>(std::lround(height_inches_ * PIXELS_PER_INCH)));
}

QSize Figure::current_pixel_size() const {
    if (plot_->isVisible()) return plot_->size();
    if (last_shown_size_.isValid()) return last_shown_size_;
    return preferred_pixel_size();
}

QImage Figure::render(double dpi) const {
    hide_items_of_hidden_graphs();
    const QSize size = current_pixel_size();
    const double scale = dpi / PIXELS_PER_INCH;
    const QImage full = plot_->toPixmap(size.width(), size.height(), scale).toImage().convertToFormat(QImage::Format_ARGB32);
    const QRgb background = full.isNull() ? qRgb(255, 255, 255) : full.pixel(0, 0);
    const int pad = static_cast<int>(std::lround(0.1 * dpi));
    const QRect box = internal::content_box(full, background).adjusted(-pad, -pad, pad, pad).intersected(full.rect());
    QImage cropped = full.copy(box);
    const int dots_per_metre = static_cast<int>(std::lround(dpi / 0.0254));
    cropped.setDotsPerMeterX(dots_per_metre);
    cropped.setDotsPerMeterY(dots_per_metre);
    return cropped;
}

namespace {

// Qt 5's SVG writer ignores clipping, so curves reaching past their graph's
// view (values at the log floor, a zoomed lifetime axis) would be drawn across
// the neighbouring graphs. For the SVG they are cut to the view here: in the
// axes' own scale (log10 on a log axis), where the view is a rectangle.
double to_view(double v, const QCPAxis* axis) {
    if (axis->scaleType() != QCPAxis::stLogarithmic) return v;
    return v > 0.0 ? std::log10(v) : std::numeric_limits<double>::quiet_NaN();
}
double from_view(double v, const QCPAxis* axis) {
    return axis->scaleType() == QCPAxis::stLogarithmic ? std::pow(10.0, v) : v;
}

QRectF view_box(const QCPAxis* x, const QCPAxis* y) {
    const double x0 = to_view(x->range().lower, x), x1 = to_view(x->range().upper, x);
    const double y0 = to_view(y->range().lower, y), y1 = to_view(y->range().upper, y);
    return QRectF(QPointF(std::min(x0, x1), std::min(y0, y1)), QPointF(std::max(x0, x1), std::max(y0, y1)));
}

// Liang–Barsky: the fractions [t0, t1] of the segment a → b inside `box`; false when no part is.
bool clip_segment(QPointF a, QPointF b, const QRectF& box, double& t0, double& t1) {
    t0 = 0.0;
    t1 = 1.0;
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x() - box.left(), box.right() - a.x(), a.y() - box.top(), box.bottom() - a.y()};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0) t0 = std::max(t0, t);
        else t1 = std::min(t1, t);
    }
    return t0 <= t1;
}

// The points (view coordinates) cut to `box`: drawn as a line, the visible
// pieces separated by NaN points (a gap for the plot); as markers only, the
// points inside.
std::vector<QPointF> clipped(const std::vector<QPointF>& points, const QRectF& box, bool line) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto finite = [](QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); };
    std::vector<QPointF> out;
    if (!line) {
        for (QPointF p : points)
            if (finite(p) && box.contains(p)) out.push_back(p);
        return out;
    }
    bool open = false;  // the last point pushed ends a piece that continues
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        double t0 = 0.0, t1 = 1.0;
        const QPointF a = points[i], b = points[i + 1];
        if (!finite(a) || !finite(b) || !clip_segment(a, b, box, t0, t1)) {
            open = false;
            continue;
        }
        const QPointF from = a + (b - a) * t0, to = a + (b - a) * t1;
        if (!open || t0 > 0.0) {
            if (!out.empty()) out.emplace_back(nan, nan);
            out.push_back(from);
        }
        out.push_back(to);
        open = t1 >= 1.0;
    }
    return out;
}

// While alive, every visible graph and curve of `plot` holds only what its
// view shows; the drawn data comes back after. Filled bands are left whole.
class CutToViews {
public:
    explicit CutToViews(QCustomPlot* plot) {
        std::vector<const QCPGraph*> filled;
        for (int i = 0; i < plot->graphCount(); ++i)
            if (const QCPGraph* target = plot->graph(i)->channelFillGraph()) {
                filled.push_back(plot->graph(i));
                filled.push_back(target);
            }
        for (int i = 0; i < plot->plottableCount(); ++i) {
            QCPAbstractPlottable* plottable = plot->plottable(i);
            if (!plottable->realVisibility()) continue;
            const QCPAxis* x = plottable->keyAxis();
            const QCPAxis* y = plottable->valueAxis();
            const QRectF box = view_box(x, y);
            if (auto* graph = qobject_cast<QCPGraph*>(plottable)) {
                if (std::find(filled.begin(), filled.end(), graph) != filled.end()) continue;
                std::vector<QPointF> points;
                for (const QCPGraphData& d : *graph->data()) points.emplace_back(to_view(d.key, x), to_view(d.value, y));
                auto cut = QSharedPointer<QCPGraphDataContainer>::create();
                double last_key = -std::numeric_limits<double>::infinity();
                for (QPointF p : clipped(points, box, graph->lineStyle() != QCPGraph::lsNone)) {
                    // A gap sits just after the piece before it: graphs keep their data sorted by key.
                    const double key = std::isfinite(p.x()) ? from_view(p.x(), x) : std::nextafter(last_key, INFINITY);
                    cut->add(QCPGraphData(key, std::isfinite(p.y()) ? from_view(p.y(), y) : p.y()));
                    last_key = key;
                }
                restore_.push_back([graph, whole = graph->data()] { graph->setData(whole); });
                graph->setData(cut);
            } else if (auto* curve = qobject_cast<QCPCurve*>(plottable)) {
                std::vector<QPointF> points;
                for (const QCPCurveData& d : *curve->data()) points.emplace_back(to_view(d.key, x), to_view(d.value, y));
                auto cut = QSharedPointer<QCPCurveDataContainer>::create();
                double t = 0.0;
                for (QPointF p : clipped(points, box, curve->lineStyle() != QCPCurve::lsNone))
                    cut->add(QCPCurveData(t++, std::isfinite(p.x()) ? from_view(p.x(), x) : p.x(),
                                          std::isfinite(p.y()) ? from_view(p.y(), y) : p.y()));
                restore_.push_back([curve, whole = curve->data()] { curve->setData(whole); });
                curve->setData(cut);
            }
        }
    }
    ~CutToViews() {
        for (const auto& undo : restore_) undo();
    }
    CutToViews(const CutToViews&) = delete;
    CutToViews& operator=(const CutToViews&) = delete;

private:
    std::vector<std::function<void()>> restore_;
};

// Every image is encoded in memory, then written like every other export
// (whole or not at all, never over a device or FIFO, the old file's mode kept).
void write_encoded(const QString& path, const QByteArray& bytes) {
    try {
        velorin::replace_file_contents(std::filesystem::path(QFile::encodeName(path).toStdString()),
                                       std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const MissingFileError& e) {
        throw FileAccessError(e.what());  // a missing folder is an access failure of the export
    }
}

}  // namespace

void Figure::save_png(const QString& path, double dpi) const {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(render(dpi)))
        throw FileAccessError("Cannot write the image " + path.toStdString() + ": " + writer.errorString().toStdString());
    write_encoded(path, png);
}

void Figure::save_svg(const QString& path) const {
    hide_items_of_hidden_graphs();
    const QSize size = current_pixel_size();
    QByteArray svg;
    QBuffer buffer(&svg);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(size);
    generator.setViewBox(QRect(QPoint(0, 0), size));
    generator.setResolution(static_cast<int>(PIXELS_PER_INCH));
    generator.setTitle(title_);
    QCPPainter painter;
    if (!painter.begin(&generator)) throw FileAccessError("Cannot draw the image " + path.toStdString());
    painter.setMode(QCPPainter::pmVectorized);
    painter.setMode(QCPPainter::pmNoCaching);
    painter.setMode(QCPPainter::pmNonCosmetic);
    {
        const CutToViews cut(plot_);
        plot_->toPainter(&painter, size.width(), size.height());
    }
    painter.end();
    write_encoded(path, svg);
}

void Figure::save_pdf(const QString& path) const {
    hide_items_of_hidden_graphs();
    // QCustomPlot's PDF writer wants a file name: it writes into a private
    // folder, and the bytes then replace the destination as any export does.
    const QSize size = current_pixel_size();
    QTemporaryDir scratch;
    const QString drawn = scratch.filePath(QStringLiteral("figure.pdf"));
    if (!scratch.isValid() || !plot_->savePdf(drawn, size.width(), size.height(), QCP::epNoCosmetic,
                                              QStringLiteral("Velorin"), title_))
        throw FileAccessError("Cannot draw the image " + path.toStdString());
    QFile file(drawn);
    if (!file.open(QIODevice::ReadOnly))
        throw FileAccessError("Cannot read back the image " + path.toStdString() + ": " + file.errorString().toStdString());
    write_encoded(path, file.readAll());
}

}  // namespace velorin::gui
