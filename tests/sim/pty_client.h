// pty_client.h - the test's side of the line: opens the simulator's slave,
// writes raw request bytes and reads raw reply bytes with deadlines.
//
// The frame helper here is written on its own, from the frame layout, so that
// it checks the simulator's framing instead of sharing it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 01, length, command, payload, checksum (bytes 1..end sum to 0 modulo 256).
inline Bytes frame(std::uint8_t command, const Bytes& payload = {}) {
    Bytes f;
    f.reserve(payload.size() + 4);
    f.push_back(0x01);
    f.push_back(static_cast<std::uint8_t>(payload.size() + 2));
    f.push_back(command);
    for (std::uint8_t b : payload) f.push_back(b);
    unsigned sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
    f.push_back(static_cast<std::uint8_t>(-sum & 0xFFu));
    return f;
}

inline bool sumsToZero(const Bytes& f) {
    unsigned sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
    return f.size() >= 4 && (sum & 0xFFu) == 0;
}

struct Status {
    std::uint8_t sh = 0xFF;
    std::uint8_t az = 0xFF;
    unsigned position = 0;
    unsigned homeTicks = 0;
};

class PtyClient {
public:
    explicit PtyClient(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        termios tio{};
        if (::tcgetattr(fd_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~PtyClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Up to `count` bytes; returns early with what came when the deadline passes.
    Bytes read(std::size_t count, std::chrono::milliseconds timeout = 3000ms) {
        Bytes got;
        const auto deadline = Clock::now() + timeout;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) break;
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) break;
            if (p.revents & POLLHUP) hungUp_ = true;
            std::uint8_t buf[64];
            const std::size_t want = std::min(sizeof buf, count - got.size());
            const ssize_t n = ::read(fd_, buf, want);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                hungUp_ = true;
                break;
            }
        }
        return got;
    }

    // Up to `count` bytes as they come: one entry per read that brought
    // some, with the time it did.
    struct Piece {
        Clock::time_point at;
        std::size_t bytes;
    };
    std::vector<Piece> readPieces(std::size_t count, std::chrono::milliseconds timeout = 3000ms) {
        std::vector<Piece> pieces;
        std::size_t got = 0;
        const auto deadline = Clock::now() + timeout;
        while (got < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) break;
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) break;
            std::uint8_t buf[256];
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - got));
            if (n > 0) {
                pieces.push_back({Clock::now(), static_cast<std::size_t>(n)});
                got += static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        return pieces;
    }

    // One reply frame: start byte, length, the rest; empty when it does not come.
    Bytes readFrame(std::chrono::milliseconds timeout = 3000ms) {
        Bytes start = read(1, timeout);
        if (start.size() != 1 || start[0] != 0x01) return {};
        Bytes length = read(1, timeout);
        if (length.size() != 1) return {};
        Bytes rest = read(length[0], timeout);
        Bytes f;
        f.reserve(rest.size() + 2);
        f.push_back(0x01);
        f.push_back(length[0]);
        for (std::uint8_t b : rest) f.push_back(b);
        return f;
    }

    Bytes exchange(const Bytes& request) {
        if (!send(request)) return {};
        return readFrame();
    }

    // One status exchange; false when no good status reply came.
    bool status(Status& s) {
        const Bytes r = exchange(frame(0x07));
        if (r.size() != 10 || r[1] != 8 || r[2] != 0x87 || !sumsToZero(r)) return false;
        s.sh = r[3];
        s.az = r[4];
        s.position = static_cast<unsigned>(r[5]) << 8 | r[6];
        s.homeTicks = static_cast<unsigned>(r[7]) << 8 | r[8];
        return true;
    }

    // Polls the status every few milliseconds until `done` holds or the
    // deadline passes; the last status is left in `s`.
    bool waitStatus(Status& s, const std::function<bool(const Status&)>& done,
                    std::chrono::milliseconds timeout = 10000ms) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (status(s) && done(s)) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Waits for the other side to hang up (POLLHUP, end of file or EIO).
    bool waitHangUp(std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = Clock::now() + timeout;
        while (!hungUp_ && Clock::now() < deadline) read(64, 50ms);
        return hungUp_;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool hungUp_ = false;
};

}  // namespace simtest
