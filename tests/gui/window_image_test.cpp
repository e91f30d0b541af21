// SPDX-License-Identifier: MIT
// The window with a scanned lifetime image as its decay: the Image tab comes
// and goes with the file, a region selected in it becomes the decay to fit
// (named in the log), every pixel is fitted with the window's settings, and
// the window still fits a 1366 × 768 screen.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "common/format.h"
#include "core/image_regions.h"
#include "gui/fit_support.h"
#include "gui/image_view.h"
#include "gui/window_support.h"

namespace velorin::gui {
namespace {

// Every test in this file starts from this scanned image file, loaded in SetUp, so a missing file
// fails each test there.
const QString FLIM_FIXTURE = QStringLiteral(VELORIN_TEST_DATA_DIR "/real/ptu/picoharp_t3_flim_image.ptu");

// Runs the event loop until `done` or the timeout.
template <typename Done>
bool wait_until(Done done, int timeout_ms = 60000) {
    // The timer bounds the wait: once more than `timeout_ms` has passed without `done()` holding,
    // the helper returns false and the caller's ASSERT reports it.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Each pass handles pending events for at most 20 ms, which is how results queued by
        // background loaders and workers reach the window while the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (timer.elapsed() > timeout_ms) return false;
        // The short sleep keeps the loop from spinning when no events are pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class WindowImage : public ::testing::Test {
protected:
    // An ASSERT failing here ends the test before its body runs.
    void SetUp() override {
        window = harness.make_window();
        window->load_start_files(FLIM_FIXTURE, {});
        window->wait_for_loads();
        // The streamed `front()` is only evaluated when the assertion fails, that is when `boxes`
        // is not empty.
        ASSERT_TRUE(harness.boxes.empty()) << harness.boxes.front().text.toStdString();
        // The image view and its analysis appear after the load itself has finished, so the test
        // polls for both instead of checking once.
        ASSERT_TRUE(wait_until([&] { return window->image_view != nullptr && window->image_view->analysis(); }))
            << "no image shown";
    }
    QString log() const { return window->log_view->toPlainText(); }

    test::WindowHarness harness;
    std::unique_ptr<FitMainWindow> window;
};

TEST_F(WindowImage, TheImageTabShowsTheScanAndGoesWithANonImageFile) {
    ASSERT_GE(window->tabs->indexOf(window->image_view), 0);
    EXPECT_EQ(window->tabs->tabText(window->tabs->indexOf(window->image_view)), QStringLiteral("Image"));
    const auto analysis = window->image_view->analysis();
    EXPECT_EQ(analysis->phasor.width, 256u);
    EXPECT_EQ(analysis->phasor.height, 256u);
    EXPECT_TRUE(log().contains(QStringLiteral("Image: 256 × 256 pixels"))) << log().toStdString();
    // Every photon of the cube is one of the whole-file decay's.
    const auto& counts = analysis->phasor.counts;
    // Summing from 0.0 keeps the total in double rather than in the counts' element type.
    const double in_image = std::accumulate(counts.begin(), counts.end(), 0.0);
    double whole = 0;
    for (const auto& curve : window->decay_curves) whole += std::accumulate(curve.counts.begin(), curve.counts.end(), 0.0);
    EXPECT_GT(in_image, 0.0);
    // The image holds no more photons than the whole-file decay, and possibly fewer.
    EXPECT_LE(in_image, whole);

    // Loading a plain decay with no IRF replaces the image, so the view is removed and
    // `image_view` becomes null.
    test::load_inputs(*window, harness, test::small_record().decay, {});
    ASSERT_TRUE(wait_until([&] { return window->image_view == nullptr; }));
    for (int t = 0; t < window->tabs->count(); ++t) EXPECT_NE(window->tabs->tabText(t), QStringLiteral("Image"));
}

TEST_F(WindowImage, ASelectedRegionBecomesTheDecayToFitAndIsNamedInTheLog) {
    ImageView& view = *window->image_view;
    // The bounds are inclusive: x 100 to 159 is 60 columns and y 90 to 169 is 80 rows, giving the
    // 4800 pixels named in the log below.
    view.select_rectangle(100, 90, 159, 169);
    // Two things mark the region as applied: the decay takes the cube's bin count, and the log
    // line appears.
    ASSERT_TRUE(wait_until([&] { return window->decay_data->counts.size() == view.analysis()->source.cube->bins() &&
                                        log().contains(QStringLiteral("Decay to fit")); }));
    ASSERT_NE(view.region(), nullptr);
    EXPECT_EQ(window->decay_data->counts, view.region()->curve.counts);
    // The region's photons are the intensity image's over the rectangle.
    const auto analysis = view.analysis();
    double photons = 0;
    for (std::size_t y = 90; y <= 169; ++y)
        for (std::size_t x = 100; x <= 159; ++x) photons += static_cast<double>(analysis->phasor.counts[y * 256 + x]);
    EXPECT_EQ(std::accumulate(window->decay_data->counts.begin(), window->decay_data->counts.end(), 0.0), photons);
    EXPECT_DOUBLE_EQ(*window->decay_data->bin_width_ns, analysis->source.bin_width_ns);
    EXPECT_TRUE(log().contains(QStringLiteral("Decay to fit: image region rectangle 100,90,159,169 (4800 pixels)")))
        << log().toStdString();

    // Its fit names the region in the log and in the result the archive takes.
    test::set_small_settings(*window);
    // These settings give a fit that needs no measured IRF: a Gaussian IRF, the whole record from
    // bin 0, and no background.
    window->gaussian_irf_radio->setChecked(true);
    window->start_data->setValue(0);
    window->_use_whole_record();
    window->back->setChecked(false);
    window->auto_offset->setChecked(false);
    const auto& decay = window->decay_data->counts;
    // The offset is set by hand to the index of the decay's first highest bin, because automatic
    // offset is off.
    window->offset_irf->setValue(static_cast<double>(std::max_element(decay.begin(), decay.end()) - decay.begin()));
    window->_start_fit();
    ASSERT_TRUE(test::wait_for_fit(*window));
    EXPECT_TRUE(log().contains(QStringLiteral("Fitting the image region rectangle 100,90,159,169 (4800 pixels)")))
        << log().toStdString();
    ASSERT_TRUE(window->result.has_value()) << log().toStdString();
    EXPECT_EQ(window->result->data_region, "rectangle 100,90,159,169 (4800 pixels)");

    // Choosing a whole-file channel again leaves the region.
    window->_apply_decay_curve(0, false);
    EXPECT_EQ(window->decay_data->counts, window->decay_curves.front().counts);
    EXPECT_FALSE(window->_image_region.has_value());
}

// "Fit every pixel" takes the settings a Run would use; a polygon's decay
// becomes the decay to fit, named as a rectangle's is.
TEST_F(WindowImage, EveryPixelIsFittedWithTheWindowsSettingsAndAPolygonBecomesTheDecayToFit) {
    ImageView& view = *window->image_view;
    // Spatial binning of 8 turns the 256-pixel width into 32, which the wait below checks once the
    // analysis has been recomputed.
    view.space_bin->setValue(8);
    ASSERT_TRUE(wait_until([&] { return view.analysis()->phasor.width == 32; }));
    test::set_small_settings(*window);
    window->gaussian_irf_radio->setChecked(true);
    window->start_data->setValue(0);
    window->_use_whole_record();
    window->back->setChecked(false);
    window->auto_offset->setChecked(false);
    const auto& decay = window->decay_data->counts;
    window->offset_irf->setValue(static_cast<double>(std::max_element(decay.begin(), decay.end()) - decay.begin()));

    view.fit_pixels_button->click();
    // Fitting every pixel runs on the view's worker, so it gets a longer limit of 300 s.
    ASSERT_TRUE(wait_until([&] { return !view.worker->fitting_pixels(); }, 300000));
    // One more event pass lets the worker's last queued results be delivered before `pixel_fits()`
    // is read.
    QApplication::processEvents();
    const auto fits = view.pixel_fits();
    ASSERT_NE(fits, nullptr) << log().toStdString();
    EXPECT_TRUE(fits->inputs.config == window->_config());
    // With the Gaussian IRF chosen, the pixel fits carry no measured IRF counts.
    EXPECT_FALSE(fits->inputs.irf_counts.has_value());  // the Gaussian IRF
    EXPECT_EQ(fits->result.maps.width, 32u);
    EXPECT_GT(fits->result.maps.fitted_pixels, 0);
    EXPECT_TRUE(log().contains(QStringLiteral("Pixel fits: "))) << log().toStdString();

    // The triangle's vertices are given in the 32 × 32 binned grid.
    const std::vector<core::Point> triangle{{4, 4}, {28, 6}, {16, 30}};
    view.select_polygon(triangle);
    ASSERT_TRUE(wait_until([&] { return log().contains(QStringLiteral("Decay to fit: image region polygon")); }));
    // The expected decay is rebuilt independently from the same mask, so the window's region decay
    // is checked against the core functions directly.
    const core::PixelMask mask = core::polygon_mask(32, 32, triangle);
    EXPECT_EQ(window->decay_data->counts, core::region_decay(*view.analysis()->source.cube, 0, mask));
    // The region's name includes the mask's own pixel count, so the expected text follows whatever
    // the mask counts.
    const std::string name = velorin::format("polygon 4,4 28,6 16,30 ({} pixels)", mask.count());
    EXPECT_TRUE(log().contains(QString::fromStdString("Decay to fit: image region " + name))) << log().toStdString();
    window->_start_fit();
    ASSERT_TRUE(test::wait_for_fit(*window));
    ASSERT_TRUE(window->result.has_value()) << log().toStdString();
    EXPECT_EQ(window->result->data_region, name);
}

TEST_F(WindowImage, TheWindowWithTheImageTabFitsA1366By768Screen) {
    window->show();
    window->tabs->setCurrentWidget(window->image_view);
    // Each calibration shows its own controls.
    for (int choice = 0; choice < window->image_view->calibration_selector->count(); ++choice) {
        window->image_view->calibration_selector->setCurrentIndex(choice);
        QApplication::processEvents();
        // The least size the window can take is the larger of its layout's hint and any explicit
        // minimum.
        const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
        EXPECT_LE(least.width(), 1366) << window->image_view->calibration_selector->currentText().toStdString();
        // This leaves 698 pixels: 768 minus 40 for a task bar and 30 for a title bar.
        EXPECT_LE(least.height(), 768 - 40 - 30);  // a task bar and a title bar
    }
}

}  // namespace
}  // namespace velorin::gui
