// SPDX-License-Identifier: MIT
// The plotting layer: read-back of drawn content, scales and data limits,
// clearing, deferred redraws, navigation history and PNG export.
#include <cmath>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QMouseEvent>
#include <QImageReader>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include "gui/figure.h"
#include "gui/figure_canvas.h"
#include "common/errors.h"
#include "gui/graph.h"
#include "gui/navigation_toolbar.h"
#include "gui/qt_test_app.h"

using velorin::gui::Figure;
using velorin::gui::FigureCanvas;
using velorin::gui::Graph;
using velorin::gui::LineStyle;
using velorin::gui::NavigationToolbar;
using velorin::gui::PointStyle;
using velorin::gui::Scale;

namespace {

// Calls velorin::test::qt_application before every test, so every Figure, canvas and toolbar below
// is built after that call.
class FigureTest : public ::testing::Test {
protected:
    void SetUp() override { velorin::test::qt_application(); }
};

TEST_F(FigureTest, GraphsAreCreatedRowByRowAtThePreferredSize) {
    // Two rows of three columns give six graphs. The expected 1000×700 is 100 pixels per unit of
    // the first two arguments, which the other tests also show: 4×3 and 6×4 figures.
    Figure figure(10.0, 7.0, 2, 3);
    EXPECT_EQ(figure.graph_count(), 6);
    EXPECT_EQ(figure.preferred_pixel_size(), QSize(1000, 700));
    // Row-major order: graph 1 sits right of graph 0, graph 3 below graph 0.
    figure.surface()->resize(1000, 700);
    // The axis rects only get their outer rects for the new size once the surface has replotted.
    // Without this step the positions compared below would be stale.
    figure.surface()->replot();
    const QRect g0 = figure.graph(0).axis_rect()->outerRect();
    const QRect g1 = figure.graph(1).axis_rect()->outerRect();
    const QRect g3 = figure.graph(3).axis_rect()->outerRect();
    EXPECT_LT(g0.left(), g1.left());
    EXPECT_EQ(g0.top(), g1.top());
    EXPECT_LT(g0.top(), g3.top());
}

// A double-click on a graph shows it alone over the figure; one on it again
// puts every graph back where it was. Hidden graphs draw nothing.
TEST_F(FigureTest, DoubleClickEnlargesAGraphAndAnotherRestoresTheGrid) {
    Figure figure(10.0, 7.0, 2, 2);
    // Counts calls of the callback given to enlarge_on_double_click. The test expects one call per
    // double-click, both when enlarging and when restoring.
    int redraws = 0;
    figure.enlarge_on_double_click([&] { ++redraws; });
    figure.surface()->resize(1000, 700);
    for (int g = 0; g < 4; ++g) {
        figure.graph(g).add_line({1, 2}, {1, 2}, LineStyle{});
        // Each graph gets one marker item, so items 0 to 3 belong to graphs 0 to 3 in that order.
        // items_shown relies on this order.
        figure.graph(g).add_vertical_line(1.5, LineStyle{});
    }
    figure.surface()->replot();
    // Visibility of every item on the surface, in item order, so the check covers markers that are
    // not children of any graph.
    const auto items_shown = [&] {
        std::vector<bool> shown;
        for (int i = 0; i < figure.surface()->itemCount(); ++i) shown.push_back(figure.surface()->item(i)->visible());
        return shown;
    };
    std::vector<QRect> grid;
    // The grid rects are taken before any enlarging, so the restore can be compared pixel for
    // pixel and the clicks can aim at each graph's old centre.
    for (int g = 0; g < 4; ++g) grid.push_back(figure.graph(g).axis_rect()->outerRect());
    // Sends a synthesized left double-click straight to the surface, then replots so the geometry
    // read afterwards is current.
    const auto double_click = [&](QPoint at) {
        QMouseEvent event(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(figure.surface(), &event);
        figure.surface()->replot();
    };

    // The centre of graph 3's grid rect selects graph 3. enlarged() then reports its index, and -1
    // once no graph is enlarged.
    double_click(grid[3].center());
    EXPECT_EQ(figure.enlarged(), 3);
    EXPECT_EQ(redraws, 1);
    const QRect alone = figure.graph(3).axis_rect()->outerRect();
    const QRect all = figure.surface()->viewport();  // the graph's title row takes the rest
    // The enlarged graph must take more than nine tenths of the viewport each way, e.g. wider than
    // 900 on a 1000-pixel-wide viewport.
    EXPECT_GT(alone.width(), all.width() * 9 / 10);
    EXPECT_GT(alone.height(), all.height() * 9 / 10);
    for (int g = 0; g < 3; ++g) EXPECT_FALSE(figure.graph(g).axis_rect()->realVisibility()) << g;
    // A marker line is no child of its graph: it follows its graph all the same,
    // also one drawn while a graph is enlarged.
    EXPECT_EQ(items_shown(), (std::vector<bool>{false, false, false, true}));
    // A marker added to hidden graph 1 while graph 3 is enlarged becomes item 4 and starts hidden,
    // like its graph.
    figure.graph(1).add_vertical_line(1.2, LineStyle{});
    figure.surface()->replot();
    EXPECT_EQ(items_shown(), (std::vector<bool>{false, false, false, true, false}));
    // While a graph is enlarged, a point inside another graph's old grid cell maps to the enlarged
    // graph.
    EXPECT_EQ(figure.graph_at(grid[0].center()), 3);  // the enlarged graph is all there is

    // (500, 350) is the centre of the 1000×700 surface, which lies inside the enlarged graph, so
    // this click restores the grid.
    double_click(QPoint(500, 350));
    EXPECT_EQ(figure.enlarged(), -1);
    EXPECT_EQ(redraws, 2);
    for (int g = 0; g < 4; ++g) {
        // The cast is needed because g is an int and the vector index is std::size_t.
        EXPECT_EQ(figure.graph(g).axis_rect()->outerRect(), grid[static_cast<std::size_t>(g)]) << g;
        EXPECT_TRUE(figure.graph(g).axis_rect()->realVisibility()) << g;
        EXPECT_EQ(figure.graph_at(grid[static_cast<std::size_t>(g)].center()), g);
    }
    // After the restore all five markers show again, including the one added while its graph was
    // hidden.
    EXPECT_EQ(items_shown(), std::vector<bool>(5, true));
}

TEST_F(FigureTest, DrawnContentReadsBack) {
    Figure figure(4, 3, 1, 1);
    Graph& graph = figure.graph(0);
    // By the checks below, the second and third values of this LineStyle are its width (1.5) and
    // its opacity (0.5), and the last is its legend label.
    graph.add_line({0, 1, 2}, {5, 6, 7}, LineStyle{QColor("#315b7d"), 1.5, 0.5, true, true, {}, 0, "Ch 1"});
    graph.add_points({1, 2}, {3, 4}, PointStyle{QColor("#9a3f36"), velorin::gui::Marker::star, 13, "corner"});
    graph.add_vertical_band(0.5, 1.5, QColor("#728a9e"), 0.14, "analysis window");
    graph.add_vertical_line(1.0, LineStyle{});
    graph.add_text(0.5, 0.5, "note");
    graph.show_legend(8);
    graph.show_grid(0.25);
    graph.set_title("T");
    graph.set_x_label("x");
    graph.set_y_label("y");

    ASSERT_EQ(graph.lines().size(), 1u);
    EXPECT_EQ(graph.lines()[0].y, (std::vector<double>{5, 6, 7}));
    EXPECT_DOUBLE_EQ(graph.lines()[0].style.width, 1.5);
    EXPECT_DOUBLE_EQ(graph.lines()[0].style.opacity, 0.5);
    ASSERT_EQ(graph.point_collections().size(), 1u);
    EXPECT_EQ(graph.point_collections()[0].positions[1], (std::array<double, 2>{2, 4}));
    ASSERT_EQ(graph.bands().size(), 1u);
    EXPECT_DOUBLE_EQ(graph.bands()[0].opacity, 0.14);
    ASSERT_EQ(graph.texts().size(), 1u);
    EXPECT_EQ(graph.texts()[0].text, "note");
    // Labels come back in the order their elements were added: line, point collection, band.
    EXPECT_EQ(graph.legend_labels(), (QStringList{"Ch 1", "corner", "analysis window"}));
    EXPECT_EQ(graph.legend_font_size(), 8.0);
    EXPECT_EQ(graph.grid_opacity(), 0.25);
    // show_grid also turns on the x axis's sub grid, not just the main grid.
    EXPECT_TRUE(graph.x_axis()->grid()->subGridVisible());
    EXPECT_EQ(graph.title(), "T");
    EXPECT_EQ(graph.x_label(), "x");
}

TEST_F(FigureTest, LogScaleLimitsIgnoreNonPositiveValuesAndClearResetsEverything) {
    Figure figure(4, 3, 1, 1);
    Graph& graph = figure.graph(0);
    // The y values mix zero, a negative and two positive values, so the limits on a log scale must
    // leave out the first and last.
    graph.add_line({1, 2, 3, 4}, {0.0, 10.0, 1000.0, -5.0}, LineStyle{});
    graph.set_y_scale(Scale::log);
    EXPECT_EQ(graph.y_scale(), Scale::log);
    EXPECT_EQ(graph.y_axis()->scaleType(), QCPAxis::stLogarithmic);
    // Limits from the positive values only, with a 5 % margin in decades.
    EXPECT_NEAR(std::log10(graph.y_axis()->range().lower), 1.0 - 0.1, 1e-9);
    EXPECT_NEAR(std::log10(graph.y_axis()->range().upper), 3.0 + 0.1, 1e-9);
    // A non-positive value stays in the content (drawn at the edge), not dropped.
    EXPECT_EQ(graph.lines()[0].y.size(), 4u);

    graph.set_y_scale(Scale::linear);
    // Back on linear scale every value counts: -5 to 1000 spans 1005, and the 5 % margin of 50.25
    // gives a lower limit of -55.25.
    EXPECT_NEAR(graph.y_axis()->range().lower, -5.0 - 0.05 * 1005.0, 1e-9);

    graph.set_x_scale(Scale::log);
    graph.set_title("T");
    graph.show_legend(8);
    // clear resets both scales to linear and removes the content, title and legend size. On this
    // one-graph figure it also leaves the surface with no plottables and no items.
    graph.clear();
    EXPECT_EQ(graph.x_scale(), Scale::linear);
    EXPECT_EQ(graph.y_scale(), Scale::linear);
    EXPECT_EQ(graph.x_axis()->scaleType(), QCPAxis::stLinear);
    EXPECT_TRUE(graph.lines().empty());
    EXPECT_TRUE(graph.title().isEmpty());
    EXPECT_FALSE(graph.legend_font_size().has_value());
    EXPECT_EQ(figure.surface()->plottableCount(), 0);
    EXPECT_EQ(figure.surface()->itemCount(), 0);
}

TEST_F(FigureTest, ClearingOneGraphLeavesTheOthers) {
    // Two graphs stacked in one column. The text and band of graph 1 are surface items, so
    // clearing graph 0 leaves exactly those two.
    Figure figure(4, 6, 2, 1);
    figure.graph(0).add_text(0.5, 0.5, "top");
    figure.graph(1).add_text(0.5, 0.5, "bottom");
    figure.graph(1).add_vertical_band(0, 1, Qt::gray, 0.2);
    figure.graph(0).clear();
    EXPECT_EQ(figure.surface()->itemCount(), 2);
    EXPECT_EQ(figure.graph(1).texts().size(), 1u);
}

TEST_F(FigureTest, RepeatedRedrawRequestsGiveOneRepaint) {
    Figure figure(4, 3, 1, 1);
    FigureCanvas canvas(figure);
    // Three requests before any event processing fold into a single redraw. The counter stays 0
    // until the event loop runs.
    canvas.request_redraw();
    canvas.request_redraw();
    canvas.request_redraw();
    EXPECT_EQ(canvas.redraw_count(), 0);  // deferred
    QCoreApplication::processEvents();
    EXPECT_EQ(canvas.redraw_count(), 1);
    canvas.request_redraw();
    QCoreApplication::processEvents();
    EXPECT_EQ(canvas.redraw_count(), 2);
}

TEST_F(FigureTest, NavigationWalksBackAndForwardAndHomeRestoresTheFirstView) {
    Figure figure(4, 3, 1, 1);
    FigureCanvas canvas(figure);
    NavigationToolbar toolbar(canvas);
    Graph& graph = figure.graph(0);
    graph.add_line({0, 10}, {0, 10}, LineStyle{});
    // The program's redraw also sets the home view and empties the history, so back starts
    // disabled.
    canvas.request_redraw();  // as the program does after drawing
    const QCPRange home_x = graph.x_axis()->range();
    EXPECT_FALSE(toolbar.back_action()->isEnabled());

    graph.x_axis()->setRange(2, 4);  // as a pan or zoom would
    // Each push stores the view as it is now, e.g. x from 2 to 4 and then from 3 to 5.
    toolbar.push_current_view();
    graph.x_axis()->setRange(3, 5);
    toolbar.push_current_view();
    EXPECT_TRUE(toolbar.back_action()->isEnabled());

    toolbar.back();
    EXPECT_DOUBLE_EQ(graph.x_axis()->range().lower, 2.0);
    toolbar.back();
    // Two steps back, from 3–5 to 2–4 and then to the home view, leave nothing further back.
    EXPECT_DOUBLE_EQ(graph.x_axis()->range().lower, home_x.lower);
    EXPECT_FALSE(toolbar.back_action()->isEnabled());
    toolbar.forward();
    // Two steps forward lead back to the newest view, 3–5.
    toolbar.forward();
    EXPECT_DOUBLE_EQ(graph.x_axis()->range().lower, 3.0);
    toolbar.home();
    EXPECT_DOUBLE_EQ(graph.x_axis()->range().lower, home_x.lower);

    // A redraw by the program starts a new history.
    toolbar.back();
    // The history is emptied at the request itself, with no event processing, as the checks right
    // after it show.
    canvas.request_redraw();
    EXPECT_FALSE(toolbar.back_action()->isEnabled());
    EXPECT_FALSE(toolbar.forward_action()->isEnabled());
}

TEST_F(FigureTest, ToolbarZoomRectangleAndPanRecordViewsAndSaveWritesAnImage) {
    Figure figure(6, 4, 1, 1);
    FigureCanvas canvas(figure);
    NavigationToolbar toolbar(canvas);
    // The canvas is shown at a fixed size, and the event loop runs after the redraw, so the axis
    // rect has real geometry for the synthetic mouse drags.
    canvas.resize(600, 400);
    canvas.show();
    Graph& graph = figure.graph(0);
    graph.add_line({0, 100}, {0, 100}, LineStyle{});
    canvas.request_redraw();
    QCoreApplication::processEvents();
    const QCPRange home_x = graph.x_axis()->range();
    const QRect area = graph.axis_rect()->rect();
    // Sends a synthesized mouse event straight to the surface. held is the set of buttons reported
    // as down during the event.
    const auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
        QMouseEvent event(type, at, Qt::LeftButton, held, Qt::NoModifier);
        QCoreApplication::sendEvent(figure.surface(), &event);
    };

    toolbar.zoom_action()->trigger();
    EXPECT_TRUE(toolbar.zoom_action()->isChecked());
    // The drag runs from the quarter point to the half point of the axis rect, so it covers a
    // quarter of its width. The new x range must therefore be under half the home range.
    const QPoint from = area.topLeft() + QPoint(area.width() / 4, area.height() / 4);
    const QPoint to = area.topLeft() + QPoint(area.width() / 2, area.height() / 2);
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(QEvent::MouseMove, to, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
    QCoreApplication::processEvents();
    EXPECT_LT(graph.x_axis()->range().size(), home_x.size() / 2);
    EXPECT_TRUE(toolbar.back_action()->isEnabled());

    // Checking pan unchecks zoom, so the drag below pans instead of drawing a zoom rectangle.
    toolbar.pan_action()->trigger();  // modes exclude each other
    EXPECT_FALSE(toolbar.zoom_action()->isChecked());
    const QCPRange zoomed = graph.x_axis()->range();
    mouse(QEvent::MouseButtonPress, to, Qt::LeftButton);
    mouse(QEvent::MouseMove, to + QPoint(40, 0), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, to + QPoint(40, 0), Qt::NoButton);
    QCoreApplication::processEvents();
    // Dragging the content 40 pixels right moves the view toward lower x while keeping its size.
    EXPECT_LT(graph.x_axis()->range().lower, zoomed.lower);  // dragged right: the view moves left
    EXPECT_NEAR(graph.x_axis()->range().size(), zoomed.size(), 1e-9);
    // The pan recorded its own view, so one step back returns to the zoomed view.
    toolbar.back();
    EXPECT_DOUBLE_EQ(graph.x_axis()->range().lower, zoomed.lower);
    toolbar.home();
    EXPECT_DOUBLE_EQ(graph.x_axis()->range().lower, home_x.lower);

    QTemporaryDir dir;
    // The save dialog is replaced by a function that returns a path in a temporary folder, so
    // triggering save opens no dialog.
    toolbar.dialogs.save_file = [&](QWidget*, const QString&, const QString&, const QString&) {
        return dir.filePath("saved.png");
    };
    toolbar.save_action()->trigger();
    EXPECT_FALSE(QImage(dir.filePath("saved.png")).isNull());
}

// Curves leaving their graph's view end at its edge in the SVG as on screen,
// on linear and log axes, drawn as lines or as markers: nothing reaches the
// empty graph below. The figure's own data is unchanged after.
TEST_F(FigureTest, SvgExportCutsCurvesToTheirView) {
    for (const bool log_y : {false, true}) {
        SCOPED_TRACE(log_y ? "log" : "linear");
        Figure figure(5, 6, 2, 1);
        Graph& graph = figure.graph(0);
        LineStyle style;
        style.color = Qt::black;
        style.width = 3.0;
        // Within the y range 0.1–1.0 set below, the 0.5 values are visible and the 1e-12 values
        // lie below the view. On a log axis they lie 11 decades below its bottom.
        const std::vector<double> x = {0, 1, 2, 3}, y = {0.5, 0.5, 1e-12, 1e-12};
        graph.add_line(x, y, style);             // sorted: a graph
        graph.add_line({3, 2, 1}, {1e-12, 1e-12, 0.6}, style);  // unsorted: a curve
        PointStyle dots;
        dots.color = Qt::black;
        graph.add_points(x, y, dots);
        if (log_y) graph.set_y_scale(Scale::log);
        graph.y_axis()->setRange(0.1, 1.0);
        QTemporaryDir dir;
        const QString path = dir.filePath("cut.svg");
        figure.save_svg(path);
        // Exporting must not change the data: the stored y values and all four drawn points,
        // including the 1e-12 one, are as before.
        EXPECT_EQ(graph.lines()[0].y, y);
        const QCPGraph* drawn = figure.surface()->graph(0);
        EXPECT_EQ(drawn->data()->size(), 4);
        EXPECT_EQ((drawn->data()->constBegin() + 2)->value, 1e-12);

        QSvgRenderer svg(path);
        ASSERT_TRUE(svg.isValid());
        // The SVG's view box size is used as the image size, so the axis rect coordinates from the
        // surface index straight into its pixels.
        QImage image(svg.viewBox().size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        svg.render(&painter);
        painter.end();
        // The empty lower graph's rect, inset by 12 pixels so its own frame and ticks are not
        // counted as ink.
        const QRect below = figure.graph(1).axis_rect()->rect().adjusted(12, 12, -12, -12);
        ASSERT_TRUE(below.isValid());
        int ink = 0;
        for (int py = below.top(); py <= below.bottom(); ++py)
            for (int px = below.left(); px <= below.right(); ++px) ink += qGray(image.pixel(px, py)) < 128;
        EXPECT_EQ(ink, 0);
        // The visible part is drawn: ink inside the graph's own view.
        const QRect own = graph.axis_rect()->rect().adjusted(12, 12, -12, -12);
        int own_ink = 0;
        for (int py = own.top(); py <= own.bottom(); ++py)
            for (int px = own.left(); px <= own.right(); ++px) own_ink += qGray(image.pixel(px, py)) < 128;
        EXPECT_GT(own_ink, 50);
    }
}

TEST_F(FigureTest, PngExportIsScaledByDpiCroppedAndRecordsTheResolution) {
    // One row of two graphs, 5×4 units, with a figure title at size 10.
    Figure figure(5, 4, 1, 2);
    figure.set_title("Figure title", 10);
    figure.graph(0).add_line({1, 2, 3}, {1, 4, 9}, LineStyle{});
    figure.graph(1).set_title("right");
    const QImage at100 = figure.render(100);
    const QImage at160 = figure.render(160);
    // Cropping never grows the image; a white border is trimmed to the 0.1-inch pad.
    EXPECT_LE(at100.width(), 500 + 20);
    // Going from 100 to 160 dpi scales both sides by 1.6. The 0.05 tolerance allows for rounding
    // in the crop.
    EXPECT_NEAR(at160.width() / double(at100.width()), 1.6, 0.05);
    EXPECT_NEAR(at160.height() / double(at100.height()), 1.6, 0.05);

    QTemporaryDir dir;
    const QString path = dir.filePath("f.png");
    figure.save_png(path, 160);
    QImage read(path);
    ASSERT_FALSE(read.isNull());
    EXPECT_EQ(read.size(), at160.size());
    // dotsPerMeter times 0.0254 metres per inch gives dots per inch, so 160 dpi is stored as about
    // 6299 dots per metre.
    EXPECT_NEAR(read.dotsPerMeterX() * 0.0254, 160.0, 0.5);

    // A path in folders that do not exist makes save_png throw FileAccessError.
    EXPECT_THROW(figure.save_png(dir.filePath("missing/sub/f.png"), 100), velorin::FileAccessError);
}

}  // namespace
