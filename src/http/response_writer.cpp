// response_writer.cpp - a response's bytes on the wire.
#include "http/response_writer.h"

#include <boost/beast/http/status.hpp>

#include <string_view>

namespace rotunda::http {

namespace {

// A header name or value that would break the reply's framing.
bool unsafeHeaderText(std::string_view text) {
    // NUL is looked for separately because it would end the character list given to find_first_of.
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

}  // namespace

// The colon begins a comment, and the empty line closes the block without an event.
const std::string kStreamHeartbeat = ":\n\n";

const std::string kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

void writeResponse(const Response& res, const Framing& framing, std::string& out) {
    namespace bhttp = boost::beast::http;
    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
    out += "\r\n";
    const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (!noBody) {
        out += "Content-Type: " + (unsafeHeaderText(res.contentType) ? std::string("text/plain") : res.contentType) +
               "\r\n";
        // A reply to HEAD states this length too, though its body is left out below: "hello" is
        // announced as 5 bytes.
        out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    for (const Header& h : res.headers) {
        // Only the offending header is skipped; the reply and its other headers still go out.
        if (h.name.empty() || unsafeHeaderText(h.name) || unsafeHeaderText(h.value)) continue;
        out += h.name + ": " + h.value + "\r\n";
    }
    // HTTP/1.1 keeps a connection open by default, so keeping it needs a line only for HTTP/1.0.
    if (framing.close) out += "Connection: close\r\n";
    else if (framing.version10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!framing.head && !noBody) out += res.body;
}

// Only the handler's headers are taken from `res`; its status, type and body are not looked at.
void writeStreamHeader(const Response& res, std::string& out) {
    out.clear();
    out += "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n";
    for (const Header& h : res.headers) {
        if (h.name.empty() || unsafeHeaderText(h.name) || unsafeHeaderText(h.value)) continue;
        out += h.name + ": " + h.value + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
}

void appendEvent(std::string_view event, std::string_view data, std::string& out) {
    if (!event.empty()) {
        out += "event: ";
        for (char c : event) {
            // A line break here would end the field early; "a\nb" is sent as "ab".
            if (c != '\r' && c != '\n' && c != '\0') out += c;
        }
        out += '\n';
    }
    std::size_t at = 0;
    // Writes at least one data line, even for empty data, and a trailing line break adds an empty
    // one.
    for (;;) {
        const std::size_t end = data.find_first_of("\r\n", at);
        out += "data: ";
        out += data.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        out += '\n';
        if (end == std::string_view::npos) break;
        // CRLF counts as one break: in "a\r\nb" end is 1 and at becomes 3. at never passes the
        // size, so substr stays valid.
        at = end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
    }
    // The client delivers the event only when it reads this empty line.
    out += '\n';
}

}  // namespace rotunda::http
