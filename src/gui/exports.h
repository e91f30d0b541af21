// SPDX-License-Identifier: MIT
// What the window's exports write besides the NPZ archive and the trace file
// (the backend writes those): the default names built from a result, the
// figure images and the log file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QString>

#include "laplace_fit_backend/fit_result.h"

namespace velorin::gui {

class Figure;

// Figures are saved at 160 dots per inch: 1.6 × their on-screen pixels
// (drawn at 100 per inch) before cropping.
inline constexpr double FIGURE_EXPORT_DPI = 160.0;
inline const QString NPZ_FILE_FILTER = QStringLiteral("NPZ archives (*.npz)");
inline const QString TRACE_FILE_FILTER = QStringLiteral("Text files (*.txt);;Data files (*.dat);;All files (*)");
inline const QString LOG_FILE_FILTER = QStringLiteral("Text files (*.txt)");
inline const QString LOG_FILE_NAME = QStringLiteral("laplace_fit_log.txt");

// Default export names of a result, from its own decay path (stem = file name
// without the last extension) and method, never from the current controls.
struct ExportNames {
    std::filesystem::path folder;       // the decay file's folder
    std::filesystem::path npz;          // folder / "{stem}_{method}_results.npz"
    std::filesystem::path traces;       // folder / "{stem}_{method}_traces.txt"
    std::string input_figure;           // "{stem}_{method}_input.png" (a file name only)
    std::string fit_figure;             // "{stem}_{method}_fit.png"
    std::string diagnostics_figure;     // "{stem}_{method}_diagnostics.png"
};
ExportNames export_names(const backend::FitResult& result);

// Saves each (figure, file name) into `folder`, in order, three times: as a
// cropped PNG at FIGURE_EXPORT_DPI under the name given, then as SVG and PDF
// (vector, for journals and slides) under the same name with ".svg" and
// ".pdf" for its extension; files of those names are replaced. Returns the
// paths written. Throws FileAccessError at the first image that cannot be
// written (images written before it stay).
std::vector<std::filesystem::path> save_figures(const std::vector<std::pair<const Figure*, std::string>>& figures,
                                                const std::filesystem::path& folder);

// The log file's bytes: the log's lines joined by line feeds, UTF-8, with the
// platform's text line endings (CR LF on Windows, LF elsewhere).
std::string log_file_bytes(const QString& log_text);

// Writes the log file to exactly `path` (no extension added), replacing it
// whole; an earlier file survives a failure. Throws FileAccessError /
// MissingFileError with the platform's message.
void write_log_file(const QString& log_text, const std::filesystem::path& path);

}  // namespace velorin::gui
