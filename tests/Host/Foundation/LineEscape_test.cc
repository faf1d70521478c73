// Escaping text for a line of a log: what changes, what stays, and that it can be undone.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Foundation/LineEscape.h"

namespace {

using veyla::escapeLineText;
using veyla::unescapeLineText;

TEST(LineEscape, ControlBytesInvalidUTF8AndBackslashesAreEscapedAndTheRestKept) {
    struct Case {
        std::string text, escaped;
    };
    const Case cases[] = {
        {"/var/log/system.log", "/var/log/system.log"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
        {"tembrid_x\n9:00:00: Repair completed", "tembrid_x\\n9:00:00: Repair completed"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[2J\x07", "\\x1b[2J\\x07"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"bad\xff name", "bad\\xff name"},
        {"C:\\Users\\x", "C:\\\\Users\\\\x"},
        {"\\x1b", "\\\\x1b"},                        // a text that looks escaped stays distinct from the escape
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},         // a C1 control character (CSI)
        {"\xc2\xa0", "\xc2\xa0"},                    // the first character above the C1 range stays
        {"\xc0\xaf", "\\xc0\\xaf"},                  // an overlong slash
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"end\xe6\x97", "end\\xe6\\x97"},            // a sequence cut short
        {"\x80lone", "\\x80lone"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeLineText(c.text), c.escaped) << testing::PrintToString(c.text);
        EXPECT_EQ(unescapeLineText(c.escaped), c.text) << testing::PrintToString(c.escaped);
    }
}

TEST(LineEscape, UnescapingRefusesWhatNoEscapingMakes) {
    for (const char* text : {"trailing\\", "\\q", "\\x4", "\\xZZ", "\\x4G", "\\X41"})
        EXPECT_EQ(unescapeLineText(text), std::nullopt) << text;
}

// Any bytes at all: the escaped text is one line of printable UTF-8, and unescaping gives them back.
TEST(LineEscape, AnyBytesBecomeOnePrintableLineThatUnescapesToThem) {
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 40, '\0');
        for (char& c : text) c = static_cast<char>(random());
        const std::string escaped = escapeLineText(text);
        for (unsigned char c : escaped) ASSERT_FALSE(c < 0x20 || c == 0x7f) << testing::PrintToString(text);
        ASSERT_EQ(escapeLineText(escaped).size() - escaped.size(),
                  static_cast<std::size_t>(std::count(escaped.begin(), escaped.end(), '\\')))
            << "an escaped text is valid UTF-8 without control characters: " << testing::PrintToString(text);
        ASSERT_EQ(unescapeLineText(escaped), text);
    }
}

}  // namespace
