// SPDX-License-Identifier: MIT
// The "Input preview" tab: the decay and the IRF on one axis in record time
// with the analysis window and both background windows shaded, or every curve
// of each file in two separate graphs.
//
// On the one-axis view the window edges are cursors: a drag snaps to whole bins
// and reports the control value the edge stands for through cursor_dragged;
// the controls stay the one source of truth, so a drag takes effect when the
// window hands the new settings back through show_inputs.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <QCursor>
#include <QString>
#include <QWidget>

#include "gui/dialogs.h"
#include "histogram_file_io/loaded_curve.h"

class QComboBox;
class QCPAbstractItem;
class QMouseEvent;
class QStackedWidget;

namespace velorin::gui {

class Figure;
class Graph;
class PlotPanel;

// What the preview draws: the curves and the settings that place the windows.
// The pointers are read during show_inputs only; nullptr means "none loaded".
struct PreviewInputs {
    const histogram_file_io::LoadedCurve* decay = nullptr;  // the decay to fit
    const std::vector<histogram_file_io::LoadedCurve>* decay_curves = nullptr;  // every curve of its file
    const histogram_file_io::LoadedCurve* irf = nullptr;  // the measured IRF
    const std::vector<histogram_file_io::LoadedCurve>* irf_curves = nullptr;
    double dt = 0.0;               // ns per bin, at full precision
    int start_bin = 0;             // first analysis bin, in bins of the record
    double record_stop_ns = 0.0;   // maxtime: the fit window's exclusive end, ns of record time
    bool background = false;       // background subtraction on: both background windows are drawn
    int background_start = 0;      // decay background window [start, stop), bins from the first analysis bin
    int background_stop = 0;
    int irf_background_start = 0;  // IRF background window, bins from the first analysis bin plus the IRF shift
    int irf_background_stop = 0;
    bool gaussian_irf = false;     // the synthetic Gaussian replaces the measured IRF
    double irf_sigma_ns = 0.0;
    double offset_irf = 0.0;       // bins: the Gaussian's centre or the measured IRF's shift
    bool auto_offset = false;      // the shift is searched: the IRF background is drawn unshifted
};

// The window edges shown as cursors, each standing for one control.
enum class PreviewCursor {
    analysis_start,        // start_data: a bin of the record
    analysis_stop,         // maxtime: the exclusive stop bin of the record, as ns
    background_start,      // background_start_bin: bins from the first analysis bin
    background_stop,       // background_stop_bin
    irf_background_start,  // irf_background_start_bin: bins from the first analysis bin plus the IRF shift
    irf_background_stop,   // irf_background_stop_bin
};
inline constexpr std::array<PreviewCursor, 6> PREVIEW_CURSORS = {
    PreviewCursor::analysis_start,   PreviewCursor::analysis_stop,        PreviewCursor::background_start,
    PreviewCursor::background_stop,  PreviewCursor::irf_background_start, PreviewCursor::irf_background_stop};

// Where a cursor stands, in bins of the record (fractional for a shifted IRF
// window): the one rule the shading, the cursors and the controls' ns notes share.
double cursor_record_bin(PreviewCursor cursor, const PreviewInputs& inputs);
// The control value a cursor dropped at `time_ns` of record time stands for:
// the nearest whole bin, kept inside the record and the fit window and before
// (or after) the window's other edge. analysis_stop gives the exclusive stop
// bin of the record (the caller turns it into maxtime with stop_time_ns).
// `record_bins` is the decay's bin count; needs dt > 0.
int snapped_cursor_value(PreviewCursor cursor, double time_ns, const PreviewInputs& inputs, std::size_t record_bins);
// The smallest record stop time whose stop bin (backend::stop_bin) is `bin`:
// bin × dt, raised by ulps where the division rounds below the bin.
double stop_time_ns(int bin, double dt);
// The note beside a bin control: its record bin and its time in ns of record
// time ("bin 3370 · 13.48 ns"); empty when dt is not a positive number.
QString record_time_note(double record_bin, double dt);

class InputPreview : public QWidget {
    Q_OBJECT
public:
    // `dialogs` answers the message boxes of both plot panels.
    explicit InputPreview(const Dialogs& dialogs, QWidget* parent = nullptr);
    ~InputPreview() override;
    InputPreview(const InputPreview&) = delete;
    InputPreview& operator=(const InputPreview&) = delete;

    // Redraws both views from `inputs` (during a cursor drag the one-axis view
    // keeps its axis ranges, so the drag does not rescale under the mouse).
    void show_inputs(const PreviewInputs& inputs);

    // The views: the one-axis graph (default) and the two separate graphs
    // (decay above, IRF below), their panels, and the selector between them.
    Graph& alignment_graph() const;
    Graph& separate_graph(int index) const;
    Figure& alignment_figure() const { return *alignment_figure_; }
    Figure& separate_figure() const { return *separate_figure_; }
    PlotPanel* alignment_panel() const { return alignment_panel_; }
    PlotPanel* separate_panel() const { return separate_panel_; }
    QComboBox* view_selector() const { return view_selector_; }
    QWidget* current_view() const;

    // Cursors. The ones shown follow the shading: the background cursors only
    // with background subtraction, the IRF's only with a measured IRF.
    bool cursor_shown(PreviewCursor cursor) const;
    // Where the cursor is drawn, ns of record time; absent when not shown.
    std::optional<double> cursor_time(PreviewCursor cursor) const;
    // The cursor under a point of the plot surface (pixels), within a few
    // pixels of its line; the nearest one when several are.
    std::optional<PreviewCursor> cursor_at(const QPoint& pixel) const;
    // The drag a mouse does, for a caller without a mouse: moves the cursor to
    // `time_ns` snapped to a bin and reports its value. False when it is not shown.
    bool drag_cursor(PreviewCursor cursor, double time_ns);
    // The cursor being dragged by the mouse, if any.
    std::optional<PreviewCursor> dragged_cursor() const { return dragged_; }

signals:
    // A cursor was dragged to a new bin: `value` as snapped_cursor_value gives it.
    void cursor_dragged(velorin::gui::PreviewCursor cursor, int value);

private:
    void draw_alignment(Graph& graph);
    void draw_decay(Graph& graph);
    void draw_irf(Graph& graph);
    void draw_cursors();
    // The cursors alone drawn anew (a hover or a drag began or ended).
    void draw_cursors_again();
    void mouse_pressed(QMouseEvent* event);
    void mouse_moved(QMouseEvent* event);
    void mouse_released(QMouseEvent* event);

    std::unique_ptr<Figure> separate_figure_;   // 8 × 6 in, 2 × 1: decay above, IRF below
    std::unique_ptr<Figure> alignment_figure_;  // 8 × 6 in, 1 × 1
    PlotPanel* separate_panel_ = nullptr;
    PlotPanel* alignment_panel_ = nullptr;
    QComboBox* view_selector_ = nullptr;
    QStackedWidget* views_ = nullptr;

    PreviewInputs inputs_;  // of the last show_inputs; its pointers are not kept valid past it
    std::size_t record_bins_ = 0;  // of the decay shown; 0: none
    std::array<std::optional<double>, PREVIEW_CURSORS.size()> cursor_times_;  // ns, of the drawn cursors
    std::optional<PreviewCursor> dragged_;
    std::optional<PreviewCursor> hovered_;
    std::vector<QCPAbstractItem*> cursor_items_;  // owned by the surface
    QCursor mode_cursor_;          // the surface's mouse cursor before a cursor was hovered
    int saved_interactions_ = 0;   // the surface's pan/zoom interactions, off during a drag
    int saved_selection_mode_ = 0;
};

}  // namespace velorin::gui
