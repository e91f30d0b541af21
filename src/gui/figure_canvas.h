// SPDX-License-Identifier: MIT
// The widget that shows one figure. Redraws are deferred: any number of
// requests before the next event-loop turn give a single repaint, so a handler
// that redraws several graphs pays for one.
#pragma once

#include <QWidget>

namespace velorin::gui {

class Figure;

class FigureCanvas : public QWidget {
    Q_OBJECT
public:
    // Adopts the figure's drawing surface; the figure must outlive the canvas's use of it.
    explicit FigureCanvas(Figure& figure, QWidget* parent = nullptr);

    Figure& figure() const { return figure_; }

    // Schedules one repaint for the next event-loop turn (repeated requests merge).
    void request_redraw();
    // Repaints now (used by navigation, which must show each step at once).
    void redraw_now();
    // Number of repaints done through request_redraw / redraw_now.
    int redraw_count() const { return redraw_count_; }

    QSize sizeHint() const override;

signals:
    // The program has redrawn the content (not a navigation step): earlier views are stale.
    void content_redrawn();

private:
    Figure& figure_;
    bool redraw_pending_ = false;
    int redraw_count_ = 0;
};

}  // namespace velorin::gui
