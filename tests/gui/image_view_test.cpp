// SPDX-License-Identifier: MIT
// The Image view on a small cube of known regions: every way of selecting
// (rectangle, polygon or cursor, by call or by mouse) yields exactly the region's
// pixels and decay; hovering shows the right pixel; reading and the phasor
// run off the GUI thread, and a superseded phasor never reaches the view.
#include "gui/image_view.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSpinBox>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include "core/image_regions.h"
#include "core/phasor.h"
#include "gui/qt_test_app.h"

namespace velorin::gui {
namespace {

// 11 × 7 pixels (not square, so a swapped x and y shows), 64 bins of 0.2 ns
// over one 12.8 ns laser period. The pixels of x 3–6, y 2–5 decay with
// 0.5 ns, the others with 4 ns; amplitudes differ per pixel so a sum over a
// wrong pixel set shows.
struct KnownCube {
    // With W = 11 and H = 7 a transposed index lands on a different pixel or out of range, and
    // pixel p sits at x = p % W, y = p / W throughout.
    static constexpr std::size_t W = 11, H = 7, BINS = 64;
    // PERIOD_NS is 64 × 0.2 = 12.8 ns, so the bins tile exactly one period.
    static constexpr double BIN_NS = 0.2, PERIOD_NS = BINS * BIN_NS;
    static constexpr double SHORT_NS = 0.5, LONG_NS = 4.0;
    // Bounds are inclusive: x 3 to 6 and y 2 to 5 give 4 × 4 = 16 pixels, the count the expected
    // region names carry.
    static bool in_region(std::size_t x, std::size_t y) { return x >= 3 && x <= 6 && y >= 2 && y <= 5; }

    // Held through a shared pointer so the ImageSource handed to the view and the expectations
    // built here read the same counts.
    std::shared_ptr<ImageCube> cube = std::make_shared<ImageCube>(W, H, BINS, 1, CountWidth::bits32);
    // Pushed in row-major order, so pixel[y * W + x] is pixel (x, y).
    std::vector<std::vector<double>> pixel;      // counts of each pixel as filled
    std::vector<double> region = std::vector<double>(BINS, 0.0);  // their sum over the region
    std::vector<std::uint8_t> region_mask = std::vector<std::uint8_t>(W * H, 0);

    // Fills the cube, the per-pixel counts, the region's summed decay and its mask in one pass, so
    // all four agree by construction.
    KnownCube() {
        for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x) {
                const std::size_t p = y * W + x;
                const double tau = in_region(x, y) ? SHORT_NS : LONG_NS;
                // Pixel 0 gets 2000 and pixel 76 gets 2000 + 37 × 76 = 4812, so no two pixels
                // share a decay.
                const double amplitude = 2000.0 + 37.0 * static_cast<double>(p);
                std::vector<double> counts(BINS);
                for (std::size_t b = 0; b < BINS; ++b) {
                    // Each bin's share of a decay excited every period (its
                    // earlier pulses' tails included): on the semicircle.
                    const double t0 = static_cast<double>(b) * BIN_NS;
                    // Fraction of a single decay falling in [t0, t0 + 0.2 ns); for tau 0.5 ns and
                    // bin 0 that is 1 − e^−0.4 ≈ 0.330.
                    const double share = std::exp(-t0 / tau) - std::exp(-(t0 + BIN_NS) / tau);
                    // Dividing by 1 − e^(−T/tau) adds the tails of all earlier pulses: for 4 ns it
                    // is 1 − e^−3.2 ≈ 0.959, lifting counts by about 4%, while for 0.5 ns it is
                    // almost 1. Rounding makes each count a whole number.
                    counts[b] = std::round(amplitude * share / (1.0 - std::exp(-PERIOD_NS / tau)));
                    // The cube gets the same rounded value kept in counts and added to region, so
                    // the tests can compare sums with exact equality.
                    cube->add(0, p, b, static_cast<std::uint32_t>(counts[b]));
                    if (in_region(x, y)) region[b] += counts[b];
                }
                // One marks a region pixel; the selection tests compare RegionDecay masks against
                // this vector or its complement.
                region_mask[p] = in_region(x, y) ? 1 : 0;
                pixel.push_back(std::move(counts));
            }
    }

    // Channel 1 and this path are what each selected decay is expected to carry.
    ImageSource source() const { return {cube, {1}, BIN_NS, PERIOD_NS, "11 × 7 test cube", "/data/scan.ptu"}; }
    // First-harmonic angular frequency, 2π / 12.8 ns ≈ 0.491 rad/ns, used to place each lifetime's
    // phasor.
    double omega() const { return 2.0 * M_PI / PERIOD_NS; }
};

class ImageViewTest : public ::testing::Test {
protected:
    // Each test starts with the cube loaded and its phasor analysis done; the reader ignores the
    // binning it is asked for.
    void SetUp() override {
        test::qt_application();
        view = std::make_unique<ImageView>();
        view->resize(1000, 640);
        view->show();
        // Every emission is kept, so a case can assert that one selection produced exactly one
        // region.
        QObject::connect(view.get(), &ImageView::region_selected, [this](std::shared_ptr<const RegionDecay> r) {
            selected.push_back(std::move(r));
        });
        view->load([source = known.source()](std::size_t) { return source; });
        view->worker->wait();
        ASSERT_NE(view->analysis(), nullptr) << view->status->text().toStdString();
        // mouse() maps data to widget pixels through the axes, so every plot's ranges must be
        // settled before any event is sent.
        for (QCustomPlot* plot : {view->intensity_plot, view->phasor_plot, view->lifetime_plot}) {
            plot->replot();
            QApplication::processEvents();  // the queued replot of the square-pixel ranges
            plot->replot();
        }
    }

    // Sends a mouse event at data coordinates (x, y) of `plot`.
    static void mouse(QCustomPlot* plot, QEvent::Type type, double x, double y, Qt::MouseButtons buttons) {
        // Data coordinates become widget pixels, which are only right once the plot has been
        // replotted at its final size.
        const QPointF at(plot->xAxis->coordToPixel(x), plot->yAxis->coordToPixel(y));
        // A move carries no triggering button while the others are left-button events; `buttons`
        // is the held state, LeftButton during a drag and NoButton on release.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, plot->mapToGlobal(at.toPoint()), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(plot, &event);
    }

    KnownCube known;
    std::unique_ptr<ImageView> view;
    std::vector<std::shared_ptr<const RegionDecay>> selected;
};

TEST_F(ImageViewTest, EverySelectionYieldsExactlyTheRegionsPixelsAndDecay) {
    // Single-lifetime phasors of the two regions, used as cursor positions and click targets.
    const core::Phasor short_point = core::single_exponential_phasor(KnownCube::SHORT_NS, known.omega());
    const core::Phasor long_point = core::single_exponential_phasor(KnownCube::LONG_NS, known.omega());
    // Complement of the region mask: what a selection of the long-lifetime pixels should yield.
    std::vector<std::uint8_t> outside(known.region_mask.size());
    for (std::size_t p = 0; p < outside.size(); ++p) outside[p] = known.region_mask[p] ? 0 : 1;

    struct Case {
        const char* how;
        std::function<void()> select;
        bool region;        // the short-lifetime rectangle, or all the other pixels
        const char* named;  // part of the region's name
    };
    // Each case must end with exactly one region_selected emission whose mask, decay and name
    // match the chosen pixel set.
    const std::vector<Case> cases = {
        {"rectangle by call", [&] { view->select_rectangle(3, 2, 6, 5); }, true, "rectangle 3,2,6,5 (16 pixels)"},
        {"rectangle dragged from its far corner",
         [&] {
             QCustomPlot* plot = view->intensity_plot;
             // Pixel centres are at +0.5, so pressing at 6.5, 5.5 and releasing at 3.5, 2.5 drags
             // from pixel 6,5 to 3,2; the rectangle is named 3,2,6,5 whatever the drag direction.
             mouse(plot, QEvent::MouseButtonPress, 6.5, 5.5, Qt::LeftButton);
             mouse(plot, QEvent::MouseMove, 4.5, 3.5, Qt::LeftButton);
             mouse(plot, QEvent::MouseButtonRelease, 3.5, 2.5, Qt::NoButton);
         },
         true, "rectangle 3,2,6,5 (16 pixels)"},
        {"cursor by call",
         [&] {
             view->set_cursor(0, short_point, 0.08);
             view->select_cursor(0);
         },
         true, "phasor cursor 1"},
        {"second cursor clicked onto the long lifetime",
         [&] {
             view->set_cursor(0, short_point, 0.08);
             // Cursor 2 starts away from both lifetimes; the click at the long lifetime's phasor
             // moves it there and selects every pixel outside the region, named with the 1-based
             // cursor number.
             view->set_cursor(1, {0.3, 0.2}, 0.08);
             mouse(view->phasor_plot, QEvent::MouseButtonPress, long_point.g, long_point.s, Qt::LeftButton);
             mouse(view->phasor_plot, QEvent::MouseButtonRelease, long_point.g, long_point.s, Qt::NoButton);
         },
         false, "phasor cursor 2"},
        {"first cursor dragged onto the short lifetime",
         [&] {
             // Cursor 1 starts at 0.7, 0.3 and the press there grabs it; the move through 0.85,
             // 0.27 then the release drag it onto the short lifetime.
             view->set_cursor(0, {0.7, 0.3}, 0.08);
             view->set_cursor(1, long_point, 0.08);
             mouse(view->phasor_plot, QEvent::MouseButtonPress, 0.7, 0.3, Qt::LeftButton);
             mouse(view->phasor_plot, QEvent::MouseMove, 0.85, 0.27, Qt::LeftButton);
             mouse(view->phasor_plot, QEvent::MouseMove, short_point.g, short_point.s, Qt::LeftButton);
             mouse(view->phasor_plot, QEvent::MouseButtonRelease, short_point.g, short_point.s, Qt::NoButton);
         },
         true, "phasor cursor 1"},
        {"polygon clicked near the region's corners, closed by Enter",
         [&] {
             view->selection_mode->setCurrentIndex(static_cast<int>(SelectionMode::polygon));
             // Vertices off the integer corners still yield the mask of pixel centres inside, x
             // 3.5 to 6.5 and y 2.5 to 5.5, so 16 pixels and the rounded name 3,2 7,2 7,6 3,6.
             for (const auto& [x, y] : {std::pair{3.1, 1.9}, {6.9, 2.2}, {7.2, 6.1}, {2.8, 5.9}}) {
                 mouse(view->intensity_plot, QEvent::MouseButtonPress, x, y, Qt::LeftButton);
                 mouse(view->intensity_plot, QEvent::MouseButtonRelease, x, y, Qt::NoButton);
             }
             // Return sent to the intensity plot closes the open polygon.
             QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QApplication::sendEvent(view->intensity_plot, &enter);
         },
         true, "polygon 3,2 7,2 7,6 3,6 (16 pixels)"},
        {"polygon closed by a double-click on its last vertex",
         [&] {
             view->selection_mode->setCurrentIndex(static_cast<int>(SelectionMode::polygon));
             for (const auto& [x, y] : {std::pair{3.0, 2.0}, {7.0, 2.0}, {7.0, 6.0}, {3.0, 6.0}}) {
                 mouse(view->intensity_plot, QEvent::MouseButtonPress, x, y, Qt::LeftButton);
                 mouse(view->intensity_plot, QEvent::MouseButtonRelease, x, y, Qt::NoButton);
             }
             // A double-click on the last vertex closes the polygon without a key press.
             mouse(view->intensity_plot, QEvent::MouseButtonDblClick, 3.0, 6.0, Qt::LeftButton);
         },
         true, "polygon 3,2 7,2 7,6 3,6 (16 pixels)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Cleared per case so the size check sees only this case's emission.
        selected.clear();
        c.select();
        // The region's decay is summed on the worker, so its signal arrives only after the wait.
        view->worker->wait();
        ASSERT_EQ(selected.size(), 1u);
        const RegionDecay& region = *selected.front();
        EXPECT_EQ(region.region.mask.inside, c.region ? known.region_mask : outside);
        // Sums the kept per-pixel counts over the expected set, independently of the view's own
        // summing.
        std::vector<double> expected(KnownCube::BINS, 0.0);
        for (std::size_t p = 0; p < outside.size(); ++p)
            if ((c.region ? known.region_mask : outside)[p])
                for (std::size_t b = 0; b < KnownCube::BINS; ++b) expected[b] += known.pixel[p][b];
        EXPECT_EQ(region.curve.counts, expected);
        if (c.region) {
            EXPECT_EQ(region.curve.counts, known.region);
        }
        EXPECT_DOUBLE_EQ(*region.curve.bin_width_ns, KnownCube::BIN_NS);
        EXPECT_EQ(region.curve.path, known.source().path);
        EXPECT_EQ(region.curve.channel, std::optional<std::int64_t>(1));
        EXPECT_NE(region.region.name.find(c.named), std::string::npos) << region.region.name;
        // The view keeps the same shared RegionDecay it emitted.
        EXPECT_EQ(view->region(), selected.front());
        // Back to rectangle mode so a polygon case does not leave the next case clicking vertices.
        view->selection_mode->setCurrentIndex(static_cast<int>(SelectionMode::rectangle));
    }
    // A polygon's decay is the decay of its mask's pixels (centres inside), to the count.
    {
        // A triangle across the whole image makes a mask with slanted edges, unlike the rectangles
        // above.
        const std::vector<core::Point> triangle{{0, 0}, {11, 1}, {2, 7}};
        selected.clear();
        view->select_polygon(triangle);
        view->worker->wait();
        ASSERT_EQ(selected.size(), 1u);
        const core::PixelMask mask = core::polygon_mask(KnownCube::W, KnownCube::H, triangle);
        // The mask must be well away from empty and from full, or matching it would prove little.
        ASSERT_GT(mask.count(), 10u);
        ASSERT_LT(mask.count(), KnownCube::W * KnownCube::H - 10);
        EXPECT_EQ(selected.front()->region.mask.inside, mask.inside);
        EXPECT_EQ(selected.front()->curve.counts, core::region_decay(*known.cube, 0, mask));
    }
    // The cursors' pixels are what the intensity image highlights (the
    // overlay is translucent, so its colours come back rounded).
    view->set_cursor(0, short_point, 0.08);
    // Cursor 2 still sits on the long lifetime from the dragged-cursor case, so every pixel is
    // under one cursor: region pixels under cursor 1, the rest under cursor 2.
    const QImage overlay = view->highlight->pixmap().toImage();
    // Allows 2 per channel for the rounding of the translucent overlay, and rejects fully
    // transparent pixels.
    const auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2 && a.alpha() > 0;
    };
    for (std::size_t p = 0; p < known.region_mask.size(); ++p) {
        const QColor shown = overlay.pixelColor(static_cast<int>(p % KnownCube::W), static_cast<int>(p / KnownCube::W));
        EXPECT_TRUE(near(shown, ImageView::CURSOR_COLOURS[known.region_mask[p] ? 0 : 1])) << "pixel " << p;
    }
}

TEST_F(ImageViewTest, HoveringAPixelShowsThatPixelsDecay) {
    // Filled by pixel_hovered so the test can check both the pixel named and its decay.
    std::vector<std::array<std::size_t, 2>> hovered;
    std::vector<std::vector<double>> decays;
    QObject::connect(view.get(), &ImageView::pixel_hovered,
                     [&](std::size_t x, std::size_t y, const std::vector<double>& decay) {
                         hovered.push_back({x, y});
                         decays.push_back(decay);
                     });
    // The centre of pixel 9,1 on the intensity image.
    mouse(view->intensity_plot, QEvent::MouseMove, 9.5, 1.5, Qt::NoButton);
    // 4.2, 6.9 lies in pixel 4,6; the lifetime map reports hovers the same way as the intensity
    // image.
    mouse(view->lifetime_plot, QEvent::MouseMove, 4.2, 6.9, Qt::NoButton);
    mouse(view->intensity_plot, QEvent::MouseMove, 11.5, 1.5, Qt::NoButton);  // right of the image: nothing
    // The hover right of the image emitted nothing, so only two records exist.
    ASSERT_EQ(hovered.size(), 2u);
    EXPECT_EQ(hovered[0], (std::array<std::size_t, 2>{9, 1}));
    EXPECT_EQ(decays[0], known.pixel[1 * KnownCube::W + 9]);
    EXPECT_EQ(hovered[1], (std::array<std::size_t, 2>{4, 6}));
    EXPECT_EQ(decays[1], known.pixel[6 * KnownCube::W + 4]);
    EXPECT_TRUE(selected.empty());  // hovering selects nothing
}

TEST_F(ImageViewTest, ShowsTheCubesIntensityAndEveryIncludedPixelInThePhasor) {
    const auto analysis = view->analysis();
    for (std::size_t y = 0; y < KnownCube::H; ++y)
        for (std::size_t x = 0; x < KnownCube::W; ++x) {
            const auto& counts = known.pixel[y * KnownCube::W + x];
            // Each intensity cell is the sum of that pixel's 64 bins.
            EXPECT_EQ(view->intensity_map->data()->cell(static_cast<int>(x), static_cast<int>(y)),
                      std::accumulate(counts.begin(), counts.end(), 0.0));
        }
    const auto& cells = analysis->histogram.counts;
    // The histogram holds 77 entries in total, one per pixel, so no pixel is left out at the
    // default settings.
    EXPECT_EQ(std::accumulate(cells.begin(), cells.end(), 0.0), static_cast<double>(KnownCube::W * KnownCube::H));
    // A lifetime map pixel of each region: 0.5 ns blue end, 4 ns red end of the scale.
    const QImage lifetimes = view->lifetime_image->pixmap().toImage();
    // Pixel 4,3 lies in the 0.5 ns region and 0,0 outside it.
    const QColor short_pixel = lifetimes.pixelColor(4, 3), long_pixel = lifetimes.pixelColor(0, 0);
    EXPECT_GT(short_pixel.blue(), short_pixel.red());
    EXPECT_GT(long_pixel.red(), long_pixel.blue());
    // The scale spans the two lifetimes, the upper end with a looser tolerance.
    EXPECT_NEAR(view->lifetime_scale->dataRange().lower, KnownCube::SHORT_NS, 0.05);
    EXPECT_NEAR(view->lifetime_scale->dataRange().upper, KnownCube::LONG_NS, 0.2);
}

TEST(ImageViewWorker, ReadsOffTheGuiThreadAndShowsOnlyTheLatestPhasor) {
    test::qt_application();
    const KnownCube known;
    ImageView view;
    // The read blocks on this gate until release, showing load() returns before the read ends;
    // wait_for bounds a hang to 20 s.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> read_finished{false};
    view.load([&, gate](std::size_t) {
        gate.wait_for(std::chrono::seconds(20));
        read_finished = true;
        return known.source();
    });
    // load() came back while the read is still held: it runs elsewhere.
    EXPECT_FALSE(read_finished);
    EXPECT_TRUE(view.worker->busy());
    // While the read runs the status reports it and no analysis exists yet.
    EXPECT_EQ(view.status->text(), QStringLiteral("Reading the image…"));
    QApplication::processEvents();
    EXPECT_EQ(view.analysis(), nullptr);
    // Opening the gate lets the read and the phasor finish.
    release.set_value();
    view.worker->wait();
    ASSERT_NE(view.analysis(), nullptr);
    EXPECT_EQ(view.analysis()->phasor.width, KnownCube::W);

    // Three settings in quick succession: whichever phasor finishes first,
    // the view ends on the last.
    int shown = 0;
    // Counts analyses reaching the view; older, superseded phasors must not count.
    QObject::connect(&view, &ImageView::analysis_shown, [&] { ++shown; });
    // Three changes each start a phasor; only the one from the last settings may be shown, so
    // shown must end at 1.
    view.harmonic->setValue(2);
    // 10⁸ photons is far above any pixel's total of a few thousand, so every pixel is excluded and
    // g is all NaN.
    view.min_photons->setValue(100'000'000);
    view.harmonic->setValue(3);
    view.worker->wait();
    EXPECT_EQ(shown, 1);
    // The analysis shown carries both later settings, not just the last changed.
    EXPECT_EQ(view.analysis()->choice.harmonic, 3);
    EXPECT_EQ(view.analysis()->choice.min_photons, 100'000'000u);
    const auto& g = view.analysis()->phasor.g;
    EXPECT_TRUE(std::all_of(g.begin(), g.end(), [](double v) { return std::isnan(v); }));  // every pixel below the threshold
}

TEST(ImageViewWorker, AFailedReadIsReportedAndLeavesTheViewUsable) {
    test::qt_application();
    ImageView view;
    QStringList failures;
    QObject::connect(&view, &ImageView::failed, [&](const QString& m) { failures << m; });
    // The reader's exception becomes a failed signal and an error status.
    view.load([](std::size_t) -> ImageSource { throw std::runtime_error("scan.ptu: no complete frame"); });
    view.worker->wait();
    EXPECT_EQ(failures, QStringList{QStringLiteral("scan.ptu: no complete frame")});
    EXPECT_EQ(view.status->text(), QStringLiteral("Error: scan.ptu: no complete frame"));
    EXPECT_EQ(view.analysis(), nullptr);
    // Without an image, a selection or a harmonic change must neither crash nor emit a second
    // failure.
    view.select_rectangle(0, 0, 1, 1);  // without an image: nothing happens
    view.harmonic->setValue(2);
    view.worker->wait();
    EXPECT_EQ(failures.size(), 1);

    // The image read again at the binning chosen.
    const KnownCube known;
    std::vector<std::size_t> bins_asked;
    // Records each binning factor the view asks the reader for.
    view.load([&, source = known.source()](std::size_t k) {
        bins_asked.push_back(k);
        return source;
    });
    view.worker->wait();
    ASSERT_NE(view.analysis(), nullptr);
    // The harmonic set before this load still applies to the new image.
    EXPECT_EQ(view.analysis()->choice.harmonic, 2);
    // A new spatial binning re-reads the image, so the reader is asked first for 1, then for 4.
    view.space_bin->setValue(4);
    view.worker->wait();
    EXPECT_EQ(bins_asked, (std::vector<std::size_t>{1, 4}));
}

}  // namespace
}  // namespace velorin::gui
