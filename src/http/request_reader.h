// request_reader.h - one request read from the bytes of a connection, its
// limits held while the bytes arrive, so that one client can fill neither
// the memory nor the server: the request line and each header line at most
// `maxLineBytes` (414 for the request line, 431 for the rest), the whole
// header at most `maxHeaderBytes` and `maxHeaderCount` lines (431), the
// body at most `maxBodyBytes` (413, at once when Content-Length says so, as
// soon as a chunked body passes it). A whole header is checked too: HTTP/1.0
// or 1.1 (505), a target that is a path, one Host (none only for 1.0), a
// Transfer-Encoding that ends in chunked (400).
//
// It touches no socket: the connection puts the bytes it read in and takes
// the request out; the bytes after a request stay for the next one
// (pipelining). Requests are parsed by Boost.Beast.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "http/message.h"

namespace rotunda::http {

class RequestReader {
public:
    // Reads of the socket are at most `chunk` bytes.
    RequestReader(const Limits& limits, std::size_t chunk);

    enum class Event {
        NeedMore,    // read more bytes (put them in with space() and filled())
        HeaderDone,  // the header is whole and was checked
        Complete,    // the request is whole: take() it
        Refused,     // not to be answered: refusal() says with what
    };

    // Starts the next request; the bytes still buffered are its first.
    void next();
    // Bytes buffered and not yet taken by the parser.
    std::size_t buffered() const { return buffer_.size(); }
    // Room for the next read of the socket: up to a chunk; none when the
    // buffer is full, which only a chunk header can make it (the header and
    // the body have limits below its size).
    std::size_t room() const { return buffer_.max_size() - buffer_.size(); }
    boost::beast::flat_buffer::mutable_buffers_type space() { return buffer_.prepare(std::min(room(), chunk_)); }
    void filled(std::size_t n) { buffer_.commit(n); }

    // Feeds what is buffered to the parser.
    Event advance();

    // After HeaderDone: the client waits for "100 Continue" before its body.
    bool expectsContinue() const { return expectContinue_; }
    // After Refused: the status and the reason, for the reply that ends the
    // connection.
    int refusalStatus() const { return refusalStatus_; }
    const std::string& refusalReason() const { return refusalReason_; }

    // After Complete: the request (without its socket's addresses), whether
    // the client keeps the connection, and whether it spoke HTTP/1.0.
    Request take();
    bool keepAlive() const { return keepAlive_; }
    bool version10() const { return version10_; }

    // Gives back the memory of a large earlier request while nothing is
    // buffered.
    void shrink();

private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    bool checkLines();
    bool checkHeader();
    void refuse(int status, std::string reason);
    void refuseParse(boost::beast::error_code ec);
    void consume(std::size_t n);

    const Limits& limits_;
    std::size_t chunk_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::size_t scanned_ = 0;
    std::size_t headerBytes_ = 0;
    std::size_t lineBytes_ = 0;
    bool lastWasCr_ = false;
    bool firstLine_ = true;
    bool headerEndSeen_ = false;
    bool headerChecked_ = false;
    bool expectContinue_ = false;
    int refusalStatus_ = 0;
    std::string refusalReason_;
    bool keepAlive_ = true;
    bool version10_ = false;
};

}  // namespace rotunda::http
