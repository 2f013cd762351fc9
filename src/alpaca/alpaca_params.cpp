// alpaca_params.cpp - strict value parsing of the API's parameters.
#include "alpaca/alpaca_params.h"

#include "http/form.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace rotunda::alpaca {

using http::equalsIgnoreCase;

// An empty text matches neither word and so counts as malformed, as do "1" and "0".
std::optional<bool> parseBool(std::string_view text) {
    if (equalsIgnoreCase(text, "true")) return true;
    if (equalsIgnoreCase(text, "false")) return false;
    return std::nullopt;
}

std::optional<double> parseDouble(std::string_view text) {
    if (equalsIgnoreCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    bool negative = false;
    std::string_view body = text;
    // The sign is taken off here because from_chars accepts no leading '+'.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equalsIgnoreCase(body, "infinity") || equalsIgnoreCase(body, "inf")) {
        double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    // Only digits, one point and an exponent; from_chars would also take
    // "nan(...)" and hexadecimal forms, which no client sends.
    if (body.empty()) return std::nullopt;
    for (char c : body) {
        bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!allowed) return std::nullopt;
    }
    // A second sign is refused: for "+-5" the body is "-5", which from_chars would read as a
    // number.
    if (body.front() == '+' || body.front() == '-') return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                     std::chars_format::general);
    // Both tests are needed. "1.5e" parses as 1.5 but stops at the 'e', so end falls short;
    // "1e999" is consumed whole but sets ec as out of range.
    if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::uint32_t> parseUint32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Digits alone pass, so signs, blanks and "0x" forms are refused.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 32 bits, such as 4294967296, sets ec and is refused instead of
    // wrapping to 0.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace rotunda::alpaca
