// SPDX-License-Identifier: MIT
#include "entry/entry.h"

#include <algorithm>
#include <iostream>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "entry/self_test.h"
#include "gui/fit_main_window.h"

namespace velorin::entry {

namespace internal {

// Any arguments before "--self-test" are dropped. For example, "velorin x --self-test a b c" runs
// the self-test with {a, b, c}, and the window is never started.
int dispatch(const std::vector<std::string>& arguments, const SelfTest& self_test, const WindowStart& start_window,
             std::ostream& out, std::ostream& err) {
    const auto flag = std::find(arguments.begin(), arguments.end(), std::string("--self-test"));
    if (flag != arguments.end()) return self_test(std::vector<std::string>(flag + 1, arguments.end()));
    // The window takes at most two file names; an option is never one of them.
    const std::vector<std::string> files(arguments.empty() ? arguments.end() : arguments.begin() + 1, arguments.end());
    // Help is looked for before the unknown-option loop. So "-x -h" still prints USAGE and gives 0
    // rather than a usage error.
    if (std::find_if(files.begin(), files.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) !=
        files.end()) {
        out << USAGE;
        return 0;
    }
    for (const std::string& a : files) {
        if (a.starts_with('-')) {
            err << "velorin: unknown option '" << a << "'\n\n" << USAGE;
            return 2;
        }
    }
    // The count is only checked once every argument is known to be a file name.
    if (files.size() > 2) {
        err << "velorin: at most two files, a decay and its IRF\n\n" << USAGE;
        return 2;
    }
    // The settings are touched only when the window will actually start; usage errors and help
    // leave them alone.
    internal::_set_stable_initial_directory();
    return start_window();
}

}  // namespace internal

// The check uses the expanded path, but the stored text is kept. For example, "~/data" stays as
// written when the data folder exists under the home folder.
void internal::_set_stable_initial_directory() {
    QSettings settings(gui::SETTINGS_ORGANISATION, gui::SETTINGS_APPLICATION);
    const QString stored = settings.value(QStringLiteral("last_directory")).toString();
    QString expanded = stored;
    if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/")))
        expanded = QDir::homePath() + expanded.mid(1);
    // A value that names a folder ends the function here, so the settings are never rewritten in
    // that case.
    if (!stored.isEmpty() && QFileInfo(expanded).isDir()) return;

    const QDir home(QDir::homePath());
    const QFileInfo documents(home.absoluteFilePath(QStringLiteral("Documents")));
    const QString replacement = documents.isDir() ? documents.absoluteFilePath() : home.absolutePath();
    // sync writes the replacement out before the window reads the same settings.
    settings.setValue(QStringLiteral("last_directory"), QDir::toNativeSeparators(replacement));
    settings.sync();
}

// The argument vector keeps argv[0], which dispatch expects. The lambda hands the untouched argc
// and argv on to gui::main.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    return internal::dispatch(arguments, internal::_self_test, [argc, argv] { return gui::main(argc, argv); }, std::cout,
                              std::cerr);
}

}  // namespace velorin::entry
