// server.h - the HTTP/1.1 server under the network front ends (the Alpaca
// server, the pages): a few event-driven IO threads that share the
// connections, and a small pool of workers for the requests whose answer
// may wait. Its parts: a connection reads a request (request_reader.h), the
// dispatcher finds and runs its route (dispatcher.h), the response is
// written (response_writer.h).
//
// IO threads: `ioThreads` of them (default one per core, at most 16), each
// with an Asio io_context of its own. The first also accepts; each new
// connection goes to the thread that serves the fewest and stays on it
// from its first byte to its close (requests parsed by Boost.Beast), so a
// connection needs no lock. Inline handlers therefore run on several
// threads at once and must be safe to call so. A connection that waits for
// its next request costs no CPU: it has one pending read and one timer at
// its deadline, nothing that wakes it meanwhile. Its limits hold while the
// bytes arrive, so one client can neither fill the memory nor hold the
// server:
//
//   * the request line and each header line at most `maxLineBytes`, the
//     whole header at most `maxHeaderBytes` and `maxHeaderCount` lines
//     (414 for the request line, 431 for the rest), the body at most
//     `maxBodyBytes` (413, at once when Content-Length says so, as soon as
//     a chunked body passes it);
//   * the header must arrive within `headerTimeout` of its first byte and
//     the body within `bodyTimeout` after the header (408, then closed); a
//     kept-alive connection that sends nothing for `idleTimeout` is closed;
//     a reply the client does not take within `writeTimeout` ends it;
//   * at most `maxConnections` connections: a new one first closes a
//     connection that is being closed anyway, else the one that has waited
//     longest for its next request, else the one that has taken longest
//     over the header or body of a later request. A new connection is
//     never closed so before its first request has had its header time
//     (`headerTimeout` from when it came), nor is one inside a request, a
//     stream, or one whose next request has arrived. When no connection
//     may make room, the new one waits (accepting pauses, and the system
//     holds what it sends) and is taken in as soon as one can: under a
//     flood of hostile connections a client's first request is answered,
//     late perhaps, but never cut off.
//
// Requests of one connection are answered one after the other in the order
// they came, also when they came in one write (pipelining): the next is
// read only once the previous reply is on its way.
//
// A route says whether its handler answers at once (Run::Inline: on the IO
// thread, so it must never wait) or may wait (Run::OnWorker: on one of the
// `workers` pool threads; the reply is handed back to the connection's IO
// thread). A request for a worker that finds none free is not queued: it
// is answered at once by the route's busy handler (503 by default). A request the
// route marks urgent (an emergency stop) is never refused: `urgentWorkers`
// more threads are kept for such requests, more are started while those
// are busy (up to `maxUrgentWorkers` in all), and an urgent request beyond
// those waits first in line for the next worker that finishes.
//
// Event streams (server-sent events). A GET handler that calls
// `res.openStream(opened)` answers with a stream that stays open: status
// 200, Content-Type text/event-stream, "Cache-Control: no-store", no
// Content-Length (the stream ends with the connection). Once its header is
// on its way, `opened` is called on the IO thread (it must not block) with
// a std::shared_ptr<EventStream>, which the owner keeps:
//
//   stream->send("state", json)   queues one event, from any thread;
//   stream->heartbeat()           a comment line the client ignores;
//   stream->open()                false once the stream has closed;
//   stream->close()               ends it after what is queued.
//
// A send never waits for the client: it appends to the stream's queue and
// wakes the connection's IO thread, which writes what has gathered in one
// go. A stream with nothing to send costs nothing but its pending read (to
// see the client go) and its timer. The server closes a stream, and every
// later send returns false, when the client goes away, when it has not
// taken what was sent within `writeTimeout` or falls `maxStreamBuffer`
// bytes behind (it is dropped, never waited for), when nothing at all was
// sent for `idleTimeout` (the owner sends a heartbeat more often than
// that; a stream written to is never closed as idle, nor evicted at the
// connection cap), and when the server stops. At most `maxStreams` streams
// are open at once; a request for one more gets 503 with Retry-After. A
// HEAD request gets the stream's header alone. The handler applies the
// same checks (Host, Origin) as for any GET before it opens the stream: a
// refusal is an ordinary reply. Requests pipelined behind a stream's
// request are not answered: the stream ends the connection.
//
// Replies: the handler's status, Content-Type and body, with Content-Length;
// HEAD is answered as GET without the body. Malformed requests get 400 with
// a plain-text reason and the connection is closed; a path no route serves
// gets 404, a method its routes do not take 405 with Allow; a handler that
// throws gets 500 and the fault is logged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace rotunda::http {

class Server {
public:
    explicit Server(Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Routes are added before listen() and matched in the order they were
    // added. `method` "" takes every method; a HEAD request takes the GET
    // routes. `path` is matched whole, or, by the prefix routes, as a
    // beginning.
    void route(std::string method, std::string path, Handler handler, RouteOptions options = {});
    void routePrefix(std::string method, std::string prefix, Handler handler, RouteOptions options = {});
    bool hasRoute(std::string_view method, std::string_view path) const;

    // Told about internal faults (a handler that threw, a failing accept).
    void setLog(std::function<void(const std::string&)> log);

    // Binds `address` and `port` (0 picks a free one) and starts serving;
    // once per server. `address` is a numeric address in any spelling the
    // system's resolver takes ("127.1" is 127.0.0.1) or a name; a name is
    // bound on every address it resolves to (all on the same port), but an
    // address this machine does not have (IPv6 switched off, say) is left
    // out, and unboundAddresses() says so. False, with a reason that names
    // the system's error ("cannot listen on 127.0.0.1:11111: Address
    // already in use"), when an address cannot be bound for another reason
    // or none can.
    bool listen(const std::string& address, int port, std::string* error = nullptr);
    // Closes the listening socket and every connection at once, then waits
    // for the workers to finish the requests they are running (their
    // replies are dropped). Requests not yet started are not run.
    void stop();

    // The bound port (after listen).
    int port() const;
    // After listen: the bound addresses, numeric ("127.0.0.1", "::1"), and
    // the addresses of the name left out, each with the reason
    // ("::1: Cannot assign requested address").
    const std::vector<std::string>& boundAddresses() const;
    const std::vector<std::string>& unboundAddresses() const;
    // True once listening when only this machine can reach every bound
    // address (127.0.0.0/8, ::1): what decides the loopback checks, not
    // the text given to listen().
    bool loopbackOnly() const;
    const Limits& limits() const;
    // Open connections now.
    std::size_t connectionCount() const;
    // Requests the workers are running now.
    std::size_t busyWorkers() const;
    // Event streams open now.
    std::size_t streamCount() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rotunda::http
