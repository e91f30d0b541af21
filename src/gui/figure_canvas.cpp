// SPDX-License-Identifier: MIT
#include "gui/figure_canvas.h"

#include <QTimer>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include "gui/figure.h"

namespace velorin::gui {

// The surface joins a zero-margin layout, so it fills the whole canvas; its 200 × 150 minimum
// keeps the graphs from collapsing when the window is squeezed.
FigureCanvas::FigureCanvas(Figure& figure, QWidget* parent) : QWidget(parent), figure_(figure) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    QCustomPlot* surface = figure_.surface();
    surface->setMinimumSize(200, 150);
    layout->addWidget(surface);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// content_redrawn fires on every request, even one merged into a pending repaint. The flag is
// cleared before redraw_now, so a request made during that repaint schedules one more.
void FigureCanvas::request_redraw() {
    emit content_redrawn();
    if (redraw_pending_) return;
    redraw_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        redraw_pending_ = false;
        redraw_now();
    });
}

void FigureCanvas::redraw_now() {
    // rpQueuedRefresh rebuilds the plot now but leaves the widget's repaint to the event loop;
    // redraw_count_ counts these calls, not requests.
    figure_.surface()->replot(QCustomPlot::rpQueuedRefresh);
    ++redraw_count_;
}

// Layouts start from the figure's size in inches at 100 pixels per inch.
QSize FigureCanvas::sizeHint() const { return figure_.preferred_pixel_size(); }

}  // namespace velorin::gui
