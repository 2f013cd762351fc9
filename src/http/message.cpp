// message.cpp - the headers and query parameters of a request, a response's
// headers.
#include "http/message.h"

#include <algorithm>

#include "http/form.h"

namespace rotunda::http {

// The pointer leads into `headers`, so it holds only until that vector changes or the request
// ends.
const std::string* Request::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (equalsIgnoreCase(h.name, name)) return &h.value;
    }
    return nullptr;
}

// An absent header and an empty one look the same here; header() tells them apart.
std::string Request::headerValue(std::string_view name) const {
    const std::string* v = header(name);
    return v ? *v : std::string();
}

std::size_t Request::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return equalsIgnoreCase(h.name, name); }));
}

std::optional<std::string> Request::queryParameter(std::string_view name) const {
    const auto params = ParameterList::parseForm(query, ParameterList::Matching::Exact);
    // One malformed escape anywhere spoils the whole query: with "a=1&b=%G1" even "a" is not
    // found.
    if (!params) return std::nullopt;
    return params->find(name);
}

void Response::setHeader(std::string name, std::string value) {
    for (Header& h : headers) {
        if (equalsIgnoreCase(h.name, name)) {
            // The header keeps its place and the spelling of its name; only the value is replaced.
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

void Response::openStream(StreamOpened opened) {
    // The server starts a stream only for status 200, so a handler that changes the status
    // afterwards sends an ordinary reply.
    status = 200;
    contentType = "text/event-stream";
    body.clear();
    stream = std::move(opened);
}

// Each character is looked at once, so the & of an entity just written is not escaped again. An
// apostrophe stays as it is.
std::string htmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace rotunda::http
