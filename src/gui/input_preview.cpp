// SPDX-License-Identifier: MIT
#include "gui/input_preview.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <QComboBox>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include "common/format.h"
#include "gui/figure.h"
#include "gui/figure_canvas.h"
#include "gui/graph.h"
#include "gui/navigation_toolbar.h"
#include "gui/plot_panel.h"
#include "gui/qt_text.h"
#include "laplace_fit_backend/decay_settings.h"

namespace velorin::gui {

namespace {

// Preview colours by list position (modulo 4).
const QColor CHANNEL_COLOURS[] = {QColor(0x31, 0x5b, 0x7d), QColor(0x7b, 0x4f, 0x38), QColor(0x5f, 0x72, 0x53),
                                  QColor(0x70, 0x60, 0x80)};
// The analysis window's band colour; darkened, it also marks the analysis start and stop cursors.
const QColor BAND_COLOUR(0x72, 0x8a, 0x9e);
// Colour of every IRF drawing: the scaled or synthetic IRF line, the IRF background band and its
// two cursors.
const QColor GAUSSIAN_COLOUR(0x7b, 0x4f, 0x38);
// Zero counts sit just under one count: a log axis cannot show them.
constexpr double DRAWN_FLOOR = 0.5;

// Beyond this many window bins the synthetic Gaussian preview is drawn from the
// bins around its centre plus the window's two ends: elsewhere it is zero to
// double precision, and a full vector of up to 1e18 bins could not be allocated.
constexpr std::int64_t GAUSSIAN_PREVIEW_FULL_BINS = 200'000;

// A cursor is grabbed within this many pixels of its line.
constexpr double CURSOR_GRAB_PIXELS = 6.0;

// Only the file's name, not its folder, goes into graph titles.
QString file_name(const std::filesystem::path& path) { return native_text(path.filename()); }

// The colour follows the curve's position in the list, not its curve index, and repeats every four
// curves. The selected curve is drawn thicker and opaque, the others thin and half transparent. A
// legend label ("Ch 1", "Ch 2", ...) is given only when `labelled` is set, which the callers pass
// when a file holds more than one curve.
LineStyle channel_style(std::size_t position, bool selected, bool labelled) {
    LineStyle style;
    style.color = CHANNEL_COLOURS[position % 4];
    style.width = selected ? 1.5 : 0.75;
    style.opacity = selected ? 1.0 : 0.5;
    if (labelled)
        style.label = qstr(velorin::format("Ch {}", position + 1)) + (selected ? QStringLiteral(" (selected)") : QString());
    return style;
}

// A cursor's index into cursor_times_ is its enumerator's value.
std::size_t slot(PreviewCursor cursor) { return static_cast<std::size_t>(cursor); }

// With automatic offset the IRF background window is placed as if the IRF were not shifted;
// otherwise it moves by offset_irf bins.
double irf_shift(const PreviewInputs& inputs) { return inputs.auto_offset ? 0.0 : inputs.offset_irf; }

// How one cursor is drawn. Both edges of a window share a colour and a tag row.
struct CursorLook {
    QString name;
    QColor colour;
    double handle_row;  // where the name tag sits, as a fraction of the graph's height from the top
};

// The three windows put their tags on three rows (0.02, 0.09, 0.16 of the height from the top), so
// tags of overlapping windows stack instead of covering each other. An enumerator outside the
// switch gets an empty look.
CursorLook cursor_look(PreviewCursor cursor) {
    switch (cursor) {
        case PreviewCursor::analysis_start: return {QStringLiteral("start"), BAND_COLOUR.darker(160), 0.02};
        case PreviewCursor::analysis_stop: return {QStringLiteral("stop"), BAND_COLOUR.darker(160), 0.02};
        case PreviewCursor::background_start: return {QStringLiteral("bg start"), CHANNEL_COLOURS[2], 0.09};
        case PreviewCursor::background_stop: return {QStringLiteral("bg stop"), CHANNEL_COLOURS[2], 0.09};
        case PreviewCursor::irf_background_start: return {QStringLiteral("IRF bg start"), GAUSSIAN_COLOUR, 0.16};
        case PreviewCursor::irf_background_stop: return {QStringLiteral("IRF bg stop"), GAUSSIAN_COLOUR, 0.16};
    }
    return {};
}

}  // namespace

double cursor_record_bin(PreviewCursor cursor, const PreviewInputs& inputs) {
    const double start = inputs.start_bin;
    switch (cursor) {
        case PreviewCursor::analysis_start: return start;
        case PreviewCursor::analysis_stop: return inputs.record_stop_ns / inputs.dt;
        case PreviewCursor::background_start: return start + inputs.background_start;
        case PreviewCursor::background_stop: return start + inputs.background_stop;
        case PreviewCursor::irf_background_start: return start + irf_shift(inputs) + inputs.irf_background_start;
        case PreviewCursor::irf_background_stop: return start + irf_shift(inputs) + inputs.irf_background_stop;
    }
    // Reached only for a value outside the enumeration.
    return start;
}

// The inverse of cursor_record_bin: turns a time under the mouse into the integer setting that the
// cursor controls, rounded to the nearest bin and clamped so that every window keeps at least one
// bin. The analysis edges are returned as record bins. The background edges are returned relative
// to start_bin, and the IRF background edges also less the IRF shift.
int snapped_cursor_value(PreviewCursor cursor, double time_ns, const PreviewInputs& inputs, std::size_t record_bins) {
    const std::int64_t bins = static_cast<std::int64_t>(record_bins);
    // End of the analysis window in record bins: the backend's stop bin, the whole record when it
    // gives none, never past the record's end.
    const std::int64_t stop = std::min(backend::stop_bin(inputs.record_stop_ns, inputs.dt).value_or(bins), bins);
    // Bins in the analysis window; the upper bound for both background stops.
    const std::int64_t fitted = stop - inputs.start_bin;
    const double record_bin = time_ns / inputs.dt;
    // A NaN or infinite position snaps to bin 0. Clamping to ±1e15 before llround keeps the
    // rounded value within std::int64_t.
    const auto nearest = [](double bin) {
        if (!std::isfinite(bin)) return std::int64_t{0};
        return static_cast<std::int64_t>(std::llround(std::clamp(bin, -1e15, 1e15)));
    };
    // The far bound yields to the near one when the settings leave no room.
    const auto within = [](std::int64_t value, std::int64_t low, std::int64_t high) {
        // std::max is applied last, so the low bound wins when low > high. Example:
        // background_stop 0 gives high −1 and low 0, and the result is 0.
        return static_cast<int>(std::max(low, std::min(value, high)));
    };
    const double shift = irf_shift(inputs);
    switch (cursor) {
        // The start stays at least one bin before the window's end.
        case PreviewCursor::analysis_start: return within(nearest(record_bin), 0, stop - 1);
        // The stop stays at least one bin after the start and no further than the record's length.
        case PreviewCursor::analysis_stop: return within(nearest(record_bin), inputs.start_bin + 1, bins);
        case PreviewCursor::background_start:
            // Converted to a bin relative to the window start, and kept one bin short of the
            // current background stop.
            return within(nearest(record_bin - inputs.start_bin), 0, inputs.background_stop - 1);
        case PreviewCursor::background_stop:
            // The stop stays after the background start and within the fitted bins.
            return within(nearest(record_bin - inputs.start_bin), inputs.background_start + 1, fitted);
        case PreviewCursor::irf_background_start:
            // The IRF background edges also take off the IRF shift that cursor_record_bin added.
            return within(nearest(record_bin - inputs.start_bin - shift), 0, inputs.irf_background_stop - 1);
        case PreviewCursor::irf_background_stop:
            return within(nearest(record_bin - inputs.start_bin - shift), inputs.irf_background_start + 1, fitted);
    }
    return 0;
}

// The smallest time at or above bin·dt that the backend's stop_bin maps to at least `bin`.
// Rounding in the product can put it a hair below the bin, so the time steps up one representable
// double at a time until stop_bin agrees. When stop_bin gives no value, value_or(bin) ends the
// loop at once.
double stop_time_ns(int bin, double dt) {
    double time = static_cast<double>(bin) * dt;
    while (backend::stop_bin(time, dt).value_or(bin) < bin) time = std::nextafter(time, std::numeric_limits<double>::infinity());
    return time;
}

// The dragged cursor's tag text. It is empty for a non-positive or non-finite dt, or a non-finite
// bin. Whole bins are printed as integers, other bins with six significant digits. Example: bin
// 125 at dt 0.1 ns reads "bin 125 · 12.5 ns".
QString record_time_note(double record_bin, double dt) {
    if (!(dt > 0.0) || !std::isfinite(dt) || !std::isfinite(record_bin)) return {};
    const std::string bin = record_bin == std::round(record_bin)
                                ? velorin::format("{}", static_cast<std::int64_t>(record_bin))
                                : velorin::format("{:.6g}", record_bin);
    return qstr(velorin::format("bin {} · {:.6g} ns", bin, record_bin * dt));
}

// The separate view's figure has two rows (graph 0 the decay, graph 1 the IRF); the alignment
// figure has a single graph.
InputPreview::InputPreview(const Dialogs& dialogs, QWidget* parent) : QWidget(parent) {
    separate_figure_ = std::make_unique<Figure>(8.0, 6.0, 2, 1);
    separate_panel_ = new PlotPanel(*separate_figure_);
    alignment_figure_ = std::make_unique<Figure>(8.0, 6.0, 1, 1);
    alignment_panel_ = new PlotPanel(*alignment_figure_);
    // Both the panel and its toolbar get the dialogs.
    for (PlotPanel* panel : {alignment_panel_, separate_panel_}) {
        panel->dialogs = dialogs;
        panel->toolbar->dialogs = dialogs;
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* view_row = new QHBoxLayout;
    view_row->setContentsMargins(6, 4, 6, 2);
    view_row->addWidget(new QLabel(QStringLiteral("View")));
    view_selector_ = new QComboBox;
    view_selector_->addItem(QStringLiteral("Decay and IRF"), QStringLiteral("alignment"));
    view_selector_->addItem(QStringLiteral("Decay and IRF, separate graphs"), QStringLiteral("separate"));
    // The tooltip describes both views as drawn below.
    view_selector_->setToolTip(QStringLiteral(
        "Decay and IRF: both on one log-count axis in record time, the IRF scaled to the decay's peak, with the "
        "analysis window and both background windows shaded. Drag a window's edge to move it. Separate graphs: "
        "every channel of each file."));
    view_row->addWidget(view_selector_);
    view_row->addStretch();
    layout->addLayout(view_row);
    // Pages are added in the selector's item order, because the selector's index picks the page
    // directly.
    views_ = new QStackedWidget;
    views_->addWidget(alignment_panel_);
    views_->addWidget(separate_panel_);
    layout->addWidget(views_, 1);
    connect(view_selector_, qOverload<int>(&QComboBox::currentIndexChanged), views_, &QStackedWidget::setCurrentIndex);

    // Mouse tracking makes mouseMove arrive with no button held, which the hover highlight and the
    // resize mouse cursor need.
    QCustomPlot* surface = alignment_figure_->surface();
    surface->setMouseTracking(true);
    connect(surface, &QCustomPlot::mousePress, this, &InputPreview::mouse_pressed);
    connect(surface, &QCustomPlot::mouseMove, this, &InputPreview::mouse_moved);
    connect(surface, &QCustomPlot::mouseRelease, this, &InputPreview::mouse_released);
}

// Defined here, where Figure is a complete type, as the unique_ptr members require.
InputPreview::~InputPreview() = default;

Graph& InputPreview::alignment_graph() const { return alignment_figure_->graph(0); }
Graph& InputPreview::separate_graph(int index) const { return separate_figure_->graph(index); }
QWidget* InputPreview::current_view() const { return views_->currentWidget(); }

// Redraws both views from `inputs`. The decay and IRF pointers are used only during this call and
// are then nulled. Later cursor redraws and drags read only the scalar settings and record_bins_,
// so these two must be set here before anything else.
void InputPreview::show_inputs(const PreviewInputs& inputs) {
    inputs_ = inputs;
    record_bins_ = inputs.decay != nullptr ? inputs.decay->counts.size() : 0;

    Graph& decay_graph = separate_graph(0);
    Graph& irf_graph = separate_graph(1);
    decay_graph.clear();
    irf_graph.clear();
    draw_decay(decay_graph);
    draw_irf(irf_graph);
    separate_panel_->canvas->request_redraw();

    Graph& graph = alignment_graph();
    // Graph::clear deletes these items, so the list is emptied first. Otherwise draw_cursors_again
    // would later remove items that no longer exist.
    cursor_items_.clear();  // graph.clear deletes them
    // The view's ranges are restored only during a drag. That way each redraw a drag causes keeps
    // the user's zoom, while any other update takes the new drawing's ranges.
    const QCPRange x_range = graph.x_axis()->range();
    const QCPRange y_range = graph.y_axis()->range();
    graph.clear();
    draw_alignment(graph);
    draw_cursors();
    if (dragged_.has_value()) {
        graph.x_axis()->setRange(x_range);
        graph.y_axis()->setRange(y_range);
    }
    alignment_panel_->canvas->request_redraw();

    inputs_.decay = nullptr;
    inputs_.decay_curves = nullptr;
    inputs_.irf = nullptr;
    inputs_.irf_curves = nullptr;
}

void InputPreview::draw_alignment(Graph& graph) {
    graph.set_title(QStringLiteral("Decay and IRF"));
    // No cursor times are set here. record_bins_ is then 0, so draw_cursors wipes any times left
    // from before.
    if (inputs_.decay == nullptr || inputs_.decay->counts.empty()) {
        graph.add_text(0.5, 0.5, QStringLiteral("Load a decay file to begin"));
        return;
    }
    const double dt_value = inputs_.dt;
    const std::vector<double>& decay_counts = inputs_.decay->counts;
    // The decay's own bin width, or dt when the file gives none.
    const double width = inputs_.decay->bin_width_ns.value_or(dt_value);
    // At least 1, so the scaled IRF always has a positive height to match.
    const double peak = std::max(*std::max_element(decay_counts.begin(), decay_counts.end()), 1.0);

    std::vector<double> x(decay_counts.size());
    std::vector<double> y(decay_counts.size());
    for (std::size_t i = 0; i < decay_counts.size(); ++i) {
        x[i] = static_cast<double>(i) * width;
        // Zero counts are drawn at DRAWN_FLOOR so the log axis can show them.
        y[i] = std::max(decay_counts[i], DRAWN_FLOOR);
    }
    LineStyle decay_style;
    decay_style.color = CHANNEL_COLOURS[0];
    decay_style.width = 1.2;
    decay_style.label = QStringLiteral("decay");
    graph.add_line(x, y, decay_style);

    LineStyle irf_style;
    irf_style.color = GAUSSIAN_COLOUR;
    irf_style.width = 1.2;
    const double start = static_cast<double>(inputs_.start_bin);
    const bool gaussian = inputs_.gaussian_irf;
    if (gaussian) {
        // The synthetic IRF sits offset_irf bins after the first analysis bin.
        const double sigma_bins = inputs_.irf_sigma_ns / dt_value;
        if (sigma_bins > 0.0 && std::isfinite(sigma_bins)) {
            // 401 samples span ±6σ around the centre, which is in record bins. For k = 0, z = −6;
            // for k = 200, z = 0, the peak.
            const double centre = start + inputs_.offset_irf;
            const int samples = 400;
            std::vector<double> gx;
            std::vector<double> gy;
            // decay_counts is not empty here, so size() − 1 cannot wrap.
            const double record_end = static_cast<double>(decay_counts.size() - 1) * width;
            for (int k = 0; k <= samples; ++k) {
                const double z = -6.0 + 12.0 * k / samples;
                const double t = (centre + z * sigma_bins) * dt_value;
                // Samples whose time lies outside the record are skipped, so the curve can start
                // or end partway.
                if (t < 0.0 || t > record_end) continue;  // only where the record is
                gx.push_back(t);
                // Scaled so the Gaussian's top equals the decay's peak.
                gy.push_back(std::max(peak * std::exp(-0.5 * z * z), DRAWN_FLOOR));
            }
            irf_style.label = QStringLiteral("synthetic Gaussian IRF (scaled)");
            graph.add_line(gx, gy, irf_style);
        }
    } else if (inputs_.irf != nullptr && !inputs_.irf->counts.empty()) {
        const std::vector<double>& irf_counts = inputs_.irf->counts;
        const double irf_width = inputs_.irf->bin_width_ns.value_or(dt_value);
        const double irf_peak = *std::max_element(irf_counts.begin(), irf_counts.end());
        // An IRF with no positive count is drawn unscaled.
        const double scale = irf_peak > 0.0 ? peak / irf_peak : 1.0;
        std::vector<double> ix(irf_counts.size());
        std::vector<double> iy(irf_counts.size());
        for (std::size_t i = 0; i < irf_counts.size(); ++i) {
            ix[i] = static_cast<double>(i) * irf_width;
            iy[i] = std::max(irf_counts[i] * scale, DRAWN_FLOOR);
        }
        irf_style.label = QStringLiteral("IRF (scaled to the decay's peak)");
        graph.add_line(ix, iy, irf_style);
    }

    // Time of the decay's last bin; cursor and band edges are clamped to it.
    const double last_bin_time = static_cast<double>(decay_counts.size() - 1) * width;
    // Edges reaching past the record are drawn at its end.
    const auto within = [&](double t) { return std::clamp(t, 0.0, last_bin_time); };
    const auto edge = [&](PreviewCursor cursor) { return within(cursor_record_bin(cursor, inputs_) * dt_value); };
    // Cleared first, so only the cursors drawn this time can be hovered or grabbed.
    cursor_times_.fill(std::nullopt);
    const auto shown = [&](PreviewCursor cursor) { cursor_times_[slot(cursor)] = edge(cursor); };
    // The band ends at the stop time or the record's end, whichever is earlier.
    graph.add_vertical_band(start * dt_value, std::min(inputs_.record_stop_ns, last_bin_time), BAND_COLOUR, 0.14,
                            QStringLiteral("analysis window"));
    shown(PreviewCursor::analysis_start);
    // Set straight from the stop time, matching the band's right edge, rather than through edge().
    cursor_times_[slot(PreviewCursor::analysis_stop)] = std::min(inputs_.record_stop_ns, last_bin_time);
    // Background cursors appear only with background subtraction on. The IRF background appears
    // only with an experimental IRF loaded.
    if (inputs_.background) {
        graph.add_vertical_band(edge(PreviewCursor::background_start), edge(PreviewCursor::background_stop),
                                CHANNEL_COLOURS[2], 0.35, QStringLiteral("decay background"));
        shown(PreviewCursor::background_start);
        shown(PreviewCursor::background_stop);
        if (!gaussian && inputs_.irf != nullptr) {
            graph.add_vertical_band(edge(PreviewCursor::irf_background_start), edge(PreviewCursor::irf_background_stop),
                                    GAUSSIAN_COLOUR, 0.22, QStringLiteral("IRF background"));
            shown(PreviewCursor::irf_background_start);
            shown(PreviewCursor::irf_background_stop);
        }
    }
    graph.set_y_scale(Scale::log);
    graph.set_x_label(QStringLiteral("record time (ns)"));
    graph.set_y_label(QStringLiteral("counts / bin"));
    // This replaces the provisional "Decay and IRF" title set on entry.
    QString title = file_name(inputs_.decay->path);
    if (inputs_.irf != nullptr && !gaussian) title += QStringLiteral(" and ") + file_name(inputs_.irf->path);
    graph.set_title(title);
    graph.show_grid(0.25);
    graph.show_legend(8);
}

void InputPreview::draw_decay(Graph& graph) {
    if (inputs_.decay == nullptr) {
        graph.add_text(0.5, 0.5, QStringLiteral("Load a decay file to begin"));
        graph.set_title(QStringLiteral("Decay data"));
        return;
    }
    const double dt_value = inputs_.dt;
    // Used when no channel list is given, so the selected decay is drawn on its own.
    const std::vector<histogram_file_io::LoadedCurve> single{*inputs_.decay};
    const std::vector<histogram_file_io::LoadedCurve>& curves =
        inputs_.decay_curves == nullptr || inputs_.decay_curves->empty() ? single : *inputs_.decay_curves;
    const bool multi = curves.size() > 1;

    for (std::size_t p = 0; p < curves.size(); ++p) {
        const histogram_file_io::LoadedCurve& curve = curves[p];
        const double width = curve.bin_width_ns.value_or(dt_value);
        std::vector<double> x(curve.counts.size());
        std::vector<double> y(curve.counts.size());
        for (std::size_t i = 0; i < curve.counts.size(); ++i) {
            x[i] = static_cast<double>(i) * width;
            // The same 0.5-count floor as DRAWN_FLOOR, for the log axis.
            y[i] = std::max(curve.counts[i], 0.5);
        }
        // The selected curve is found by matching curve index, not list position.
        const bool selected = curve.curve_index == inputs_.decay->curve_index;
        graph.add_line(x, y, channel_style(p, selected, multi));
    }

    const double own_width = inputs_.decay->bin_width_ns.value_or(dt_value);
    const double last_bin_time = static_cast<double>(inputs_.decay->counts.size() - 1) * own_width;
    graph.add_vertical_band(inputs_.start_bin * dt_value, std::min(inputs_.record_stop_ns, last_bin_time),
                            BAND_COLOUR, 0.14, QStringLiteral("analysis window"));

    graph.set_y_scale(Scale::log);
    graph.set_x_label(QStringLiteral("record time (ns)"));
    graph.set_y_label(QStringLiteral("counts / bin"));
    QString title = file_name(inputs_.decay->path);
    // The channel is shown counting from 1.
    if (multi) title += qstr(velorin::format(" - selected channel {}", inputs_.decay->curve_index + 1));
    graph.set_title(title);
    graph.show_grid(0.25);
    graph.show_legend(8);
}

void InputPreview::draw_irf(Graph& graph) {
    const double dt_value = inputs_.dt;
    if (inputs_.gaussian_irf) {
        // Length of the analysis window in bins. No stop bin counts as 0, and a negative
        // difference is clamped to 0.
        const std::int64_t n =
            std::max<std::int64_t>(0, backend::stop_bin(inputs_.record_stop_ns, dt_value).value_or(0) - inputs_.start_bin);
        if (n > 0) {
            // Here the centre is relative to the window's first bin, and bin 0 is drawn at time 0.
            // The alignment graph instead adds start_bin.
            const double centre = inputs_.offset_irf;
            const double sigma_bins = inputs_.irf_sigma_ns / dt_value;
            const auto gaussian = [&](double b) {
                if (!(sigma_bins > 0.0)) return 0.0;  // a zero sigma (the box allows it) has no shape to draw
                const double z = (b - centre) / sigma_bins;
                return std::exp(-0.5 * z * z);
            };
            std::vector<double> bins;
            // Every bin is drawn up to GAUSSIAN_PREVIEW_FULL_BINS. Beyond that only bin 0, the
            // bins within half that count of the centre, and the last bin are drawn. Example: n =
            // 1 000 000 and centre 500 000 give bins 0, 400 000…600 000 and 999 999. The loop
            // starts at 1 at the earliest and stops before n − 1, so neither end is listed twice.
            if (n <= GAUSSIAN_PREVIEW_FULL_BINS) {
                bins.resize(static_cast<std::size_t>(n));
                for (std::int64_t b = 0; b < n; ++b) bins[static_cast<std::size_t>(b)] = static_cast<double>(b);
            } else {
                const double half = 0.5 * static_cast<double>(GAUSSIAN_PREVIEW_FULL_BINS);
                const double from = std::clamp(std::floor(centre - half), 0.0, static_cast<double>(n - 1));
                const double to = std::clamp(std::ceil(centre + half), 0.0, static_cast<double>(n - 1));
                bins.push_back(0.0);
                for (double b = std::max(from, 1.0); b <= to && b < static_cast<double>(n - 1); b += 1.0) bins.push_back(b);
                bins.push_back(static_cast<double>(n - 1));
            }
            std::vector<double> x(bins.size());
            std::vector<double> g(bins.size());
            double largest = 0.0;
            for (std::size_t i = 0; i < bins.size(); ++i) {
                x[i] = bins[i] * dt_value;
                g[i] = gaussian(bins[i]);
                largest = std::max(largest, g[i]);
            }
            // Normalised so the peak is 1. A curve with any nonzero sample therefore peaks at 1,
            // and the note below appears only when every sample is zero.
            if (largest > 0.0)
                for (double& v : g) v /= largest;
            LineStyle style;
            style.color = GAUSSIAN_COLOUR;
            style.width = 1.2;
            graph.add_line(x, g, style);
            graph.set_title(qstr(velorin::format("Synthetic Gaussian IRF · σ={:g} ns · centre={:g} bins",
                                                           inputs_.irf_sigma_ns, centre)));
            if (std::none_of(g.begin(), g.end(), [](double v) { return v > 1e-12; }))
                graph.add_text(0.5, 0.5, QStringLiteral("Gaussian centre is outside the fit window"));
        } else {
            graph.add_text(0.5, 0.5, QStringLiteral("The selected analysis window is empty"));
        }
    } else if (inputs_.irf == nullptr) {
        graph.add_text(0.5, 0.5, QStringLiteral("Load an experimental IRF or choose a synthetic Gaussian"));
        graph.set_title(QStringLiteral("Instrument response function"));
    } else {
        const std::vector<histogram_file_io::LoadedCurve> single{*inputs_.irf};
        const std::vector<histogram_file_io::LoadedCurve>& curves =
            inputs_.irf_curves == nullptr || inputs_.irf_curves->empty() ? single : *inputs_.irf_curves;
        const bool multi = curves.size() > 1;
        for (std::size_t p = 0; p < curves.size(); ++p) {
            const histogram_file_io::LoadedCurve& curve = curves[p];
            const double width = curve.bin_width_ns.value_or(dt_value);
            // Each channel is normalised to its own peak; the floor of 1 keeps all-zero or empty
            // curves from dividing by zero.
            const double largest =
                std::max(curve.counts.empty() ? 0.0 : *std::max_element(curve.counts.begin(), curve.counts.end()), 1.0);
            std::vector<double> x(curve.counts.size());
            std::vector<double> y(curve.counts.size());
            for (std::size_t i = 0; i < curve.counts.size(); ++i) {
                x[i] = static_cast<double>(i) * width;
                y[i] = curve.counts[i] / largest;
            }
            const bool selected = curve.curve_index == inputs_.irf->curve_index;
            graph.add_line(x, y, channel_style(p, selected, multi));
        }
        QString title = file_name(inputs_.irf->path);
        if (multi) title += qstr(velorin::format(" - selected channel {}", inputs_.irf->curve_index + 1));
        graph.set_title(title);
        graph.set_y_label(QStringLiteral("normalized counts"));
        if (multi) graph.show_legend(8);
    }
    // Both IRF branches and the empty state share these settings.
    graph.set_x_label(QStringLiteral("time (ns)"));
    graph.show_grid(0.25);
}

// Each cursor is a line over the graph's height with its name on a tag at the
// top; the dragged one's tag reads its bin and time. Graph::clear removes them
// with the rest of the drawing, as every item is clipped to its graph.
void InputPreview::draw_cursors() {
    // With no record loaded, no cursor is drawn, whatever times remain.
    if (record_bins_ == 0) cursor_times_.fill(std::nullopt);
    Graph& graph = alignment_graph();
    QCustomPlot* surface = alignment_figure_->surface();
    for (PreviewCursor cursor : PREVIEW_CURSORS) {
        const std::optional<double> time = cursor_times_[slot(cursor)];
        if (!time.has_value()) continue;
        const CursorLook look = cursor_look(cursor);
        // The dragged cursor is lit like a hovered one, and its tag also grows, turns bold and
        // shows its bin and time.
        const bool dragged = dragged_ == cursor;
        const bool lit = dragged || hovered_ == cursor;

        // Each shown cursor adds two items, a line and a tag. Both are kept in cursor_items_, so
        // that draw_cursors_again can remove just these.
        auto* line = new QCPItemStraightLine(surface);
        cursor_items_.push_back(line);
        line->setClipAxisRect(graph.axis_rect());
        QPen pen(look.colour, lit ? 2.0 : 1.2);
        pen.setStyle(lit ? Qt::SolidLine : Qt::DashLine);
        line->setPen(pen);
        // x is in plot coordinates and y is a fraction of the axis rect, 0 at the top and 1 at the
        // bottom. The line thus spans the full height at any y zoom or scale.
        for (QCPItemPosition* p : {line->point1, line->point2}) {
            p->setAxes(graph.x_axis(), graph.y_axis());
            p->setAxisRect(graph.axis_rect());
            p->setTypeX(QCPItemPosition::ptPlotCoords);
            p->setTypeY(QCPItemPosition::ptAxisRectRatio);
        }
        line->point1->setCoords(*time, 0.0);
        line->point2->setCoords(*time, 1.0);

        auto* tag = new QCPItemText(surface);
        cursor_items_.push_back(tag);
        tag->setClipAxisRect(graph.axis_rect());
        tag->position->setAxes(graph.x_axis(), graph.y_axis());
        tag->position->setAxisRect(graph.axis_rect());
        tag->position->setTypeX(QCPItemPosition::ptPlotCoords);
        tag->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
        tag->position->setCoords(*time, look.handle_row);
        QString text = look.name;
        // The note shows the bin the settings give, not the raw mouse position, so it reads the
        // snapped value.
        if (dragged) text += QStringLiteral(" · ") + record_time_note(cursor_record_bin(cursor, inputs_), inputs_.dt);
        tag->setText(text);
        QFont font = tag->font();
        font.setPointSizeF(dragged ? 8.5 : 7.5);
        font.setBold(dragged);
        tag->setFont(font);
        // A tag hangs outside its window (a start's to the left of its line, a
        // stop's to the right), so the two tags of a narrow window never overlap;
        // where that would leave the graph it hangs inside instead.
        const bool stop_edge = cursor == PreviewCursor::analysis_stop || cursor == PreviewCursor::background_stop ||
                               cursor == PreviewCursor::irf_background_stop;
        // The tag's width in pixels is its text plus 8 for padding. The side is flipped when the
        // preferred side would cross the axis rect's edge.
        const double x = graph.x_axis()->coordToPixel(*time);
        const double width = QFontMetricsF(font).horizontalAdvance(text) + 8.0;
        const QRect area = graph.axis_rect()->rect();
        bool hang_right = stop_edge;
        if (hang_right && x + width > area.right()) hang_right = false;
        else if (!hang_right && x - width < area.left()) hang_right = true;
        tag->setPositionAlignment(Qt::AlignTop | (hang_right ? Qt::AlignLeft : Qt::AlignRight));
        tag->setColor(Qt::white);
        tag->setBrush(look.colour);
        tag->setPen(Qt::NoPen);
        tag->setPadding(QMargins(3, 1, 3, 1));
    }
}

// Replaces only the cursor items and keeps the rest of the drawing. Hover changes and drag presses
// use this instead of a full show_inputs.
void InputPreview::draw_cursors_again() {
    QCustomPlot* surface = alignment_figure_->surface();
    for (QCPAbstractItem* item : cursor_items_) surface->removeItem(item);
    cursor_items_.clear();
    draw_cursors();
    alignment_panel_->canvas->request_redraw();
}

bool InputPreview::cursor_shown(PreviewCursor cursor) const { return cursor_times_[slot(cursor)].has_value(); }

std::optional<double> InputPreview::cursor_time(PreviewCursor cursor) const { return cursor_times_[slot(cursor)]; }

// Only a point inside the axis rect can grab a cursor, within CURSOR_GRAB_PIXELS horizontally of
// its line.
std::optional<PreviewCursor> InputPreview::cursor_at(const QPoint& pixel) const {
    const Graph& graph = alignment_graph();
    if (!graph.axis_rect()->rect().contains(pixel)) return std::nullopt;
    std::optional<PreviewCursor> nearest;
    double nearest_distance = CURSOR_GRAB_PIXELS;
    for (PreviewCursor cursor : PREVIEW_CURSORS) {
        const std::optional<double> time = cursor_times_[slot(cursor)];
        if (!time.has_value()) continue;
        const double distance = std::abs(graph.x_axis()->coordToPixel(*time) - pixel.x());
        if (distance <= nearest_distance) {
            // Strictly nearer wins; on a tie the later cursor, a stop over its own start.
            nearest = cursor;
            nearest_distance = distance;
        }
    }
    return nearest;
}

// Returns false and emits nothing when the cursor is hidden, no record is loaded or dt is not
// positive. The cursor's drawn position is not changed here; it follows only from the next
// show_inputs.
bool InputPreview::drag_cursor(PreviewCursor cursor, double time_ns) {
    if (!cursor_shown(cursor) || record_bins_ == 0 || !(inputs_.dt > 0.0)) return false;
    emit cursor_dragged(cursor, snapped_cursor_value(cursor, time_ns, inputs_, record_bins_));
    return true;
}

void InputPreview::mouse_pressed(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const std::optional<PreviewCursor> cursor = cursor_at(event->pos());
    if (!cursor.has_value()) return;
    // QCustomPlot emits the press before it starts a pan or a zoom rectangle:
    // both are off until the release, so the drag moves only the cursor.
    QCustomPlot* surface = alignment_figure_->surface();
    // The interactions and selection mode are saved as ints and restored in mouse_released.
    saved_interactions_ = static_cast<int>(surface->interactions());
    saved_selection_mode_ = static_cast<int>(surface->selectionRectMode());
    surface->setInteraction(QCP::iRangeDrag, false);
    surface->setInteraction(QCP::iRangeZoom, false);
    surface->setSelectionRectMode(QCP::srmNone);
    // Setting dragged_ also tells show_inputs to keep the current axis ranges while the drag
    // lasts.
    dragged_ = cursor;
    draw_cursors_again();
}

void InputPreview::mouse_moved(QMouseEvent* event) {
    QCustomPlot* surface = alignment_figure_->surface();
    if (!dragged_.has_value()) {
        const std::optional<PreviewCursor> under = cursor_at(event->pos());
        if (under != hovered_) {
            // The pan and zoom modes set their own mouse cursor: it comes back on leaving.
            if (under.has_value() && !hovered_.has_value()) {
                // The mode's mouse cursor is saved only on entering a cursor from empty space.
                // Moving from one cursor straight to another keeps the first saved cursor.
                mode_cursor_ = surface->cursor();
                surface->setCursor(Qt::SizeHorCursor);
            } else if (!under.has_value()) {
                surface->setCursor(mode_cursor_);
            }
            hovered_ = under;
            draw_cursors_again();
        }
        return;
    }
    // The mouse's x pixel is turned into record time on the alignment graph's axis.
    drag_cursor(*dragged_, alignment_graph().x_axis()->pixelToCoord(event->pos().x()));
}

void InputPreview::mouse_released(QMouseEvent* event) {
    // Only the left-button release of an active drag ends it. Other releases leave the saved
    // interactions untouched.
    if (!dragged_.has_value() || event->button() != Qt::LeftButton) return;
    QCustomPlot* surface = alignment_figure_->surface();
    surface->setInteractions(QCP::Interactions(saved_interactions_));
    surface->setSelectionRectMode(static_cast<QCP::SelectionRectMode>(saved_selection_mode_));
    dragged_.reset();
    draw_cursors_again();
}

}  // namespace velorin::gui
