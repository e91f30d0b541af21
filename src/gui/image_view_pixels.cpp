// SPDX-License-Identifier: MIT
// The Image view's pixel fits: "Fit every pixel" with the window's fit
// settings, the maps it adds to the Map list, a clicked pixel's distribution
// beside the whole image's, and the maps' export.
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <qcustomplot.h>

#include "common/format.h"
#include "gui/image_view.h"
#include "gui/qt_text.h"

namespace velorin::gui {

namespace {

// A distribution as photon fraction per lifetime, the whole image's and a pixel's on one scale.
void draw_distribution(QCPGraph* graph, const backend::FitResult& fit) {
    // The loop stops at the shorter of the two lists, so a fit whose τ and fraction lists differ
    // in length never reads past either one.
    QVector<double> tau, fraction;
    for (std::size_t j = 0; j < fit.tau_ns.size() && j < fit.photon_fractions.size(); ++j) {
        tau.push_back(fit.tau_ns[j]);
        fraction.push_back(fit.photon_fractions[j]);
    }
    graph->setData(tau, fraction);  // sorted by τ here: the fit lists them descending
}

}  // namespace

// Does nothing without an analysis or while a run is in progress. Otherwise it takes the window's
// settings from `pixel_fit_inputs` and replaces their threshold and thread count with the view's
// own, puts the controls into their running state and hands the run to the worker. A failure to
// get the settings goes to the status line and `failed`, and the controls stay as they were.
void ImageView::fit_every_pixel() {
    if (!analysis_ || worker->fitting_pixels()) return;
    PixelFitInputs inputs;
    try {
        // Calling an empty std::function would throw std::bad_function_call. Checking first gives
        // a readable reason that reaches the user through the same catch as the callback's own
        // errors.
        if (!pixel_fit_inputs) throw std::runtime_error("No fit settings are connected to the image view.");
        inputs = pixel_fit_inputs();
    } catch (const std::exception& error) {
        const QString message = QStringLiteral("Fit every pixel: ") + QString::fromUtf8(error.what());
        status->setText(message);
        emit failed(message);
        return;
    }
    // The threshold always comes from the view's control, whatever `pixel_fit_inputs` returned.
    inputs.options.photon_threshold = fit_threshold->value();
    inputs.options.threads = 0;  // the maps are the same bits with any thread count
    fit_pixels_button->setEnabled(false);
    cancel_pixels_button->setEnabled(true);
    // A range of (0, 0) turns the bar into a busy indicator until a real range is set.
    pixel_progress->setRange(0, 0);
    pixel_progress->setFormat(QStringLiteral("global fit"));
    pixel_progress->setVisible(true);
    status->setText(QStringLiteral("Fitting the whole image's decay, then every pixel…"));
    emit log_line(qstr(velorin::format("Fit every pixel: channel {}, {} × {} pixels, {} method, pixels with at least "
                                       "{} photons",
                                       channel_selector->currentText().toStdString(), analysis_->phasor.width,
                                       analysis_->phasor.height, inputs.config.fit_method,
                                       inputs.options.photon_threshold)));
    // The channel is the shown analysis's, not the selector's current entry, so show_pixel_fits
    // can later compare it with the channel of the shown image.
    worker->fit_pixels(std::move(inputs), analysis_->choice.channel);
}

// Puts the controls back into their idle state. show_pixel_fits calls this first, so the buttons
// are restored even when the fits are dropped.
void ImageView::pixel_fits_ended() {
    fit_pixels_button->setEnabled(true);
    cancel_pixels_button->setEnabled(false);
    pixel_progress->setVisible(false);
}

void ImageView::show_pixel_fits(std::shared_ptr<const PixelFits> fits) {
    pixel_fits_ended();
    // The cube is compared by pointer identity. After a new read, including one caused by a change
    // of binning, the cube differs even when the file is the same, and the fits are dropped.
    if (!analysis_ || fits->source->cube != analysis_->source.cube || fits->channel != analysis_->choice.channel) {
        status->setText(QStringLiteral("The pixel fits were left out: the image or its channel changed while they ran."));
        return;
    }
    pixel_fits_ = std::move(fits);
    // The last clicked pixel's distribution belonged to the previous fits.
    distribution_.reset();
    const core::PixelMaps& maps = pixel_fits_->result.maps;
    // The backend's own summary line is already in the log.
    const std::string summary =
        velorin::format("Pixel fits: {} of {} pixels fitted, {} below {} photons", maps.fitted_pixels,
                        maps.width * maps.height, maps.skipped_pixels, pixel_fits_->result.photon_threshold);
    // Populations are logged numbered from 1.
    const auto& populations = pixel_fits_->result.populations.populations;
    for (std::size_t p = 0; p < populations.size(); ++p)
        emit log_line(qstr(velorin::format("Population {}: {:.4g} ns in the whole image, {:.4g} of its photons", p + 1,
                                           populations[p].tau_geometric_ns, populations[p].photon_fraction)));
    status->setText(qstr(summary + " · click a pixel for its distribution"));
    export_maps_button->setEnabled(true);
    draw_distribution(global_distribution_graph, pixel_fits_->result.global);
    pixel_distribution_graph->data()->clear();
    pixel_distribution_graph->setName(QStringLiteral("pixel: click one on an image"));
    distribution_plot->rescaleAxes();
    distribution_plot->replot(QCustomPlot::rpQueuedReplot);
    // The map list must hold the new entries before PIXEL_MAP can be found and selected.
    update_map_selector();
    lifetime_selector->setCurrentIndex(lifetime_selector->findData(PIXEL_MAP));  // the photon-weighted mean
    draw_lifetime();
    lifetime_plot->replot(QCustomPlot::rpQueuedReplot);
}

// Keeps the first two entries, the lifetime maps, and rebuilds the rest as PIXEL_MAP + i. Signals
// are blocked so the rebuild does not redraw once per change. If the map shown before is gone, for
// example PIXEL_MAP + 3 after the fits were cleared, the selector falls back to entry 0 and the
// map is redrawn here, because the blocked signal would not trigger a redraw.
void ImageView::update_map_selector() {
    const int shown = shown_map();
    const QSignalBlocker blocker(lifetime_selector);
    while (lifetime_selector->count() > 2) lifetime_selector->removeItem(2);
    if (pixel_fits_) {
        int i = 0;
        for (const backend::PixelMapEntry& map : backend::pixel_map_list(pixel_fits_->result))
            lifetime_selector->addItem(qstr(map.unit == "ns" ? map.label + " (ns)" : map.label), PIXEL_MAP + i++);
    }
    const int index = lifetime_selector->findData(shown);
    lifetime_selector->setCurrentIndex(index >= 0 ? index : 0);
    if (index < 0) {
        draw_lifetime();
        lifetime_plot->replot(QCustomPlot::rpQueuedReplot);
    }
}

// Pixel p is indexed row-major: in a 256-pixel-wide map, (3, 2) is 2 × 256 + 3 = 515. A non-finite
// λ marks a pixel the run did not fit, so its photon count is shown instead of starting a fit.
// Otherwise the worker fits it, and the result arrives in show_distribution.
void ImageView::show_pixel_distribution(std::size_t x, std::size_t y) {
    if (!pixel_fits_ || x >= pixel_fits_->result.maps.width || y >= pixel_fits_->result.maps.height) return;
    const std::size_t p = y * pixel_fits_->result.maps.width + x;
    if (!std::isfinite(pixel_fits_->result.maps.lambda[p])) {
        distribution_.reset();
        pixel_distribution_graph->data()->clear();
        pixel_distribution_graph->setName(qstr(velorin::format("pixel ({}, {}): not fitted, {} photons", x, y,
                                                               pixel_fits_->result.maps.photons[p])));
        distribution_plot->replot(QCustomPlot::rpQueuedReplot);
        return;
    }
    pixel_distribution_graph->setName(qstr(velorin::format("pixel ({}, {}): fitting…", x, y)));
    distribution_plot->replot(QCustomPlot::rpQueuedReplot);
    worker->fit_one_pixel(pixel_fits_, x, y);
}

void ImageView::show_distribution(std::shared_ptr<const PixelDistribution> distribution) {
    // Compares by pointer, so a distribution requested before a new run or a change of image is
    // ignored.
    if (distribution->fits != pixel_fits_) return;  // of fits no longer shown
    distribution_ = std::move(distribution);
    // The same row-major index that show_pixel_distribution used for this pixel.
    const std::size_t p = distribution_->y * pixel_fits_->result.maps.width + distribution_->x;
    draw_distribution(pixel_distribution_graph, distribution_->fit);
    pixel_distribution_graph->setName(qstr(velorin::format(
        "pixel ({}, {}): mean τ {:.3g} ns, {} photons", distribution_->x, distribution_->y,
        pixel_fits_->result.maps.intensity_mean_ns[p], pixel_fits_->result.maps.photons[p])));
    distribution_plot->rescaleAxes();
    distribution_plot->replot(QCustomPlot::rpQueuedReplot);
}

// Does nothing before a run has produced fits. The worker reports the written files with
// `maps_exported`, or reports an error with `failed`.
void ImageView::export_maps(const std::filesystem::path& folder) {
    if (!pixel_fits_) return;
    status->setText(QStringLiteral("Writing the maps…"));
    worker->export_pixel_maps(pixel_fits_, folder);
}

}  // namespace velorin::gui
