// SPDX-License-Identifier: MIT
#include "gui/image_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include "common/format.h"
#include "gui/qt_text.h"

namespace velorin::gui {

// One colour per phasor cursor, indexed like cursors_: the same entry pens the cursor's circle on
// the phasor plot and, made translucent in draw_highlight, tints that cursor's pixels over the
// intensity image.
const std::array<QColor, ImageView::CURSORS> ImageView::CURSOR_COLOURS = {QColor(0xe0, 0x3a, 0x2e),
                                                                           QColor(0x2e, 0xb8, 0x4a)};

namespace {

// Small enough that the window, with this view as a tab, still fits a
// 1366 × 768 screen; the plots grow with the window.
constexpr int PLOT_MIN_WIDTH = 170;
constexpr int PLOT_MIN_HEIGHT = 110;
// Zero counts sit just under one count on the decay's log axis.
constexpr double DRAWN_FLOOR = 0.5;
// Starting radius of every cursor in phasor units (g and s), and the radius spin box's start
// value; 0.05 is a tenth of the semicircle's radius of 0.5.
constexpr double DEFAULT_CURSOR_RADIUS = 0.05;
// Colour limits: these quantiles of the shown values, so a few hot or stray
// pixels do not wash the image out.
constexpr double INTENSITY_TOP_QUANTILE = 0.995;
// Used by draw_lifetime for the two phasor lifetime maps while "auto" is ticked, as the auto box's
// tooltip states.
constexpr double LIFETIME_LOW_QUANTILE = 0.02, LIFETIME_HIGH_QUANTILE = 0.98;
// A pixel fit's mean lifetime runs off to the grid's longest τ when a few
// photons land there, which a sparse pixel does often: wider margins.
constexpr double PIXEL_MAP_LOW_QUANTILE = 0.05, PIXEL_MAP_HIGH_QUANTILE = 0.95;

// Takes the values by copy because it drops entries and reorders them. The rank is floor(q × (n −
// 1)) with no interpolation: for 1001 values and q 0.995, k is 995, the 996th smallest. Returns
// NaN when no finite value is left, which every caller here tests with isfinite before using the
// result.
double quantile(std::vector<double> values, double q) {
    // NaN pixels (those left out of the phasor) and infinities must not become a colour limit, so
    // they are removed before ranking.
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    // Also keeps size() − 1 from wrapping around below when nothing is left.
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    // The cast truncates: 101 values at q 0.02 give 0.02 × 100 = 2, so k is 2.
    const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    // A partial sort is enough: only the k-th smallest value must land at index k.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// Every plot of the view starts here. Row 0 of the layout gets a bold 9 pt heading, and the
// default axis rect moves to row 1. add_colour_scale depends on that row when it places its bar at
// (1, 1).
QCustomPlot* make_plot(const QString& title) {
    auto* plot = new QCustomPlot;
    plot->setLocale(QLocale::c());  // full stop as decimal point whatever the user's locale
    plot->setMinimumSize(PLOT_MIN_WIDTH, PLOT_MIN_HEIGHT);
    plot->setMouseTracking(true);  // hover without a pressed button
    // Pushes the default axis rect from row 0 down to row 1.
    plot->plotLayout()->insertRow(0);
    auto* heading = new QCPTextElement(plot, title, QFont(plot->font().family(), 9, QFont::Bold));
    plot->plotLayout()->addElement(0, 0, heading);
    // No gap between the heading and the axis rect below it.
    plot->plotLayout()->setRowSpacing(0);
    // Both default axes get 8 pt tick and axis label fonts, matching the colour bars and legends.
    for (QCPAxis* axis : {plot->xAxis, plot->yAxis}) {
        axis->setTickLabelFont(QFont(plot->font().family(), 8));
        axis->setLabelFont(QFont(plot->font().family(), 8));
    }
    return plot;
}

// A colour bar right of the plot's axis rectangle, as tall as it.
QCPColorScale* add_colour_scale(QCustomPlot* plot, const QString& label) {
    // Column 1 of row 1 is to the right of the axis rect only because make_plot moved that rect
    // into row 1, so this must run on a plot made there.
    auto* scale = new QCPColorScale(plot);
    plot->plotLayout()->addElement(1, 1, scale);
    scale->setBarWidth(10);
    scale->axis()->setLabel(label);
    scale->axis()->setTickLabelFont(QFont(plot->font().family(), 8));
    scale->axis()->setLabelFont(QFont(plot->font().family(), 8));
    // One margin group shared by the axis rect and the bar keeps their top and bottom edges level,
    // even when their tick labels need different room.
    auto* margins = new QCPMarginGroup(plot);
    plot->axisRect()->setMarginGroup(QCP::msTop | QCP::msBottom, margins);
    scale->setMarginGroup(QCP::msTop | QCP::msBottom, margins);
    return scale;
}

// Keeps one data unit as long on x as on y, `box` whole and centred: pixels
// stay square and the cursors round. Runs after each layout; a change of the
// ranges asks for one more replot, which then changes nothing.
void keep_equal_aspect(QCustomPlot* plot, std::function<QRectF()> box) {
    // The connection is made with the plot as context, so it lives as long as the plot. Pixels per
    // data unit is the smaller of the two ratios, so the box fits whole and the other axis is
    // widened about the box centre. Example: a 400 × 200 px rect and a 100 × 100 box give per_unit
    // = min(4, 2) = 2, half_w = 100 and half_h = 50. The y range then spans the box's 100 units
    // and the x range 200. Any ranges set before the replot are replaced here.
    QObject::connect(plot, &QCustomPlot::afterLayout, plot, [plot, box = std::move(box)] {
        const QRectF data = box();
        const QRect rect = plot->axisRect()->rect();
        // An empty box or a rect not yet laid out would divide by zero, so the ranges are left as
        // they are.
        if (data.width() <= 0 || data.height() <= 0 || rect.width() <= 0 || rect.height() <= 0) return;
        const double per_unit = std::min(rect.width() / data.width(), rect.height() / data.height());
        const double half_w = rect.width() / per_unit / 2, half_h = rect.height() / per_unit / 2;
        const QCPRange x(data.center().x() - half_w, data.center().x() + half_w);
        const QCPRange y(data.center().y() - half_h, data.center().y() + half_h);
        // Relative tolerance, so rounding alone never triggers another replot; the 1e-300 term
        // keeps a zero-size range from giving a zero threshold.
        const auto differs = [](const QCPRange& a, const QCPRange& b) {
            return std::abs(a.lower - b.lower) + std::abs(a.upper - b.upper) > 1e-9 * (b.size() + 1e-300);
        };
        // Setting the ranges only when they differ is what ends the cycle: the queued replot lays
        // out again, this handler finds equal ranges and stops.
        if (differs(plot->xAxis->range(), x) || differs(plot->yAxis->range(), y)) {
            plot->xAxis->setRange(x);
            plot->yAxis->setRange(y);
            // Queued rather than immediate, since this runs inside the plot's own layout pass.
            plot->replot(QCustomPlot::rpQueuedReplot);
        }
    });
}

// Shared by the intensity and the map plot, so their axes and handling agree.
void set_up_image_axes(QCustomPlot* plot) {
    // Reversed, so a larger pixelToCoord y on these plots is a larger row index, which pixel_at
    // turns straight into a pixel.
    plot->yAxis->setRangeReversed(true);  // row 0 at the top, as scanned
    plot->xAxis->setLabel(QStringLiteral("x (pixel)"));
    plot->yAxis->setLabel(QStringLiteral("y (pixel)"));
    // The dark background fills the area beside the image that keep_equal_aspect leaves when the
    // window's shape differs from the image's.
    plot->axisRect()->setBackground(QColor(0x20, 0x20, 0x20));
    // A grid line (the zero line above all) would show as a stripe beside the image.
    plot->xAxis->grid()->setVisible(false);
    plot->yAxis->grid()->setVisible(false);
}

// Every value other than phase gives τm, so only the phase entry must be recognised here.
QString lifetime_symbol(LifetimeMap map) {
    return map == LifetimeMap::phase ? QStringLiteral("τφ") : QStringLiteral("τm");
}

}  // namespace

// Builds four rows of controls and five plots. It connects the worker's answers to the drawing
// methods and the widgets to requests. The worker is a child of the view and so goes with it.
ImageView::ImageView(QWidget* parent) : QWidget(parent) {
    worker = new ImageWorker(this);
    // Placeholder circles at the origin; show_analysis moves them onto the histogram the first
    // time it has counts, unless the user placed one first.
    for (int i = 0; i < CURSORS; ++i) cursors_[static_cast<std::size_t>(i)] = core::circle_cursor({0.0, 0.0}, DEFAULT_CURSOR_RADIUS);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 2);
    layout->setSpacing(3);

    // Four rows of controls: the phasor's settings; its calibration and the
    // map; the map's colour limits, the selection and the cursor with the
    // status line; the pixel fits.
    auto* settings_row = new QHBoxLayout;
    settings_row->setSpacing(6);
    // Puts the same tooltip on the label and its control, so hovering either explains it.
    const auto add = [](QHBoxLayout* row, const QString& label, QWidget* control, const QString& tip) {
        auto* text = new QLabel(label);
        text->setToolTip(tip);
        control->setToolTip(tip);
        row->addWidget(text);
        row->addWidget(control);
    };
    channel_selector = new QComboBox;
    add(settings_row, QStringLiteral("Channel"), channel_selector, QStringLiteral("The detector channel the views show"));
    space_bin = new QSpinBox;
    // The binning factor is handed to the reader, so changing it re-reads the image (see read())
    // instead of only recomputing the phasor.
    space_bin->setRange(1, 16);
    space_bin->setSuffix(QStringLiteral(" px"));
    add(settings_row, QStringLiteral("Bin"), space_bin,
        QStringLiteral("Sum k × k pixels into one: sparse scans gain photons per pixel, the image reads again"));
    harmonic = new QSpinBox;
    harmonic->setRange(1, 8);
    add(settings_row, QStringLiteral("Harmonic"), harmonic,
        QStringLiteral("The phasor is taken at this multiple of the laser frequency"));
    min_photons = new QSpinBox;
    // At least one photon; a pixel with none has no phasor in any case.
    min_photons->setRange(1, 1'000'000'000);
    min_photons->setValue(1);
    add(settings_row, QStringLiteral("Min photons"), min_photons,
        QStringLiteral("Pixels with fewer photons are left out of the phasor and the lifetime map"));
    median_passes = new QSpinBox;
    median_passes->setRange(0, 10);
    add(settings_row, QStringLiteral("Median 3×3"), median_passes,
        QStringLiteral("How often the 3 × 3 median filter smooths g and s (0: never)"));
    settings_row->addStretch(1);
    layout->addLayout(settings_row);

    auto* calibration_row = new QHBoxLayout;
    calibration_row->setSpacing(6);
    calibration_selector = new QComboBox;
    // Each item's data is its CalibrationChoice as an int, and update_calibration and the
    // reference handler go by that data, not by the item's position.
    calibration_selector->addItem(QStringLiteral("IRF of the fit"), static_cast<int>(CalibrationChoice::fit_irf));
    calibration_selector->addItem(QStringLiteral("Gaussian IRF"), static_cast<int>(CalibrationChoice::gaussian));
    calibration_selector->addItem(QStringLiteral("Reference decay"), static_cast<int>(CalibrationChoice::reference));
    calibration_selector->addItem(QStringLiteral("None"), static_cast<int>(CalibrationChoice::none));
    add(calibration_row, QStringLiteral("Calibration"), calibration_selector,
        QStringLiteral("What removes the instrument's phase and modulation from every pixel's phasor: the measured "
                       "IRF loaded for the fit, a Gaussian IRF, or a decay of known lifetime"));
    gaussian_sigma = new QDoubleSpinBox;
    gaussian_sigma->setRange(0.001, 100.0);
    gaussian_sigma->setDecimals(3);
    gaussian_sigma->setSingleStep(0.01);
    gaussian_sigma->setValue(0.1);
    gaussian_sigma->setPrefix(QStringLiteral("σ "));
    gaussian_sigma->setSuffix(QStringLiteral(" ns"));
    gaussian_sigma->setToolTip(QStringLiteral("Standard deviation of the Gaussian IRF"));
    gaussian_centre = new QDoubleSpinBox;
    gaussian_centre->setRange(-1000.0, 1000.0);
    gaussian_centre->setDecimals(3);
    gaussian_centre->setSingleStep(0.05);
    gaussian_centre->setValue(1.0);
    gaussian_centre->setPrefix(QStringLiteral("at "));
    gaussian_centre->setSuffix(QStringLiteral(" ns"));
    gaussian_centre->setToolTip(QStringLiteral("Centre of the Gaussian IRF, after the start of the laser period"));
    reference_button = new QPushButton(QStringLiteral("Reference…"));
    reference_button->setToolTip(QStringLiteral("Choose the decay file of known lifetime (its first curve)"));
    reference_lifetime = new QDoubleSpinBox;
    reference_lifetime->setRange(0.001, 1000.0);
    reference_lifetime->setDecimals(3);
    reference_lifetime->setSingleStep(0.1);
    reference_lifetime->setValue(4.0);
    reference_lifetime->setPrefix(QStringLiteral("τ "));
    reference_lifetime->setSuffix(QStringLiteral(" ns"));
    reference_lifetime->setToolTip(QStringLiteral("Lifetime of the reference decay"));
    // Hidden at first; update_calibration shows the Gaussian pair or the reference pair to match
    // the chosen calibration.
    for (QWidget* control : std::initializer_list<QWidget*>{gaussian_sigma, gaussian_centre, reference_button,
                                                            reference_lifetime}) {
        calibration_row->addWidget(control);
        control->setVisible(false);  // shown with their choice
    }

    lifetime_selector = new QComboBox;
    // Item data is the LifetimeMap as an int; shown_map treats any id at or above PIXEL_MAP as one
    // of the pixel fits' maps.
    lifetime_selector->addItem(QStringLiteral("τφ (phase)"), static_cast<int>(LifetimeMap::phase));
    lifetime_selector->addItem(QStringLiteral("τm (modulation)"), static_cast<int>(LifetimeMap::modulation));
    // The pixel fits' names are long; the list opens wide enough, the box stays narrow.
    lifetime_selector->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    lifetime_selector->setMinimumContentsLength(16);
    add(calibration_row, QStringLiteral("Map"), lifetime_selector,
        QStringLiteral("The lifetime from the phasor's phase or from its modulation, or after Fit every pixel a map "
                       "of the pixel fits; a lifetime's brightness is the intensity"));
    calibration_row->addStretch(1);
    layout->addLayout(calibration_row);

    auto* view_row = new QHBoxLayout;
    view_row->setSpacing(6);
    // Ticked at start; while ticked draw_lifetime computes the limits itself and writes them into
    // the two boxes.
    map_auto_limits = new QCheckBox(QStringLiteral("auto"));
    map_auto_limits->setChecked(true);
    map_auto_limits->setToolTip(QStringLiteral("Colour limits from the map's 2 % and 98 % quantiles (5 % and 95 % for a pixel fit's map)"));
    view_row->addWidget(map_auto_limits);
    map_low = new QDoubleSpinBox;
    map_high = new QDoubleSpinBox;
    for (QDoubleSpinBox* box : {map_low, map_high}) {
        box->setRange(-1e9, 1e9);
        box->setDecimals(3);
        box->setSingleStep(0.1);
        // Without keyboard tracking, valueChanged fires on Enter or focus loss, so typing a limit
        // redraws the map once rather than per digit.
        box->setKeyboardTracking(false);
        box->setMaximumWidth(96);
        view_row->addWidget(box);
    }
    map_low->setToolTip(QStringLiteral("The value at the colour bar's bottom"));
    map_high->setToolTip(QStringLiteral("The value at the colour bar's top"));
    selection_mode = new QComboBox;
    selection_mode->addItem(QStringLiteral("Rectangle"), static_cast<int>(SelectionMode::rectangle));
    selection_mode->addItem(QStringLiteral("Polygon"), static_cast<int>(SelectionMode::polygon));
    selection_mode->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    selection_mode->setMinimumContentsLength(9);  // "Rectangle" whole in a window at its narrowest
    add(view_row, QStringLiteral("Select"), selection_mode,
        QStringLiteral("Rectangle: drag on an image. Polygon: click the vertices on the intensity image, "
                       "double-click or Enter closes it, Escape drops it"));
    cursor_radius = new QDoubleSpinBox;
    // Radius in phasor units; the upper bound 0.5 equals the semicircle's radius.
    cursor_radius->setRange(0.005, 0.5);
    cursor_radius->setDecimals(3);
    cursor_radius->setSingleStep(0.005);
    cursor_radius->setValue(DEFAULT_CURSOR_RADIUS);
    add(view_row, QStringLiteral("Cursor radius"), cursor_radius,
        QStringLiteral("Radius of the cursor last moved on the phasor plot"));
    status = new QLabel(QStringLiteral("No image loaded"));
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status->setMinimumWidth(50);
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // long lines never widen the window
    view_row->addWidget(status, 1);
    layout->addLayout(view_row);

    auto* pixels_row = new QHBoxLayout;
    pixels_row->setSpacing(6);
    fit_pixels_button = new QPushButton(QStringLiteral("Fit every pixel"));
    fit_pixels_button->setToolTip(QStringLiteral(
        "Fit the whole image's decay with the window's fit settings, then every pixel's own distribution with its "
        "offset, rise time and regularisation; the maps join the Map list"));
    pixels_row->addWidget(fit_pixels_button);
    fit_threshold = new QSpinBox;
    // Zero is allowed: then no pixel is skipped for having too few photons.
    fit_threshold->setRange(0, 1'000'000'000);
    fit_threshold->setValue(100);
    fit_threshold->setSuffix(QStringLiteral(" photons"));
    add(pixels_row, QStringLiteral("at least"), fit_threshold,
        QStringLiteral("A pixel with fewer photons in the fit window is not fitted"));
    pixel_progress = new QProgressBar;
    pixel_progress->setTextVisible(true);
    pixel_progress->setMinimumWidth(60);
    pixel_progress->setMaximumWidth(260);
    // Hidden until the worker first reports progress.
    pixel_progress->setVisible(false);
    pixels_row->addWidget(pixel_progress, 1);
    cancel_pixels_button = new QPushButton(QStringLiteral("Cancel"));
    cancel_pixels_button->setEnabled(false);
    pixels_row->addWidget(cancel_pixels_button);
    export_maps_button = new QPushButton(QStringLiteral("Export maps…"));
    export_maps_button->setToolTip(QStringLiteral("Write the maps as pixel_maps.npz and 32-bit float TIFF files "
                                                  "into a folder, as velorin-cli image --distributions does"));
    // Disabled until pixel fits exist; show_analysis disables it again when the shown fits no
    // longer match the cube or channel.
    export_maps_button->setEnabled(false);
    pixels_row->addWidget(export_maps_button);
    pixels_row->addStretch(1);
    layout->addLayout(pixels_row);

    intensity_plot = make_plot(QStringLiteral("Intensity · drag: region"));
    set_up_image_axes(intensity_plot);
    // No interpolation, so each pixel shows as a flat square, matching the map plot's unsmoothed
    // pixmap.
    intensity_map = new QCPColorMap(intensity_plot->xAxis, intensity_plot->yAxis);
    intensity_map->setInterpolate(false);
    intensity_scale = add_colour_scale(intensity_plot, QStringLiteral("photons"));
    intensity_map->setColorScale(intensity_scale);
    intensity_map->setGradient(QCPColorGradient(QCPColorGradient::gpGrayscale));
    // Overlay of the cursors' pixels, stretched over the whole image by the coordinates
    // draw_intensity sets; hidden until draw_highlight first fills it.
    highlight = new QCPItemPixmap(intensity_plot);
    highlight->setScaled(true, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    highlight->setVisible(false);
    // The rectangle selection's outline, shown while dragging and after a rectangle is chosen.
    rectangle = new QCPItemRect(intensity_plot);
    rectangle->setPen(QPen(QColor(0xff, 0xd0, 0x30), 1.5));
    rectangle->setVisible(false);
    // A QCPCurve keeps its points in the order given, not sorted by x, which a polygon's edges
    // need; the small circles mark the vertices.
    polygon_outline = new QCPCurve(intensity_plot->xAxis, intensity_plot->yAxis);
    polygon_outline->setPen(QPen(QColor(0x30, 0xd0, 0xff), 1.5));
    polygon_outline->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, 4));
    intensity_plot->setFocusPolicy(Qt::ClickFocus);  // Enter and Escape reach the polygon
    // The filter receives the intensity plot's key presses, so Enter and Escape can close or drop
    // an open polygon.
    intensity_plot->installEventFilter(this);

    phasor_plot = make_plot(QStringLiteral("Phasor · click, drag: cursor"));
    phasor_plot->xAxis->setLabel(QStringLiteral("g"));
    phasor_plot->yAxis->setLabel(QStringLiteral("s"));
    phasor_map = new QCPColorMap(phasor_plot->xAxis, phasor_plot->yAxis);
    phasor_map->setInterpolate(false);
    // draw_phasor writes empty cells as NaN, which this gradient leaves transparent, so only
    // occupied cells show.
    QCPColorGradient density(QCPColorGradient::gpJet);
    density.setNanHandling(QCPColorGradient::nhTransparent);  // empty cells
    phasor_map->setGradient(density);
    // A log colour scale keeps the densest cells from washing out the sparse ones; draw_phasor
    // starts the range at one count.
    phasor_map->setDataScaleType(QCPAxis::stLogarithmic);
    semicircle = new QCPCurve(phasor_plot->xAxis, phasor_plot->yAxis);
    {
        // Draws the semicircle of centre (0.5, 0) and radius 0.5 in 181 points, from g = 1 at
        // angle 0 to g = 0 at angle π.
        constexpr int STEPS = 180;
        QVector<double> t(STEPS + 1), g(STEPS + 1), s(STEPS + 1);
        for (int k = 0; k <= STEPS; ++k) {
            const double angle = M_PI * k / STEPS;
            t[k] = k;
            g[k] = 0.5 + 0.5 * std::cos(angle);
            s[k] = 0.5 * std::sin(angle);
        }
        // The parameter t holds the points in drawing order along the arc.
        semicircle->setData(t, g, s);
        semicircle->setPen(QPen(QColor(0x40, 0x40, 0x40), 1.2));
    }
    // One circle per cursor, hidden until draw_cursor runs with an analysis loaded.
    for (int i = 0; i < CURSORS; ++i) {
        auto* item = new QCPItemEllipse(phasor_plot);
        item->setPen(QPen(CURSOR_COLOURS[static_cast<std::size_t>(i)], 2.0));
        item->setVisible(false);
        cursor_items[static_cast<std::size_t>(i)] = item;
    }
    // The phasor plot keeps the histogram's whole g, s box in view at equal scale, so the cursors
    // look round.
    keep_equal_aspect(phasor_plot, [] {
        using H = PhasorHistogram;
        return QRectF(H::G_MIN, H::S_MIN, H::G_MAX - H::G_MIN, H::S_MAX - H::S_MIN);
    });

    lifetime_plot = make_plot(QStringLiteral("Map · click: the pixel's distribution"));
    set_up_image_axes(lifetime_plot);
    // A pixmap rather than a colour map: draw_lifetime computes each pixel's colour itself, so a
    // lifetime's hue can be darkened by the pixel's intensity.
    lifetime_image = new QCPItemPixmap(lifetime_plot);
    lifetime_image->setScaled(true, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    lifetime_scale = add_colour_scale(lifetime_plot, QStringLiteral("τφ (ns)"));
    // The bar only labels the pixmap, so its gradient must stay the one draw_lifetime builds
    // (gpJet) for the colours to match.
    lifetime_scale->setGradient(QCPColorGradient(QCPColorGradient::gpJet));

    // Both image plots fit the phasor image's width × height; before any analysis a unit box
    // stands in.
    for (QCustomPlot* plot : {intensity_plot, lifetime_plot})
        keep_equal_aspect(plot, [this] {
            if (!analysis_) return QRectF(0, 0, 1, 1);
            return QRectF(0, 0, static_cast<double>(analysis_->phasor.width), static_cast<double>(analysis_->phasor.height));
        });

    decay_plot = make_plot(QStringLiteral("Decay · pixel under the mouse, region"));
    decay_plot->xAxis->setLabel(QStringLiteral("time (ns)"));
    decay_plot->yAxis->setLabel(QStringLiteral("counts / bin"));
    // Log counts axis; the decays are raised to DRAWN_FLOOR so zero bins still have a place on it.
    decay_plot->yAxis->setScaleType(QCPAxis::stLogarithmic);
    decay_plot->yAxis->setTicker(QSharedPointer<QCPAxisTickerLog>(new QCPAxisTickerLog));
    region_graph = decay_plot->addGraph();
    region_graph->setPen(QPen(QColor(0x31, 0x5b, 0x7d), 1.3));
    region_graph->setName(QStringLiteral("region"));
    pixel_graph = decay_plot->addGraph();
    pixel_graph->setPen(QPen(QColor(0x7b, 0x4f, 0x38), 1.0));
    // Step-left style draws each bin as a flat step starting at the bin's time.
    pixel_graph->setLineStyle(QCPGraph::lsStepLeft);
    pixel_graph->setName(QStringLiteral("pixel"));
    decay_plot->legend->setVisible(true);
    decay_plot->legend->setFont(QFont(decay_plot->font().family(), 8));
    // Both decays share the legend in the top right corner inside the axis rect.
    decay_plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);

    distribution_plot = make_plot(QStringLiteral("Distribution · whole image, clicked pixel"));
    distribution_plot->xAxis->setLabel(QStringLiteral("τ (ns)"));
    distribution_plot->yAxis->setLabel(QStringLiteral("photon fraction"));
    // τ runs over decades, hence a log axis with log ticks.
    distribution_plot->xAxis->setScaleType(QCPAxis::stLogarithmic);
    distribution_plot->xAxis->setTicker(QSharedPointer<QCPAxisTickerLog>(new QCPAxisTickerLog));
    global_distribution_graph = distribution_plot->addGraph();
    global_distribution_graph->setPen(QPen(QColor(0x31, 0x5b, 0x7d), 1.3));
    global_distribution_graph->setName(QStringLiteral("whole image"));
    pixel_distribution_graph = distribution_plot->addGraph();
    pixel_distribution_graph->setPen(QPen(QColor(0xc0, 0x50, 0x20), 1.3));
    // The legend text is only a hint until a pixel's distribution is shown.
    pixel_distribution_graph->setName(QStringLiteral("pixel: click one on an image"));
    distribution_plot->legend->setVisible(true);
    distribution_plot->legend->setFont(QFont(distribution_plot->font().family(), 8));
    distribution_plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);

    // The distribution is wide (a log axis over decades), the others square.
    auto* grid = new QGridLayout;
    grid->setSpacing(3);
    grid->addWidget(intensity_plot, 0, 0);
    grid->addWidget(phasor_plot, 0, 1);
    grid->addWidget(decay_plot, 0, 2);
    grid->addWidget(lifetime_plot, 1, 0);
    grid->addWidget(distribution_plot, 1, 1, 1, 2);
    // Stretch 1 gives the plots all the height the control rows leave.
    layout->addLayout(grid, 1);

    connect(worker, &ImageWorker::analysed, this, &ImageView::show_analysis);
    connect(worker, &ImageWorker::region_summed, this, &ImageView::show_region);
    // Errors go both to the status line and out of the view through failed.
    connect(worker, &ImageWorker::failed, this, [this](const QString& message) {
        status->setText(QStringLiteral("Error: ") + message);
        emit failed(message);
    });
    // These settings change only the phasor's computation, so the loaded source is analysed again
    // without re-reading.
    for (QSpinBox* box : {harmonic, min_photons, median_passes})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, [this] { request_phasor(); });
    connect(channel_selector, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { request_phasor(); });
    // The bin factor is applied by the reader, so a change must read the image again.
    connect(space_bin, qOverload<int>(&QSpinBox::valueChanged), this, [this] { read(); });
    // Only the map plot depends on the map choice and its limits, so only it is redrawn.
    const auto redraw_map = [this] {
        draw_lifetime();
        lifetime_plot->replot();
    };
    connect(lifetime_selector, qOverload<int>(&QComboBox::currentIndexChanged), this, redraw_map);
    connect(map_auto_limits, &QCheckBox::toggled, this, redraw_map);
    // A typed limit unticks "auto" so draw_lifetime uses the boxes; the blocker stops toggled from
    // running redraw_map a second time.
    for (QDoubleSpinBox* box : {map_low, map_high})
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, redraw_map] {
            // Typed limits hold until "auto" is ticked again.
            const QSignalBlocker blocker(map_auto_limits);
            map_auto_limits->setChecked(false);
            redraw_map();
        });
    connect(calibration_selector, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { update_calibration(); });
    for (QDoubleSpinBox* box : {gaussian_sigma, gaussian_centre}) {
        box->setKeyboardTracking(false);
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { update_calibration(); });
    }
    reference_lifetime->setKeyboardTracking(false);
    // The held source is const, so a copy carries the new lifetime and replaces it. Without a
    // reference read yet only the box changes, and the next use_reference passes its value along.
    connect(reference_lifetime, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double tau) {
        if (!reference_) return;
        auto changed = std::make_shared<backend::PhasorCalibrationSource>(*reference_);
        changed->reference_lifetime_ns = tau;
        reference_ = std::move(changed);
        update_calibration();
    });
    // An empty name means the dialog was cancelled. Otherwise the worker reads the file in the
    // background and answers with reference_read.
    connect(reference_button, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Reference decay of known lifetime"));
        if (!file.isEmpty()) use_reference(to_path(file), reference_lifetime->value());
    });
    // A newly read reference is stored and its choice selected, then update_calibration runs once
    // and requests the phasor with it.
    connect(worker, &ImageWorker::reference_read, this,
            [this](std::shared_ptr<const backend::PhasorCalibrationSource> reference, const QString& label) {
                reference_ = std::move(reference);
                reference_label_ = label;
                // Without the blocker, selecting the item would call update_calibration a second
                // time through currentIndexChanged.
                const QSignalBlocker blocker(calibration_selector);
                calibration_selector->setCurrentIndex(calibration_selector->findData(static_cast<int>(CalibrationChoice::reference)));
                update_calibration();
            });
    // A switch of selection mode always drops the polygon in progress or shown.
    connect(selection_mode, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        polygon_.clear();
        polygon_closed_ = false;
        draw_polygon();
    });
    // A double-click ends the polygon only in polygon mode; in rectangle mode it does nothing
    // here.
    connect(intensity_plot, &QCustomPlot::mouseDoubleClick, this, [this](QMouseEvent*) {
        if (static_cast<SelectionMode>(selection_mode->currentData().toInt()) == SelectionMode::polygon) close_polygon();
    });
    connect(fit_pixels_button, &QPushButton::clicked, this, [this] { fit_every_pixel(); });
    // Cancel goes straight to the worker; the view learns of the stop through pixel_fits_stopped.
    connect(cancel_pixels_button, &QPushButton::clicked, worker, &ImageWorker::cancel_pixel_fits);
    connect(export_maps_button, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Export the pixel maps into"));
        if (!folder.isEmpty()) export_maps(to_path(folder));
    });
    // Step and total are narrowed to int for the bar; %v and %m are the bar's own placeholders for
    // value and maximum.
    connect(worker, &ImageWorker::pixel_progress, this, [this](const QString& stage, qint64 step, qint64 total) {
        pixel_progress->setVisible(true);
        pixel_progress->setRange(0, static_cast<int>(total));
        pixel_progress->setValue(static_cast<int>(step));
        pixel_progress->setFormat(stage + QStringLiteral(" %v of %m"));
    });
    connect(worker, &ImageWorker::pixel_log, this, [this](const QString& line) { emit log_line(line); });
    connect(worker, &ImageWorker::pixels_fitted, this, &ImageView::show_pixel_fits);
    // A cancel is only shown and logged; any other stop is also reported through failed.
    connect(worker, &ImageWorker::pixel_fits_stopped, this, [this](bool cancelled, const QString& message) {
        pixel_fits_ended();
        status->setText(message);
        emit log_line(message);
        if (!cancelled) emit failed(message);
    });
    connect(worker, &ImageWorker::pixel_distribution, this, &ImageView::show_distribution);
    connect(worker, &ImageWorker::maps_exported, this, [this](const QStringList& files) {
        for (const QString& file : files) emit log_line(QStringLiteral("Written: ") + file);
        status->setText(qstr(velorin::format("{} map files written", files.size())));
    });
    // The box edits the active cursor, the one set_cursor touched last, keeping its centre.
    connect(cursor_radius, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double radius) {
        const core::PhasorCursor& active = cursors_[static_cast<std::size_t>(active_cursor_)];
        set_cursor(active_cursor_, active.centre, radius);
    });
    // Both image plots share the handlers, which get the plot so mouse positions are read through
    // that plot's axes.
    for (QCustomPlot* plot : {intensity_plot, lifetime_plot}) {
        connect(plot, &QCustomPlot::mousePress, this, [this, plot](QMouseEvent* e) { image_press(plot, e); });
        connect(plot, &QCustomPlot::mouseMove, this, [this, plot](QMouseEvent* e) { image_move(plot, e); });
        connect(plot, &QCustomPlot::mouseRelease, this, [this, plot](QMouseEvent* e) { image_release(plot, e); });
    }
    connect(phasor_plot, &QCustomPlot::mousePress, this, [this](QMouseEvent* e) { phasor_press(e); });
    connect(phasor_plot, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) { phasor_move(e); });
    connect(phasor_plot, &QCustomPlot::mouseRelease, this, [this](QMouseEvent* e) { phasor_release(e); });
}

// Collects the current settings for the worker. The channel is the selector's item data, a cube
// channel index, or 0 while the list is empty before the first analysis. The calibration is
// whatever update_calibration last chose.
PhasorChoice ImageView::choice() const {
    PhasorChoice c;
    c.channel = channel_selector->currentIndex() < 0 ? 0 : static_cast<std::size_t>(channel_selector->currentData().toInt());
    c.harmonic = harmonic->value();
    c.min_photons = static_cast<std::uint64_t>(min_photons->value());
    c.median_passes = median_passes->value();
    c.calibration = calibration_;
    return c;
}

// The reader is kept so a later bin change can read again through read().
void ImageView::load(ImageReader read) {
    reader_ = std::move(read);
    this->read();
}

void ImageView::read() {
    if (!reader_) return;
    status->setText(QStringLiteral("Reading the image…"));
    // The reader and bin factor are captured by value, so the worker can call the job later
    // whatever the widgets show by then; the phasor choice is taken now as well.
    worker->load([reader = reader_, k = static_cast<std::size_t>(space_bin->value())] { return reader(k); }, choice());
}

// The IRF is stored whichever calibration is chosen; update_calibration applies it only under "IRF
// of the fit", though it always requests a new phasor.
void ImageView::set_calibration(std::shared_ptr<const backend::PhasorCalibrationSource> calibration,
                                const QString& label) {
    fit_irf_calibration_ = std::move(calibration);
    fit_irf_label_ = label;
    update_calibration();
}

// With all three widgets blocked, setting them triggers no handler, and the single
// update_calibration at the end requests one phasor.
void ImageView::use_gaussian_calibration(double sigma_ns, double centre_ns) {
    {
        const QSignalBlocker a(gaussian_sigma), b(gaussian_centre), c(calibration_selector);
        gaussian_sigma->setValue(sigma_ns);
        gaussian_centre->setValue(centre_ns);
        calibration_selector->setCurrentIndex(calibration_selector->findData(static_cast<int>(CalibrationChoice::gaussian)));
    }
    update_calibration();
}

// The blocker keeps the lifetime box's handler from copying the old reference with the new
// lifetime; the worker reads the file and answers with reference_read.
void ImageView::use_reference(const std::filesystem::path& path, double lifetime_ns) {
    {
        const QSignalBlocker blocker(reference_lifetime);
        reference_lifetime->setValue(lifetime_ns);
    }
    worker->read_reference(path, lifetime_ns);
}

// Shows the controls of the chosen calibration, sets calibration_ and the label for the status
// line, then requests the phasor. A Gaussian source is built anew from the boxes on each call.
// Choosing a reference before one is read leaves calibration_ null with a label asking for a file.
void ImageView::update_calibration() {
    const auto chosen = static_cast<CalibrationChoice>(calibration_selector->currentData().toInt());
    gaussian_sigma->setVisible(chosen == CalibrationChoice::gaussian);
    gaussian_centre->setVisible(chosen == CalibrationChoice::gaussian);
    reference_button->setVisible(chosen == CalibrationChoice::reference);
    reference_lifetime->setVisible(chosen == CalibrationChoice::reference);
    switch (chosen) {
        case CalibrationChoice::fit_irf:
            calibration_ = fit_irf_calibration_;
            calibration_label_ = fit_irf_label_;
            break;
        case CalibrationChoice::gaussian: {
            auto gaussian = std::make_shared<backend::PhasorCalibrationSource>();
            gaussian->kind = backend::PhasorCalibrationSource::Kind::gaussian;
            gaussian->sigma_ns = gaussian_sigma->value();
            gaussian->centre_ns = gaussian_centre->value();
            calibration_ = std::move(gaussian);
            calibration_label_ = qstr(velorin::format("calibrated by a Gaussian IRF, σ {:.4g} ns at {:.4g} ns",
                                                      gaussian_sigma->value(), gaussian_centre->value()));
            break;
        }
        case CalibrationChoice::reference:
            calibration_ = reference_;
            calibration_label_ = reference_ ? reference_label_ : QStringLiteral("uncalibrated (choose a reference decay)");
            break;
        case CalibrationChoice::none:
            calibration_.reset();
            calibration_label_ = QStringLiteral("uncalibrated");
            break;
    }
    request_phasor();
}

// Nothing is computed until the worker holds a source, that is before the first load has been
// read.
void ImageView::request_phasor() {
    if (!worker->source()) return;
    status->setText(QStringLiteral("Computing the phasor…"));
    worker->analyse(choice());
}

// Applies the worker's analysis: it resets what belonged to an earlier cube, places the cursors
// once, updates the status line, and redraws the intensity, phasor, map and highlight.
void ImageView::show_analysis(std::shared_ptr<const ImageAnalysis> analysis) {
    // Compares cube pointers: only an analysis on another cube object resets the channel list and
    // selections, while a recomputed phasor on the same cube keeps them.
    const bool new_cube = !analysis_ || analysis_->source.cube != analysis->source.cube;
    analysis_ = std::move(analysis);
    const ImageSource& source = analysis_->source;
    if (new_cube) {
        const QSignalBlocker blocker(channel_selector);
        channel_selector->clear();
        for (std::size_t c = 0; c < source.cube->channels(); ++c) {
            // The label shows the recorded channel number when the source lists one, else the
            // index; the item data stays the index that choice() sends back.
            const std::uint32_t record = c < source.record_channels.size() ? source.record_channels[c]
                                                                           : static_cast<std::uint32_t>(c);
            channel_selector->addItem(qstr(velorin::format("{}", record)), static_cast<int>(c));
        }
        // Under the blocker, so rebuilding the list does not request another phasor.
        channel_selector->setCurrentIndex(static_cast<int>(analysis_->choice.channel));
        rectangle->setVisible(false);
        polygon_.clear();
        polygon_closed_ = false;
        draw_polygon();
        region_.reset();
        region_graph->data()->clear();
        pixel_graph->data()->clear();
    }
    // Pixel fits belong to one cube and channel; another binning or channel leaves them behind.
    if (pixel_fits_ && (pixel_fits_->source->cube != source.cube || pixel_fits_->channel != analysis_->choice.channel)) {
        pixel_fits_.reset();
        distribution_.reset();
        global_distribution_graph->data()->clear();
        pixel_distribution_graph->data()->clear();
        export_maps_button->setEnabled(false);
        update_map_selector();
        distribution_plot->replot(QCustomPlot::rpQueuedReplot);
    }
    // Cursors are placed only once; after that, or after the user moves one, later analyses keep
    // them where they are.
    if (!cursors_placed_) {
        // The first cursor on the densest cell of the histogram, the second
        // a little towards longer lifetimes: a start the user then moves.
        const auto& counts = analysis_->histogram.counts;
        // Counts are stored row by row with G_CELLS cells to a row, as draw_phasor reads them:
        // index % G_CELLS is the g cell, index / G_CELLS the s cell, and + 0.5 takes the cell's
        // centre. With 200 cells from 0 to 1, index 250 would be g cell 50, g = 50.5 / 200 =
        // 0.2525.
        const auto densest = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
        using H = PhasorHistogram;
        // An empty histogram leaves cursors_placed_ false, so the next analysis tries again.
        if (counts[densest] > 0) {
            const double g = H::G_MIN + (static_cast<double>(densest % H::G_CELLS) + 0.5) * (H::G_MAX - H::G_MIN) / H::G_CELLS;
            const double s = H::S_MIN + (static_cast<double>(densest / H::G_CELLS) + 0.5) * (H::S_MAX - H::S_MIN) / H::S_CELLS;
            cursors_[0].centre = {g, s};
            // Smaller g lies towards longer lifetimes on the semicircle; the max keeps the second
            // cursor inside g ≥ 0.
            cursors_[1].centre = {std::max(0.0, g - 0.15), s};
            cursors_placed_ = true;
        }
    }
    // A pixel is in the phasor when its g is finite; those left out hold NaN.
    std::size_t included = 0;
    for (double g : analysis_->phasor.g) included += std::isfinite(g) ? 1 : 0;
    status->setText(qstr(velorin::format("{} · harmonic {} · {} of {} pixels in the phasor · {}", source.description,
                                         analysis_->choice.harmonic, velorin::grouped(static_cast<std::int64_t>(included)),
                                         velorin::grouped(static_cast<std::int64_t>(analysis_->phasor.g.size())),
                                         calibration_label_.toStdString())));
    status->setToolTip(status->text());  // the line is cut to the view's width
    draw_intensity();
    draw_phasor();
    draw_lifetime();
    draw_highlight();
    // The distribution plot is not redrawn here, since it changes only when pixel fits or a
    // pixel's distribution change.
    for (QCustomPlot* plot : {intensity_plot, phasor_plot, lifetime_plot, decay_plot}) plot->replot();
    emit analysis_shown();
}

// Cell (x, y) is centred on x + 0.5, y + 0.5, so it covers x … x + 1, the same span pixel_at maps
// back to that pixel by flooring. The overlays and the map pixmap get the same 0 … w, 0 … h
// corners.
void ImageView::draw_intensity() {
    const core::PhasorImage& phasor = analysis_->phasor;
    const auto w = static_cast<int>(phasor.width), h = static_cast<int>(phasor.height);
    auto* data = intensity_map->data();
    data->setSize(w, h);
    data->setRange(QCPRange(0.5, w - 0.5), QCPRange(0.5, h - 0.5));
    // A double copy serves both the cells and the quantile, which takes its input by value.
    std::vector<double> values(phasor.counts.begin(), phasor.counts.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) data->setCell(x, y, values[static_cast<std::size_t>(y) * phasor.width + static_cast<std::size_t>(x)]);
    const double top = quantile(values, INTENSITY_TOP_QUANTILE);
    // The bar's top is the 99.5 % quantile; an empty or all-zero image gives 1 so the range is
    // never empty.
    intensity_map->setDataRange(QCPRange(0.0, std::isfinite(top) && top > 0 ? top : 1.0));
    intensity_plot->xAxis->setRange(0, w);
    intensity_plot->yAxis->setRange(0, h);
    highlight->topLeft->setCoords(0, 0);
    highlight->bottomRight->setCoords(w, h);
    lifetime_image->topLeft->setCoords(0, 0);
    lifetime_image->bottomRight->setCoords(w, h);
    // These ranges are only a start; keep_equal_aspect sets the final ones after the plot's
    // layout.
    lifetime_plot->xAxis->setRange(0, w);
    lifetime_plot->yAxis->setRange(0, h);
}

// Each histogram cell becomes a colour map cell placed at its centre, and an empty cell becomes
// NaN so it stays transparent. The data range starts at one count. Its top is at least 2, so a
// histogram whose every occupied cell holds a single count still gets a non-empty log range.
void ImageView::draw_phasor() {
    using H = PhasorHistogram;
    auto* data = phasor_map->data();
    data->setSize(static_cast<int>(H::G_CELLS), static_cast<int>(H::S_CELLS));
    const double dg = (H::G_MAX - H::G_MIN) / H::G_CELLS, ds = (H::S_MAX - H::S_MIN) / H::S_CELLS;
    data->setRange(QCPRange(H::G_MIN + dg / 2, H::G_MAX - dg / 2), QCPRange(H::S_MIN + ds / 2, H::S_MAX - ds / 2));
    double largest = 0;
    for (std::size_t j = 0; j < H::S_CELLS; ++j)
        for (std::size_t i = 0; i < H::G_CELLS; ++i) {
            const double n = analysis_->histogram.counts[j * H::G_CELLS + i];
            largest = std::max(largest, n);
            data->setCell(static_cast<int>(i), static_cast<int>(j), n > 0 ? n : std::numeric_limits<double>::quiet_NaN());
        }
    phasor_map->setDataRange(QCPRange(1.0, std::max(2.0, largest)));
    // The cursors are redrawn with the histogram because their visibility depends on analysis_.
    for (int i = 0; i < CURSORS; ++i) draw_cursor(i);
}

// The circle's bounding box is centre ± semi_axis_a on both axes; top has the larger s because the
// phasor's s axis is not reversed.
void ImageView::draw_cursor(int index) {
    const core::PhasorCursor& c = cursors_[static_cast<std::size_t>(index)];
    QCPItemEllipse* item = cursor_items[static_cast<std::size_t>(index)];
    item->topLeft->setCoords(c.centre.g - c.semi_axis_a, c.centre.s + c.semi_axis_a);
    item->bottomRight->setCoords(c.centre.g + c.semi_axis_a, c.centre.s - c.semi_axis_a);
    item->setVisible(analysis_ != nullptr);
}

// The map id is the selector's item data: a LifetimeMap value, or PIXEL_MAP plus an index into the
// pixel fits' map list.
int ImageView::shown_map() const { return lifetime_selector->currentData().toInt(); }

// Points into analysis_ or into the pixel fits' result, so the pointer is only good while those
// are held. A pixel map id without fits, or past the end of the list, falls through to the
// phasor's lifetime maps.
const std::vector<double>* ImageView::shown_map_values() const {
    if (!analysis_) return nullptr;
    const int map = shown_map();
    if (map >= PIXEL_MAP && pixel_fits_) {
        const auto list = backend::pixel_map_list(pixel_fits_->result);
        if (static_cast<std::size_t>(map - PIXEL_MAP) < list.size()) return list[static_cast<std::size_t>(map - PIXEL_MAP)].values;
    }
    return static_cast<LifetimeMap>(map) == LifetimeMap::modulation ? &analysis_->phasor.tau_modulation_ns
                                                                    : &analysis_->phasor.tau_phase_ns;
}

// The symbol and unit name the colour bar and the hover text alike. Any pixel map in ns is the
// mean τ. Photons and deviance per bin are known by name, and every other entry is a photon
// fraction.
ImageView::MapName ImageView::shown_map_name() const {
    const int map = shown_map();
    if (map < PIXEL_MAP || !pixel_fits_) return {lifetime_symbol(static_cast<LifetimeMap>(map)).toStdString(), "ns"};
    const backend::PixelMapEntry entry = backend::pixel_map_list(pixel_fits_->result).at(static_cast<std::size_t>(map - PIXEL_MAP));
    if (entry.unit == "ns") return {"mean τ", "ns"};
    if (entry.name == "photons") return {"photons", "photons"};
    if (entry.name == "deviance_per_bin") return {"deviance / bin", ""};
    return {"photon fraction", ""};
}

// Paints the shown map into the map plot's pixmap and sets the colour bar to the same range and
// label.
void ImageView::draw_lifetime() {
    if (!analysis_) return;
    const core::PhasorImage& phasor = analysis_->phasor;
    const std::vector<double>& values = *shown_map_values();
    const int map = shown_map();
    // A lifetime takes its brightness from the intensity; fractions, deviances and counts are shown plainly.
    const MapName name = shown_map_name();
    // Both phasor lifetimes and a pixel fit's mean τ count as lifetimes: only these get the
    // intensity brightness and a floor of zero.
    const bool lifetime = name.unit == "ns";
    // For example "τφ (ns)"; "photons" stands alone because its unit equals the symbol, and
    // "deviance / bin" because it has no unit.
    const QString label = qstr(name.unit.empty() || name.unit == name.symbol ? name.symbol
                                                                             : name.symbol + " (" + name.unit + ")");
    double low = 0.0, high = 1.0;
    // The computed limits are written into the boxes under blockers, so their valueChanged does
    // not untick "auto" or redraw again.
    if (map_auto_limits->isChecked()) {
        // Negative lifetimes (phases beyond the calibration) are not a scale's end.
        const bool pixel_map = map >= PIXEL_MAP && pixel_fits_;
        low = quantile(values, pixel_map ? PIXEL_MAP_LOW_QUANTILE : LIFETIME_LOW_QUANTILE);
        // A negative lifetime comes from a phase beyond the calibration, so a lifetime scale never
        // starts below zero.
        if (lifetime) low = std::max(0.0, low);
        high = quantile(values, pixel_map ? PIXEL_MAP_HIGH_QUANTILE : LIFETIME_HIGH_QUANTILE);
        // A map with no finite value falls back to 0 … 1.
        if (!std::isfinite(low) || !std::isfinite(high)) {
            low = 0.0;
            high = 1.0;
        }
        // A uniform map would give equal limits; a width of 1e-3 keeps the range non-empty, e.g.
        // all 2.5 ns gives 2.5 … 2.501.
        if (high <= low) high = low + 1e-3;
        const QSignalBlocker a(map_low), b(map_high);
        map_low->setValue(low);
        map_high->setValue(high);
    } else {
        low = map_low->value();
        high = map_high->value();
        // Typed limits get the same widening, but it is not written back into the high box.
        if (high <= low) high = low + 1e-3;
    }
    const QCPRange range(low, high);
    // The brightness reference is the same 99.5 % intensity quantile that tops the intensity
    // image's scale.
    const double bright = quantile(std::vector<double>(phasor.counts.begin(), phasor.counts.end()), INTENSITY_TOP_QUANTILE);
    QCPColorGradient gradient(QCPColorGradient::gpJet);
    // One image pixel per pixel of the scan, stretched over the plot by the pixmap item.
    QImage image(static_cast<int>(phasor.width), static_cast<int>(phasor.height), QImage::Format_RGB32);
    for (std::size_t y = 0; y < phasor.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
        for (std::size_t x = 0; x < phasor.width; ++x) {
            const std::size_t p = y * phasor.width + x;
            // A pixel with no value, left out of the phasor or not fitted, is black.
            if (!std::isfinite(values[p])) {
                line[x] = qRgb(0, 0, 0);
                continue;
            }
            // A lifetime pixel's brightness is its counts over the reference, capped at 1. With a
            // reference of 200 counts, a 50-count pixel gets 0.25, and each colour channel is
            // quartered. Other maps, and a zero or NaN reference (the comparison fails), keep full
            // colour.
            const double b = lifetime && bright > 0 ? std::min(1.0, static_cast<double>(phasor.counts[p]) / bright) : 1.0;
            const QRgb hue = gradient.color(values[p], range);
            line[x] = qRgb(static_cast<int>(qRed(hue) * b), static_cast<int>(qGreen(hue) * b), static_cast<int>(qBlue(hue) * b));
        }
    }
    lifetime_image->setPixmap(QPixmap::fromImage(image));
    lifetime_scale->setDataRange(range);
    lifetime_scale->axis()->setLabel(label);
}

// Paints each cursor's pixels in its colour at alpha 170 on a transparent image laid over the
// intensity. The cursors are painted in index order, so where their pixels overlap the higher
// index shows.
void ImageView::draw_highlight() {
    if (!analysis_) return;
    const core::PhasorImage& phasor = analysis_->phasor;
    QImage image(static_cast<int>(phasor.width), static_cast<int>(phasor.height), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int i = 0; i < CURSORS; ++i) {
        const core::PixelMask mask = cursor_pixels(i);
        QColor colour = CURSOR_COLOURS[static_cast<std::size_t>(i)];
        colour.setAlpha(170);
        for (std::size_t p = 0; p < mask.inside.size(); ++p)
            if (mask.inside[p])
                image.setPixel(static_cast<int>(p % phasor.width), static_cast<int>(p / phasor.width), colour.rgba());
    }
    highlight->setPixmap(QPixmap::fromImage(image));
    highlight->setVisible(true);
}

// Without an analysis there is no image to select from, so the mask is empty.
core::PixelMask ImageView::cursor_pixels(int index) const {
    if (!analysis_) return {};
    return core::cursor_mask(analysis_->phasor, cursors_.at(static_cast<std::size_t>(index)));
}

core::PhasorCursor ImageView::cursor(int index) const { return cursors_.at(static_cast<std::size_t>(index)); }

// Replaces the cursor by a circle and marks the cursors as placed, so show_analysis no longer
// moves them. It makes this cursor the one the radius box edits and shows its radius there. The
// blocker keeps that box's handler from calling back in here. Before an analysis only the stored
// cursor changes.
void ImageView::set_cursor(int index, core::Phasor centre, double radius) {
    cursors_.at(static_cast<std::size_t>(index)) = core::circle_cursor(centre, radius);
    cursors_placed_ = true;
    active_cursor_ = index;
    {
        const QSignalBlocker blocker(cursor_radius);
        cursor_radius->setValue(radius);
    }
    if (!analysis_) return;
    draw_cursor(index);
    draw_highlight();
    phasor_plot->replot(QCustomPlot::rpQueuedReplot);
    intensity_plot->replot(QCustomPlot::rpQueuedReplot);
}

// Sums the cursor's pixels into a region decay through the worker; the answer comes back through
// show_region. The rectangle outline is hidden since it no longer names the region.
void ImageView::select_cursor(int index) {
    if (!analysis_) return;
    const core::PhasorCursor& c = cursors_.at(static_cast<std::size_t>(index));
    core::PixelMask mask = cursor_pixels(index);
    const std::size_t pixels = mask.count();
    rectangle->setVisible(false);
    intensity_plot->replot(QCustomPlot::rpQueuedReplot);
    std::string name = velorin::format("phasor cursor {} at g {:.3f}, s {:.3f}, radius {:.3f} ({} pixels)", index + 1,
                                       c.centre.g, c.centre.s, c.semi_axis_a, pixels);
    worker->sum_region({std::move(mask), std::move(name)}, analysis_->choice.channel);
}

// Takes inclusive pixel corners in any order and clamps them to the image. The outline runs to x1
// + 1 and y1 + 1, so it covers the last pixel. Example on a 4 × 6 image: (5, 3) to (2, 8) gives x
// 2 … 3, y 3 … 5, an outline from (2, 3) to (4, 6) and the text "2,3,3,5".
void ImageView::select_rectangle(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
    if (!analysis_) return;
    const std::size_t w = analysis_->phasor.width, h = analysis_->phasor.height;
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    x1 = std::min(x1, w - 1), y1 = std::min(y1, h - 1);
    // After clamping the ends, the starts are held at or below them.
    x0 = std::min(x0, x1), y0 = std::min(y0, y1);
    rectangle->topLeft->setCoords(static_cast<double>(x0), static_cast<double>(y0));
    rectangle->bottomRight->setCoords(static_cast<double>(x1 + 1), static_cast<double>(y1 + 1));
    rectangle->setVisible(true);
    intensity_plot->replot(QCustomPlot::rpQueuedReplot);
    // The command line's --region text, so the log's name can be fitted there too.
    worker->sum_region(backend::rectangle_region(velorin::format("{},{},{},{}", x0, y0, x1, y1), w, h),
                       analysis_->choice.channel);
}

// Draws the region's decay on the log axis and passes the region on through region_selected.
void ImageView::show_region(std::shared_ptr<const RegionDecay> region) {
    const core::PixelMask& mask = region->region.mask;
    // A result whose mask size differs from the shown image belongs to another binning or image
    // and is dropped.
    if (!analysis_ || mask.width != analysis_->phasor.width || mask.height != analysis_->phasor.height)
        return;  // of an image no longer shown
    region_ = std::move(region);
    const std::vector<double>& counts = region_->curve.counts;
    // The curve's own bin width when it has one, else the source's.
    const double width = region_->curve.bin_width_ns.value_or(analysis_->source.bin_width_ns);
    QVector<double> t(static_cast<int>(counts.size())), y(t.size());
    for (int b = 0; b < t.size(); ++b) {
        t[b] = b * width;
        // Zero bins are raised to DRAWN_FLOOR only for drawing; region_ keeps the counts as read.
        y[b] = std::max(counts[static_cast<std::size_t>(b)], DRAWN_FLOOR);
    }
    // The times are ascending already, so the graph need not sort them.
    region_graph->setData(t, y, true);
    region_graph->setName(qstr(velorin::format("region: {}", region_->region.name)));
    // Rescales to both decays, the region's and the pixel's.
    decay_plot->rescaleAxes();
    decay_plot->replot(QCustomPlot::rpQueuedReplot);
    emit region_selected(region_);
}

// Negated comparisons reject NaN as well as negative coordinates. Flooring maps the cell spans set
// in draw_intensity back to pixels, e.g. (3.7, 0.2) gives pixel 3 of row 0, index 3.
std::optional<std::size_t> ImageView::pixel_at(double x, double y) const {
    if (!analysis_ || !(x >= 0.0) || !(y >= 0.0)) return std::nullopt;
    const auto px = static_cast<std::size_t>(std::floor(x)), py = static_cast<std::size_t>(std::floor(y));
    if (px >= analysis_->phasor.width || py >= analysis_->phasor.height) return std::nullopt;
    return py * analysis_->phasor.width + px;
}

// Reads the pixel's decay straight from the cube for the shown channel, raised to DRAWN_FLOOR for
// drawing. The legend text names the pixel, its photons and the shown map's value there. The
// unraised decay goes out through pixel_hovered.
void ImageView::hover_pixel(std::size_t x, std::size_t y) {
    if (!analysis_ || x >= analysis_->phasor.width || y >= analysis_->phasor.height) return;
    const ImageCube& cube = *analysis_->source.cube;
    const std::size_t p = y * cube.width() + x;
    std::vector<double> decay(cube.bins());
    cube.pixel_decay(analysis_->choice.channel, p, decay);
    QVector<double> t(static_cast<int>(decay.size())), v(t.size());
    for (int b = 0; b < t.size(); ++b) {
        t[b] = b * analysis_->source.bin_width_ns;
        v[b] = std::max(decay[static_cast<std::size_t>(b)], DRAWN_FLOOR);
    }
    pixel_graph->setData(t, v, true);
    // The value of the map shown, named as its colour bar names it.
    const MapName name = shown_map_name();
    const double value = (*shown_map_values())[p];
    // A dash for a pixel with no value; the unit is added only when it differs from the symbol.
    const std::string shown = !std::isfinite(value) ? std::string("—")
                              : name.unit.empty() || name.unit == name.symbol
                                  ? velorin::format("{:.3g}", value)
                                  : velorin::format("{:.3g} {}", value, name.unit);
    pixel_graph->setName(qstr(velorin::format("pixel ({}, {}): {} photons, {} {}", x, y, analysis_->phasor.counts[p],
                                              name.symbol, shown)));
    decay_plot->rescaleAxes();
    decay_plot->replot(QCustomPlot::rpQueuedReplot);
    emit pixel_hovered(x, y, decay);
}

// Returns (x, y) of the pixel under the mouse. analysis_ is dereferenced only after pixel_at has
// found a pixel, which needs an analysis.
std::optional<std::array<std::size_t, 2>> ImageView::pixel_under(QCustomPlot* plot, QMouseEvent* event) const {
    const double x = plot->xAxis->pixelToCoord(event->pos().x());
    const double y = plot->yAxis->pixelToCoord(event->pos().y());
    const auto p = pixel_at(x, y);
    if (!p) return std::nullopt;
    return std::array<std::size_t, 2>{*p % analysis_->phasor.width, *p / analysis_->phasor.width};
}

// In polygon mode a press on the intensity image adds a vertex and starts no drag. Otherwise the
// pressed pixel is remembered, or nothing when the press is outside the image, so the release then
// does nothing.
void ImageView::image_press(QCustomPlot* plot, QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragged_ = false;
    if (plot == intensity_plot && static_cast<SelectionMode>(selection_mode->currentData().toInt()) == SelectionMode::polygon) {
        drag_start_.reset();
        add_polygon_vertex(plot->xAxis->pixelToCoord(event->pos().x()), plot->yAxis->pixelToCoord(event->pos().y()));
        return;
    }
    drag_start_ = pixel_under(plot, event);
}

// An open polygon's rubber band follows the mouse. A press becomes a drag once the pointer reaches
// another pixel, and stays one even back over the start. The decay under the mouse updates on
// every move over the image, with or without a button held.
void ImageView::image_move(QCustomPlot* plot, QMouseEvent* event) {
    if (plot == intensity_plot && !polygon_.empty() && !polygon_closed_)
        draw_polygon(core::Point{plot->xAxis->pixelToCoord(event->pos().x()), plot->yAxis->pixelToCoord(event->pos().y())});
    const auto pixel = pixel_under(plot, event);
    if (!pixel) return;
    if (drag_start_ && (event->buttons() & Qt::LeftButton) && (dragged_ || *pixel != *drag_start_)) {
        dragged_ = true;
        const auto [x0, y0] = *drag_start_;
        const auto [x1, y1] = *pixel;
        rectangle->topLeft->setCoords(static_cast<double>(std::min(x0, x1)), static_cast<double>(std::min(y0, y1)));
        rectangle->bottomRight->setCoords(static_cast<double>(std::max(x0, x1) + 1),
                                          static_cast<double>(std::max(y0, y1) + 1));
        rectangle->setVisible(true);
        intensity_plot->replot(QCustomPlot::rpQueuedReplot);
    }
    hover_pixel((*pixel)[0], (*pixel)[1]);
}

// Ends a press begun on the image. With no pixel fits, a click without a drag selects the 1 × 1
// rectangle of the pressed pixel.
void ImageView::image_release(QCustomPlot* plot, QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !drag_start_) return;
    const auto start = *drag_start_;
    drag_start_.reset();
    // Once every pixel is fitted, a click asks for the pixel, a drag for a region.
    if (!dragged_ && pixel_fits_) {
        show_pixel_distribution(start[0], start[1]);
        return;
    }
    // Released outside the image: the nearest edge pixel ends the rectangle.
    const double x = plot->xAxis->pixelToCoord(event->pos().x());
    const double y = plot->yAxis->pixelToCoord(event->pos().y());
    // Clamps a coordinate to pixel 0 … size − 1 after flooring.
    const auto clamp = [](double v, std::size_t size) {
        return static_cast<std::size_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(size - 1)));
    };
    select_rectangle(start[0], start[1], clamp(x, analysis_->phasor.width), clamp(y, analysis_->phasor.height));
}

// A click after a closed polygon starts a new one. Vertices are rounded to pixel corners and
// clamped to 0 … width and 0 … height, so they may sit on the image's far edge. A click on the
// same corner as the last vertex adds nothing.
void ImageView::add_polygon_vertex(double x, double y) {
    if (!analysis_ || !std::isfinite(x) || !std::isfinite(y)) return;
    if (polygon_closed_) {
        polygon_.clear();
        polygon_closed_ = false;
    }
    // Pixel corners: the vertices then read as whole numbers in the region's name, and say exactly which centres are inside.
    const core::Point corner{std::clamp(std::round(x), 0.0, static_cast<double>(analysis_->phasor.width)),
                             std::clamp(std::round(y), 0.0, static_cast<double>(analysis_->phasor.height))};
    if (!polygon_.empty() && polygon_.back().x == corner.x && polygon_.back().y == corner.y) return;
    polygon_.push_back(corner);
    rectangle->setVisible(false);
    draw_polygon();
}

// Nothing to close when closed already or empty; with fewer than three vertices the polygon stays
// open and the status line says why.
void ImageView::close_polygon() {
    if (polygon_closed_ || polygon_.empty()) return;
    if (polygon_.size() < 3) {
        status->setText(QStringLiteral("A polygon needs three vertices: click one more, then double-click or press Enter."));
        return;
    }
    select_polygon(polygon_);
}

// polygon_mask may throw on these vertices. Its message is then shown and the polygon stays open.
// Otherwise the polygon is stored closed and drawn. A polygon holding no pixel centre stays shown
// but is not summed.
void ImageView::select_polygon(std::vector<core::Point> vertices) {
    if (!analysis_) return;
    const std::size_t w = analysis_->phasor.width, h = analysis_->phasor.height;
    core::PixelMask mask;
    try {
        mask = core::polygon_mask(w, h, vertices);
    } catch (const std::exception& error) {
        status->setText(QString::fromUtf8(error.what()));
        return;
    }
    polygon_ = std::move(vertices);
    polygon_closed_ = true;
    rectangle->setVisible(false);
    draw_polygon();
    const std::size_t pixels = mask.count();
    if (pixels == 0) {
        status->setText(QStringLiteral("The polygon holds no pixel's centre: draw a larger one."));
        return;
    }
    std::string name = "polygon";
    // Lists the vertices in the region's name, e.g. "polygon 2,3 10,3 10,8 (40 pixels)".
    for (const core::Point& v : polygon_) name += velorin::format(" {:g},{:g}", v.x, v.y);
    name += velorin::format(" ({} pixels)", pixels);
    worker->sum_region({std::move(mask), std::move(name)}, analysis_->choice.channel);
}

// The vertices come first, then the mouse point while the polygon is open, then the first vertex
// again when closed, to draw the closing edge.
void ImageView::draw_polygon(std::optional<core::Point> rubber_band) {
    QVector<double> t, x, y;
    const auto add = [&](const core::Point& p) {
        t.push_back(t.size());
        x.push_back(p.x);
        y.push_back(p.y);
    };
    for (const core::Point& p : polygon_) add(p);
    if (rubber_band && !polygon_closed_) add(*rubber_band);
    if (polygon_closed_ && !polygon_.empty()) add(polygon_.front());
    polygon_outline->setData(t, x, y, true);
    intensity_plot->replot(QCustomPlot::rpQueuedReplot);
}

// Keys are taken only while an open polygon has vertices: Enter closes it, Escape drops it, and
// returning true keeps the key from the plot. All other events go on as usual.
bool ImageView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == intensity_plot && event->type() == QEvent::KeyPress && !polygon_closed_ && !polygon_.empty()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            close_polygon();
            return true;
        }
        if (key == Qt::Key_Escape) {
            polygon_.clear();
            draw_polygon();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The cursor nearest the click in g, s jumps to it, keeping its radius, and becomes the one
// dragged; with equal distances the lower index wins.
void ImageView::phasor_press(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !analysis_) return;
    const core::Phasor at{phasor_plot->xAxis->pixelToCoord(event->pos().x()),
                          phasor_plot->yAxis->pixelToCoord(event->pos().y())};
    double nearest = std::numeric_limits<double>::infinity();
    for (int i = 0; i < CURSORS; ++i) {
        const core::Phasor c = cursors_[static_cast<std::size_t>(i)].centre;
        const double d = std::hypot(c.g - at.g, c.s - at.s);
        if (d < nearest) nearest = d, dragged_cursor_ = i;
    }
    set_cursor(dragged_cursor_, at, cursors_[static_cast<std::size_t>(dragged_cursor_)].semi_axis_a);
}

// Moves only while a cursor is held and the left button is down.
void ImageView::phasor_move(QMouseEvent* event) {
    if (dragged_cursor_ < 0 || !(event->buttons() & Qt::LeftButton)) return;
    const core::Phasor at{phasor_plot->xAxis->pixelToCoord(event->pos().x()),
                          phasor_plot->yAxis->pixelToCoord(event->pos().y())};
    set_cursor(dragged_cursor_, at, cursors_[static_cast<std::size_t>(dragged_cursor_)].semi_axis_a);
}

// The region is summed once, when the cursor is let go, not on every move of the drag.
void ImageView::phasor_release(QMouseEvent* event) {
    if (dragged_cursor_ < 0 || event->button() != Qt::LeftButton) return;
    const int released = dragged_cursor_;
    dragged_cursor_ = -1;
    select_cursor(released);
}

}  // namespace velorin::gui
