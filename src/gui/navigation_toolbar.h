// SPDX-License-Identifier: MIT
// Navigation of a figure's view: home, back and forward through earlier views,
// pan (drag; the wheel zooms), zoom to a rectangle, and saving the figure as a
// PNG image. Views are remembered per drawing: when the program redraws the
// figure, the history starts again.
#pragma once

#include <vector>

#include <QToolBar>

#include "gui/dialogs.h"

class QAction;
class QCPRange;

namespace velorin::gui {

class FigureCanvas;

class NavigationToolbar : public QToolBar {
    Q_OBJECT
public:
    explicit NavigationToolbar(FigureCanvas& canvas, QWidget* parent = nullptr);

    QAction* home_action() const { return home_; }
    QAction* back_action() const { return back_; }
    QAction* forward_action() const { return forward_; }
    QAction* pan_action() const { return pan_; }
    QAction* zoom_action() const { return zoom_; }
    QAction* save_action() const { return save_; }

    // Resolution of images saved from the toolbar.
    static constexpr double SAVE_DPI = 100.0;
    Dialogs dialogs = Dialogs::interactive();

    // Records the current view as the newest in the history (after a pan or zoom).
    void push_current_view();
    void home();
    void back();
    void forward();
    void save_figure();

private:
    struct AxisView {
        double x_lower, x_upper, y_lower, y_upper;
        bool operator==(const AxisView&) const = default;
    };
    using View = std::vector<AxisView>;

    View current_view() const;
    void apply_view(const View& view);
    void set_mode(QAction* mode);
    void ensure_home_recorded();
    void update_actions();

    FigureCanvas& canvas_;
    QAction* home_;
    QAction* back_;
    QAction* forward_;
    QAction* pan_;
    QAction* zoom_;
    QAction* save_;
    std::vector<View> history_;
    std::size_t position_ = 0;
};

}  // namespace velorin::gui
