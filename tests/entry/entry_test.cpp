// SPDX-License-Identifier: MIT
// The process entry: dispatch on "--self-test" and the stable start folder.
#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// Records each argument list given to the self-test callback and the number of times the window
// callback ran.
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
    // The first "--self-test" switches to the self-test even at index 0. Arguments before it are
    // dropped, and everything after it, including a second "--self-test", is handed on unchanged.
    const Case cases[] = {
        {{"velorin", "--self-test"}, true, {}},
        {{"velorin", "x", "--self-test", "a", "b", "c"}, true, {"a", "b", "c"}},
        {{"velorin", "--self-test", "out", "--self-test"}, true, {"out", "--self-test"}},
        {{"--self-test"}, true, {}},  // the program path counts too
        {{"velorin"}, false, {}},
        {{"velorin", "decay.phu", "irf.phu"}, false, {}},
    };
    for (const Case& c : cases) {
        Calls calls;
        std::ostringstream out, err;
        // The self-test callback returns 1 and the window callback returns 7, so the returned
        // status shows which one dispatch ran.
        const int status = dispatch(
            c.arguments,
            [&](const std::vector<std::string>& a) {
                calls.self_test.push_back(a);
                return 1;
            },
            [&] {
                ++calls.window;
                return 7;
            },
            out, err);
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

TEST(EntryDispatch, HelpPrintsTheUsageAndOtherOptionsAreUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        bool usage_on_out;  // else on the error stream, after a line naming the fault
        std::string fault;
    };
    // Help anywhere in the arguments prints usage to out with status 0. "--self-test=x" is not the
    // switch, a lone "-" counts as an option, and three files are too many; all three exit with
    // status 2.
    const Case cases[] = {
        {{"velorin", "--help"}, 0, true, ""},
        {{"velorin", "-h"}, 0, true, ""},
        {{"velorin", "decay.phu", "--help"}, 0, true, ""},
        {{"velorin", "--self-test=x"}, 2, false, "unknown option '--self-test=x'"},
        {{"velorin", "decay.phu", "-v"}, 2, false, "unknown option '-v'"},
        {{"velorin", "-"}, 2, false, "unknown option '-'"},
        {{"velorin", "a.phu", "b.phu", "c.phu"}, 2, false, "at most two files"},
    };
    for (const Case& c : cases) {
        int windows = 0;
        std::ostringstream out, err;
        const int status = dispatch(
            c.arguments, [](const std::vector<std::string>&) { return 1; },
            [&] {
                ++windows;
                return 7;
            },
            out, err);
        const std::string name = c.arguments.back();
        EXPECT_EQ(status, c.status) << name;
        EXPECT_EQ(windows, 0) << name;
        // The usage text must be on out for help and on err otherwise. For the help cases the
        // fault is empty, so find("") returns 0 and that check always passes.
        const std::string& usage_stream = c.usage_on_out ? out.str() : err.str();
        EXPECT_NE(usage_stream.find("velorin DECAY [IRF]"), std::string::npos) << name;
        EXPECT_NE(usage_stream.find("--self-test"), std::string::npos) << name;
        EXPECT_NE(err.str().find(c.fault), std::string::npos) << name;
        if (c.usage_on_out) EXPECT_TRUE(err.str().empty()) << name;
        else EXPECT_TRUE(out.str().empty()) << name;
    }
}

TEST(EntryProgram, HelpExitsWithZeroAndAnOptionWithTwo) {
    // The built program is run through std::system, and the test is skipped when it has not been
    // built. WIFEXITED and WEXITSTATUS unpack the POSIX wait status.
    const std::string program = std::string(VELORIN_BINARY_DIR) + "/src/entry/velorin";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "velorin not built at " << program;
    int status = std::system((program + " --help >/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    status = std::system((program + " --bogus 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// Each test gets a temporary HOME with an empty settings store, so the start folder is worked out
// against a throwaway home. The old HOME is put back afterwards.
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
    // Stores last_directory, or removes it when the value is invalid, runs
    // _set_stable_initial_directory, and returns what is stored afterwards. The inner scope
    // destroys the writing QSettings, which writes the value back, before the entry code reads it.
    QString stored_after(const QVariant& value) {
        {
            QSettings s(velorin::gui::SETTINGS_ORGANISATION, velorin::gui::SETTINGS_APPLICATION);
            if (value.isValid())
                s.setValue("last_directory", value);
            else
                s.remove("last_directory");
        }
        velorin::entry::internal::_set_stable_initial_directory();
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
    // A plain file is created so a stored path naming a file can be shown to be rejected as a
    // folder.
    QFile file(home + "/notes.txt");
    file.open(QIODevice::WriteOnly);
    file.close();

    // Without Documents the home folder stands in.
    EXPECT_EQ(stored_after({}), home);
    // An empty string and a folder that does not exist both fall back to home while there is no
    // Documents folder.
    EXPECT_EQ(stored_after(""), home);
    EXPECT_EQ(stored_after(home + "/gone"), home);

    // Once Documents exists, it replaces home as the fallback.
    QDir(home).mkdir("Documents");
    struct Case {
        QString stored;
        QString expected;
    };
    // A stored value naming an existing folder is kept exactly as written, tilde forms included.
    // Anything else becomes the absolute Documents path.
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
    // A missing key also ends up as Documents.
    EXPECT_EQ(stored_after({}), home + "/Documents");
}

TEST(EntryProgram, SelfTestSwitchWithoutItsPathsEndsWithStatusTwo) {
    const std::string program = std::string(VELORIN_BINARY_DIR) + "/src/entry/velorin";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "velorin not built at " << program;
    // "--self-test" with nothing after it ends the process with status 2.
    const int status = std::system((program + " --self-test 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
