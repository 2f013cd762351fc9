// form.cpp - form decoding of request parameters.
#include "http/form.h"

namespace rotunda::http {

namespace {

// Returns -1 for a character that is no hex digit, so that a caller can tell a malformed escape
// from the value 0. 'b' gives 'b' - 'a' + 10 = 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Changes only A to Z and ignores the locale, so bytes outside ASCII compare exactly.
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
            // Both digits must lie inside the text: "%4" has 0 + 2 >= 2 and is refused, "%41" has
            // 2 < 3 and goes on.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Two digits make 0 to 255, one byte: "%41" gives 4 * 16 + 1 = 65, 'A'.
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
    // start may equal the size, after a final '&' or for an empty text; the piece is then empty
    // and skipped. For "a=1&b=2" start runs 0, 4, 8, and 8 > 7 ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            // Only the first '=' splits: "a=b=c" has the value "b=c". Without one, eq is npos and
            // the whole piece is the name, its value empty.
            std::string_view rawName = piece.substr(0, eq);
            std::string_view rawValue =
                eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            // Decoding comes after the splitting, so that an escaped '&' (%26) or '=' (%3D) stays
            // part of the text.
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

}  // namespace rotunda::http
