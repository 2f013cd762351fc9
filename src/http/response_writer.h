// response_writer.h - a response as the bytes a connection sends: the status
// line, Content-Type and Content-Length (none for 1xx, 204 and 304), the
// handler's headers (a name or value that would break the framing is
// dropped, an unsafe Content-Type becomes text/plain), "Connection: close"
// when the connection ends after it (or "keep-alive" for an HTTP/1.0 client
// that keeps it), and the body, except for HEAD.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace rotunda::http {

struct Framing {
    bool head = false;       // the request was HEAD: no body
    bool close = false;      // the connection ends after this reply
    bool version10 = false;  // the request was HTTP/1.0
};

// Puts the bytes in `out`, in place of what it held (its memory is kept).
void writeResponse(const Response& response, const Framing& framing, std::string& out);

// The header of an event stream: status 200, Content-Type
// text/event-stream, no Content-Length (the stream ends with the
// connection), "Cache-Control: no-store", the handler's headers and
// "Connection: close".
void writeStreamHeader(const Response& response, std::string& out);

// One event as a stream carries it: "event: NAME" (left out for an empty
// name; CR and LF dropped from it), one "data: " line per line of `data`
// (split at LF, CRLF and CR), and the empty line that ends it. Appended to
// `out`.
void appendEvent(std::string_view event, std::string_view data, std::string& out);
// A comment line, which a client ignores.
extern const std::string kStreamHeartbeat;

// The interim reply a client that sent "Expect: 100-continue" waits for
// before it sends the body.
extern const std::string kContinueReply;

}  // namespace rotunda::http
