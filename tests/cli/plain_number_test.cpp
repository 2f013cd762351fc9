// Numbers as the command lines take them: plain decimals only, and
// messages that say the range in plain numbers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/plain_number.h"

namespace {

using rotunda::cli::NumberRule;

TEST(PlainDecimal, TakesPlainDecimalsOnly) {
    struct Case {
        const char* text;
        // An empty optional means the text must be refused, which keeps a refusal apart from an
        // accepted "0".
        std::optional<double> value;
    };
    const Case cases[] = {
        {"120", 120.0},   {"45.5", 45.5},   {"-1", -1.0},     {"+2", 2.0},     {".5", 0.5},     {"5.", 5.0},
        {"359.99", 359.99}, {"0", 0.0},     {"007", 7.0},     {"", std::nullopt}, {"-", std::nullopt},
        {".", std::nullopt}, {"1e2", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt},
        {"nan", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
        {"1.2.3", std::nullopt}, {"--1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // EXPECT_EQ compares doubles exactly, so "359.99" has to parse to the very value the
        // compiler gives the literal 359.99.
        EXPECT_EQ(rotunda::cli::parsePlainDecimal(c.text), c.value);
    }
    EXPECT_EQ(rotunda::cli::parseWholeNumber("65535"), 65535);
    // The form counts, not just the value: "1.0" is refused though it equals 1. The next text is
    // too big for 64 bits and must be refused too, not wrapped or clamped.
    EXPECT_EQ(rotunda::cli::parseWholeNumber("1.0"), std::nullopt);
    EXPECT_EQ(rotunda::cli::parseWholeNumber("99999999999999999999999"), std::nullopt);
}

TEST(PlainDecimal, MessagesNameTheRangeInPlainNumbers) {
    struct Case {
        NumberRule rule;
        const char* text;
        const char* message;  // "" when taken
    };
    // The upper end is left out, so 360 is refused while 359.999 is taken.
    NumberRule azimuth{NumberRule::Between, false, 0, 360, true, "degrees"};
    // Cases sit at the edges of each rule: 0 fails positive but passes nonNegative, and 65536 is
    // one past its range.
    const Case cases[] = {
        {NumberRule::positive("seconds"), "-1", "--x must be a positive number of seconds, not '-1'"},
        {NumberRule::positive("seconds"), "0", "--x must be a positive number of seconds, not '0'"},
        {NumberRule::positive("seconds"), "0.25", ""},
        {NumberRule::nonNegative("seconds"), "0", ""},
        {NumberRule::nonNegative("seconds"), "-0.1", "--x must be a number of seconds, 0 or more, not '-0.1'"},
        {NumberRule::wholeBetween(1, 65535), "65536", "--x must be a whole number from 1 to 65535, not '65536'"},
        {NumberRule::wholeBetween(1, 65535), "2.5", "--x must be a whole number from 1 to 65535, not '2.5'"},
        {NumberRule::wholeBetween(0, 4294967295.0, "milliseconds"), "4294967295", ""},
        {azimuth, "360", "--x must be a number of degrees from 0 up to, not including, 360, not '360'"},
        {azimuth, "359.999", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double v = -99;
        // The whole message is compared, so the option name, range wording and quoted input must
        // all match.
        EXPECT_EQ(rotunda::cli::readNumber("--x", c.text, c.rule, v), c.message);
    }
    EXPECT_EQ(rotunda::cli::plainNumber(359.99), "359.99");
    // The largest double has 309 digits before the point, and must still be written out without an
    // exponent.
    EXPECT_EQ(rotunda::cli::plainNumber(1.7976931348623157e308).find('e'), std::string::npos);
}

}  // namespace
