#include "dome/printable_text.h"

#include <cstdint>

namespace rotunda::dome {

namespace {

// The length of the valid UTF-8 character at the start of `s` (1 to 4), or
// 0 when the bytes there are none: a stray continuation byte, an overlong
// form, a surrogate, a value above U+10FFFF or a sequence cut short.
std::size_t utf8Length(std::string_view s, std::uint32_t& code) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        code = c;
        return 1;
    }
    std::size_t n = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        code = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        code = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        code = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b(i) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

void escapeByte(std::string& out, unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace

std::string printableText(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    bool cut = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t code = 0;
        const std::size_t n = utf8Length(text.substr(i), code);
        std::string piece;
        std::size_t taken = n == 0 ? 1 : n;
        if (code == '\r' && n == 1 && i + 1 < text.size() && text[i + 1] == '\n') {
            // A line end of another system is one line end.
            piece = " ";
            taken = 2;
        } else if (n == 0) {
            escapeByte(piece, static_cast<unsigned char>(text[i]));
        } else if (code == '\t' || code == '\n' || code == '\r') {
            piece = " ";
        } else if (code < 0x20 || code == 0x7F) {
            escapeByte(piece, static_cast<unsigned char>(code));
        } else if (code >= 0x80 && code < 0xA0) {
            // C1 controls: their two bytes, each as it came.
            for (std::size_t k = 0; k < n; ++k) escapeByte(piece, static_cast<unsigned char>(text[i + k]));
        } else {
            piece.assign(text.substr(i, n));
        }
        if (out.size() + piece.size() > maxBytes) {
            cut = true;
            break;
        }
        // Leading spaces are dropped as they come.
        if (!(out.empty() && piece == " ")) out += piece;
        i += taken;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (cut) out += "...";
    return out;
}

}  // namespace rotunda::dome
