// response_writer.cpp - a response's bytes on the wire.
#include "http/response_writer.h"

#include <boost/beast/http/status.hpp>

#include <string_view>

namespace rotunda::http {

namespace {

// A header name or value that would break the reply's framing.
bool unsafeHeaderText(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

}  // namespace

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
        out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    for (const Header& h : res.headers) {
        if (h.name.empty() || unsafeHeaderText(h.name) || unsafeHeaderText(h.value)) continue;
        out += h.name + ": " + h.value + "\r\n";
    }
    if (framing.close) out += "Connection: close\r\n";
    else if (framing.version10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!framing.head && !noBody) out += res.body;
}

}  // namespace rotunda::http
