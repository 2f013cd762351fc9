// http_wire.h - HTTP/1.1 spoken byte by byte over a plain TCP socket on
// 127.0.0.1, for the tests and the benchmark of the HTTP layer: requests
// written exactly as given (pipelined, cut short, slow, malformed) and
// replies read one at a time with their Content-Length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace httpwire {

struct WireReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline std::string lowerText(std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
}

class WireClient {
public:
    explicit WireClient(int port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    ~WireClient() { close(); }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;
    WireClient(WireClient&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }
    WireClient& operator=(WireClient&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            pending_ = std::move(o.pending_);
            o.fd_ = -1;
        }
        return *this;
    }

    bool connected() const { return fd_ >= 0; }
    // A send that the server does not take within `ms` fails.
    void setSendTimeout(int ms) {
        timeval t{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Writes all of `bytes`; false when the server has closed.
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next reply, or nothing when none is whole within `timeoutMs`
    // (the connection closed, or the time ran out). A reply to HEAD has no
    // body whatever its Content-Length says: `head`.
    std::optional<WireReply> read(int timeoutMs = 5000, bool head = false) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (auto r = takeReply(head)) return r;
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // True when the server closes the connection within `timeoutMs`
    // (what it still sends is read and dropped).
    bool closedWithin(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }

    // "GET path HTTP/1.1" with Host 127.0.0.1 and the extra header lines.
    static std::string get(const std::string& path, const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }
    static std::string put(const std::string& path, const std::string& form, const std::string& extra = "") {
        return "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
               "\r\n" + extra + "\r\n" + form;
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) return false;
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // A whole reply from the front of what came, skipping interim (1xx)
    // replies.
    std::optional<WireReply> takeReply(bool headOnly) {
        for (;;) {
            const auto end = pending_.find("\r\n\r\n");
            if (end == std::string::npos) return std::nullopt;
            WireReply r;
            const std::string head = pending_.substr(0, end);
            const auto firstEnd = head.find("\r\n");
            const std::string statusLine = head.substr(0, firstEnd);
            if (statusLine.size() < 12) return std::nullopt;
            r.status = std::atoi(statusLine.c_str() + 9);
            std::size_t at = firstEnd == std::string::npos ? head.size() : firstEnd + 2;
            while (at < head.size()) {
                auto lineEnd = head.find("\r\n", at);
                if (lineEnd == std::string::npos) lineEnd = head.size();
                const std::string line = head.substr(at, lineEnd - at);
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    r.headers[lowerText(line.substr(0, colon))] = value;
                }
                at = lineEnd + 2;
            }
            if (r.status >= 100 && r.status < 200) {
                pending_.erase(0, end + 4);
                continue;
            }
            const std::size_t length =
                !headOnly && r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
            if (pending_.size() < end + 4 + length) return std::nullopt;
            r.body = pending_.substr(end + 4, length);
            pending_.erase(0, end + 4 + length);
            return r;
        }
    }

    int fd_ = -1;
    std::string pending_;
};

// The resident set of a process now and at its peak, in KiB, from
// /proc/PID/status (PID 0: this process).
struct Memory {
    long rssKiB = -1;
    long peakKiB = -1;
};

inline Memory memoryOf(int pid = 0) {
    Memory m;
    const std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) m.rssKiB = std::atol(line + 6);
        if (std::strncmp(line, "VmHWM:", 6) == 0) m.peakKiB = std::atol(line + 6);
    }
    std::fclose(f);
    return m;
}

}  // namespace httpwire
