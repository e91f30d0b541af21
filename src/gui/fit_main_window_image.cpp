// SPDX-License-Identifier: MIT
// The Image tab: present while the loaded decay file is a scanned lifetime
// image. A region selected in it (a rectangle, a polygon or a phasor cursor)
// becomes the decay to fit, and the fit then runs on it as on any loaded
// decay. "Fit every pixel" fits with the settings a Run would use.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>

#include "common/errors.h"
#include "common/format.h"
#include "gui/fit_main_window.h"
#include "gui/image_view.h"
#include "gui/qt_text.h"
#include "histogram_file_io/ptu_image_reader.h"

namespace velorin::gui {

namespace {

// How long, in milliseconds, the status bar keeps a hovered pixel's photon count before the
// message clears by itself.
constexpr int HOVER_MESSAGE_MILLISECONDS = 4000;

// Reads the PTU image at the requested spatial binning and repackages it for the view. The
// description summarises the image's size, its bins, the frames used out of those found, and the
// photons inside and outside scan lines, for the log.
ImageSource read_image(const std::filesystem::path& path, std::size_t space_bin) {
    histogram_file_io::PtuImageOptions options;
    options.space_bin = space_bin;
    histogram_file_io::PtuImage image = histogram_file_io::read_ptu_image(path, options);
    ImageSource source;
    source.record_channels = image.channels;
    source.bin_width_ns = image.bin_width_ns;
    source.sync_period_ns = image.sync_period_ns;
    source.description = velorin::format(
        "{} × {} pixels · {} bins of {:.4g} ns · {} of {} frames · {} photons in the image, {} outside lines",
        image.cube.width(), image.cube.height(), image.cube.bins(), image.bin_width_ns, image.frames_used,
        image.frames_found, velorin::grouped(static_cast<std::int64_t>(image.photons_in_image)),
        velorin::grouped(static_cast<std::int64_t>(image.photons_outside_lines)));
    // The cube is moved only after the description has read its width, height and bins. Moving it
    // earlier would format a moved-from cube.
    source.cube = std::make_shared<const ImageCube>(std::move(image.cube));
    source.path = path;
    return source;
}

}  // namespace

// Each call bumps the generation. The finished handler compares against it, so when two decays
// load in quick succession only the latest check may add or remove the tab.
void FitMainWindow::_check_for_image(const std::filesystem::path& path) {
    // Reading the header is file access, so it too stays off the GUI thread.
    const std::size_t generation = ++_image_check_generation;
    // Shared between the worker, which writes it, and the GUI-thread handler, which reads it only
    // after the thread has finished. It stays false when the header cannot be read.
    auto is_image = std::make_shared<bool>(false);
    QThread* thread = QThread::create([is_image, path] {
        try {
            *is_image = histogram_file_io::ptu_is_image(path);
        } catch (const std::exception&) {
            // Not a PTU file: no image; its own reader has already spoken.
        }
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The handler has this window as its context, so it runs on the GUI thread, where tabs may be
    // changed.
    connect(thread, &QThread::finished, this, [this, is_image, path, generation] {
        if (generation != _image_check_generation) return;  // another decay was loaded since
        if (*is_image)
            _show_image(path);
        else
            _remove_image_tab();
    });
    thread->start();
}

// The view is built and wired only once. Every call then makes sure the tab is shown, resets the
// logged cube, pushes the current calibration and starts a load. The load is given a reader that
// captures the path, so the view can reread the file at another spatial binning.
void FitMainWindow::_show_image(const std::filesystem::path& path) {
    if (image_view == nullptr) {
        image_view = new ImageView;
        connect(image_view, &ImageView::region_selected, this,
                [this](std::shared_ptr<const RegionDecay> region) { _use_image_region(*region); });
        connect(image_view, &ImageView::failed, this, [this](const QString& message) {
            _append_log(QStringLiteral("ERROR in the image view: ") + message + QStringLiteral("\n"));
        });
        connect(image_view, &ImageView::analysis_shown, this, [this] {
            const auto analysis = image_view->analysis();
            // The same cube can be shown more than once, so its description is logged only the
            // first time.
            if (analysis->source.cube == _image_logged_cube) return;
            _image_logged_cube = analysis->source.cube;
            _append_log(qstr("Image: " + analysis->source.description + "\n"));
        });
        connect(image_view, &ImageView::log_line, this,
                [this](const QString& line) { _append_log(line + QStringLiteral("\n")); });
        // Gives the view the same configuration and extra validation a Run would use. The IRF
        // check comes first because the line below dereferences irf_data whenever the Gaussian is
        // not in use.
        image_view->pixel_fit_inputs = [this] {
            if (real_irf_radio->isChecked() && !irf_data)
                throw InvalidValueError("load an experimental IRF or select Synthetic Gaussian.");
            PixelFitInputs inputs;
            inputs.config = _config();
            _extra_validation(inputs.config);
            if (!inputs.config.use_gaussian_irf) inputs.irf_counts = irf_data->counts;
            return inputs;
        };
        connect(image_view, &ImageView::pixel_hovered, this,
                [this](std::size_t x, std::size_t y, const std::vector<double>& decay) {
                    // Sums the pixel's bins as doubles, then truncates the total to an integer for
                    // grouped display.
                    double photons = 0;
                    for (double n : decay) photons += n;
                    statusBar()->showMessage(qstr(velorin::format("Pixel ({}, {}): {} photons", x, y,
                                                                  velorin::grouped(static_cast<std::int64_t>(photons)))),
                                             HOVER_MESSAGE_MILLISECONDS);
                });
    }
    if (tabs->indexOf(image_view) < 0) {
        // A new tab the user did not ask for is easy to miss: it comes forward.
        tabs->addTab(image_view, QStringLiteral("Image"));
        tabs->setCurrentWidget(image_view);
    }
    // Cleared so that the description of the file now loading is logged, even when an earlier cube
    // was logged.
    _image_logged_cube.reset();
    _update_image_response();
    image_view->load([path](std::size_t space_bin) { return read_image(path, space_bin); });
}

void FitMainWindow::_remove_image_tab() {
    // Does nothing when no view exists. Otherwise destruction is deferred to the event loop, and
    // the pointer is cleared at once so that a later image rebuilds the view from scratch.
    if (image_view == nullptr) return;
    tabs->removeTab(tabs->indexOf(image_view));
    image_view->deleteLater();
    image_view = nullptr;
    _image_logged_cube.reset();
}

void FitMainWindow::_update_image_response() {
    if (image_view == nullptr) return;
    // A phasor calibration needs a measured IRF with a known bin width. In every other case the
    // view gets no calibration and a label that says so.
    if (real_irf_radio->isChecked() && irf_data.has_value() && irf_data->bin_width_ns.has_value()) {
        auto response = std::make_shared<backend::PhasorCalibrationSource>();
        response->kind = backend::PhasorCalibrationSource::Kind::response;
        response->counts = irf_data->counts;
        response->bin_width_ns = *irf_data->bin_width_ns;
        image_view->set_calibration(std::move(response), QStringLiteral("calibrated by the IRF ") +
                                                             native_text(irf_data->path.filename()));
    } else {
        image_view->set_calibration(nullptr, QStringLiteral("uncalibrated (load a measured IRF to calibrate)"));
    }
}

void FitMainWindow::_use_image_region(const RegionDecay& region) {
    // A region picked while a fit or a load runs is dropped with a log line, so the decay never
    // changes under work in progress.
    if (_busy || _loading) {
        _append_log(QStringLiteral("The selected image region was not taken: a fit or a load is in progress.\n"));
        return;
    }
    // _use_decay itself leaves _image_region alone, so the region name set next survives until
    // _apply_decay_curve clears it when a file channel is chosen.
    _use_decay(region.curve);
    _image_region = region.region.name;
    _append_log(qstr(velorin::format("Decay to fit: image region {}, {} photons, of {}.\n", region.region.name,
                                     velorin::grouped(static_cast<std::int64_t>(region.photons)),
                                     region.curve.path.filename().string())));
    _update_preview();
}

}  // namespace velorin::gui
