// SPDX-License-Identifier: MIT
#include "gui/navigation_toolbar.h"

#include <QAction>
#include <QActionGroup>
#include <QStyle>
#include <QTimer>
#include <qcustomplot.h>

#include "gui/figure.h"
#include "gui/figure_canvas.h"

namespace velorin::gui {

NavigationToolbar::NavigationToolbar(FigureCanvas& canvas, QWidget* parent) : QToolBar(parent), canvas_(canvas) {
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIconSize(QSize(16, 16));

    home_ = addAction(style()->standardIcon(QStyle::SP_DirHomeIcon), QStringLiteral("Home"), this, &NavigationToolbar::home);
    home_->setToolTip(QStringLiteral("Reset the original view"));
    back_ = addAction(style()->standardIcon(QStyle::SP_ArrowBack), QStringLiteral("Back"), this, &NavigationToolbar::back);
    back_->setToolTip(QStringLiteral("Back to the previous view"));
    forward_ = addAction(style()->standardIcon(QStyle::SP_ArrowForward), QStringLiteral("Forward"), this,
                         &NavigationToolbar::forward);
    forward_->setToolTip(QStringLiteral("Forward to the next view"));
    addSeparator();
    pan_ = addAction(QStringLiteral("Pan"));
    pan_->setCheckable(true);
    pan_->setToolTip(QStringLiteral("Drag to pan; the mouse wheel zooms"));
    zoom_ = addAction(QStringLiteral("Zoom"));
    zoom_->setCheckable(true);
    zoom_->setToolTip(QStringLiteral("Drag a rectangle to zoom into"));
    // `triggered` passes the new checked state, so unchecking the active mode selects no mode.
    // set_mode then keeps pan and zoom exclusive.
    connect(pan_, &QAction::triggered, this, [this](bool on) { set_mode(on ? pan_ : nullptr); });
    connect(zoom_, &QAction::triggered, this, [this](bool on) { set_mode(on ? zoom_ : nullptr); });
    addSeparator();
    save_ = addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Save"), this,
                      &NavigationToolbar::save_figure);
    save_->setToolTip(QStringLiteral("Save the figure as an image"));

    QCustomPlot* surface = canvas_.figure().surface();
    connect(surface, &QCustomPlot::mousePress, this, [this](QMouseEvent*) {
        // The view before the first pan or zoom becomes the home entry when the history is still
        // empty.
        if (pan_->isChecked() || zoom_->isChecked()) ensure_home_recorded();
    });
    // The surface applies a drag or a rectangle zoom while it handles the release,
    // so the new view is read one event-loop turn later.
    connect(surface, &QCustomPlot::mouseRelease, this, [this](QMouseEvent*) {
        if (pan_->isChecked() || zoom_->isChecked()) QTimer::singleShot(0, this, &NavigationToolbar::push_current_view);
    });
    connect(surface, &QCustomPlot::mouseWheel, this, [this](QWheelEvent*) {
        // Wheel zoom is recorded only in pan mode, matching set_mode, which enables iRangeZoom for
        // pan alone.
        if (!pan_->isChecked()) return;
        ensure_home_recorded();
        QTimer::singleShot(0, this, &NavigationToolbar::push_current_view);
    });
    // The program's own drawing is the home view of the new history.
    connect(&canvas_, &FigureCanvas::content_redrawn, this, [this] {
        // Each program redraw starts a one-entry history at position 0, which disables Back and
        // Forward.
        history_.assign(1, current_view());
        position_ = 0;
        update_actions();
    });
    update_actions();
}

NavigationToolbar::View NavigationToolbar::current_view() const {
    View view;
    Figure& figure = canvas_.figure();
    // A view holds one set of axis ranges per graph, in graph order; push_current_view compares
    // views with ==.
    for (int i = 0; i < figure.graph_count(); ++i) {
        const QCPRange x = figure.graph(i).x_axis()->range();
        const QCPRange y = figure.graph(i).y_axis()->range();
        view.push_back({x.lower, x.upper, y.lower, y.upper});
    }
    return view;
}

void NavigationToolbar::apply_view(const View& view) {
    Figure& figure = canvas_.figure();
    // Only graphs present in both the figure and the view are set. Extra graphs keep their ranges,
    // and extra view entries are ignored.
    for (int i = 0; i < figure.graph_count() && i < static_cast<int>(view.size()); ++i) {
        const AxisView& v = view[static_cast<std::size_t>(i)];
        figure.graph(i).x_axis()->setRange(v.x_lower, v.x_upper);
        figure.graph(i).y_axis()->setRange(v.y_lower, v.y_upper);
    }
    canvas_.redraw_now();
}

void NavigationToolbar::ensure_home_recorded() {
    if (history_.empty()) {
        history_.push_back(current_view());
        position_ = 0;
    }
}

void NavigationToolbar::push_current_view() {
    ensure_home_recorded();
    View view = current_view();
    // A click that changed nothing adds no entry. Example: with history [H, A, B] and position 1
    // after Back, a new view C resizes the history to [H, A], appends C, and sets the position to
    // 2.
    if (view == history_[position_]) return;
    history_.resize(position_ + 1);  // a new view drops the forward branch
    history_.push_back(std::move(view));
    position_ = history_.size() - 1;
    update_actions();
}

void NavigationToolbar::home() {
    if (history_.empty()) return;
    const View home_view = history_.front();
    // Home is pushed as a new entry instead of moving the position to 0, so Back returns to the
    // view before Home. When the view is already home, nothing is pushed.
    apply_view(home_view);
    push_current_view();
}

void NavigationToolbar::back() {
    if (history_.empty() || position_ == 0) return;
    // The entries after the position are kept, so Forward can return to them until a new view is
    // pushed.
    --position_;
    apply_view(history_[position_]);
    update_actions();
}

void NavigationToolbar::forward() {
    // With an empty history, 0 + 1 >= 0 holds, so the function returns here.
    if (position_ + 1 >= history_.size()) return;
    ++position_;
    apply_view(history_[position_]);
    update_actions();
}

void NavigationToolbar::set_mode(QAction* mode) {
    pan_->setChecked(mode == pan_);
    zoom_->setChecked(mode == zoom_);
    QCustomPlot* surface = canvas_.figure().surface();
    surface->setInteraction(QCP::iRangeDrag, mode == pan_);
    // Wheel zoom belongs to pan mode. A null mode turns off dragging, wheel zoom and rectangle
    // zoom, and restores the arrow cursor.
    surface->setInteraction(QCP::iRangeZoom, mode == pan_);
    surface->setSelectionRectMode(mode == zoom_ ? QCP::srmZoom : QCP::srmNone);
    surface->setCursor(mode == pan_ ? Qt::OpenHandCursor : (mode == zoom_ ? Qt::CrossCursor : Qt::ArrowCursor));
}

void NavigationToolbar::update_actions() {
    back_->setEnabled(!history_.empty() && position_ > 0);
    // Forward is enabled only while entries lie after the current position.
    forward_->setEnabled(position_ + 1 < history_.size());
}

void NavigationToolbar::save_figure() {
    const QString path = dialogs.save_file(this, QStringLiteral("Save the figure"), QString(),
                                           QStringLiteral("PNG images (*.png)"));
    // An empty path ends the save with nothing written.
    if (path.isEmpty()) return;
    try {
        canvas_.figure().save_png(path, SAVE_DPI);
    } catch (const std::exception& error) {
        dialogs.critical(this, QStringLiteral("Cannot save figure"), QString::fromStdString(error.what()));
    }
}

}  // namespace velorin::gui
