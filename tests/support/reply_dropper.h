// reply_dropper.h - a proxy on the serial line between the driver and a
// controller (the simulator) that forwards every byte both ways and drops,
// or holds back for a while, one chosen reply.
//
// The driver opens driverPath(), the slave of a pty the proxy holds; the
// proxy opens the controller's port itself. Replies are told apart by
// their frames (start byte, length, command byte): an armed rule strikes
// the Nth reply that carries the reply code of a given request, counted
// from the moment it was armed. A dropped reply never reaches the driver
// (the controller did act on its request: a lost acknowledgement). A held
// reply goes out after its delay, and the replies after it wait behind it,
// as from a controller that answers late.
//
// The proxy keeps the driver's slave open itself, so that the driver may
// close and reopen its port (a reconnection) without the pty hanging up;
// bytes sent meanwhile wait in the pty, as on a serial line, for the
// driver's purge.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace rotunda::test {

class ReplyDropper {
public:
    using Clock = std::chrono::steady_clock;

    struct Rule {
        std::uint8_t request = 0;  // the request's command code, e.g. 0x05 for a goto
        int nth = 1;               // which of its replies, counted from arming
        // Zero: the reply is dropped. Else it is held back this long.
        std::chrono::milliseconds delay{0};
    };

    explicit ReplyDropper(const std::string& controllerPath) {
        if (!driverSide_.ok()) return;
        keeper_ = driverSide_.openSlave(O_RDWR | O_NONBLOCK);
        controller_ = ::open(controllerPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (keeper_ < 0 || controller_ < 0 || ::pipe(wake_) != 0) return;
        // Raw at once: a cooked slave would echo the replies back as if the
        // driver had sent them.
        makeRaw(keeper_);
        makeRaw(controller_);
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~ReplyDropper() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            const char b = 0;
            [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);
            thread_.join();
        }
        for (int fd : {keeper_, controller_, wake_[0], wake_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    ReplyDropper(const ReplyDropper&) = delete;
    ReplyDropper& operator=(const ReplyDropper&) = delete;

    bool ok() const { return ok_; }
    // The port the driver is to open.
    const std::string& driverPath() const { return driverSide_.path(); }

    // The rule strikes once, at the Nth matching reply from now.
    void arm(Rule rule) {
        std::lock_guard<std::mutex> lock(mutex_);
        rule_ = rule;
        armed_ = true;
        struck_ = false;
        delivered_ = false;
        matching_ = 0;
    }
    // Waits until the armed rule has struck (the reply was dropped, or is
    // held back); false after `limit`.
    bool waitStruck(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return signal_.wait_for(lock, limit, [&] { return struck_; });
    }
    // Waits until a held reply has gone to the driver.
    bool waitDelivered(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return signal_.wait_for(lock, limit, [&] { return delivered_; });
    }
    // When the rule struck.
    Clock::time_point struckAt() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return struckAt_;
    }
    // Requests with this command code forwarded to the controller so far.
    int requests(std::uint8_t code) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = requests_.find(code);
        return it == requests_.end() ? 0 : it->second;
    }
    // Replies with this reply code that reached the driver so far.
    int replies(std::uint8_t code) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = replies_.find(code);
        return it == replies_.end() ? 0 : it->second;
    }

private:
    struct Out {
        std::vector<std::uint8_t> bytes;
        Clock::time_point due;
        std::uint8_t code = 0;  // of a whole reply frame; 0 for loose bytes
        bool held = false;
    };

    static void makeRaw(int fd) {
        termios tio{};
        if (::tcgetattr(fd, &tio) != 0) return;
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }

    static void writeAll(int fd, const std::uint8_t* bytes, std::size_t count) {
        while (count > 0) {
            const ssize_t n = ::write(fd, bytes, count);
            if (n > 0) {
                bytes += n;
                count -= static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 10);
            } else {
                return;
            }
        }
    }

    // Frames of whole requests, counted by their command code.
    void countRequests(const std::uint8_t* bytes, std::size_t n) {
        requestBytes_.insert(requestBytes_.end(), bytes, bytes + n);
        while (!requestBytes_.empty()) {
            if (requestBytes_[0] != 0x01) {
                requestBytes_.erase(requestBytes_.begin());
                continue;
            }
            if (requestBytes_.size() < 3) return;
            const std::size_t size = requestBytes_[1] + 2u;
            if (requestBytes_.size() < size) return;
            std::lock_guard<std::mutex> lock(mutex_);
            ++requests_[requestBytes_[2]];
            requestBytes_.erase(requestBytes_.begin(), requestBytes_.begin() + static_cast<std::ptrdiff_t>(size));
        }
    }

    // Queues bytes for the driver behind whatever waits already.
    void queue(std::vector<std::uint8_t> bytes, Clock::time_point due, std::uint8_t code, bool held) {
        if (!out_.empty()) due = std::max(due, out_.back().due);
        out_.push_back({std::move(bytes), due, code, held});
    }

    // Cuts the controller's bytes into frames and decides on each.
    void takeReplies(Clock::time_point now, bool flushPartial) {
        while (!replyBytes_.empty()) {
            if (replyBytes_[0] != 0x01) {
                queue({replyBytes_[0]}, now, 0, false);
                replyBytes_.erase(replyBytes_.begin());
                continue;
            }
            const bool lengthKnown = replyBytes_.size() >= 2;
            const std::size_t size = lengthKnown ? replyBytes_[1] + 2u : 0;
            const bool badLength = lengthKnown && (replyBytes_[1] < 2 || replyBytes_[1] > 14);
            if (badLength || (flushPartial && (!lengthKnown || replyBytes_.size() < size))) {
                // Not a frame (or one cut off): passed on as it came.
                queue({replyBytes_[0]}, now, 0, false);
                replyBytes_.erase(replyBytes_.begin());
                continue;
            }
            if (!lengthKnown || replyBytes_.size() < size || size < 3) return;
            std::vector<std::uint8_t> frame(replyBytes_.begin(),
                                            replyBytes_.begin() + static_cast<std::ptrdiff_t>(size));
            replyBytes_.erase(replyBytes_.begin(), replyBytes_.begin() + static_cast<std::ptrdiff_t>(size));
            const std::uint8_t code = frame[2];
            bool drop = false;
            bool hold = false;
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (armed_ && code == (rule_.request | 0x80) && ++matching_ == rule_.nth) {
                    armed_ = false;
                    struck_ = true;
                    struckAt_ = now;
                    delay = rule_.delay;
                    drop = delay.count() == 0;
                    hold = !drop;
                    signal_.notify_all();
                }
            }
            if (drop) continue;
            queue(std::move(frame), now + delay, code, hold);
        }
    }

    void deliver(Clock::time_point now) {
        while (!out_.empty() && out_.front().due <= now) {
            Out& o = out_.front();
            writeAll(driverSide_.master(), o.bytes.data(), o.bytes.size());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (o.code != 0) ++replies_[o.code];
                if (o.held) {
                    delivered_ = true;
                    signal_.notify_all();
                }
            }
            out_.pop_front();
        }
    }

    void run() {
        std::uint8_t buffer[256];
        Clock::time_point partialSince{};
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
            }
            const auto now = Clock::now();
            int timeout = 20;
            if (!out_.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(out_.front().due - now);
                timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 20));
            }
            pollfd fds[3] = {{driverSide_.master(), POLLIN, 0}, {controller_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int ready = ::poll(fds, 3, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[2].revents & POLLIN) return;
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(driverSide_.master(), buffer, sizeof buffer);
                if (n > 0) {
                    writeAll(controller_, buffer, static_cast<std::size_t>(n));
                    countRequests(buffer, static_cast<std::size_t>(n));
                }
            }
            const auto after = Clock::now();
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::read(controller_, buffer, sizeof buffer);
                if (n > 0) {
                    replyBytes_.insert(replyBytes_.end(), buffer, buffer + n);
                    partialSince = after;
                }
            }
            // A frame whose rest has not come for a while is passed on as
            // loose bytes: the reader deals with it.
            takeReplies(after, !replyBytes_.empty() && after - partialSince > std::chrono::milliseconds(50));
            deliver(after);
        }
    }

    PtyPair driverSide_;
    int keeper_ = -1;
    int controller_ = -1;
    int wake_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;

    // The proxy thread's own.
    std::vector<std::uint8_t> requestBytes_;
    std::vector<std::uint8_t> replyBytes_;
    std::deque<Out> out_;

    mutable std::mutex mutex_;
    std::condition_variable signal_;
    bool stopping_ = false;
    Rule rule_;
    bool armed_ = false;
    bool struck_ = false;
    bool delivered_ = false;
    int matching_ = 0;
    Clock::time_point struckAt_{};
    std::map<std::uint8_t, int> requests_;
    std::map<std::uint8_t, int> replies_;
};

}  // namespace rotunda::test
