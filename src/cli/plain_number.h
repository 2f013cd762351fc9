// plain_number.h - numbers as a user types them on a command line, and
// messages that say in plain words what a value must be.
//
// Only plain decimal notation is taken: an optional sign, digits, and for
// real numbers an optional fraction ("120", "-1", "45.5", ".5"). Exponents,
// hexadecimal, "inf", "nan", blanks and trailing characters are refused, so
// that "1e2" or "0x10" is never read as something the user did not mean.
// Ranges are written as plain numbers too ("from 1 to 65535"), never as the
// limits of a floating-point type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rotunda::cli {

// A real number in plain decimal notation; nothing for anything else.
std::optional<double> parsePlainDecimal(std::string_view text);
// A whole number: an optional sign and digits, within long long.
std::optional<long long> parseWholeNumber(std::string_view text);

// A number as the messages show it: no exponent, no trailing zeros
// ("0.5", "360", "359.99").
std::string plainNumber(double value);

// What a numeric option or argument accepts.
struct NumberRule {
    enum Kind {
        Positive,     // greater than 0
        NonNegative,  // 0 or more
        Between,      // minimum to maximum (maximum excluded when `upTo`)
    };
    Kind kind = Positive;
    bool whole = false;     // whole numbers only
    double minimum = 0, maximum = 0;
    bool upTo = false;      // Between: the maximum itself is excluded
    std::string unit;       // "seconds", "degrees per second"; may be empty

    static NumberRule positive(std::string unit) { return {Positive, false, 0, 0, false, std::move(unit)}; }
    static NumberRule nonNegative(std::string unit) { return {NonNegative, false, 0, 0, false, std::move(unit)}; }
    static NumberRule wholeBetween(double minimum, double maximum, std::string unit = {}) {
        return {Between, true, minimum, maximum, false, std::move(unit)};
    }
};

// "a positive number of seconds", "a whole number from 1 to 65535",
// "a number of seconds, 0 or more".
std::string describe(const NumberRule& rule);

// Reads `text` by `rule`. On success stores the number in `value` and
// returns an empty text; otherwise returns the message, e.g.
//   --timeout must be a positive number of seconds, not '-1'
std::string readNumber(std::string_view name, std::string_view text, const NumberRule& rule, double& value);

}  // namespace rotunda::cli
