// SPDX-License-Identifier: MIT
// Drawing a fit result: the four graphs of the fit figure (signal and fit, raw
// observation, lifetime distribution, residuals), the residual graph in its
// three display modes, and the three graphs of the diagnostics figure
// (L-curve, offset and rise-time search histories). Pure drawing into the
// plotting layer: no widget, no redraw request.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include "laplace_fit_backend/fit_result.h"

namespace velorin::gui {

class Figure;
class Graph;

// Residual display modes (the residual selector's item data).
inline const QString RESIDUAL_STATISTICAL = QStringLiteral("statistical");  // signed statistical residuals (sigma)
inline const QString RESIDUAL_NORMALIZED = QStringLiteral("normalized");    // residual / peak signal
inline const QString RESIDUAL_COUNTS = QStringLiteral("counts");            // data − fit, counts per bin

// What the residual graph shows for a display mode and the result's method.
struct ResidualView {
    const std::vector<double>* values = nullptr;  // one of the result's N-vectors (not owned)
    QString y_label;
    QString title;  // names the rms of all N values (the undrawn bin at time 0 included)
};

// Any display other than "normalized" and "counts" counts as "statistical":
// Pearson residuals for "poisson_mle", Poisson-weighted residuals otherwise.
ResidualView residual_view(const backend::FitResult& result, const QString& display);

// The lifetime distribution's first view: where the photon fractions exceed
// LIFETIME_VIEW_LEVEL of their peak, widened by one decade each way and kept
// within the grid. Nothing when no fraction is positive. tau in ns, any order.
inline constexpr double LIFETIME_VIEW_LEVEL = 1e-4;
std::optional<std::pair<double, double>> lifetime_view(const std::vector<double>& tau,
                                                       const std::vector<double>& fractions);

// The residual display a new result starts at: "normalized" after an
// "unweighted_nnls" fit, "statistical" otherwise.
QString default_residual_display(const std::string& fit_method);

// Draws the residual graph of `display`. With preserve_scales the graph keeps
// its X scale, and its Y scale when that is log and some drawn value is
// positive (else linear); without, X log and Y linear.
void draw_residual_graph(Graph& graph, const backend::FitResult& result, const QString& display,
                         bool preserve_scales);

// The fit figure (2 × 2 graphs in row-major order) and its title. The bin at
// time 0 is left out (log time axes); normalised values below 1e-12 are drawn
// at 1e-12. Throws std::out_of_range when the figure has fewer than 4 graphs.
void draw_fit_figure(Figure& figure, const backend::FitResult& result, const QString& residual_display);

// The diagnostics figure (1 × 3 graphs): the L-curve with its starred corner,
// the offset and rise-time histories, or a centred note where there is none.
// Throws std::out_of_range when the figure has fewer than 3 graphs.
void draw_diagnostics_figure(Figure& figure, const backend::FitResult& result);

}  // namespace velorin::gui
