// Parameter parsing and the mapping of host result codes to error numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "alpaca/alpaca_errors.h"
#include "alpaca/alpaca_params.h"
#include "dome/outcome.h"

namespace {

using namespace rotunda::alpaca;
using namespace rotunda::dome;

// Table tests for pure functions: each row pairs an input with the exact result, and no served
// dome or scripted driver is involved. The parsers return an optional, so refused text stays
// distinct from a parsed zero or false. The host code tests then pin the number and the text given
// for one code, which are chosen separately: 3017 has its own meaning but shares its number with
// unknown codes.
struct DoubleCase {
    const char* text;
    std::optional<double> expected;  // nullopt: refused; NaN checked apart
};

TEST(ParseDouble, AcceptsInvariantNumbersAndRefusesTheRest) {
    // The refused rows include forms that C's strtod would take in whole or in part: leading
    // blanks, hex, "nan(1)" and a number followed by other text. The whole text must be a number,
    // with a point as the decimal separator.
    const DoubleCase cases[] = {
        {"45", 45.0},       {"0", 0.0},          {"359.999", 359.999}, {"-1.5", -1.5},
        {"+12.25", 12.25},  {"1E-05", 1e-05},    {"3.6e2", 360.0},     {".5", 0.5},
        {"abc", std::nullopt}, {"", std::nullopt}, {" 45", std::nullopt}, {"45 ", std::nullopt},
        {"45,5", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt}, {"--1", std::nullopt},
        {"+-1", std::nullopt}, {"4 5", std::nullopt}, {"nan(1)", std::nullopt}, {"12abc", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseDouble(c.text);
        // ASSERT leaves the test on a mismatch, so both optionals are known to hold a value when
        // they are dereferenced below.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << "text '" << c.text << "'";
        if (got) { EXPECT_DOUBLE_EQ(*got, *c.expected) << "text '" << c.text << "'"; }
    }
}

TEST(ParseDouble, NanAndInfinityParseSoThatTheyCanBeRefusedAsOutOfRange) {
    for (const char* text : {"NaN", "nan", "Infinity", "-Infinity", "inf"}) {
        auto got = parseDouble(text);
        ASSERT_TRUE(got.has_value()) << text;
        // NaN compares unequal even to itself, so an equality check as in the table above could
        // not pass for it.
        EXPECT_FALSE(std::isfinite(*got)) << text;
    }
}

TEST(ParseBool, OnlyTrueAndFalseInAnyCase) {
    const struct {
        const char* text;
        std::optional<bool> expected;
    } cases[] = {{"true", true},          {"True", true},          {"FALSE", false},
                 {"false", false},        {"maybe", std::nullopt}, {"1", std::nullopt},
                 {"0", std::nullopt},     {"", std::nullopt},      {"truex", std::nullopt},
                 {" true", std::nullopt}};
    // Comparing optionals checks presence as well as value, so a refused text cannot pass as
    // false.
    for (const auto& c : cases) EXPECT_EQ(parseBool(c.text), c.expected) << "text '" << c.text << "'";
}

TEST(ParseUint32, DecimalWithinThirtyTwoBits) {
    const struct {
        const char* text;
        // The limit is 2^32 - 1 = 4294967295; one more must be refused, not wrapped to 0. A
        // leading plus is refused here, though parseDouble takes it.
        std::optional<std::uint32_t> expected;
    } cases[] = {{"0", 0u},
                 {"42", 42u},
                 {"4294967295", 4294967295u},
                 {"4294967296", std::nullopt},
                 {"-1", std::nullopt},
                 {"+1", std::nullopt},
                 {"12x", std::nullopt},
                 {"", std::nullopt},
                 {"1.0", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseUint32(c.text), c.expected) << "text '" << c.text << "'";
}

TEST(HostResultMapping, ErrorNumbersAndMessages) {
    const struct {
        // An ordinary code is offset by 0x500: 206 is 0xCE, giving 0x5CE. The highest that fits is
        // 2815 (0xAFF), giving 0xFFF. 215 is an exception, with a number of its own.
        int host;
        int number;
        const char* meaning;
    } cases[] = {
        {0, 0, "success"},
        {215, error::NotConnected, "the driver is not linked"},
        {206, 0x5CE, "a controller command or status poll failed"},
        {200, 0x5C8, "no serial service, or the serial port failed to open"},
        {203, 0x5CB, "the port opened but the controller did not complete the connect sequence"},
        {211, 0x5D3, "the host's dialog object or its exchange interface is not available"},
        {2815, 0xFFF, "an unknown failure"},  // the last code that still fits
        {2816, error::Unspecified, "an unknown failure"},
        {3017, error::Unspecified, "the controller's firmware does not support"},
        {-1, error::Unspecified, "an unknown failure"},
        {1, 0x501, "an unknown failure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorNumberForHostResult(c.host), c.number) << "host code " << c.host;
        // rfind from position 0 can match only at the start, so this is a prefix test and the
        // meaning may go on after the listed words.
        EXPECT_EQ(hostResultMeaning(c.host).rfind(c.meaning, 0), 0u) << "host code " << c.host;
    }
    EXPECT_EQ(hostResultMessage(206), "driver error 206: a controller command or status poll failed");
    // The message keeps the host code even where the error number is the shared Unspecified.
    EXPECT_EQ(hostResultMessage(3017).rfind("driver error 3017: ", 0), 0u);
}

}  // namespace
