// alpaca_discovery.h - the UDP responder that lets clients find the server.
//
// A client sends the datagram "alpacadiscovery1" (to the broadcast address
// or straight to this host); the responder answers the sender with
// {"AlpacaPort":PORT}, the port of the HTTP API. A socket bound to a single
// interface address does not see broadcasts, not even 127.0.0.1 those to
// 127.255.255.255 that client libraries send on the loopback interface, so
// the server binds the wildcard address. While it serves loopback only, the
// responder answers only senders on this machine (a loopback source
// address) and ignores the rest of the network.
#pragma once

#include <atomic>
#include <string>
#include <thread>

// A socket address; only the responder's source sees its parts.
struct sockaddr;

namespace rotunda::alpaca {

class DiscoveryResponder {
public:
    // `address` is a numeric address or a host name; `port` 0 picks a free
    // port. `alpacaPort` is the HTTP port announced in the answer.
    // `loopbackSendersOnly`: answer only probes from a loopback address.
    DiscoveryResponder(std::string address, int port, int alpacaPort, bool loopbackSendersOnly = false);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Binds the socket and starts answering. False, with a reason, when the
    // socket cannot be bound.
    bool start(std::string* error);
    void stop();
    // The bound UDP port (after start).
    int port() const { return boundPort_; }
    // Probes recognised and answered so far.
    unsigned answered() const { return answered_.load(); }

    // True when a datagram is a discovery probe this server answers.
    static bool isProbe(const char* data, std::size_t size);
    // True when a probe from `sender` is answered: always, or, with
    // `loopbackSendersOnly`, when its address is a loopback one (127.0.0.0/8,
    // ::1, or an IPv4-mapped 127.x.y.z).
    static bool answers(const sockaddr* sender, bool loopbackSendersOnly);

private:
    void run();

    std::string address_;
    int port_;
    int alpacaPort_;
    bool loopbackSendersOnly_;
    int boundPort_ = 0;
    int socket_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<unsigned> answered_{0};
};

}  // namespace rotunda::alpaca
