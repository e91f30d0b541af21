// SPDX-License-Identifier: MIT
#include "gui/signal_text_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace velorin::gui {
namespace {

// One scenario: the chunks passed to write, in order, and the pieces the callback must have
// received before and after the first flush.
struct SplitCase {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> before_flush;  // pieces forwarded by the writes
    std::vector<std::string> after_flush;   // pieces forwarded in all, flush included
};

// For example, "a\nbc" forwards "a\n" at once and keeps "bc" until flush forwards it unchanged.
// The utf8 case splits one multi-byte character across two writes and expects it back whole in one
// piece.
const SplitCase SPLIT_CASES[] = {
    {"one_line", {"abc\n"}, {"abc\n"}, {"abc\n"}},
    {"line_in_pieces", {"ab", "c", "\n"}, {"abc\n"}, {"abc\n"}},
    {"two_lines_at_once", {"a\nb\n"}, {"a\n", "b\n"}, {"a\n", "b\n"}},
    {"partial_rest_flushed_unchanged", {"a\nbc"}, {"a\n"}, {"a\n", "bc"}},
    {"empty_lines_kept", {"\n\nx\n"}, {"\n", "\n", "x\n"}, {"\n", "\n", "x\n"}},
    {"empty_writes_ignored", {"", "a", "", "\n"}, {"a\n"}, {"a\n"}},
    {"only_partial", {"no feed"}, {}, {"no feed"}},
    {"utf8_split_across_writes", {"\xce", "\xbb=1\n"}, {"\xce\xbb=1\n"}, {"\xce\xbb=1\n"}},
    {"nothing", {}, {}, {}},
};

class SignalTextWriterSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(SignalTextWriterSplit, ForwardsCompleteLinesAndTheRestOnFlush) {
    const SplitCase& c = GetParam();
    std::vector<std::string> pieces;
    SignalTextWriter writer([&](const QString& text) { pieces.push_back(text.toStdString()); });
    // write must report every byte as taken, even bytes it holds back for a later line.
    for (const std::string& text : c.writes) EXPECT_EQ(writer.write(text), text.size());
    EXPECT_EQ(pieces, c.before_flush);
    writer.flush();
    EXPECT_EQ(pieces, c.after_flush);
    writer.flush();  // a second flush has nothing left to forward
    EXPECT_EQ(pieces, c.after_flush);
}

// Each case's name becomes its test's name, so the names must stay unique and be valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, SignalTextWriterSplit, testing::ValuesIn(SPLIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velorin::gui
