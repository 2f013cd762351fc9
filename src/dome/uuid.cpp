// uuid.cpp - random UUIDs for the device's UniqueID.
#include "dome/uuid.h"

#include <cctype>
#include <cstddef>
#include <fstream>
#include <random>

namespace rotunda::dome {

namespace {

// A short read counts as a failure. The bytes it did deliver do no harm, as makeUuid then
// overwrites the whole array.
bool readRandom(unsigned char* bytes, std::size_t size) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in) return false;
    in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

std::string makeUuid() {
    unsigned char b[16] = {};
    if (!readRandom(b, sizeof b)) {
        std::random_device rd;
        for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
    }
    // The masks keep the random low bits and fix the high ones: 0xAB in b[6] becomes 0x4B, and
    // 0xFF in b[8] becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Two digits a byte put these hyphens at text positions 8, 13, 18 and 23, where isUuid
        // looks for them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

// Checks the form alone: the version and variant digits may be any hexadecimal digit.
bool isUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace rotunda::dome
