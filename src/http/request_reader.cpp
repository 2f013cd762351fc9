// request_reader.cpp - a request read from a connection's bytes, with its
// limits.
#include "http/request_reader.h"

#include <boost/beast/http/error.hpp>

#include "http/form.h"

namespace rotunda::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The limits are kept by reference and must outlive the reader. There is no parser until next() is
// called, and advance() without one reports Refused.
RequestReader::RequestReader(const Limits& limits, std::size_t chunk) : limits_(limits), chunk_(chunk) {
    // One chunk beyond the header limit, so that a header reaches its own limit before the buffer
    // is full: 16384 + 4096 = 20480 bytes with the default limit and a chunk of 4096.
    buffer_.max_size(limits_.maxHeaderBytes + chunk_);
}

// Resets everything that belongs to one request but leaves buffer_ alone, since it may already
// hold the next pipelined request.
void RequestReader::next() {
    // A Beast parser reads a single message, so each request gets a new one, with its limits set
    // before any byte is put in.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser_->body_limit(limits_.maxBodyBytes);
    scanned_ = 0;
    headerBytes_ = 0;
    lineBytes_ = 0;
    lastWasCr_ = false;
    firstLine_ = true;
    headerEndSeen_ = false;
    headerChecked_ = false;
    expectContinue_ = false;
    refusalStatus_ = 0;
    refusalReason_.clear();
}

void RequestReader::shrink() {
    // Up to two chunks of capacity are kept, so that ordinary requests do not allocate anew each
    // time.
    if (buffer_.size() == 0 && buffer_.capacity() > 2 * chunk_) buffer_.shrink_to_fit();
}

void RequestReader::consume(std::size_t n) {
    buffer_.consume(n);
    // scanned_ is an index into the buffer, whose front has just moved: 100 scanned and 20
    // consumed leaves 80. Body bytes are consumed without being scanned, hence the floor at 0.
    scanned_ = scanned_ > n ? scanned_ - n : 0;
}

void RequestReader::refuse(int status, std::string reason) {
    refusalStatus_ = status;
    refusalReason_ = std::move(reason);
    // Without a parser every later advance() reports Refused until next(). Nothing may use parser_
    // after a refusal, which is why the checks return at once.
    parser_.reset();
}

// Loops until there is something to tell the caller, who calls again after HeaderDone, or after
// NeedMore once more bytes are in.
RequestReader::Event RequestReader::advance() {
    for (;;) {
        if (!parser_) return Event::Refused;
        if (parser_->is_done()) return Event::Complete;
        if (buffer_.size() == 0) return Event::NeedMore;
        // This must come before put(): the bytes the parser takes leave the buffer and could no
        // longer be counted.
        if (!parser_->is_header_done() && !checkLines()) return Event::Refused;
        beast::error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        consume(used);
        if (ec == bhttp::error::need_more) {
            // If the parser took something, the rest of the buffer is tried once more; if it took
            // nothing, only another read can help, and going on would loop forever.
            if (used == 0) return Event::NeedMore;
            continue;
        }
        if (ec) {
            refuseParse(ec);
            return Event::Refused;
        }
        // Reported once per request, even for one without a body; the next call then finds the
        // parser done and returns Complete.
        if (!headerChecked_ && parser_->is_header_done()) {
            headerChecked_ = true;
            if (!checkHeader()) return Event::Refused;
            return Event::HeaderDone;
        }
    }
}

// The header's limits, checked on the bytes as they come: the parser takes
// the header's lines one by one and bounds only what it has not taken yet.
bool RequestReader::checkLines() {
    const char* p = static_cast<const char*>(buffer_.data().data());
    const std::size_t size = buffer_.size();
    // scanned_ outlives the call, so a header that arrives in pieces has each byte counted once.
    // The scan stops at the header's end, which keeps body bytes out of the counts.
    for (; scanned_ < size && !headerEndSeen_; ++scanned_) {
        const char c = p[scanned_];
        if (++headerBytes_ > limits_.maxHeaderBytes) {
            refuse(431, "the request's header is larger than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
            return false;
        }
        if (c == '\n') {
            // An empty line ends the header, whether a bare LF (0 bytes) or CRLF (1 byte, the CR).
            // An empty first line does not count as the end.
            if (!firstLine_ && (lineBytes_ == 0 || (lineBytes_ == 1 && lastWasCr_))) headerEndSeen_ = true;
            firstLine_ = false;
            lineBytes_ = 0;
            lastWasCr_ = false;
            continue;
        }
        lastWasCr_ = c == '\r';
        // The CR counts towards the line and the LF does not: with a limit of 8192, 8191
        // characters and CRLF still pass.
        if (++lineBytes_ > limits_.maxLineBytes) {
            const std::string limit = std::to_string(limits_.maxLineBytes);
            if (firstLine_) refuse(414, "the request line is longer than " + limit + " bytes");
            else refuse(431, "a header line is longer than " + limit + " bytes");
            return false;
        }
    }
    return true;
}

// Checks once the header is whole. False when the request was refused.
bool RequestReader::checkHeader() {
    const auto& m = parser_->get();
    // Beast gives the version as major * 10 + minor, so 11 is HTTP/1.1.
    if (m.version() != 10 && m.version() != 11) {
        refuse(505, "this server speaks HTTP/1.0 and HTTP/1.1");
        return false;
    }
    const auto target = m.target();
    if (target.empty() || target.front() != '/') {
        refuse(400, "the request target must be a path beginning with '/'");
        return false;
    }
    std::size_t fields = 0;
    std::size_t hosts = 0;
    bool transferCoding = false;
    // A repeated header comes up once per occurrence, which is what lets a second Host be counted.
    for (const auto& f : m) {
        ++fields;
        if (f.name() == bhttp::field::host) ++hosts;
        if (f.name() == bhttp::field::transfer_encoding) transferCoding = true;
        if (f.name() == bhttp::field::expect && equalsIgnoreCase(f.value(), "100-continue")) expectContinue_ = true;
    }
    if (fields > limits_.maxHeaderCount) {
        refuse(431, "too many header lines (more than " + std::to_string(limits_.maxHeaderCount) + ")");
        return false;
    }
    // No Host passes only for HTTP/1.0; two are refused in either version.
    if (hosts > 1 || (hosts == 0 && m.version() == 11)) {
        refuse(400, hosts ? "more than one Host header" : "an HTTP/1.1 request needs a Host header");
        return false;
    }
    // When chunked is not the last coding, nothing in the request tells where its body ends.
    if (transferCoding && !parser_->chunked()) {
        refuse(400, "a request's Transfer-Encoding must end in chunked");
        return false;
    }
    // Only a body still to come is waited for.
    expectContinue_ = expectContinue_ && !parser_->is_done() && m.version() == 11;
    return true;
}

// A request the parser refused: the reason, then the connection ends.
void RequestReader::refuseParse(beast::error_code ec) {
    using E = bhttp::error;
    if (ec == E::header_limit)
        return refuse(431, "the request's header is larger than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
    if (ec == E::body_limit)
        return refuse(413, "the request body is larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
    if (ec == E::bad_version) return refuse(505, "this server speaks HTTP/1.0 and HTTP/1.1");
    if (ec == E::multiple_content_length) return refuse(400, "conflicting Content-Length headers");
    if (ec == E::bad_content_length)
        return refuse(400, "a malformed Content-Length, or Content-Length together with Transfer-Encoding");
    if (ec == E::bad_transfer_encoding)
        return refuse(400, "a malformed or repeated Transfer-Encoding, or one together with Content-Length");
    // Any parser error without a branch above still gets a reply, as 400 with Beast's own message.
    refuse(400, "malformed request: " + ec.message());
}

// Only to be called after Complete: parser_ is used unchecked, and a refusal has already removed
// it.
Request RequestReader::take() {
    auto& m = parser_->get();
    Request request;
    request.method = std::string(m.method_string());
    request.target = std::string(m.target());
    // Only the first '?' splits: "/a?x=1?y" gives the path "/a" and the query "x=1?y". Without
    // one, the path is the whole target.
    const auto mark = request.target.find('?');
    request.path = request.target.substr(0, mark);
    if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
    request.version = static_cast<int>(m.version());
    for (const auto& f : m) request.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    request.body = std::move(m.body());
    // Both flags are read before the reset, because m refers into the parser.
    keepAlive_ = m.keep_alive();
    version10_ = m.version() == 10;
    parser_.reset();
    return request;
}

}  // namespace rotunda::http
