// SPDX-License-Identifier: MIT
// One QApplication per test program (GoogleTest's main creates none), with the
// settings store redirected to a temporary folder so no test touches the user's.
#pragma once

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace velorin::test {

inline QApplication& qt_application() {
    static int argc = 1;
    static char name[] = "velorin-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        QStandardPaths::setTestModeEnabled(true);
        auto* created = new QApplication(argc, argv);
        static QTemporaryDir settings_dir;
        QSettings::setDefaultFormat(QSettings::NativeFormat);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir.path());
        return created;
    }();
    return *app;
}

}  // namespace velorin::test
