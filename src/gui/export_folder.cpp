// SPDX-License-Identifier: MIT
#include "gui/export_folder.h"

#include <system_error>

#include <QSettings>

#include "gui/qt_text.h"

namespace velorin::gui {

// An empty stored value (no export yet) or a path that is no longer a directory both give
// `fallback`.
std::filesystem::path ExportFolder::folder(const std::filesystem::path& fallback) const {
    const QString last = settings_.value(LAST_EXPORT_FOLDER_KEY).toString();
    if (last.isEmpty()) return fallback;
    const std::filesystem::path path = to_path(last);
    std::error_code error;
    // With the error_code overload, a failed check counts as "not a directory" instead of
    // throwing.
    return std::filesystem::is_directory(path, error) ? path : fallback;
}

QString ExportFolder::start_file(const std::filesystem::path& suggested) const {
    // For example, a suggested path /data/x_wls_results.npz with a last export folder of /out
    // starts at /out/x_wls_results.npz.
    return native_text(folder(suggested.parent_path()) / suggested.filename());
}

QString ExportFolder::start_folder(const std::filesystem::path& fallback) const {
    return native_text(folder(fallback));
}

void ExportFolder::remember_file(const std::filesystem::path& file) { remember_folder(file.parent_path()); }

void ExportFolder::remember_folder(const std::filesystem::path& folder) {
    std::error_code error;
    // A relative folder is resolved against the current directory, and if that fails nothing is
    // stored.
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (error) return;
    std::filesystem::path normal = absolute.lexically_normal();
    // lexically_normal keeps a trailing separator and leaves an empty file name, so it is stripped
    // here, while a bare root is kept.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();  // "a/b/" → "a/b"
    settings_.setValue(LAST_EXPORT_FOLDER_KEY, native_text(normal));
}

}  // namespace velorin::gui
