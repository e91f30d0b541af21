// SPDX-License-Identifier: MIT
// The Image view: a scanned lifetime image as four linked plots.
//   intensity   photons per pixel, with a colour bar; the pixels of the phasor
//               cursors are highlighted in the cursors' colours, and a
//               dragged rectangle selects a region;
//   phasor      the pixels' (g, s) as a 2-D histogram under the universal
//               semicircle, with two circular cursors (a click or drag moves
//               the nearer one);
//   lifetime    τ_φ or τ_m per pixel, hue from the lifetime, brightness from
//               the intensity, with a lifetime colour bar;
//   decay       the decay of the pixel under the mouse and of the selected region.
// Selecting a rectangle or releasing a cursor sums the region's decay (on the
// worker's thread) and emits it as `region_selected`: the decay to fit.
//
// Image coordinates: pixel (x, y) covers [x, x + 1) × [y, y + 1), y down.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QString>
#include <QWidget>

#include "gui/image_worker.h"

class QComboBox;
class QCPColorMap;
class QCPColorScale;
class QCPCurve;
class QCPGraph;
class QCPItemEllipse;
class QCPItemPixmap;
class QCPItemRect;
class QCustomPlot;
class QDoubleSpinBox;
class QLabel;
class QMouseEvent;
class QSpinBox;

namespace velorin::gui {

// Which lifetime the lifetime map shows.
enum class LifetimeMap {
    phase,       // τ_φ = tan φ / nω
    modulation,  // τ_m = √(1/m² − 1) / nω
};

class ImageView : public QWidget {
    Q_OBJECT
public:
    static constexpr int CURSORS = 2;

    explicit ImageView(QWidget* parent = nullptr);
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    // Reads the scan summed over k × k pixels (k ≥ 1); called on the worker's thread.
    using ImageReader = std::function<ImageSource(std::size_t space_bin)>;
    // Reads a scan with `read` (at the binning the control shows) on the
    // worker's thread and shows it with the current phasor settings; the view
    // stays usable meanwhile. A change of the binning reads it again.
    void load(ImageReader read);
    // What calibrates the phasor (null: nothing) and how the status line
    // names it; the phasor is computed again.
    void set_calibration(std::shared_ptr<const backend::PhasorCalibrationSource> calibration, const QString& label);
    // The phasor settings the controls show.
    PhasorChoice choice() const;

    // Shown data; null before the first analysis arrives.
    std::shared_ptr<const ImageAnalysis> analysis() const { return analysis_; }

    // Selections, as the mouse makes them. Both corners are included and
    // clamped to the image; nothing without an analysis.
    void select_rectangle(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1);
    // Moves cursor `index` (0-based); its pixels are highlighted at once.
    void set_cursor(int index, core::Phasor centre, double radius);
    core::PhasorCursor cursor(int index) const;
    // The pixels of cursor `index` in the current phasor.
    core::PixelMask cursor_pixels(int index) const;
    // Makes the region of cursor `index` the selection.
    void select_cursor(int index);
    // The last region whose decay arrived (null before one did).
    std::shared_ptr<const RegionDecay> region() const { return region_; }
    // The pixel under the image point (x, y), or nothing outside the image.
    std::optional<std::size_t> pixel_at(double x, double y) const;
    // Shows the decay of pixel (x, y) in the decay plot and emits pixel_hovered.
    void hover_pixel(std::size_t x, std::size_t y);

    ImageWorker* worker = nullptr;
    QComboBox* channel_selector = nullptr;
    QSpinBox* space_bin = nullptr;  // k: k × k pixels summed into one
    QSpinBox* harmonic = nullptr;
    QSpinBox* min_photons = nullptr;
    QSpinBox* median_passes = nullptr;
    QComboBox* lifetime_selector = nullptr;  // data: LifetimeMap as int
    QDoubleSpinBox* cursor_radius = nullptr;  // of the cursor last moved
    QLabel* status = nullptr;

    QCustomPlot* intensity_plot = nullptr;
    QCustomPlot* phasor_plot = nullptr;
    QCustomPlot* lifetime_plot = nullptr;
    QCustomPlot* decay_plot = nullptr;
    QCPColorMap* intensity_map = nullptr;
    QCPColorScale* intensity_scale = nullptr;
    QCPItemPixmap* highlight = nullptr;       // cursor pixels over the intensity image
    QCPItemRect* rectangle = nullptr;         // the dragged rectangle
    QCPColorMap* phasor_map = nullptr;
    QCPCurve* semicircle = nullptr;
    std::array<QCPItemEllipse*, CURSORS> cursor_items{};
    QCPItemPixmap* lifetime_image = nullptr;
    QCPColorScale* lifetime_scale = nullptr;
    QCPGraph* pixel_graph = nullptr;
    QCPGraph* region_graph = nullptr;

    static const std::array<QColor, CURSORS> CURSOR_COLOURS;

signals:
    // The selected region's decay, summed: the decay to fit.
    void region_selected(std::shared_ptr<const velorin::gui::RegionDecay> region);
    // The decay (counts per bin) of the pixel under the mouse.
    void pixel_hovered(std::size_t x, std::size_t y, const std::vector<double>& decay);
    // A read, phasor or region sum failed; the message is the error's own.
    void failed(const QString& message);
    // A new analysis is shown.
    void analysis_shown();

private:
    void show_analysis(std::shared_ptr<const ImageAnalysis> analysis);
    void show_region(std::shared_ptr<const RegionDecay> region);
    void request_phasor();
    void draw_intensity();
    void draw_phasor();
    void draw_lifetime();
    void draw_highlight();
    void draw_cursor(int index);
    void image_press(QCustomPlot* plot, QMouseEvent* event);
    void image_move(QCustomPlot* plot, QMouseEvent* event);
    void image_release(QCustomPlot* plot, QMouseEvent* event);
    void phasor_press(QMouseEvent* event);
    void phasor_move(QMouseEvent* event);
    void phasor_release(QMouseEvent* event);
    std::optional<std::array<std::size_t, 2>> pixel_under(QCustomPlot* plot, QMouseEvent* event) const;

    void read();

    ImageReader reader_;
    std::shared_ptr<const ImageAnalysis> analysis_;
    std::shared_ptr<const RegionDecay> region_;
    std::array<core::PhasorCursor, CURSORS> cursors_;
    bool cursors_placed_ = false;  // the cursors sit where the user (or the first image) put them
    int active_cursor_ = 0;
    int dragged_cursor_ = -1;
    std::optional<std::array<std::size_t, 2>> drag_start_;  // pixel where a rectangle drag began
    std::shared_ptr<const backend::PhasorCalibrationSource> calibration_;
    QString calibration_label_ = QStringLiteral("uncalibrated");
};

}  // namespace velorin::gui
