// alpaca_discovery.cpp - UDP discovery responder.
#include "alpaca/alpaca_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace rotunda::alpaca {

namespace {
// Compared byte for byte by isProbe(), so case matters.
constexpr std::string_view kProbe = "alpacadiscovery1";
}

DiscoveryResponder::DiscoveryResponder(std::string address, int port, int alpacaPort, bool loopbackSendersOnly)
    : address_(std::move(address)), port_(port), alpacaPort_(alpacaPort), loopbackSendersOnly_(loopbackSendersOnly) {}

// A std::thread destroyed while joinable terminates the program, so the thread has to be stopped
// and joined here.
DiscoveryResponder::~DiscoveryResponder() { stop(); }

bool DiscoveryResponder::isProbe(const char* data, std::size_t size) {
    // The size test comes first, so memcmp stays within the datagram. The match is exact: the
    // probe has 16 bytes, and one with a trailing newline has 17 and is refused.
    return size == kProbe.size() && std::memcmp(data, kProbe.data(), kProbe.size()) == 0;
}

bool DiscoveryResponder::answers(const sockaddr* sender, bool loopbackSendersOnly) {
    if (!loopbackSendersOnly) return true;
    if (!sender) return false;
    if (sender->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(sender);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (sender->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sender)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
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
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port_);
    // With AI_PASSIVE, a null host yields the wildcard address.
    int rc = ::getaddrinfo(address_.empty() ? nullptr : address_.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return fail("discovery address " + address_ + ": " + ::gai_strerror(rc));

    std::string lastError = "no usable address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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
    // With port_ 0 the system chooses the port at bind, so the number is read back from the
    // socket.
    boundPort_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("discovery wake-up pipe: ") + std::strerror(errno));
    // The thread starts last, because run() reads socket_ and wakePipe_ without a lock.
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
    char buffer[512];
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is looked at before the socket, so stop() takes effect even while probes keep
        // arriving.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        // poll may report a datagram that is dropped before it is read; without MSG_DONTWAIT this
        // call could then block, and stop() would hang in join().
        ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n < 0) continue;
        if (!isProbe(buffer, static_cast<std::size_t>(n))) continue;
        if (!answers(reinterpret_cast<const sockaddr*>(&from), loopbackSendersOnly_)) continue;
        // Counted before the answer leaves, so that a client holding the
        // answer sees the count include it.
        answered_.fetch_add(1);
        ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

}  // namespace rotunda::alpaca
