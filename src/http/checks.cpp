// checks.cpp - loopback names, Host and Origin, media types.
#include "http/checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace rotunda::http {

namespace {

// ASCII letters only, whatever the locale: bytes outside A to Z, including those above 0x7F, come
// back unchanged.
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerChar(c);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerChar(a[i]) != lowerChar(b[i])) return false;
    }
    return true;
}

// The result is a view into the caller's text, so it lives only as long as that text does.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The four parts of a dotted quad, or nothing.
std::optional<unsigned> firstOctet(std::string_view text) {
    unsigned parts = 0;
    unsigned first = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit is left unread
        // and fails the check for a dot or the end: "1270.0.0.1" reads 127, then meets '0'.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        // "0" alone is a valid part, while "01" and the empty part in "127..0.1" are not.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        if (parts == 0) first = value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    // Text after the fourth part makes it a name, as in "127.0.0.1.example".
    if (i != text.size()) return std::nullopt;
    return first;
}

bool isLoopbackIpv6(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise. INET6_ADDRSTRLEN counts
    // the terminator, so the longest text let through still leaves room for it in buffer.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    char buffer[INET6_ADDRSTRLEN];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    in6_addr a{};
    if (::inet_pton(AF_INET6, buffer, &a) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

bool parsePort(std::string_view text, int& port) {
    // Five digits at most keep value within 99999, so it cannot overflow before the range check.
    // The caller's port is written only on success.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

// A registered name or IPv4 literal as a Host may carry it.
bool isHostNameText(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// At most 80 characters of a client's text, printable ASCII only, for a
// reason that names what was refused.
std::string shown(std::string_view text) {
    std::string out(text.substr(0, 80));
    for (char& c : out) {
        // Where char is signed, bytes above 0x7F are negative and the first comparison catches
        // them; where it is unsigned, the second does.
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return out;
}

}  // namespace

bool isIpv4Literal(std::string_view text) { return firstOctet(text).has_value(); }

bool isLoopbackName(std::string_view name) {
    if (equalsIgnoreCase(name, "localhost")) return true;
    if (auto first = firstOctet(name)) return *first == 127;
    return isLoopbackIpv6(name);
}

std::optional<HostPort> parseHostHeader(std::string_view text) {
    HostPort out;
    std::string_view portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        out.host = lower(text.substr(1, close - 1));
        out.bracketed = true;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            hasPort = true;
        }
        // This checks characters only, not that they form an address; loopbackHostRefusal leaves
        // that to isLoopbackIpv6.
        for (char c : out.host) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
            if (!ok) return std::nullopt;
        }
    } else {
        // The first colon splits name from port, so an IPv6 address without brackets fails: "::1"
        // leaves an empty name.
        const auto colon = text.find(':');
        std::string_view name = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = text.substr(colon + 1);
            hasPort = true;
        }
        if (!isHostNameText(name)) return std::nullopt;
        out.host = lower(name);
    }
    // hasPort tells "localhost:" from "localhost": the first has an empty port and is refused.
    if (hasPort) {
        int port = 0;
        if (!parsePort(portText, port)) return std::nullopt;
        out.port = port;
    }
    return out;
}

std::string loopbackHostRefusal(const std::string* host) {
    static const std::string kOnlyLoopback =
        "this server answers only to a loopback name (127.0.0.1, localhost, [::1]), not to Host: ";
    // Only a missing header passes here; one that is present but empty fails to parse and is
    // refused.
    if (!host) return {};
    const auto parsed = parseHostHeader(*host);
    if (!parsed) return kOnlyLoopback + shown(*host) + " (not a host name)";
    const bool loopback = parsed->bracketed ? isLoopbackIpv6(parsed->host)
                                            : parsed->host == "localhost" || firstOctet(parsed->host) == 127u;
    if (!loopback) return kOnlyLoopback + shown(*host);
    return {};
}

bool isSameOrigin(std::string_view origin, std::string_view host) {
    origin = trim(origin);
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || !equalsIgnoreCase(origin.substr(0, kScheme.size()), kScheme))
        return false;
    // What follows the scheme must be a bare host and port: a path or even a closing slash fails
    // to parse.
    const auto from = parseHostHeader(origin.substr(kScheme.size()));
    const auto self = parseHostHeader(trim(host));
    if (!from || !self) return false;
    return from->host == self->host && from->bracketed == self->bracketed &&
           from->port.value_or(80) == self->port.value_or(80);
}

bool isMediaType(std::string_view contentType, std::string_view type) {
    const auto semicolon = contentType.find(';');
    // Without a semicolon, substr takes the whole text. Trimming after the cut lets
    // "application/json ; charset=utf-8" match.
    return equalsIgnoreCase(trim(contentType.substr(0, semicolon)), type);
}

}  // namespace rotunda::http
