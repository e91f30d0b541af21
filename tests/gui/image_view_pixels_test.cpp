// SPDX-License-Identifier: MIT
// The Image view's pixel fits on a simulated scan of two regions of known
// lifetimes: the maps follow the truth, the Map list drives what is drawn, a
// clicked pixel shows the distribution the maps stored, Cancel leaves no
// result, and the export writes the command line's files. And the phasor's
// calibration by a reference decay or a Gaussian IRF puts a single lifetime
// on the semicircle at its lifetime.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include "common/format.h"
#include "core/image_simulation.h"
#include "gui/image_view.h"
#include "gui/qt_test_app.h"
#include "histogram_file_io/ptu_writer.h"
#include "laplace_fit_backend/decay_settings.h"
#include "support/scratch_folder.h"

namespace velorin::gui {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWidth = 16, kHeight = 12, kBins = 256;
constexpr double kPeriodNs = 12.5, kIrfPositionNs = 1.0, kIrfFwhmNs = 0.15;

// Left half of lifetime taus[0], right half taus[1] (one region for equal lifetimes).
struct SimulatedScan {
    core::ImageSimulationSpec scene;
    std::shared_ptr<const ImageCube> cube;
    std::vector<double> irf;  // counts, the IRF's true shape

    SimulatedScan(double left_ns, double right_ns) {
        scene.width = kWidth;
        scene.height = kHeight;
        scene.bins = kBins;
        scene.bin_width_ns = kPeriodNs / kBins;
        scene.sync_period_ns = kPeriodNs;
        scene.regions = {{0, 0, kWidth / 2, kHeight, {{left_ns, 1.0}}, 0.0, 1000.0},
                         {kWidth / 2, 0, kWidth, kHeight, {{right_ns, 1.0}}, 0.0, 1000.0}};
        scene.irf_position_ns = kIrfPositionNs;
        scene.irf_fwhm_ns = kIrfFwhmNs;
        const core::ImageTruth truth = core::image_truth(scene);
        cube = std::make_shared<const ImageCube>(core::simulate_image(scene, truth, 0, 1));
        for (double v : truth.irf) irf.push_back(std::round(1e6 * v));
    }
    ImageSource source() const {
        return {cube, {1}, scene.bin_width_ns, kPeriodNs, "16 × 12 simulated scan", "/data/scan.ptu"};
    }
};

// The fit settings of the command line's test of the same scan.
backend::FitConfig scan_config(const SimulatedScan& scan) {
    backend::FitConfig config;
    config.fit_method = "poisson_mle";
    config.M = 100;
    config.n_lambda_test = 1;
    config.lambda_start = 0.1;
    config.start_data = 0;
    config.background_stop_bin = 15;
    config.irf_background_stop_bin = 15;
    config.offset_irf = 0;
    config.include_rise_time = false;
    const backend::ImageRegion whole{core::rectangle_mask(kWidth, kHeight, 0, 0, kWidth - 1, kHeight - 1), "whole"};
    backend::adopt_decay_settings(config,
                                  backend::region_curve(*scan.cube, 0, scan.scene.bin_width_ns, whole, "/data/scan.ptu",
                                                        1, kPeriodNs),
                                  {.start_data = true});
    return config;
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void click(QCustomPlot* plot, double x, double y) {
    const QPointF at(plot->xAxis->coordToPixel(x), plot->yAxis->coordToPixel(y));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, plot->mapToGlobal(at.toPoint()), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(plot, &event);
    }
}

class PixelFitsView : public ::testing::Test {
protected:
    void SetUp() override {
        test::qt_application();
        view = std::make_unique<ImageView>();
        view->resize(1000, 700);
        view->show();
        view->load([source = scan.source()](std::size_t) { return source; });
        view->worker->wait();
        ASSERT_NE(view->analysis(), nullptr) << view->status->text().toStdString();
        view->pixel_fit_inputs = [this] {
            PixelFitInputs inputs;
            inputs.config = scan_config(scan);
            inputs.irf_counts = scan.irf;
            inputs.options.keep_distributions = true;
            return inputs;
        };
        view->fit_threshold->setValue(500);
        QObject::connect(view->worker, &ImageWorker::pixel_progress,
                         [this](const QString& stage, qint64 step, qint64 total) {
                             if (stage == QStringLiteral("pixels")) last_pixels = {step, total};
                         });
        QObject::connect(view->worker, &ImageWorker::pixel_fits_stopped, [this](bool cancelled, const QString&) {
            stops.push_back(cancelled);
        });
        QObject::connect(view.get(), &ImageView::failed, [this](const QString& m) { failures.push_back(m); });
    }

    SimulatedScan scan{0.8, 2.0};
    std::unique_ptr<ImageView> view;
    std::array<qint64, 2> last_pixels{-1, -1};
    std::vector<bool> stops;
    std::vector<QString> failures;
};

TEST_F(PixelFitsView, FitEveryPixelFollowsEachRegionAndDrivesTheMapThePixelAndTheExport) {
    view->fit_pixels_button->click();
    EXPECT_FALSE(view->fit_pixels_button->isEnabled());
    EXPECT_TRUE(view->cancel_pixels_button->isEnabled());
    view->worker->wait();
    QApplication::processEvents();
    const auto fits = view->pixel_fits();
    ASSERT_NE(fits, nullptr) << view->status->text().toStdString();
    EXPECT_TRUE(view->fit_pixels_button->isEnabled());
    const core::PixelMaps& maps = fits->result.maps;
    ASSERT_EQ(maps.fitted_pixels, static_cast<std::int64_t>(kWidth * kHeight));
    EXPECT_EQ(last_pixels, (std::array<qint64, 2>{maps.fitted_pixels, maps.fitted_pixels}));

    // Each half's median photon-weighted mean lifetime, as the command line's test asks.
    const double truth[] = {0.8, 2.0};
    for (int half = 0; half < 2; ++half) {
        std::vector<double> values;
        for (std::size_t y = 0; y < kHeight; ++y)
            for (std::size_t x = half * kWidth / 2; x < (half + 1) * kWidth / 2; ++x)
                values.push_back(maps.intensity_mean_ns[y * kWidth + x]);
        EXPECT_NEAR(median(values), truth[half], 0.05 * truth[half]) << "half " << half;
    }

    // The Map list: the phasor's two lifetimes, then every pixel map; each choice draws its own values.
    const auto list = backend::pixel_map_list(fits->result);
    ASSERT_EQ(view->lifetime_selector->count(), 2 + static_cast<int>(list.size()));
    EXPECT_EQ(view->shown_map(), ImageView::PIXEL_MAP);  // the photon-weighted mean comes forward
    for (std::size_t i = 0; i < list.size(); ++i) {
        view->lifetime_selector->setCurrentIndex(2 + static_cast<int>(i));
        EXPECT_EQ(view->shown_map_values(), list[i].values) << list[i].name;
    }
    // The photon count is drawn without the intensity's shading: each pixel is its value's colour.
    const QCPRange range = view->lifetime_scale->dataRange();
    const QImage drawn = view->lifetime_image->pixmap().toImage();
    QCPColorGradient jet(QCPColorGradient::gpJet);
    for (std::size_t p : {std::size_t{0}, std::size_t{37}, kWidth * kHeight - 1})
        EXPECT_EQ(drawn.pixel(static_cast<int>(p % kWidth), static_cast<int>(p / kWidth)) & 0xffffff,
                  jet.color(maps.photons[p], range) & 0xffffff)
            << "pixel " << p;
    // The mean lifetime map: the short half blue, the long half red.
    view->lifetime_selector->setCurrentIndex(2);
    const QImage means = view->lifetime_image->pixmap().toImage();
    double left_red = 0, right_red = 0;
    for (std::size_t y = 0; y < kHeight; ++y) {
        left_red += qRed(means.pixel(1, static_cast<int>(y)));
        right_red += qRed(means.pixel(kWidth - 2, static_cast<int>(y)));
    }
    EXPECT_GT(right_red, left_red + 100.0 * kHeight);
    // Hovering names the shown map's value.
    view->hover_pixel(2, 3);
    EXPECT_TRUE(view->pixel_graph->name().contains(
        QString::fromStdString(velorin::format("mean τ {:.3g} ns", maps.intensity_mean_ns[3 * kWidth + 2]))))
        << view->pixel_graph->name().toStdString();
    // Typed colour limits hold until "auto" comes back.
    view->map_high->setValue(5.0);
    EXPECT_FALSE(view->map_auto_limits->isChecked());
    EXPECT_EQ(view->lifetime_scale->dataRange().upper, 5.0);
    view->map_auto_limits->setChecked(true);
    EXPECT_LT(view->lifetime_scale->dataRange().upper, 2.5);

    // A click on a pixel shows its own fit, which is the distribution the maps stored.
    const std::size_t x = 3, y = 4, p = y * kWidth + x;
    view->lifetime_plot->replot();
    click(view->lifetime_plot, x + 0.5, y + 0.5);
    view->worker->wait();
    const auto shown = view->shown_distribution();
    ASSERT_NE(shown, nullptr) << view->status->text().toStdString();
    EXPECT_EQ(shown->x, x);
    EXPECT_EQ(shown->y, y);
    const auto m = static_cast<std::size_t>(maps.rates);
    ASSERT_EQ(shown->fit.alpha.size(), m);
    Eigen::VectorXd stored(static_cast<Eigen::Index>(m)), own(static_cast<Eigen::Index>(m));
    for (std::size_t j = 0; j < m; ++j) {
        stored(static_cast<Eigen::Index>(j)) = maps.distributions[p * m + j];
        own(static_cast<Eigen::Index>(j)) = shown->fit.alpha[j];
    }
    // The likelihood's optimum is reached to the solver's tolerance, and the map stores floats.
    EXPECT_LE((own - stored).norm(), 1e-5 * stored.norm());
    EXPECT_EQ(view->pixel_distribution_graph->data()->size(), static_cast<int>(m));
    EXPECT_EQ(view->pixel_distribution_graph->data()->begin()->key, shown->fit.tau_ns.back());
    EXPECT_EQ(view->pixel_distribution_graph->data()->begin()->value, shown->fit.photon_fractions.back());
    EXPECT_EQ(view->global_distribution_graph->data()->size(), static_cast<int>(m));

    // The export writes what velorin-cli image --distributions writes.
    test::ScratchFolder folder;
    view->export_maps(folder.path() / "maps");
    view->worker->wait();
    EXPECT_TRUE(failures.empty()) << failures.front().toStdString();
    EXPECT_TRUE(fs::exists(folder.path() / "maps" / "pixel_maps.npz"));
    for (const backend::PixelMapEntry& map : list)
        EXPECT_EQ(fs::exists(folder.path() / "maps" / (map.name + ".ome.tif")), map.name != "photons") << map.name;

    // Another binning is another image: its maps are gone with it.
    view->load([source = SimulatedScan(1.0, 1.0).source()](std::size_t) { return source; });
    view->worker->wait();
    EXPECT_EQ(view->pixel_fits(), nullptr);
    EXPECT_EQ(view->lifetime_selector->count(), 2);
}

TEST_F(PixelFitsView, CancelStopsWithoutAResultAndBadSettingsStartNothing) {
    view->fit_every_pixel();
    view->cancel_pixels_button->click();
    view->worker->wait();
    QApplication::processEvents();
    EXPECT_EQ(view->pixel_fits(), nullptr);
    EXPECT_EQ(stops, std::vector<bool>{true});
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(view->fit_pixels_button->isEnabled());
    EXPECT_FALSE(view->export_maps_button->isEnabled());
    EXPECT_EQ(view->lifetime_selector->count(), 2);

    view->pixel_fit_inputs = []() -> PixelFitInputs { throw std::invalid_argument("load an IRF first"); };
    view->fit_every_pixel();
    EXPECT_FALSE(view->worker->fitting_pixels());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures.front().contains(QStringLiteral("load an IRF first")));
}

// A single 2 ns lifetime measured through an IRF 1 ns into the period: its
// phasor lies off the semicircle until a calibration removes the delay.
TEST(ImageViewCalibration, AReferenceOrTheGaussianIrfPutsASingleLifetimeOnTheSemicircle) {
    test::qt_application();
    constexpr double kTau = 2.0, kReferenceTau = 1.0;
    const SimulatedScan scan(kTau, kTau);
    test::ScratchFolder folder;
    const fs::path reference = folder.path() / "reference.ptu";
    {
        const SimulatedScan ref(kReferenceTau, kReferenceTau);
        const core::ImageTruth truth = core::image_truth(ref.scene);
        std::vector<double> counts;
        for (double v : truth.region_decays[0]) counts.push_back(std::round(1e7 * v));
        histogram_file_io::write_ptu_t3(reference, {{counts, ref.scene.bin_width_ns}}, histogram_file_io::PTU_GENERIC_T3);
    }
    ImageView view;
    view.load([source = scan.source()](std::size_t) { return source; });
    view.worker->wait();
    ASSERT_NE(view.analysis(), nullptr);

    const double wt = 2.0 * M_PI / kPeriodNs * kTau;
    const double g_true = 1.0 / (1.0 + wt * wt), s_true = wt / (1.0 + wt * wt);
    const auto distance = [&] {
        const core::PhasorImage& phasor = view.analysis()->phasor;
        return std::hypot(median(phasor.g) - g_true, median(phasor.s) - s_true);
    };
    view.calibration_selector->setCurrentIndex(view.calibration_selector->findData(static_cast<int>(CalibrationChoice::none)));
    view.worker->wait();
    EXPECT_GT(distance(), 0.1) << "the uncalibrated cloud should carry the IRF's delay";

    struct Case {
        const char* name;
        std::function<void()> calibrate;
    };
    const Case cases[] = {
        {"reference", [&] { view.use_reference(reference, kReferenceTau); }},
        {"Gaussian IRF", [&] { view.use_gaussian_calibration(kIrfFwhmNs / (2.0 * std::sqrt(2.0 * std::log(2.0))), kIrfPositionNs); }},
    };
    for (const Case& c : cases) {
        view.calibration_selector->setCurrentIndex(view.calibration_selector->findData(static_cast<int>(CalibrationChoice::none)));
        view.worker->wait();
        c.calibrate();
        view.worker->wait();
        QApplication::processEvents();
        view.worker->wait();
        EXPECT_LT(distance(), 0.01) << c.name << ": " << view.status->text().toStdString();
        EXPECT_NEAR(median(view.analysis()->phasor.tau_phase_ns), kTau, 0.02 * kTau) << c.name;
        EXPECT_TRUE(view.status->text().contains(QStringLiteral("calibrated by"))) << c.name;
    }
}

}  // namespace
}  // namespace velorin::gui
