// The setup page's request checks over real HTTP: on a loopback socket only
// loopback Host names reach it, and its API takes JSON only from its own
// origin (scheme, name and port; "null" never). A request that passes the
// checks reaches the pages, which answer an unknown token with 404; one
// that does not gets 403 before anything reaches a dialog.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/server.h"
#include "pages/serve_context.h"
#include "pages/setup_pages.h"
#include "support/http_wire.h"

namespace {

using httpwire::WireClient;

// Sets up a bare server with only the setup pages on it. The tests write each request byte by
// byte, so Host and Origin reach the checks exactly as a case spells them, with no HTTP library
// filling in or correcting a header.
class SetupChecks : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port. Its number is known only after listen(), so port is
    // filled last; the cases need it as text for Host and Origin.
    void SetUp() override {
        pages = rotunda::pages::SetupPages::install(context, server);
        std::string why;
        ASSERT_TRUE(server.listen("127.0.0.1", 0, &why)) << why;
        port = std::to_string(server.port());
    }
    void TearDown() override { server.stop(); }

    // Uses a new connection for each request. Without a reply it returns -1, which equals no
    // expected status, so a lost answer fails the comparison.
    int status(const std::string& bytes) {
        WireClient client(server.port());
        EXPECT_TRUE(client.send(bytes));
        const auto r = client.read();
        return r ? r->status : -1;
    }

    // Declared first and so destroyed last, after the server and the pages that were installed
    // with it.
    rotunda::pages::ServeContext context;  // no driver: the checks come first
    rotunda::http::Server server;
    std::shared_ptr<rotunda::pages::SetupPages> pages;
    std::string port;
};

TEST_F(SetupChecks, ThePageAnswersOnlyToLoopbackNames) {
    // The accepted hosts are loopback addresses or the exact name, with or without a port. The
    // refused ones only begin like a loopback host, so a check on the prefix "127." or "localhost"
    // would let them through.
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"[::1]:" + port, 200},
        {"127.0.0.2", 200},
        {"evil.example:" + port, 403},
        {"127.evil.example:" + port, 403},
        {"127.0.0.1.evil.example:" + port, 403},
        {"127.x", 403},
        {"localhost.evil.example:" + port, 403},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/server", "/favicon.ico", "/setup", "/setup/assets/setup.js", "/setup/api/state?token=x"}) {
            SCOPED_TRACE(std::string(path) + " Host: " + c.host);
            // A host that passes still meets an unknown token on the API path: localhost with
            // /setup/api/state?token=x expects 404, and the other four paths 200. A refused host
            // expects 403 on all five.
            const int expected = c.status == 200 && std::string(path).find("/api/") != std::string::npos ? 404 : c.status;
            EXPECT_EQ(status("GET " + std::string(path) + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"), expected);
        }
    }
}

TEST_F(SetupChecks, ItsApiTakesJsonFromItsOwnOriginOnly) {
    const std::string self = "127.0.0.1:" + port;
    // The next port, or 1 when the server has 65535, so that it is a valid port and differs from
    // the server's own.
    const std::string other = "127.0.0.1:" + std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
    // 404 marks a request that passed the checks and got as far as the token; 403 one that was
    // stopped before. The rebound name shows that an Origin equal to the Host is not enough: the
    // two agree, and it is refused because the name is not a loopback one.
    const struct {
        const char* what;
        std::string host;
        std::string origin;  // "" sends none
        std::string type;
        int status;
    } cases[] = {
        {"no origin (not a browser)", self, "", "application/json", 404},
        {"its own page", self, "http://" + self, "application/json", 404},
        {"its own page, scheme in capitals", self, "HTTP://" + self, "application/json", 404},
        {"its own page by name", "localhost:" + port, "http://localhost:" + port, "application/json", 404},
        {"its own page over IPv6", "[::1]:" + port, "http://[::1]:" + port, "application/json", 404},
        {"JSON with a charset", self, "http://" + self, "Application/JSON; charset=utf-8", 404},
        {"a page on another port of this machine", self, "http://" + other, "application/json", 403},
        {"a page on port 80 of this machine", self, "http://127.0.0.1", "application/json", 403},
        {"the same port under another loopback name", self, "http://localhost:" + port, "application/json", 403},
        {"an opaque origin", self, "null", "application/json", 403},
        {"https", self, "https://" + self, "application/json", 403},
        {"another site", self, "http://evil.example", "application/json", 403},
        {"a rebound name with its own origin", "127.evil.example:" + port, "http://127.evil.example:" + port,
         "application/json", 403},
        {"a form", self, "http://" + self, "application/x-www-form-urlencoded", 403},
        {"almost JSON", self, "http://" + self, "application/jsonx", 403},
        {"text", self, "", "text/plain", 403},
    };
    // No dialog was opened, so this token belongs to none.
    const std::string body = R"({"token":"0123"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = "POST /setup/api/close HTTP/1.1\r\nHost: " + c.host + "\r\n";
        // With an empty origin the whole header line is left out, as a client that is no browser
        // would do; an empty Origin header would be another case.
        if (!c.origin.empty()) bytes += "Origin: " + c.origin + "\r\n";
        bytes += "Content-Type: " + c.type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        WireClient client(server.port());
        ASSERT_TRUE(client.send(bytes));
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        // Holds for refusals as well as for requests that passed.
        EXPECT_EQ(r->header("x-frame-options"), "DENY");
    }
}

// The server's page and its icon: answered with their types and the
// pages' headers, the server's page linking the live page, the setup page and both APIs, the icon
// a well-formed 32 x 32 icon drawn with a transparent background.
TEST_F(SetupChecks, TheIndexPageAndTheIconComeWithTheirTypesAndThePagesHeaders) {
    struct Case {
        const char* method;
        const char* path;
        const char* type;
        // Texts the body must hold; the icon has none here, because its bytes are checked after
        // the loop.
        std::vector<std::string> contains;
    };
    const Case cases[] = {
        {"GET", "/server", "text/html; charset=utf-8",
         {"href=\"/\"", "href=\"/setup\"", "href=\"/api/v1/dome/0/\"", "href=\"/management/v1/description\"",
          "href=\"/favicon.ico\""}},
        {"GET", "/favicon.ico", "image/x-icon", {}},
        {"HEAD", "/favicon.ico", "image/x-icon", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        WireClient client(server.port());
        ASSERT_TRUE(client.send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"));
        // The flag is true for HEAD, whose reply ends with its headers, so there is no body to
        // wait for.
        const auto r = client.read(5000, std::string(c.method) == "HEAD");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("content-type"), c.type);
        EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r->header("x-frame-options"), "DENY");
        EXPECT_EQ(r->header("referrer-policy"), "no-referrer");
        EXPECT_EQ(r->header("cache-control"), "no-store");
        EXPECT_NE(r->header("content-security-policy").find("default-src 'self'"), std::string::npos);
        for (const std::string& part : c.contains) EXPECT_NE(r->body.find(part), std::string::npos) << part;
    }

    WireClient client(server.port());
    ASSERT_TRUE(client.send("GET /favicon.ico HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n"));
    const auto r = client.read();
    ASSERT_TRUE(r);
    const std::string& ico = r->body;
    // Little-endian, low byte first: 20 00 in hex is 32. The casts matter because char may be
    // signed, and a byte from 0x80 up would otherwise set all the higher bits.
    auto u16 = [&ico](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(ico[at]) |
                                                                     static_cast<unsigned char>(ico[at + 1]) << 8); };
    auto u32 = [&u16](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // 6 bytes of file header and 16 of the single directory entry; the fields up to offset 21 are
    // read from these.
    ASSERT_GE(ico.size(), 22u);
    EXPECT_EQ(u16(0), 0u);
    EXPECT_EQ(u16(2), 1u);  // an icon
    EXPECT_EQ(u16(4), 1u);  // of one image
    EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);
    EXPECT_EQ(static_cast<unsigned char>(ico[7]), 32);
    EXPECT_EQ(u16(12), 32u);  // bits per pixel
    const unsigned bytes = u32(14), offset = u32(18);
    // Fatal, because the checks below index the file relative to offset.
    ASSERT_EQ(offset + bytes, ico.size()) << "the directory covers the whole file";
    EXPECT_EQ(u32(offset), 40u);           // a bitmap header
    EXPECT_EQ(u32(offset + 4), 32u);       // width
    // The header of a bitmap inside an icon counts the rows of the colours and of the mask
    // together: 32 + 32.
    EXPECT_EQ(u32(offset + 8), 64u);       // colours and mask
    EXPECT_EQ(u16(offset + 14), 32u);
    // 40 bytes of header, 4096 of pixels at 4 bytes each, and 128 of mask at one bit per pixel, 4
    // bytes a row: 4264 in all.
    EXPECT_EQ(bytes, 40u + 32 * 32 * 4 + 32 * 4);
    // Alpha of a pixel, rows kept from the bottom up.
    auto alpha = [&](int x, int y) {
        // y counts from the top, so row 0 is the last one stored. alpha(0, 0) reads byte (31 * 32
        // + 0) * 4 + 3 = 3971 after the header; the 3 picks alpha, the fourth byte of a pixel.
        return static_cast<unsigned char>(ico[offset + 40 + ((31 - y) * 32 + x) * 4 + 3]);
    };
    EXPECT_EQ(alpha(0, 0), 0) << "a transparent corner";
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(8, 16), 255) << "the dome is drawn";
    EXPECT_EQ(alpha(16, 24), 255) << "and its wall";
}

}  // namespace
