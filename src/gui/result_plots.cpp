// SPDX-License-Identifier: MIT
#include "gui/qt_text.h"
#include "gui/result_plots.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/format.h"
#include "gui/figure.h"
#include "gui/graph.h"

#include <qcustomplot.h>

namespace velorin::gui {

namespace {

const QColor DATA_COLOUR(0x31, 0x5b, 0x7d);     // data points and distributions
const QColor FIT_COLOUR(0x9a, 0x3f, 0x36);      // fits, chosen values and their reference lines
const QColor NEUTRAL_COLOUR(0x46, 0x54, 0x5f);  // the L-curve and the residual line
constexpr double GRID_OPACITY = 0.25;
constexpr double LEGEND_FONT_SIZE = 8.0;
// Log axes cannot show zero: normalised values below this are drawn at it.
constexpr double CLIP_FLOOR = 1e-12;
const QString TIME_LABEL = QStringLiteral("time after analysis start (ns)");

// The bins drawn in the fit figure: those after time 0 (the time axes may be log).
std::vector<std::size_t> drawn_bins(const backend::FitResult& result) {
    // Keeps only bins whose time is above 0; zero, negative and NaN times are all dropped, since
    // NaN > 0 is false.
    std::vector<std::size_t> bins;
    for (std::size_t i = 0; i < result.time_ns.size(); ++i)
        if (result.time_ns[i] > 0.0) bins.push_back(i);
    return bins;
}

std::vector<double> pick(const std::vector<double>& values, const std::vector<std::size_t>& bins,
                         double floor = -INFINITY) {
    std::vector<double> out;
    out.reserve(bins.size());
    // An index past the end of values gives NaN, so the output stays aligned with bins. The floor
    // lifts low values, but a NaN stays NaN.
    for (std::size_t i : bins) out.push_back(i < values.size() ? std::max(values[i], floor) : NAN);
    return out;
}

double rms(const std::vector<double>& values) {
    // Empty gives NaN. For example, {3, 4} gives sqrt((9 + 16) / 2) ≈ 3.536.
    if (values.empty()) return NAN;
    double sum = 0.0;
    for (double v : values) sum += v * v;
    return std::sqrt(sum / static_cast<double>(values.size()));
}

PointStyle points(const QColor& colour, double size, Marker marker = Marker::circle, const QString& label = {}) {
    PointStyle style;
    style.color = colour;
    style.marker = marker;
    style.size = size;
    style.label = label;
    return style;
}

LineStyle line(const QColor& colour, double width, bool dashed = false, const QString& label = {}) {
    LineStyle style;
    style.color = colour;
    style.width = width;
    style.dashed = dashed;
    style.label = label;
    return style;
}

// Where a value lies across the visible range, 0 … 1 in the axis's own
// (linear or log) space; nothing for a value a log axis cannot show.
std::optional<double> across(double v, const QCPRange& range, Scale scale) {
    if (!std::isfinite(v)) return std::nullopt;
    if (scale == Scale::log) {
        // On log axes: v = 10 in 1…100 gives log10(10) / log10(100) = 0.5. On linear axes: v = 2
        // in 0…8 gives 0.25. Values outside the range fall below 0 or above 1 and lie in no spot.
        if (!(v > 0.0) || !(range.lower > 0.0)) return std::nullopt;
        return std::log10(v / range.lower) / std::log10(range.upper / range.lower);
    }
    return (v - range.lower) / (range.upper - range.lower);
}

// Puts the legend where it hides the fewest drawn values: the top-right
// corner unless another corner, or the middle of the top or bottom edge, is
// emptier (dense decays fill the top right of a log-log graph).
void place_legend(Graph& graph) {
    struct Spot {
        Qt::Alignment alignment;
        double x_from, x_to, y_from, y_to;  // the area the legend covers, as fractions of the graph
        int count = 0;
    };
    // Areas overlap: the middle spots share ground with the corners, so one value can count for
    // several spots.
    Spot spots[] = {
        {Qt::AlignTop | Qt::AlignRight, 0.5, 1.0, 0.65, 1.0},   {Qt::AlignTop | Qt::AlignLeft, 0.0, 0.5, 0.65, 1.0},
        {Qt::AlignBottom | Qt::AlignLeft, 0.0, 0.5, 0.0, 0.35}, {Qt::AlignBottom | Qt::AlignRight, 0.5, 1.0, 0.0, 0.35},
        {Qt::AlignBottom | Qt::AlignHCenter, 0.25, 0.75, 0.0, 0.35},
        {Qt::AlignTop | Qt::AlignHCenter, 0.25, 0.75, 0.65, 1.0},
    };
    const QCPRange xr = graph.x_axis()->range();
    const QCPRange yr = graph.y_axis()->range();
    const auto count = [&](double x, double y) {
        const auto fx = across(x, xr, graph.x_scale());
        const auto fy = across(y, yr, graph.y_scale());
        if (!fx || !fy) return;
        for (Spot& spot : spots)
            if (*fx >= spot.x_from && *fx <= spot.x_to && *fy >= spot.y_from && *fy <= spot.y_to) ++spot.count;
    };
    // Only lines and point collections are counted; reference lines, bands and texts are ignored.
    for (const LineSeries& line : graph.lines())
        for (std::size_t i = 0; i < line.x.size(); ++i) count(line.x[i], line.y[i]);
    for (const PointCollection& collection : graph.point_collections())
        for (const auto& p : collection.positions) count(p[0], p[1]);
    // The comparison is strict, so ties keep the earlier spot, and with equal counts, including
    // all zero, the top right wins.
    const Spot* best = &spots[0];
    for (const Spot& spot : spots)
        if (spot.count < best->count) best = &spot;
    graph.set_legend_alignment(best->alignment);
}

void draw_observation(Graph& graph, const std::vector<double>& t, const std::vector<double>& observed,
                      const std::vector<double>& model, const QString& observed_label, const QString& model_label,
                      const QString& y_label, const QString& title) {
    graph.set_y_limit_floor(CLIP_FLOOR);  // the floor is for drawing only, never for the view
    // Observed values are drawn as points and the model as a line over the same times.
    graph.add_points(t, observed, points(DATA_COLOUR, 2.0, Marker::circle, observed_label));
    graph.add_line(t, model, line(FIT_COLOUR, 1.2, false, model_label));
    // Linear time, as decays are usually read; log is one click away.
    graph.set_x_scale(Scale::linear);
    graph.set_y_scale(Scale::log);
    graph.set_x_label(TIME_LABEL);
    graph.set_y_label(y_label);
    graph.set_title(title);
    graph.show_legend(LEGEND_FONT_SIZE);
    // Runs after both scales are set, because placement measures values in each axis's linear or
    // log space.
    place_legend(graph);
}

}  // namespace

// Two passes. The first finds the peak fraction and the span of positive finite τ. The second
// finds the τ whose fraction exceeds LIFETIME_VIEW_LEVEL times the peak. That span is widened a
// decade each way and clipped to the grid. For example, grid 0.01…1000 and span 2…50 give 0.2…500.
std::optional<std::pair<double, double>> lifetime_view(const std::vector<double>& tau,
                                                       const std::vector<double>& fractions) {
    const std::size_t m = std::min(tau.size(), fractions.size());
    double peak = 0.0;
    double grid_lo = INFINITY;
    double grid_hi = -INFINITY;
    for (std::size_t i = 0; i < m; ++i) {
        // The peak starts at 0, so negative fractions never raise it.
        if (std::isfinite(fractions[i])) peak = std::max(peak, fractions[i]);
        if (std::isfinite(tau[i]) && tau[i] > 0.0) {
            grid_lo = std::min(grid_lo, tau[i]);
            grid_hi = std::max(grid_hi, tau[i]);
        }
    }
    // There is no view when no fraction is positive or no τ is positive and finite.
    if (!(peak > 0.0) || !(grid_lo <= grid_hi)) return std::nullopt;
    double lo = INFINITY;
    double hi = -INFINITY;
    for (std::size_t i = 0; i < m; ++i) {
        if (!(fractions[i] > LIFETIME_VIEW_LEVEL * peak) || !(tau[i] > 0.0) || !std::isfinite(tau[i])) continue;
        lo = std::min(lo, tau[i]);
        hi = std::max(hi, tau[i]);
    }
    // This can still fail if every fraction above the level sits at a non-positive or non-finite
    // τ.
    if (!(lo <= hi)) return std::nullopt;
    return std::pair{std::max(lo / 10.0, grid_lo), std::min(hi * 10.0, grid_hi)};
}

namespace {

void draw_lifetime_distribution(Graph& graph, const backend::FitResult& result) {
    const std::size_t m = std::min(result.tau_ns.size(), result.photon_fractions.size());
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting by ascending τ lets the line run left to right. Equal τ keep their original order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return result.tau_ns[a] < result.tau_ns[b]; });
    std::vector<double> tau;
    std::vector<double> fractions;
    for (std::size_t i : order) {
        tau.push_back(result.tau_ns[i]);
        fractions.push_back(result.photon_fractions[i]);
    }
    LineStyle distribution = line(DATA_COLOUR, 0.8);
    distribution.marker = Marker::circle;
    distribution.marker_size = 3.0;
    graph.add_line(tau, fractions, distribution);
    // The rise-time line, and the legend with it, appear only when the fit used a rise time.
    if (result.tau_rise_used) {
        graph.add_vertical_line(*result.tau_rise_used,
                                line(FIT_COLOUR, 1.0, true, qstr(format("rise = {:.4g} ns", *result.tau_rise_used))));
        graph.show_legend(LEGEND_FONT_SIZE);
    }
    graph.set_x_scale(Scale::log);
    graph.set_y_scale(Scale::linear);
    // Without a view from lifetime_view, the axis keeps whatever range it has.
    if (const auto range = lifetime_view(tau, fractions)) graph.x_axis()->setRange(range->first, range->second);
    graph.set_x_label(QStringLiteral("lifetime τ (ns)"));
    graph.set_y_label(QStringLiteral("normalized photon fraction"));
    graph.set_title(QStringLiteral("Lifetime distribution"));
    place_legend(graph);
}

void draw_lcurve(Graph& graph, const backend::FitResult& result) {
    if (!result.lcurve_data) {
        graph.add_text(0.5, 0.5, QStringLiteral("Manual λ\n(no L-curve)"));
        graph.set_title(QStringLiteral("Regularization"));
        return;
    }
    const backend::FitLCurve& curve = *result.lcurve_data;
    LineStyle path = line(NEUTRAL_COLOUR, 1.0);
    path.marker = Marker::circle;
    path.marker_size = 4.0;
    graph.add_line(curve.rho, curve.eta, path);
    const auto corner = static_cast<std::size_t>(curve.corner_index);
    // corner_index is checked for being negative before the cast value is used, and the star is
    // drawn only when the index lies inside all three vectors.
    if (curve.corner_index >= 0 && corner < curve.rho.size() && corner < curve.eta.size() &&
        corner < curve.lambda_values.size()) {
        graph.add_points({curve.rho[corner]}, {curve.eta[corner]},
                         points(FIT_COLOUR, 13.0, Marker::star,
                                qstr(format("λ = {:.3g}", curve.lambda_values[corner]))));
    }
    graph.set_x_scale(Scale::log);
    graph.set_y_scale(Scale::log);
    graph.set_x_label(QStringLiteral("data-misfit norm"));
    graph.set_y_label(QStringLiteral("regularization norm"));
    graph.set_title(QStringLiteral("L-curve"));
    graph.show_legend(LEGEND_FONT_SIZE);
    place_legend(graph);
}

void draw_history(Graph& graph, const std::vector<backend::SearchEvaluation>& cache, std::optional<double> chosen) {
    std::vector<double> positions;
    std::vector<double> misfits;
    // Each evaluation is a (position, misfit) pair, split into the X and Y values of the points.
    for (const auto& [position, misfit] : cache) {
        positions.push_back(position);
        misfits.push_back(misfit);
    }
    graph.add_points(positions, misfits, points(DATA_COLOUR, 4.0));
    if (chosen) graph.add_vertical_line(*chosen, line(FIT_COLOUR, 1.0, true));
    graph.set_y_label(QStringLiteral("data-misfit norm"));
}

}  // namespace

// The view points into result, so it is valid only while result lives. Any display other than
// normalized or counts falls to the statistical residuals of the fit method.
ResidualView residual_view(const backend::FitResult& result, const QString& display) {
    ResidualView view;
    if (display == RESIDUAL_NORMALIZED) {
        view.values = &result.normalized_residuals;
        view.y_label = QStringLiteral("Residual / peak signal");
        view.title = qstr(format("Normalized residuals - RMS = {:.4g}", rms(*view.values)));
    } else if (display == RESIDUAL_COUNTS) {
        view.values = &result.residuals_counts;
        view.y_label = QStringLiteral("Data - fit (counts/bin)");
        view.title =
            qstr(format("Absolute residuals - RMSE = {:.4g} counts", rms(*view.values)));
    } else if (result.fit_method == "poisson_mle") {
        view.values = &result.pearson_residuals;
        view.y_label = QStringLiteral("Pearson residual (sigma)");
        view.title = qstr(
            format("Statistical residuals - Pearson χ²/bin = {:.4g}", result.pearson_chi_square_per_bin));
    } else {
        // The weighted residuals are labelled by fit method: "post-fit Poisson diagnostic" for
        // unweighted_nnls, WLS otherwise.
        const char* statistic = result.fit_method == "unweighted_nnls" ? "post-fit Poisson diagnostic" : "WLS";
        view.values = &result.weighted_residuals;
        view.y_label = QStringLiteral("Poisson-weighted residual (sigma)");
        view.title = qstr(
            format("Statistical residuals - {} χ²/bin = {:.4g}", statistic, result.wls_chi_square_per_bin));
    }
    return view;
}

QString default_residual_display(const std::string& fit_method) {
    return fit_method == "unweighted_nnls" ? RESIDUAL_NORMALIZED : RESIDUAL_STATISTICAL;
}

void draw_residual_graph(Graph& graph, const backend::FitResult& result, const QString& display,
                         bool preserve_scales) {
    // The fit graphs' time axis starts linear; the panel keeps the three in step after.
    const Scale x_scale = preserve_scales ? graph.x_scale() : Scale::linear;
    const Scale y_scale = preserve_scales ? graph.y_scale() : Scale::linear;
    const ResidualView view = residual_view(result, display);

    graph.clear();
    const std::vector<std::size_t> bins = drawn_bins(result);
    const std::vector<double> t = pick(result.time_ns, bins);
    const std::vector<double> values = pick(*view.values, bins);
    graph.add_line(t, values, line(NEUTRAL_COLOUR, 0.8));
    // A dashed black line marks zero residual.
    graph.add_horizontal_line(0.0, line(Qt::black, 0.8, true));

    const bool any_positive =
        std::any_of(values.begin(), values.end(), [](double v) { return std::isfinite(v) && v > 0.0; });
    graph.set_x_scale(x_scale);
    // Log Y is kept only when some drawn residual is positive; if all are zero or negative, the
    // axis falls back to linear.
    graph.set_y_scale(y_scale == Scale::log && any_positive ? Scale::log : Scale::linear);
    graph.set_x_label(TIME_LABEL);
    graph.set_y_label(view.y_label);
    graph.set_title(view.title);
    graph.show_grid(GRID_OPACITY);
    graph.rescale_to_data();
}

void draw_fit_figure(Figure& figure, const backend::FitResult& result, const QString& residual_display) {
    // Fewer than four graphs throw; graphs after the fourth are left untouched.
    if (figure.graph_count() < 4) throw std::out_of_range("the fit figure needs four graphs");
    for (int g = 0; g < 4; ++g) figure.graph(g).clear();

    const std::vector<std::size_t> bins = drawn_bins(result);
    const std::vector<double> t = pick(result.time_ns, bins);
    // Normalised values below CLIP_FLOOR, zero and negatives included, are lifted to it so the log
    // Y axes can draw them; times are not clipped.
    const auto clipped = [&](const std::vector<double>& values) {
        return pick(values, bins, CLIP_FLOOR);
    };

    draw_observation(figure.graph(0), t, clipped(result.data_normalized), clipped(result.fit_normalized),
                               QStringLiteral("background-subtracted data"), QStringLiteral("fit"),
                               QStringLiteral("normalized signal"), QStringLiteral("Signal and fit"));
    draw_observation(figure.graph(1), t, clipped(result.raw_counts_normalized),
                               clipped(result.fit_raw_mean_normalized), QStringLiteral("raw counts"),
                               QStringLiteral("fit + background"), QStringLiteral("normalized raw observation"),
                               QStringLiteral("Raw observation model"));
    draw_lifetime_distribution(figure.graph(2), result);
    // The residual graph is drawn without preserve_scales, so each new fit resets it to linear
    // axes.
    draw_residual_graph(figure.graph(3), result, residual_display, false);
    for (int g = 0; g < 4; ++g) figure.graph(g).show_grid(GRID_OPACITY);

    // The offset always shows its sign: λ = 0.01 and offset 0.25 give "… · λ=0.01 · offset=+0.250
    // bins".
    figure.set_title(qstr(format("{} · λ={:.3g} · offset={:+.3f} bins", result.data_name,
                                           result.lambda_used, result.offset_used)),
                     10.0);
}

void draw_diagnostics_figure(Figure& figure, const backend::FitResult& result) {
    // Fewer than three graphs throw; the three are cleared before drawing.
    if (figure.graph_count() < 3) throw std::out_of_range("the diagnostics figure needs three graphs");
    for (int g = 0; g < 3; ++g) figure.graph(g).clear();

    draw_lcurve(figure.graph(0), result);

    Graph& offset = figure.graph(1);
    // An empty offset cache means the offset was not searched, so the graph shows a note instead.
    if (!result.offset_cache.empty()) {
        draw_history(offset, result.offset_cache, result.offset_used);
        offset.set_x_label(QStringLiteral("offset (bins)"));
        offset.set_title(QStringLiteral("Offset evaluations/history"));
    } else {
        offset.add_text(0.5, 0.5, QStringLiteral("Manual offset"));
        offset.set_title(QStringLiteral("Offset"));
    }

    Graph& rise = figure.graph(2);
    if (!result.rise_cache.empty()) {
        draw_history(rise, result.rise_cache, result.tau_rise_used);
        // Rise times are searched over a wide span, so their X axis is log, unlike the offset's.
        rise.set_x_scale(Scale::log);
        rise.set_x_label(QStringLiteral("rise time (ns)"));
        rise.set_title(QStringLiteral("Rise-time evaluations/history"));
    } else {
        // The note tells a manual rise time from none at all, by whether the fit used one.
        rise.add_text(0.5, 0.5, result.tau_rise_used ? QStringLiteral("Manual rise time") : QStringLiteral("No rise time"));
        rise.set_title(QStringLiteral("Rise time"));
    }

    for (int g = 0; g < 3; ++g) figure.graph(g).show_grid(GRID_OPACITY);
}

}  // namespace velorin::gui
