// SPDX-License-Identifier: MIT
#include "gui/export_folder.h"

#include <filesystem>

#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "gui/qt_test_app.h"

namespace fs = std::filesystem;

namespace velorin::gui {
namespace {

// Before any export the dialogs start at the fallback; after one, in its
// folder, also for a new store on the same file (the next start of the
// program); once that folder is gone, at the fallback again.
TEST(ExportFolder, StartsInTheLastExportFolderWhileItExists) {
    test::qt_application();
    QTemporaryDir scratch;
    const fs::path root = fs::canonical(scratch.path().toStdString());
    const fs::path decay_folder = root / "records";
    const fs::path exports = root / "exports";
    fs::create_directories(decay_folder);
    fs::create_directories(exports);
    const QString store = QString::fromStdString((root / "settings.ini").string());
    const fs::path suggested = decay_folder / "decay_poisson_wls_results.npz";
    {
        QSettings settings(store, QSettings::IniFormat);
        ExportFolder folder(settings);
        EXPECT_EQ(folder.start_file(suggested), QString::fromStdString(suggested.string()));
        EXPECT_EQ(folder.start_folder(decay_folder), QString::fromStdString(decay_folder.string()));
        folder.remember_file(exports / "fit.csv");
        EXPECT_EQ(folder.start_file(suggested),
                  QString::fromStdString((exports / "decay_poisson_wls_results.npz").string()));
    }
    {
        QSettings settings(store, QSettings::IniFormat);
        ExportFolder folder(settings);
        EXPECT_EQ(folder.start_folder(decay_folder), QString::fromStdString(exports.string()));
        // A folder chosen in a folder dialog comes with a trailing separator.
        folder.remember_folder(root / "records" / "");
        EXPECT_EQ(folder.start_folder(exports), QString::fromStdString(decay_folder.string()));
        fs::remove_all(decay_folder);
        EXPECT_EQ(folder.start_folder(exports), QString::fromStdString(exports.string()));
    }
}

}  // namespace
}  // namespace velorin::gui
