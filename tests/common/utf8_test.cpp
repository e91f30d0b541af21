// SPDX-License-Identifier: MIT
#include "common/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace velorin {
namespace {

// The boundaries of each sequence length, and every way a sequence can be
// invalid: a stray or lead-only byte, an overlong form, a surrogate, a code
// point above U+10FFFF, a cut sequence.
TEST(Utf8, SequencesAtTheirBoundaries) {
    struct Case {
        std::string bytes;
        std::size_t length;
        char32_t code_point;
    };
    const Case cases[] = {
        {"A", 1, U'A'},
        {std::string("\0", 1), 1, 0},
        {"\x7f", 1, 0x7F},
        {"\xc2\x80", 2, 0x80},
        {"\xdf\xbf", 2, 0x7FF},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xed\x9f\xbf", 3, 0xD7FF},
        {"\xee\x80\x80", 3, 0xE000},
        {"\xef\xbf\xbf", 3, 0xFFFF},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"\xc3\xa9tail", 2, 0xE9},  // only the first sequence is read
        {"", 0, 0},
        {"\x80", 0, 0},              // continuation byte first
        {"\xc0\xaf", 0, 0},          // overlong '/'
        {"\xc1\xbf", 0, 0},          // overlong
        {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte
        {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte
        {"\xed\xa0\x80", 0, 0},      // surrogate U+D800
        {"\xf4\x90\x80\x80", 0, 0},  // U+110000
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        {"\xe2\x82", 0, 0},          // cut
        {"\xc3\x28", 0, 0},          // bad continuation
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        const std::size_t length = utf8_sequence(c.bytes, cp);
        EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
        if (c.length > 0) {
            EXPECT_EQ(cp, c.code_point) << testing::PrintToString(c.bytes);
        }
    }
}

}  // namespace
}  // namespace velorin
