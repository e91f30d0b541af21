// SPDX-License-Identifier: MIT
// The process entry: dispatch on "--self-test" and the stable start folder.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "entry/entry.h"
#include "gui/fit_main_window.h"
#include "gui/qt_test_app.h"

using velorin::entry::internal::dispatch;

namespace {

struct Calls {
    std::vector<std::vector<std::string>> self_test;
    int window = 0;
};

TEST(EntryDispatch, TheFirstSwitchHandsEverythingAfterItToTheSelfTest) {
    velorin::test::qt_application();
    struct Case {
        std::vector<std::string> arguments;
        bool self_test;
        std::vector<std::string> handed;
    };
    const Case cases[] = {
        {{"velorin", "--self-test"}, true, {}},
        {{"velorin", "x", "--self-test", "a", "b", "c"}, true, {"a", "b", "c"}},
        {{"velorin", "--self-test", "out", "--self-test"}, true, {"out", "--self-test"}},
        {{"--self-test"}, true, {}},  // the program path counts too
        {{"velorin"}, false, {}},
        {{"velorin", "--self-test=x", "--Self-Test", "-self-test"}, false, {}},
    };
    for (const Case& c : cases) {
        Calls calls;
        const int status = dispatch(
            c.arguments,
            [&](const std::vector<std::string>& a) {
                calls.self_test.push_back(a);
                return 1;
            },
            [&] {
                ++calls.window;
                return 7;
            });
        if (c.self_test) {
            EXPECT_EQ(status, 1);
            ASSERT_EQ(calls.self_test.size(), 1u);
            EXPECT_EQ(calls.self_test[0], c.handed);
            EXPECT_EQ(calls.window, 0);
        } else {
            EXPECT_EQ(status, 7);  // the window's exit status passes through
            EXPECT_TRUE(calls.self_test.empty());
            EXPECT_EQ(calls.window, 1);
        }
    }
}

class StartFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        velorin::test::qt_application();
        old_home_ = qgetenv("HOME");
        qputenv("HOME", home_.path().toUtf8());
        store().clear();
    }
    void TearDown() override {
        qputenv("HOME", old_home_);
        store().clear();
    }
    static QSettings store() { return QSettings(velorin::gui::SETTINGS_ORGANISATION, velorin::gui::SETTINGS_APPLICATION); }
    QString stored_after(const QVariant& value) {
        {
            QSettings s(velorin::gui::SETTINGS_ORGANISATION, velorin::gui::SETTINGS_APPLICATION);
            if (value.isValid())
                s.setValue("last_directory", value);
            else
                s.remove("last_directory");
        }
        velorin::entry::_set_stable_initial_directory();
        return QSettings(velorin::gui::SETTINGS_ORGANISATION, velorin::gui::SETTINGS_APPLICATION)
            .value("last_directory")
            .toString();
    }
    QTemporaryDir home_;
    QByteArray old_home_;
};

TEST_F(StartFolderTest, UsableFoldersStayAsStoredAndOthersBecomeDocumentsOrHome) {
    const QString home = QDir(home_.path()).absolutePath();
    QDir(home).mkpath("data/run1");
    QFile file(home + "/notes.txt");
    file.open(QIODevice::WriteOnly);
    file.close();

    // Without Documents the home folder stands in.
    EXPECT_EQ(stored_after({}), home);
    EXPECT_EQ(stored_after(""), home);
    EXPECT_EQ(stored_after(home + "/gone"), home);

    QDir(home).mkdir("Documents");
    struct Case {
        QString stored;
        QString expected;
    };
    const Case cases[] = {
        {"~/data/run1", "~/data/run1"},  // tilde kept
        {"~", "~"},
        {home + "/data", home + "/data"},
        {home + "/deleted", home + "/Documents"},
        {"~/deleted", home + "/Documents"},
        {home + "/notes.txt", home + "/Documents"},  // a file is no folder
        {"", home + "/Documents"},
    };
    for (const Case& c : cases) EXPECT_EQ(stored_after(c.stored), c.expected) << c.stored.toStdString();
    EXPECT_EQ(stored_after({}), home + "/Documents");
}

TEST(EntryProgram, SelfTestSwitchWithoutItsPathsEndsWithStatusTwo) {
    const std::string program = std::string(VELORIN_BINARY_DIR) + "/src/entry/velorin";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "velorin not built at " << program;
    const int status = std::system((program + " --self-test 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
