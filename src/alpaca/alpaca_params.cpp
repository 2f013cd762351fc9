// alpaca_params.cpp - parameter lists and strict value parsing.
#include "alpaca/alpaca_params.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace rotunda::alpaca {

namespace {

// Gives 0 to 15 for a hex digit and -1 for any other character; decodeFormComponent takes a
// negative result as a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds only ASCII A to Z, so comparisons do not depend on the locale and bytes above 127 must
// match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string> decodeFormComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // An escape needs two characters after the '%': in "%4" i + 2 equals the size and the
            // text is refused, while "%41" passes.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%2F", hi is 2 and lo is 15, which gives 47, the '/' character.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<ParameterList> ParameterList::parseForm(std::string_view text, Matching matching) {
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t start = 0;
    // After the last piece, start becomes size + 1, which ends the loop. Empty pieces, as in
    // "a=1&&b=2" or after a trailing '&', are skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            // Without '=', eq is npos and the whole piece is the name, with an empty value. Only
            // the first '=' splits, so "a=b=c" gives the value "b=c".
            std::string_view rawName = piece.substr(0, eq);
            std::string_view rawValue =
                eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            // Decoding comes after the split, so an escaped '&' (%26) or '=' (%3D) stays part of
            // its name or value.
            auto name = decodeFormComponent(rawName);
            auto value = decodeFormComponent(rawValue);
            if (!name || !value) return std::nullopt;
            items.emplace_back(std::move(*name), std::move(*value));
        }
        start = end + 1;
    }
    return ParameterList(std::move(items), matching);
}

bool ParameterList::sameName(std::string_view a, std::string_view b) const {
    return matching_ == Matching::Exact ? a == b : equalsIgnoreCase(a, b);
}

std::size_t ParameterList::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& item : items_) {
        if (sameName(item.first, name)) ++n;
    }
    return n;
}

std::optional<std::string> ParameterList::find(std::string_view name) const {
    for (const auto& item : items_) {
        if (sameName(item.first, name)) return item.second;
    }
    return std::nullopt;
}

std::optional<bool> parseBool(std::string_view text) {
    if (equalsIgnoreCase(text, "true")) return true;
    if (equalsIgnoreCase(text, "false")) return false;
    return std::nullopt;
}

std::optional<double> parseDouble(std::string_view text) {
    // NaN is matched before a sign is taken off, so "-nan" falls through to the character check
    // and is refused.
    if (equalsIgnoreCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    bool negative = false;
    std::string_view body = text;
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
    // One sign is already gone; from_chars would accept a second '-', and "--5" would come out as
    // 5.
    if (body.front() == '+' || body.front() == '-') return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                     std::chars_format::general);
    // A number too large for a double, such as "1e999", sets ec; leftover text, as in "1.2.3",
    // leaves end short of the end. Both are refused.
    if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::uint32_t> parseUint32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 4294967295 is the largest value taken; 4294967296 sets ec and is refused rather than
    // wrapped.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace rotunda::alpaca
