// SPDX-License-Identifier: MIT
// The window's conversions between the backend's text and Qt's.
#pragma once

#include <filesystem>
#include <string>

#include <QFile>
#include <QString>

namespace velorin::gui {

// A UTF-8 text (every message and label the lower layers produce) as a QString.
inline QString qstr(const std::string& text) { return QString::fromStdString(text); }

// A path as the user sees it: its bytes decoded as the platform decodes file names.
inline QString native_text(const std::filesystem::path& path) { return QFile::decodeName(path.native().c_str()); }

// The inverse: a name the user chose, encoded as the platform encodes file names.
inline std::filesystem::path to_path(const QString& text) {
    return std::filesystem::path(QFile::encodeName(text).toStdString());
}

}  // namespace velorin::gui
