// SPDX-License-Identifier: MIT
#include "gui/exports.h"

#include <QFile>

#include "gui/figure.h"
#include "gui/qt_text.h"
#include "common/file_replacement.h"

namespace velorin::gui {

ExportNames export_names(const backend::FitResult& result) {
    ExportNames names;
    // For example, /d/run.1.txt with method "wls" gives base "run.1_wls" and npz
    // /d/run.1_wls_results.npz, since the stem drops only the last extension.
    names.folder = result.data_path.parent_path();
    const std::string base = result.data_path.stem().string() + "_" + result.fit_method;
    names.npz = names.folder / (base + "_results.npz");
    names.traces = names.folder / (base + "_traces.txt");
    names.input_figure = base + "_input.png";
    names.fit_figure = base + "_fit.png";
    names.diagnostics_figure = base + "_diagnostics.png";
    return names;
}

std::vector<std::filesystem::path> save_figures(const std::vector<std::pair<const Figure*, std::string>>& figures,
                                                const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> written;
    // Paths are listed per figure as png, svg, pdf, so after a throw the files already written are
    // exactly those earlier in this order.
    for (const auto& [figure, name] : figures) {
        const std::filesystem::path png = folder / name;
        figure->save_png(native_text(png), FIGURE_EXPORT_DPI);
        written.push_back(png);
        // The extension is swapped on a copy, so x_fit.png gives x_fit.svg while `png` is
        // unchanged.
        const std::filesystem::path svg = std::filesystem::path(png).replace_extension(".svg");
        figure->save_svg(native_text(svg));
        written.push_back(svg);
        const std::filesystem::path pdf = std::filesystem::path(png).replace_extension(".pdf");
        figure->save_pdf(native_text(pdf));
        written.push_back(pdf);
    }
    return written;
}

std::string log_file_bytes(const QString& log_text) {
#ifdef _WIN32
    const QString line_end = QStringLiteral("\r\n");
#else
    const QString line_end = QStringLiteral("\n");
#endif
    QString text = log_text;
    // CR LF is folded to LF first, so on Windows a CR LF already in the text becomes one CR LF and
    // not CR CR LF.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // This second replacement runs only where the line end is not a plain line feed, that is on
    // Windows.
    if (line_end != QLatin1String("\n")) text.replace(QStringLiteral("\n"), line_end);
    const QByteArray bytes = text.toUtf8();
    // The length comes from bytes.size(), so any NUL byte inside the text is kept.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void write_log_file(const QString& log_text, const std::filesystem::path& path) {
    velorin::replace_file_contents(path, log_file_bytes(log_text));
}

}  // namespace velorin::gui
