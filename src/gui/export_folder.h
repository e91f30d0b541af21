// SPDX-License-Identifier: MIT
// The folder every result export dialog starts in. A user who exports a day's
// fits into one folder should not walk there again for each: the dialogs start
// in the folder of the last export, kept in the settings store across runs.
// Before any export, or once that folder is gone, they start where the caller
// says (the decay's folder).
#pragma once

#include <filesystem>

#include <QString>

class QSettings;

namespace velorin::gui {

// Settings store key of the last export folder (an absolute path).
inline constexpr const char* LAST_EXPORT_FOLDER_KEY = "last_export_folder";

class ExportFolder {
public:
    // `settings` is read and written on every call; not owned, outlives this.
    explicit ExportFolder(QSettings& settings) : settings_(settings) {}

    // The folder a dialog starts in: the last export's folder while it exists,
    // otherwise `fallback`.
    std::filesystem::path folder(const std::filesystem::path& fallback) const;
    // A save dialog's start: folder(suggested's folder) / suggested's file name.
    QString start_file(const std::filesystem::path& suggested) const;
    // A folder dialog's start: folder(fallback).
    QString start_folder(const std::filesystem::path& fallback) const;

    // An export wrote `file`: its folder becomes the start of the next dialogs.
    void remember_file(const std::filesystem::path& file);
    // An export wrote into `folder`.
    void remember_folder(const std::filesystem::path& folder);

private:
    QSettings& settings_;
};

}  // namespace velorin::gui
