// SPDX-License-Identifier: MIT
// InputPreview: where the window edges stand, how a dropped cursor snaps, the
// bin/ns notes, and a mouse drag on the one-axis view.
#include <cmath>
#include <vector>

#include <QMouseEvent>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include "gui/figure.h"
#include "gui/graph.h"
#include "gui/input_preview.h"
#include "gui/qt_test_app.h"
#include "laplace_fit_backend/decay_settings.h"

namespace velorin::gui {
namespace {

using C = PreviewCursor;

// 400 bins of 0.25 ns; fit window [20, 320); decay background [5, 15) and IRF
// background [2, 10) after the first analysis bin, the IRF shifted by 1.5 bins.
struct Record {
    histogram_file_io::LoadedCurve decay;
    histogram_file_io::LoadedCurve irf;
    std::vector<histogram_file_io::LoadedCurve> decay_curves, irf_curves;
    Record() {
        decay.path = "/data/decay.phd";
        decay.counts.assign(400, 3.0);
        decay.counts[100] = 5000.0;
        decay.bin_width_ns = 0.25;
        irf = decay;
        irf.path = "/data/irf.phd";
        irf.counts.assign(400, 0.0);
        irf.counts[90] = 800.0;
    }
    PreviewInputs inputs() const {
        PreviewInputs in;
        in.decay = &decay;
        in.decay_curves = &decay_curves;
        in.irf = &irf;
        in.irf_curves = &irf_curves;
        in.dt = 0.25;
        in.start_bin = 20;
        in.record_stop_ns = 80.0;
        in.background = true;
        in.background_start = 5;
        in.background_stop = 15;
        in.irf_background_start = 2;
        in.irf_background_stop = 10;
        in.offset_irf = 1.5;
        return in;
    }
};

TEST(InputPreviewRules, DroppedCursorSnapsToTheNearestBinInsideItsWindow) {
    const Record record;
    const PreviewInputs in = record.inputs();
    struct Case {
        C cursor;
        double time_ns;
        int value;
    };
    const Case cases[] = {
        {C::analysis_start, 10.1, 40},           // 40.4 bins
        {C::analysis_start, 10.13, 41},          // 40.52 bins
        {C::analysis_start, -3.0, 0},            // before the record
        {C::analysis_start, 95.0, 319},          // at or past the stop: one bin before it
        {C::analysis_stop, 60.05, 240},          // record stop bin
        {C::analysis_stop, 2.0, 21},             // not at or before the first analysis bin
        {C::analysis_stop, 500.0, 400},          // not past the record
        {C::background_start, 20 * 0.25 + 3.4 * 0.25, 3},  // window bins count from the first analysis bin
        {C::background_start, 40.0, 14},         // stays before its own stop
        {C::background_stop, 30.0, 100},
        {C::background_stop, 0.0, 6},            // stays after its own start
        {C::background_stop, 99.0, 300},         // inside the 300-bin fit window
        {C::irf_background_start, (20 + 1.5 + 4) * 0.25, 4},  // and, for the IRF, from its shift
        {C::irf_background_stop, (20 + 1.5 + 7.4) * 0.25, 7},
        {C::irf_background_stop, (20 + 1.5 + 1) * 0.25, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(snapped_cursor_value(c.cursor, c.time_ns, in, record.decay.counts.size()), c.value)
            << static_cast<int>(c.cursor) << " at " << c.time_ns << " ns";

    // A searched shift is not known before the fit: the IRF window is placed unshifted.
    PreviewInputs searched = in;
    searched.auto_offset = true;
    EXPECT_EQ(snapped_cursor_value(C::irf_background_start, (20 + 4) * 0.25, searched, 400), 4);
    EXPECT_DOUBLE_EQ(cursor_record_bin(C::irf_background_start, searched), 22.0);
    EXPECT_DOUBLE_EQ(cursor_record_bin(C::irf_background_start, in), 23.5);
    EXPECT_DOUBLE_EQ(cursor_record_bin(C::analysis_stop, in), 320.0);
}

TEST(InputPreviewRules, StopTimeOfABinGivesBackThatBin) {
    // A float32 bin width, the C153 file's 4 ps and a round one; every bin of a 65536-bin record.
    for (const double dt : {0.016000000759959221, 0.004, 0.128, 0.25}) {
        int raised = 0;
        for (int bin = 1; bin <= 65536; ++bin) {
            const double time = stop_time_ns(bin, dt);
            ASSERT_EQ(backend::stop_bin(time, dt), bin) << "dt " << dt << " bin " << bin;
            ASSERT_GE(time, bin * dt);
            ASSERT_LE(time, bin * dt * (1.0 + 1e-12));
            raised += time != bin * dt;
        }
        // Plain bin × dt is enough for most bins; the rise is for the rest.
        EXPECT_LT(raised, 65536) << dt;
    }
}

TEST(InputPreviewRules, NoteGivesTheRecordBinAndItsTime) {
    struct Case {
        double record_bin, dt;
        const char* text;
    };
    const Case cases[] = {
        {3370, 0.004, "bin 3370 · 13.48 ns"},
        {3371.5, 0.004, "bin 3371.5 · 13.486 ns"},
        {0, 0.25, "bin 0 · 0 ns"},
        {65536, 0.016000000759959221, "bin 65536 · 1048.58 ns"},
        {10, 0.0, ""},
        {10, std::nan(""), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(record_time_note(c.record_bin, c.dt), QString::fromUtf8(c.text)) << c.record_bin;
}

class InputPreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::qt_application();
        preview = std::make_unique<InputPreview>(Dialogs::interactive());
        preview->resize(900, 600);
        preview->show();
        inputs = record.inputs();
        // As the window does: the dragged value goes to the control, which redraws the preview.
        QObject::connect(preview.get(), &InputPreview::cursor_dragged, [this](C cursor, int value) {
            dragged.emplace_back(cursor, value);
            if (cursor == C::analysis_start) inputs.start_bin = value;
            if (cursor == C::analysis_stop) inputs.record_stop_ns = stop_time_ns(value, inputs.dt);
            if (cursor == C::background_start) inputs.background_start = value;
            if (cursor == C::background_stop) inputs.background_stop = value;
            if (cursor == C::irf_background_start) inputs.irf_background_start = value;
            if (cursor == C::irf_background_stop) inputs.irf_background_stop = value;
            preview->show_inputs(inputs);
        });
        preview->show_inputs(inputs);
        surface()->replot();
    }
    QCustomPlot* surface() const { return preview->alignment_figure().surface(); }
    QPoint pixel_of(double time_ns) const {
        const Graph& graph = preview->alignment_graph();
        return {static_cast<int>(std::lround(graph.x_axis()->coordToPixel(time_ns))),
                static_cast<int>(graph.axis_rect()->center().y())};
    }
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, button, held, Qt::NoModifier);
        QApplication::sendEvent(surface(), &event);
    }

    Record record;
    PreviewInputs inputs;
    std::unique_ptr<InputPreview> preview;
    std::vector<std::pair<C, int>> dragged;
};

TEST_F(InputPreviewTest, CursorsStandWhereTheShadedWindowsAre) {
    const Graph& graph = preview->alignment_graph();
    ASSERT_EQ(graph.bands().size(), 3u);
    EXPECT_EQ(preview->cursor_time(C::analysis_start), graph.bands()[0].x_from);
    EXPECT_EQ(preview->cursor_time(C::analysis_stop), graph.bands()[0].x_to);
    EXPECT_EQ(preview->cursor_time(C::background_start), graph.bands()[1].x_from);
    EXPECT_EQ(preview->cursor_time(C::background_stop), graph.bands()[1].x_to);
    EXPECT_EQ(preview->cursor_time(C::irf_background_start), graph.bands()[2].x_from);
    EXPECT_EQ(preview->cursor_time(C::irf_background_stop), graph.bands()[2].x_to);
    EXPECT_DOUBLE_EQ(*preview->cursor_time(C::irf_background_start), 23.5 * 0.25);

    // A Gaussian IRF has no background window, and without subtraction neither has the decay.
    inputs.gaussian_irf = true;
    preview->show_inputs(inputs);
    EXPECT_TRUE(preview->cursor_shown(C::background_stop));
    EXPECT_FALSE(preview->cursor_shown(C::irf_background_start));
    inputs.background = false;
    preview->show_inputs(inputs);
    EXPECT_TRUE(preview->cursor_shown(C::analysis_stop));
    EXPECT_FALSE(preview->cursor_shown(C::background_start));
    EXPECT_FALSE(preview->drag_cursor(C::background_start, 10.0));
    // No decay, no cursors.
    inputs.decay = nullptr;
    preview->show_inputs(inputs);
    for (C cursor : PREVIEW_CURSORS) EXPECT_FALSE(preview->cursor_shown(cursor));
}

TEST_F(InputPreviewTest, MouseDragMovesTheCursorBinByBinAndLeavesPanningAsItWas) {
    surface()->setInteraction(QCP::iRangeDrag, true);  // the toolbar's pan mode
    const QPoint from = pixel_of(*preview->cursor_time(C::background_stop));
    EXPECT_EQ(preview->cursor_at(from), C::background_stop);
    EXPECT_EQ(preview->cursor_at(from + QPoint(40, 0)), std::nullopt);

    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    EXPECT_EQ(preview->dragged_cursor(), C::background_stop);
    EXPECT_FALSE(surface()->interactions().testFlag(QCP::iRangeDrag));  // the drag moves the cursor, not the view
    const QCPRange view = preview->alignment_graph().x_axis()->range();
    const QPoint to = pixel_of(19.5);  // record bin 78: window bin 58
    mouse(QEvent::MouseMove, to, Qt::LeftButton);
    ASSERT_FALSE(dragged.empty());
    EXPECT_EQ(dragged.back(), std::pair(C::background_stop, 58));
    EXPECT_EQ(preview->alignment_graph().x_axis()->range(), view);  // the redraw keeps the view during a drag
    EXPECT_DOUBLE_EQ(*preview->cursor_time(C::background_stop), (20 + 58) * 0.25);
    mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
    EXPECT_EQ(preview->dragged_cursor(), std::nullopt);
    EXPECT_TRUE(surface()->interactions().testFlag(QCP::iRangeDrag));
    EXPECT_EQ(inputs.background_stop, 58);

    // Away from every cursor a press starts no drag.
    dragged.clear();
    mouse(QEvent::MouseButtonPress, pixel_of(50.0), Qt::LeftButton);
    mouse(QEvent::MouseMove, pixel_of(55.0), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, pixel_of(55.0), Qt::NoButton);
    EXPECT_TRUE(dragged.empty());
}

}  // namespace
}  // namespace velorin::gui
