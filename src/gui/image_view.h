// SPDX-License-Identifier: MIT
// The Image view: a scanned lifetime image as four linked plots.
//   intensity   photons per pixel, with a colour bar; the pixels of the phasor
//               cursors are highlighted in the cursors' colours, and a
//               dragged rectangle selects a region;
//   phasor      the pixels' (g, s) as a 2-D histogram under the universal
//               semicircle, with two circular cursors (a click or drag moves
//               the nearer one);
//   map         τ_φ or τ_m per pixel, or after "Fit every pixel" a map of the
//               pixel fits (mean lifetimes, population fractions, deviance,
//               photons); a lifetime's hue takes its brightness from the
//               intensity; a colour bar with automatic or typed limits;
//   decay       the decay of the pixel under the mouse and of the selected region;
//   distribution  the global fit's lifetime distribution and a clicked pixel's.
// Selecting a rectangle or a polygon or releasing a cursor sums the region's
// decay (on the worker's thread) and emits it as `region_selected`: the decay
// to fit. A click on an image without a drag shows that pixel's distribution
// once every pixel is fitted.
//
// Image coordinates: pixel (x, y) covers [x, x + 1) × [y, y + 1), y down.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QString>
#include <QWidget>

#include "gui/image_worker.h"

class QCheckBox;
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
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace velorin::gui {

// Which lifetime the lifetime map shows.
enum class LifetimeMap {
    phase,       // τ_φ = tan φ / nω
    modulation,  // τ_m = √(1/m² − 1) / nω
};

// How a drag or clicks on the intensity image select a region.
enum class SelectionMode {
    rectangle,  // drag from corner to corner
    polygon,    // click the vertices (snapped to pixel corners); double-click or Enter closes, Escape drops
};

// What calibrates the phasor.
enum class CalibrationChoice {
    fit_irf,    // the measured IRF the window fits with (set_calibration), else nothing
    gaussian,   // a Gaussian IRF of the σ and centre the controls show
    reference,  // a decay of known lifetime (use_reference)
    none,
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
    // The window's measured IRF as a calibration (null: none loaded) and how
    // the status line names it; it calibrates the phasor while the
    // Calibration control is on "IRF of the fit", and the phasor is computed again.
    void set_calibration(std::shared_ptr<const backend::PhasorCalibrationSource> calibration, const QString& label);
    // Calibrates with a Gaussian IRF of σ `sigma_ns` centred `centre_ns` after the period's start.
    void use_gaussian_calibration(double sigma_ns, double centre_ns);
    // Calibrates with curve 0 of the decay file `path`, of lifetime
    // `lifetime_ns` (read on the worker's thread; a file that cannot serve is reported by `failed`).
    void use_reference(const std::filesystem::path& path, double lifetime_ns);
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
    // Polygon selection: a vertex at image point (x, y), snapped to the
    // nearest pixel corner; closing selects the polygon's pixels (those whose
    // centre lies inside, core::polygon_mask) when it has three vertices.
    void add_polygon_vertex(double x, double y);
    void close_polygon();
    void select_polygon(std::vector<core::Point> vertices);
    const std::vector<core::Point>& polygon_vertices() const { return polygon_; }

    // --- Every pixel's distribution -------------------------------------------
    // The window's fit settings as a Run would use them; throws with the
    // reason when they cannot fit. The view adds the threshold.
    std::function<PixelFitInputs()> pixel_fit_inputs;
    // Fits every pixel of the shown channel off the GUI thread; progress in
    // pixel_progress, Cancel stops it. Nothing while a run is in progress.
    void fit_every_pixel();
    // The pixel fits of the shown image (null before a run or after the
    // image or channel changed).
    std::shared_ptr<const PixelFits> pixel_fits() const { return pixel_fits_; }
    // Fits pixel (x, y) on its own (the worker) and shows its distribution beside the global one.
    void show_pixel_distribution(std::size_t x, std::size_t y);
    std::shared_ptr<const PixelDistribution> shown_distribution() const { return distribution_; }
    // Writes the pixel fits' maps (NPZ and float TIFF, as the command line does) into `folder`, off the GUI thread.
    void export_maps(const std::filesystem::path& folder);
    // The map the map plot shows: a LifetimeMap, or PIXEL_MAP + i for map i of backend::pixel_map_list.
    static constexpr int PIXEL_MAP = 100;
    int shown_map() const;
    // The values (row-major) of the shown map; null without an analysis.
    const std::vector<double>* shown_map_values() const;
    // The shown map's short name (its colour bar's, its hovered value's) and unit ("" for none).
    struct MapName {
        std::string symbol;
        std::string unit;
    };
    MapName shown_map_name() const;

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
    QComboBox* calibration_selector = nullptr;  // data: CalibrationChoice as int
    QDoubleSpinBox* gaussian_sigma = nullptr;   // ns
    QDoubleSpinBox* gaussian_centre = nullptr;  // ns after the period's start
    QPushButton* reference_button = nullptr;    // chooses the reference decay file
    QDoubleSpinBox* reference_lifetime = nullptr;  // ns
    QComboBox* lifetime_selector = nullptr;  // the map: data shown_map()
    QCheckBox* map_auto_limits = nullptr;    // colour limits from quantiles of the map
    QDoubleSpinBox* map_low = nullptr;
    QDoubleSpinBox* map_high = nullptr;
    QComboBox* selection_mode = nullptr;     // data: SelectionMode as int
    QPushButton* fit_pixels_button = nullptr;
    QPushButton* cancel_pixels_button = nullptr;
    QSpinBox* fit_threshold = nullptr;       // photons a pixel needs to be fitted
    QProgressBar* pixel_progress = nullptr;
    QPushButton* export_maps_button = nullptr;
    QDoubleSpinBox* cursor_radius = nullptr;  // of the cursor last moved
    QLabel* status = nullptr;

    QCustomPlot* intensity_plot = nullptr;
    QCustomPlot* phasor_plot = nullptr;
    QCustomPlot* lifetime_plot = nullptr;
    QCustomPlot* decay_plot = nullptr;
    QCustomPlot* distribution_plot = nullptr;
    QCPColorMap* intensity_map = nullptr;
    QCPColorScale* intensity_scale = nullptr;
    QCPItemPixmap* highlight = nullptr;       // cursor pixels over the intensity image
    QCPItemRect* rectangle = nullptr;         // the dragged rectangle
    QCPCurve* polygon_outline = nullptr;      // the polygon being drawn or selected
    QCPColorMap* phasor_map = nullptr;
    QCPCurve* semicircle = nullptr;
    std::array<QCPItemEllipse*, CURSORS> cursor_items{};
    QCPItemPixmap* lifetime_image = nullptr;
    QCPColorScale* lifetime_scale = nullptr;
    QCPGraph* pixel_graph = nullptr;
    QCPGraph* region_graph = nullptr;
    QCPGraph* global_distribution_graph = nullptr;  // photon fraction per lifetime
    QCPGraph* pixel_distribution_graph = nullptr;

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
    // A line for the window's log (pixel fits: the global fit's lines and a summary; exports).
    void log_line(const QString& line);

private:
    void show_analysis(std::shared_ptr<const ImageAnalysis> analysis);
    void show_region(std::shared_ptr<const RegionDecay> region);
    void request_phasor();
    void draw_intensity();
    void draw_phasor();
    void draw_lifetime();
    void update_map_selector();
    void show_pixel_fits(std::shared_ptr<const PixelFits> fits);
    void show_distribution(std::shared_ptr<const PixelDistribution> distribution);
    void pixel_fits_ended();
    void update_calibration();
    void draw_polygon(std::optional<core::Point> rubber_band = std::nullopt);
    bool eventFilter(QObject* watched, QEvent* event) override;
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
    bool dragged_ = false;                                  // the mouse left that pixel before the release
    std::vector<core::Point> polygon_;                      // vertices, image coordinates
    bool polygon_closed_ = false;
    std::shared_ptr<const PixelFits> pixel_fits_;
    std::shared_ptr<const PixelDistribution> distribution_;
    std::shared_ptr<const backend::PhasorCalibrationSource> fit_irf_calibration_;
    QString fit_irf_label_ = QStringLiteral("uncalibrated (load a measured IRF to calibrate)");
    std::shared_ptr<const backend::PhasorCalibrationSource> reference_;  // the reference decay read
    QString reference_label_;
    std::shared_ptr<const backend::PhasorCalibrationSource> calibration_;
    QString calibration_label_ = QStringLiteral("uncalibrated");
};

}  // namespace velorin::gui
