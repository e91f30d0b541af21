// SPDX-License-Identifier: MIT
#include "common/quoting.h"

#include <string>

#include <gtest/gtest.h>

namespace velorin {
namespace {

TEST(Quoting, EveryNonPrintableCharacterIsEscapedAndTheRestKept) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"PQHISTO", "'PQHISTO'"},
        {"", "''"},
        {"a\x1b[2Jb", "'a\\x1b[2Jb'"},                 // terminal escape
        {"line\nnext\r", "'line\\x0anext\\x0d'"},      // breaks that would split the message
        {std::string("nul\0", 4), "'nul\\x00'"},
        {"\x7f", "'\\x7f'"},
        {"it's a \\", "'it\\'s a \\\\'"},              // quote and backslash stay readable
        {"\xc2\x9b" "31m", "'\\x9b31m'"},              // C1 CSI in UTF-8
        {"\xe2\x80\xa8", "'\\u2028'"},                 // LINE SEPARATOR
        {"\xb5s \xff", "'\\xb5s \\xff'"},              // bytes that are not UTF-8
        {"\xc2\xb5s, \xc3\xa9t\xc3\xa9, \xe6\x97\xa5", "'\xc2\xb5s, \xc3\xa9t\xc3\xa9, \xe6\x97\xa5'"},  // printable UTF-8 kept
        {"\xe2\x80", "'\\xe2\\x80'"},                  // a cut sequence
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.quoted;
}

TEST(Quoting, EscapedLeavesQuotesAndExcerptCuts) {
    EXPECT_EQ(escaped("last read: '\x1b' \\u001B"), "last read: '\\x1b' \\u001B");
    EXPECT_EQ(quoted_excerpt(std::string(100, 'x'), 5), "'xxxxx'...");
    EXPECT_EQ(quoted_excerpt("short", 5), "'short'");
}

}  // namespace
}  // namespace velorin
