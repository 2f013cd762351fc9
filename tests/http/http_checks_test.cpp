// The names and headers that decide who is answered: loopback names, the
// Host header while serving loopback, the Origin of a browser's request and
// media types.
#include <gtest/gtest.h>

#include <string>

#include "alpaca/alpaca_server.h"
#include "http/checks.h"

namespace {

using namespace rotunda::http;

TEST(HttpChecks, LoopbackNames) {
    const struct {
        const char* name;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"127.255.255.255", true},
        {"localhost", true},
        {"LocalHost", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        // Names that begin like a loopback address are names.
        {"127.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"127.x", false},
        {"127.", false},
        {"127", false},
        {"127.0.0", false},
        {"127.0.0.1.", false},
        {"127.0.0.256", false},
        {"127.0.0.01", false},
        {"0127.0.0.1", false},
        {"127.0.0.-1", false},
        {"localhost.evil.example", false},
        {"localhost.", false},
        {"evil.localhost", false},
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"192.168.1.5", false},
        {"::", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLoopbackName(c.name), c.loopback) << c.name;
        // The server's own address check runs over the same table, so the two functions must agree
        // on every row; a change to one has to be matched in the other.
        EXPECT_EQ(rotunda::alpaca::isLoopbackAddress(c.name), c.loopback) << c.name;
    }
}

// A Host value is a loopback name with an optional port. The port must be a number no greater than
// 65535, and a colon with nothing after it is refused. An IPv6 address needs its brackets, since a
// bare "::1" is refused, and brackets around a name such as localhost are refused too.
TEST(HttpChecks, TheHostOfARequestWhileServingLoopback) {
    const struct {
        const char* host;
        bool answered;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:11111", true},
        {"127.9.8.7:1", true},
        {"localhost", true},
        {"LOCALHOST:65535", true},
        {"[::1]", true},
        {"[::1]:11111", true},
        {"[0::1]:80", true},
        {"evil.example", false},
        {"evil.example:11111", false},
        {"127.evil.example:11111", false},
        {"127.0.0.1.evil.example", false},
        {"127.0.0.1.evil.example:11111", false},
        {"127.x", false},
        {"localhost.evil.example", false},
        {"localhost.evil.example:11111", false},
        {"localhost:", false},
        {"localhost:65536", false},
        {"localhost:http", false},
        {"127.0.0.1:11111:1", false},
        {"[::1", false},
        {"[::1]11111", false},
        {"[::2]", false},
        {"[localhost]", false},
        {"::1", false},
        {"", false},
        {"local host", false},
    };
    for (const auto& c : cases) {
        const std::string host = c.host;
        // The header goes in by pointer so that an absent header (null) differs from an empty one.
        // An empty result means the request is answered; otherwise the result is the reason for
        // refusal.
        const std::string why = loopbackHostRefusal(&host);
        EXPECT_EQ(why.empty(), c.answered) << c.host << ": " << why;
        if (!c.answered) { EXPECT_NE(why.find("loopback name"), std::string::npos) << why; }
    }
    // Null is answered, although the empty string in the table above is refused.
    EXPECT_EQ(loopbackHostRefusal(nullptr), "") << "an HTTP/1.0 request without Host names no other site";
    // The dot ends the hex escape; a hex digit in its place would be read as part of the same
    // character.
    const std::string control = "evil\x01.example";
    EXPECT_EQ(loopbackHostRefusal(&control).find('\x01'), std::string::npos) << "the reason shows only printable text";
}

TEST(HttpChecks, AnOriginIsThisServerOnlyWithItsSchemeNameAndPort) {
    const struct {
        const char* origin;
        const char* host;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:11111", "127.0.0.1:11111", true},
        {"HTTP://127.0.0.1:11111", "127.0.0.1:11111", true},
        {"http://LOCALHOST:8080", "localhost:8080", true},
        {"http://[::1]:11111", "[::1]:11111", true},
        {"http://127.0.0.1", "127.0.0.1", true},
        {"http://127.0.0.1:80", "127.0.0.1", true},
        {"http://127.0.0.1", "127.0.0.1:80", true},
        // Another port on this machine is another site.
        {"http://127.0.0.1:8080", "127.0.0.1:11111", false},
        {"http://127.0.0.1", "127.0.0.1:11111", false},
        {"http://127.0.0.1:11111", "127.0.0.1", false},
        {"http://localhost:11111", "127.0.0.1:11111", false},
        {"https://127.0.0.1:11111", "127.0.0.1:11111", false},
        {"null", "127.0.0.1:11111", false},
        {"http://evil.example", "127.0.0.1:11111", false},
        {"http://127.0.0.1:11111/", "127.0.0.1:11111", false},
        {"http://127.0.0.1:11111.evil.example", "127.0.0.1:11111", false},
        {"http://", "127.0.0.1:11111", false},
        {"", "127.0.0.1:11111", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSameOrigin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

// Case, surrounding spaces and parameters after the semicolon don't matter, but the type itself
// must match in full: a longer or shorter type that shares the beginning is refused.
TEST(HttpChecks, MediaTypes) {
    const struct {
        const char* contentType;
        bool form;
    } cases[] = {
        {"application/x-www-form-urlencoded", true},
        {"Application/X-WWW-Form-Urlencoded; charset=utf-8", true},
        {"application/x-www-form-urlencoded;charset=UTF-8", true},
        {" application/x-www-form-urlencoded ", true},
        {"application/x-www-form-urlencodedx", false},
        {"application/x-www-form-urlencoded-x; charset=utf-8", false},
        {"application/x-www-form", false},
        {"text/plain", false},
        {"application/json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isMediaType(c.contentType, "application/x-www-form-urlencoded"), c.form) << c.contentType;
    }
}

}  // namespace
