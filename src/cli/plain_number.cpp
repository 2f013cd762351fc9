// plain_number.cpp - plain decimal numbers and their messages.
#include "cli/plain_number.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rotunda::cli {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Sign, digits, and (when `fraction`) an optional point with digits; at
// least one digit in all.
bool plainForm(std::string_view t, bool fraction) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    if (fraction && i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    }
    return digits > 0 && i == t.size();
}

}  // namespace

std::optional<double> parsePlainDecimal(std::string_view text) {
    if (text.size() > 64 || !plainForm(text, true)) return std::nullopt;
    // strtod follows the C locale's decimal point; read the digits by hand
    // instead so that a host locale with a decimal comma changes nothing.
    bool negative = false;
    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    std::string digits;
    int scale = 0;
    bool afterPoint = false;
    for (; i < text.size(); ++i) {
        if (text[i] == '.') {
            afterPoint = true;
            continue;
        }
        digits += text[i];
        if (afterPoint) ++scale;
    }
    // The digits as one integer (no decimal point, so the locale plays no
    // part), then one division by a power of ten: exact to the last bit
    // for the numbers people type.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(digits.c_str(), &end);
    if (errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    v /= std::pow(10.0, scale);
    return negative ? -v : v;
}

std::optional<long long> parseWholeNumber(std::string_view text) {
    if (text.size() > 24 || !plainForm(text, false)) return std::nullopt;
    const std::string s(text);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE || end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

std::string plainNumber(double value) {
    if (!std::isfinite(value)) return value != value ? "nan" : value > 0 ? "inf" : "-inf";
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        char b[32];
        std::snprintf(b, sizeof b, "%.0f", value);
        return b;
    }
    char b[64];
    std::snprintf(b, sizeof b, "%.6f", value);
    std::string s = b;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    // A locale with a decimal comma would have written one.
    for (char& c : s) {
        if (c == ',') c = '.';
    }
    return s;
}

std::string describe(const NumberRule& r) {
    const std::string noun = r.whole ? "a whole number" : "a number";
    const std::string of = r.unit.empty() ? "" : " of " + r.unit;
    switch (r.kind) {
        case NumberRule::Positive: return (r.whole ? "a positive whole number" : "a positive number") + of;
        case NumberRule::NonNegative: return noun + of + ", 0 or more";
        case NumberRule::Between:
            if (r.upTo) {
                return noun + of + " from " + plainNumber(r.minimum) + " up to, not including, " +
                       plainNumber(r.maximum);
            }
            return noun + of + " from " + plainNumber(r.minimum) + " to " + plainNumber(r.maximum);
    }
    return noun;
}

std::string readNumber(std::string_view name, std::string_view text, const NumberRule& r, double& value) {
    std::optional<double> v;
    if (r.whole) {
        if (const auto w = parseWholeNumber(text)) v = static_cast<double>(*w);
    } else {
        v = parsePlainDecimal(text);
    }
    bool fits = v.has_value();
    if (fits) {
        switch (r.kind) {
            case NumberRule::Positive: fits = *v > 0; break;
            case NumberRule::NonNegative: fits = *v >= 0; break;
            case NumberRule::Between: fits = *v >= r.minimum && (r.upTo ? *v < r.maximum : *v <= r.maximum); break;
        }
    }
    if (!fits) return std::string(name) + " must be " + describe(r) + ", not '" + std::string(text) + "'";
    value = *v == 0 ? 0.0 : *v;  // no negative zero
    return {};
}

}  // namespace rotunda::cli
