// checks.h - the checks of names and headers that decide who may be
// answered: loopback names, the Host header of a request that arrived on a
// loopback socket, the Origin of a browser's request, and media types.
//
// A site can rebind its own name to 127.0.0.1 and so make a browser on this
// machine speak to a server that listens on loopback only. Such a request
// still carries the site's name in its Host header: a server that serves
// loopback answers only requests whose Host is "localhost", a literal IPv4
// address in 127.0.0.0/8 or the IPv6 loopback literal, with any port or
// none. Anything that merely begins like one ("127.evil.example",
// "localhost.evil.example") is a name, not a literal, and is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rotunda::http {

// A dotted quad of four decimal parts 0..255, without leading zeros (a
// leading zero reads as octal to some resolvers). Nothing else.
bool isIpv4Literal(std::string_view text);

// True for an address or name that only this machine can reach:
// "localhost" (any case), an IPv4 literal in 127.0.0.0/8, the IPv6
// loopback address in any of its spellings, and an IPv4-mapped IPv6
// address of 127.0.0.0/8 (how a dual-stack socket names a loopback peer).
bool isLoopbackName(std::string_view name);

// The parts of a Host header: "name", "name:port", "[v6]" or "[v6]:port".
struct HostPort {
    std::string host;       // without brackets, lower case
    std::optional<int> port;
    bool bracketed = false;  // an IPv6 literal
};
// Nothing when the text is not of that form (an empty name, a port that is
// not 1 to 5 digits up to 65535, stray characters).
std::optional<HostPort> parseHostHeader(std::string_view text);

// Why a request that arrived while serving loopback only must not be
// answered (empty: it may). `host` is its Host header, when it has one. A
// request without Host (HTTP/1.0) names no other site and passes.
std::string loopbackHostRefusal(const std::string* host);

// True when `origin` (the Origin header of a browser's request) is the
// origin of the page this server serves under `host` (the request's Host
// header): scheme http, the same host name and the same port, 80 where
// either leaves it out. "null" (an opaque origin: a sandboxed frame, a
// file, a redirect across sites) is never this server.
bool isSameOrigin(std::string_view origin, std::string_view host);

// True when a Content-Type header names `type` ("application/json"): the
// type and subtype compared without regard to case, parameters such as
// "; charset=utf-8" allowed, blanks around the parts ignored.
bool isMediaType(std::string_view contentType, std::string_view type);

}  // namespace rotunda::http
