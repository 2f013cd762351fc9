// alpaca_discovery.h - the UDP responder that lets clients find the server.
//
// A client sends the datagram "alpacadiscovery1" (to the broadcast address
// or straight to this host); the responder answers the sender with
// {"AlpacaPort":PORT}, the port of the HTTP API. IPv4 and IPv6 unicast are
// answered on whatever address the socket is bound to; a socket bound to a
// single interface address does not see broadcasts, so serving discovery to
// a network means binding the wildcard address.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace rotunda::alpaca {

class DiscoveryResponder {
public:
    // `address` is a numeric address or a host name; `port` 0 picks a free
    // port. `alpacaPort` is the HTTP port announced in the answer.
    DiscoveryResponder(std::string address, int port, int alpacaPort);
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

private:
    void run();

    std::string address_;
    int port_;
    int alpacaPort_;
    int boundPort_ = 0;
    int socket_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<unsigned> answered_{0};
};

}  // namespace rotunda::alpaca
