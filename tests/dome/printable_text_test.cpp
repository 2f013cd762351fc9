// A peer's words made fit for a reason: valid UTF-8 kept, what is no text
// shown as \xNN, cut at a whole character.
#include <gtest/gtest.h>

#include <string>

#include "dome/printable_text.h"

namespace {

using rotunda::dome::printableText;
using namespace std::string_literals;

TEST(PrintableText, KeepsTextAndShowsWhatIsNone) {
    const struct {
        const char* name;
        // A std::string and not a char pointer, because the row of controls holds a NUL in its
        // middle. Where a hex escape is followed by "cd", the literal is split, or the escape
        // would take in those letters too.
        std::string in;
        // Counts the bytes of the result, not of the input, and the "..." comes on top: "a\xFF" is
        // two bytes, but its escaped form takes five, so at 3 only "a" is kept.
        std::size_t max;
        std::string out;
    } cases[] = {
        {"plain", "the mount is parked", 200, "the mount is parked"},
        {"UTF-8 kept", "12.5\xC2\xB0 n\xC3\xB6rdlich \xF0\x9F\x94\xAD", 200, "12.5\xC2\xB0 n\xC3\xB6rdlich \xF0\x9F\x94\xAD"},
        {"a lone 0xFF", "\xFF", 200, "\\xFF"},
        {"a stray continuation byte", "a\x80z", 200, "a\\x80z"},
        {"an overlong slash", "\xC0\xAF", 200, "\\xC0\\xAF"},
        {"a surrogate", "\xED\xA0\x80", 200, "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 200, "\\xF4\\x90\\x80\\x80"},
        {"a sequence cut short", "ok\xE2\x82", 200, "ok\\xE2\\x82"},
        {"controls", "bell\x07 nul"s + '\0' + " del\x7F", 200, "bell\\x07 nul\\x00 del\\x7F"},
        {"a C1 control", "next\xC2\x85line", 200, "next\\xC2\\x85line"},
        {"line ends and tabs become spaces", "  one\r\ntwo\nthree\tfour \r\n", 200, "one two three four"},
        {"cut at a whole character", "ab\xC3\xA9" "cd", 3, "ab..."},
        {"cut after a whole character", "ab\xC3\xA9" "cd", 4, "ab\xC3\xA9..."},
        {"an escape is not cut", "a\xFF", 3, "a..."},
        {"empty", "", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printableText(c.in, c.max), c.out);
        // What is printable already stays as it is.
        EXPECT_EQ(printableText(c.out, c.out.size()), c.out);
    }
}

}  // namespace
