// alpaca_discovery.h - the UDP responder that lets clients find the server.
//
// A client sends a probe (to the broadcast address or straight to this
// host): a datagram of at most 64 bytes that begins with
// "alpacadiscovery1" (what follows is reserved: a trailing newline, the
// padded 64-byte form). The responder answers the sender with
// {"AlpacaPort":PORT}, the port of the HTTP API, and the client takes the
// answer's source address as the server's.
//
// Beside other servers: the socket is bound with SO_REUSEADDR and
// SO_REUSEPORT, so that it shares the discovery port with another Alpaca
// server on this machine whichever of the two it set.
//
// Only where the API can be reached: an answer leaves from the address the
// probe arrived at (for a broadcast, the address of the interface it came
// in on; read with IP_PKTINFO / IPV6_PKTINFO), and a probe is answered only
// when the API listens there: on every address when the API listens on a
// wildcard address, else only on the API's own address. So with the API on
// 192.0.2.2 a probe that arrives on loopback is not answered (the client
// would try 127.0.0.1 and fail), and with the API on 127.0.0.1 a probe that
// arrives at the machine's network address is not. While the API serves
// loopback only, the sender must also be on this machine (a loopback
// source address).
//
// A socket bound to a single interface address does not see broadcasts,
// not even 127.0.0.1 those to 127.255.255.255 that client libraries send on
// the loopback interface, so the server binds the wildcard address.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace rotunda::alpaca {

class DiscoveryResponder {
public:
    // `address` is the numeric address or host name to bind; `port` 0 picks
    // a free port. `alpacaPort` is the HTTP port announced in the answer,
    // `apiAddress` the address the HTTP API listens on (empty: every
    // address).
    DiscoveryResponder(std::string address, int port, int alpacaPort, std::string apiAddress = {});
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Binds the socket and starts answering. False, with a reason, when the
    // socket cannot be bound or the API's address cannot be read.
    bool start(std::string* error);
    void stop();
    // The bound UDP port (after start).
    int port() const { return boundPort_; }
    // Probes recognised and answered so far.
    unsigned answered() const { return answered_.load(); }

    // True when a datagram is a discovery probe: 16 to 64 bytes, beginning
    // with "alpacadiscovery1".
    static bool isProbe(const char* data, std::size_t size);
    // True when a probe from `sender` is answered from `replyFrom` (null:
    // not known) for an API that listens on `api` (null or a wildcard: on
    // every address). IPv4-mapped IPv6 addresses count as IPv4.
    static bool answers(const sockaddr* sender, const sockaddr* replyFrom, const sockaddr* api);

private:
    void run();

    std::string address_;
    int port_;
    int alpacaPort_;
    std::string apiAddress_;
    // The API's address, resolved at start (ss_family 0: every address).
    sockaddr_storage api_{};
    int boundPort_ = 0;
    int socket_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<unsigned> answered_{0};
};

}  // namespace rotunda::alpaca
