// alpaca_discovery.cpp - UDP discovery responder.
#include "alpaca/alpaca_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace rotunda::alpaca {

namespace {

constexpr std::string_view kProbe = "alpacadiscovery1";
// The probe's whole form: the word, then reserved bytes up to 64.
constexpr std::size_t kProbeMax = 64;

// An address as the responder compares them: IPv4 (IPv4-mapped IPv6
// included) or IPv6.
struct Address {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};

    bool operator==(const Address&) const = default;
    bool wildcard() const {
        for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i)
            if (bytes[i] != 0) return false;
        return true;
    }
    bool loopback() const {
        if (!v6) return bytes[0] == 127;
        in6_addr a{};
        std::memcpy(&a, bytes.data(), 16);
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    bool multicast() const { return v6 && bytes[0] == 0xff; }
};

Address fromV4(const in_addr& a) {
    Address out;
    std::memcpy(out.bytes.data(), &a, 4);
    return out;
}

Address fromV6(const in6_addr& a) {
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        Address out;
        std::memcpy(out.bytes.data(), a.s6_addr + 12, 4);
        return out;
    }
    Address out;
    out.v6 = true;
    std::memcpy(out.bytes.data(), a.s6_addr, 16);
    return out;
}

std::optional<Address> addressOf(const sockaddr* s) {
    if (!s) return std::nullopt;
    if (s->sa_family == AF_INET) return fromV4(reinterpret_cast<const sockaddr_in*>(s)->sin_addr);
    if (s->sa_family == AF_INET6) return fromV6(reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr);
    return std::nullopt;
}

void setOption(int fd, int level, int name) {
    int on = 1;
    ::setsockopt(fd, level, name, &on, sizeof on);
}

// Where a probe arrived, from the control messages of its recvmsg: the
// local address an answer leaves from, and the interface.
struct Arrival {
    std::optional<Address> replyFrom;
    // The raw forms, for the answer's own control message.
    std::optional<in_addr> v4;
    std::optional<in6_addr> v6;
    unsigned interfaceIndex = 0;
};

Arrival arrivalOf(msghdr& message) {
    Arrival a;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // The local address of the packet: for a broadcast, the address
            // of the interface it came in on.
            a.v4 = info.ipi_spec_dst;
            a.replyFrom = fromV4(info.ipi_spec_dst);
            a.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // An IPv4 probe on an IPv6 socket: its IP_PKTINFO tells more
            // (the interface's address for a broadcast).
            if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) continue;
            a.v6 = info.ipi6_addr;
            a.interfaceIndex = info.ipi6_ifindex;
            const Address to = fromV6(info.ipi6_addr);
            // A multicast destination is no address to answer from.
            if (!to.multicast()) a.replyFrom = to;
        }
    }
    return a;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(std::string address, int port, int alpacaPort, std::string apiAddress)
    : address_(std::move(address)), port_(port), alpacaPort_(alpacaPort), apiAddress_(std::move(apiAddress)) {}

// A std::thread destroyed while joinable terminates the program, so the thread has to be stopped
// and joined here.
DiscoveryResponder::~DiscoveryResponder() { stop(); }

bool DiscoveryResponder::isProbe(const char* data, std::size_t size) {
    return size >= kProbe.size() && size <= kProbeMax && std::memcmp(data, kProbe.data(), kProbe.size()) == 0;
}

bool DiscoveryResponder::answers(const sockaddr* sender, const sockaddr* replyFrom, const sockaddr* api) {
    const std::optional<Address> served = addressOf(api);
    if (!served || served->wildcard()) return true;
    // The API serves one address: the answer must leave from it, since the
    // client takes the answer's source for the server's address.
    const std::optional<Address> from = addressOf(replyFrom);
    if (!from || !(*from == *served)) return false;
    if (served->loopback()) {
        const std::optional<Address> who = addressOf(sender);
        return who && who->loopback();
    }
    return true;
}

bool DiscoveryResponder::start(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
        return false;
    };
    if (thread_.joinable()) return true;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    api_ = {};
    if (!apiAddress_.empty()) {
        // The address the HTTP server binds: the first the name gives.
        hints.ai_socktype = SOCK_STREAM;
        int rc = ::getaddrinfo(apiAddress_.c_str(), "0", &hints, &found);
        if (rc != 0 || !found) return fail("the API's address " + apiAddress_ + ": " + ::gai_strerror(rc));
        std::memcpy(&api_, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof api_));
        ::freeaddrinfo(found);
        found = nullptr;
    }

    hints.ai_socktype = SOCK_DGRAM;
    std::string service = std::to_string(port_);
    int rc = ::getaddrinfo(address_.empty() ? nullptr : address_.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return fail("discovery address " + address_ + ": " + ::gai_strerror(rc));

    std::string lastError = "no usable address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // Either lets another Alpaca server on this machine share the port,
        // whichever of the two it set.
        setOption(fd, SOL_SOCKET, SO_REUSEADDR);
        setOption(fd, SOL_SOCKET, SO_REUSEPORT);
        // Where each probe arrived (an IPv6 socket also takes IPv4 probes).
        setOption(fd, IPPROTO_IP, IP_PKTINFO);
        if (ai->ai_family == AF_INET6) setOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            lastError = std::strerror(errno);
            ::close(fd);
            continue;
        }
        socket_ = fd;
        break;
    }
    ::freeaddrinfo(found);
    if (socket_ < 0) return fail("discovery port " + service + ": " + lastError);

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return fail(std::string("discovery socket: ") + std::strerror(errno));
    boundPort_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("discovery wake-up pipe: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
    return true;
}

// Wakes run() through the pipe, joins it, and only then closes the descriptors; closing them
// earlier would leave run() polling numbers the system may have reused. Resetting them to -1 makes
// a second call harmless and lets start() be used again.
void DiscoveryResponder::stop() {
    if (thread_.joinable()) {
        char byte = 1;
        ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
        (void)ignored;
        thread_.join();
    }
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void DiscoveryResponder::run() {
    const std::string answer = "{\"AlpacaPort\":" + std::to_string(alpacaPort_) + "}";
    const auto* api = api_.ss_family == 0 ? nullptr : reinterpret_cast<const sockaddr*>(&api_);
    // One byte more than a probe may have, so that a longer datagram shows.
    char buffer[kProbeMax + 1];
    alignas(cmsghdr) char control[256];
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage from{};
        iovec data{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(socket_, &message, MSG_DONTWAIT);
        if (n < 0) continue;
        if ((message.msg_flags & MSG_TRUNC) || !isProbe(buffer, static_cast<std::size_t>(n))) continue;
        const Arrival arrival = arrivalOf(message);
        sockaddr_storage replyFrom{};
        if (arrival.replyFrom) {
            if (arrival.replyFrom->v6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&replyFrom);
                a->sin6_family = AF_INET6;
                std::memcpy(&a->sin6_addr, arrival.replyFrom->bytes.data(), 16);
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&replyFrom);
                a->sin_family = AF_INET;
                std::memcpy(&a->sin_addr, arrival.replyFrom->bytes.data(), 4);
            }
        }
        if (!answers(reinterpret_cast<const sockaddr*>(&from),
                     arrival.replyFrom ? reinterpret_cast<const sockaddr*>(&replyFrom) : nullptr, api))
            continue;

        // The answer leaves from the address that was judged, whatever
        // route the system would pick to the sender.
        iovec out{const_cast<char*>(answer.data()), answer.size()};
        msghdr reply{};
        reply.msg_name = &from;
        reply.msg_namelen = message.msg_namelen;
        reply.msg_iov = &out;
        reply.msg_iovlen = 1;
        alignas(cmsghdr) char source[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        const bool v4Sender = from.ss_family == AF_INET ||
                              (from.ss_family == AF_INET6 &&
                               IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr));
        if (arrival.replyFrom && v4Sender && arrival.v4) {
            reply.msg_control = source;
            reply.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(&reply);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst = *arrival.v4;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        } else if (arrival.replyFrom && !v4Sender && arrival.v6) {
            reply.msg_control = source;
            reply.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(&reply);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            info.ipi6_addr = *arrival.v6;
            info.ipi6_ifindex = arrival.interfaceIndex;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        // Counted before the answer leaves, so that a client holding the
        // answer sees the count include it.
        answered_.fetch_add(1);
        if (::sendmsg(socket_, &reply, 0) < 0) answered_.fetch_sub(1);
    }
}

}  // namespace rotunda::alpaca
