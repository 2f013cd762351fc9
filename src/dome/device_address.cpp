// device_address.cpp - "host:port/N" read and written.
#include "dome/device_address.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace rotunda::dome {

namespace {

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool hostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// from_chars takes a leading minus but no plus and no blanks, so "-1" parses here and is left to
// the caller's range check. Twelve characters cannot overflow a long long.
std::optional<long long> wholeNumber(std::string_view s) {
    if (s.empty() || s.size() > 12) return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The text as a message quotes it: control characters as blanks, at most
// `max` characters.
std::string quoted(std::string_view input, std::size_t max) {
    std::string text(input);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    // Trimmed after the replacement, so control characters at either end disappear with the
    // blanks.
    text = trim(text);
    if (text.size() > max) text = text.substr(0, max) + "...";
    return text;
}

}  // namespace

std::string DeviceAddress::text() const {
    // The parser refuses a colon in an unbracketed host, so a colon here marks an IPv6 address;
    // without brackets its colons would run into the port's.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(deviceNumber);
}

AddressParse parseDeviceAddress(std::string_view input) {
    const std::string text = trim(input);
    const auto refuse = [&](const std::string& why) {
        // Appended piece by piece: g++ 12's -Wrestrict misreads the
        // inlined `"literal" + std::string&&` here in optimised builds.
        std::string message = "\"";
        message.append(quoted(input, 80)).append("\" is not a device address (host:port/N): ").append(why);
        return AddressParse{std::nullopt, std::move(message)};
    };
    if (text.empty()) return refuse("it is empty");
    DeviceAddress a;
    std::string_view rest = text;
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return refuse("the IPv6 address has no closing ']'");
        // For "[::1]:11111/2" close is 4, so three characters from index 1 give "::1"; what
        // follows the bracket must then start with the port's colon.
        a.host = std::string(rest.substr(1, close - 1));
        if (a.host.empty()) return refuse("the host is empty");
        for (char c : a.host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return refuse("the IPv6 address holds '" + std::string(1, c) + "'");
        rest.remove_prefix(close + 1);
        if (rest.empty() || rest.front() != ':') return refuse("the port is missing (host:port)");
        rest.remove_prefix(1);
    } else {
        // The first colon ends the host, so an unbracketed "::1:80" has an empty host and is
        // refused.
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return refuse("the port is missing (host:port)");
        a.host = std::string(rest.substr(0, colon));
        if (a.host.empty()) return refuse("the host is empty");
        for (char c : a.host)
            if (!hostNameChar(c)) return refuse("the host holds '" + std::string(1, c) + "'");
        rest.remove_prefix(colon + 1);
    }
    std::string_view portText = rest, numberText;
    // Kept apart from an empty numberText: "host:80" means device 0, while "host:80/" has a slash
    // with nothing behind it and is refused.
    bool hasNumber = false;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        portText = rest.substr(0, slash);
        numberText = rest.substr(slash + 1);
        hasNumber = true;
    }
    const auto port = wholeNumber(portText);
    // Checked before the narrowing below, where 65536 would wrap to port 0.
    if (!port || *port < 1 || *port > 65535) return refuse("the port must be a number from 1 to 65535");
    a.port = static_cast<std::uint16_t>(*port);
    if (hasNumber) {
        const auto n = wholeNumber(numberText);
        if (!n || *n < 0 || *n > std::numeric_limits<int>::max())
            return refuse("the device number must be a whole number from 0 up");
        a.deviceNumber = static_cast<int>(*n);
    }
    return AddressParse{a, {}};
}

}  // namespace rotunda::dome
