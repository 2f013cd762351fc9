// favicon.cpp - an observatory dome, drawn pixel by pixel into an icon file.
#include "pages/favicon.h"

#include <array>
#include <cstdint>

namespace rotunda::pages {

namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per pixel and axis, for smooth edges

struct Colour {
    std::uint8_t r, g, b;
};
constexpr Colour kDome{0x1f, 0x5f, 0xbf};  // the pages' accent
constexpr Colour kSlit{0x1d, 0x24, 0x30};  // the night through the open shutter
constexpr Colour kWall{0x5b, 0x65, 0x75};

// What covers a point of the picture (x right, y down, in pixels); 0: nothing.
const Colour* paintAt(double x, double y) {
    const double cx = 16.0, cy = 19.0, radius = 12.5;
    const double dx = x - cx, dy = y - cy;
    if (y <= cy && dx * dx + dy * dy <= radius * radius) {
        if (x >= 14.0 && x <= 18.0 && y >= cy - radius + 2.5) return &kSlit;
        return &kDome;
    }
    if (x >= 4.5 && x <= 27.5 && y > cy && y <= 28.5) return &kWall;
    return nullptr;
}

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string draw() {
    // Straight (not premultiplied) BGRA, rows from the bottom up, as the
    // icon format keeps them.
    std::array<std::array<std::uint8_t, 4>, kSize * kSize> pixels{};
    for (int py = 0; py < kSize; ++py) {
        for (int px = 0; px < kSize; ++px) {
            unsigned r = 0, g = 0, b = 0, covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Colour* c = paintAt(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
                    if (!c) continue;
                    r += c->r;
                    g += c->g;
                    b += c->b;
                    ++covered;
                }
            }
            auto& p = pixels[static_cast<std::size_t>((kSize - 1 - py) * kSize + px)];
            if (covered == 0) continue;
            p = {static_cast<std::uint8_t>(b / covered), static_cast<std::uint8_t>(g / covered),
                 static_cast<std::uint8_t>(r / covered),
                 static_cast<std::uint8_t>(covered * 255 / (kSamples * kSamples))};
        }
    }
    constexpr std::uint32_t maskRow = ((kSize + 31) / 32) * 4;
    constexpr std::uint32_t imageBytes = kSize * kSize * 4 + maskRow * kSize;
    constexpr std::uint32_t headerBytes = 40;

    std::string out;
    // The directory: one image.
    put16(out, 0);
    put16(out, 1);  // an icon
    put16(out, 1);
    out += static_cast<char>(kSize);
    out += static_cast<char>(kSize);
    out += '\0';  // no palette
    out += '\0';
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, headerBytes + imageBytes);
    put32(out, 6 + 16);
    // The image: a bitmap header (twice the height: colours, then mask).
    put32(out, headerBytes);
    put32(out, kSize);
    put32(out, kSize * 2);
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);  // not compressed
    put32(out, imageBytes);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (const auto& p : pixels) out.append(reinterpret_cast<const char*>(p.data()), p.size());
    // The mask, for readers without alpha: set where nothing is drawn.
    for (int row = 0; row < kSize; ++row) {
        std::string bits(maskRow, '\0');
        for (int x = 0; x < kSize; ++x) {
            if (pixels[static_cast<std::size_t>(row * kSize + x)][3] == 0)
                bits[static_cast<std::size_t>(x / 8)] = static_cast<char>(bits[static_cast<std::size_t>(x / 8)] | (0x80 >> (x % 8)));
        }
        out += bits;
    }
    return out;
}

}  // namespace

const std::string& faviconIco() {
    static const std::string icon = draw();
    return icon;
}

}  // namespace rotunda::pages
