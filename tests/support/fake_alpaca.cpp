// fake_alpaca.cpp - the fake devices' server: one thread polling the
// listener, the connections and a wake-up pipe. Requests are parsed just
// enough for an Alpaca client (request line, Content-Length, query or form
// fields); connections are kept alive.
#include "support/fake_alpaca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace rotunda::test {

namespace {

// Undoes form encoding byte by byte: "+" gives a space and "%2F" gives 2 * 16 + 15 = 47, a slash.
// A "%" without two characters after it is copied as it stands.
std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            const auto hex = [](char h) {
                return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            };
            const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            // With a bad hex digit just the "%" is copied. The index does not skip ahead, so the
            // next two characters are read again in their own right.
            if (hi < 0 || lo < 0) {
                out += s[i];
                continue;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays inside its value.
// "a=1&b" gives a as "1" and b as an empty string. Empty pairs are skipped, and a repeated name
// keeps its last value.
std::map<std::string, std::string> parseFields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const auto eq = pair.find('=');
        if (!pair.empty()) fields[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return fields;
}

// Changes ASCII letters only, independent of the locale. Paths, header names and the Connected
// value go through it to be compared without regard to case.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// answerRaw() accepts any status, so a code not listed here still needs some text for the status
// line.
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

// The server thread and the test's threads share this. The mutex guards the devices, the flags,
// the counters and, once the thread runs, listenFd. conns has no lock: it belongs to the server
// thread until the destructor has joined it.
struct FakeAlpaca::Impl {
    // Two kinds of fault. With raw unset, number and message go out as an Alpaca error in a 200
    // reply; with raw set, status and body are sent as given and the other two are ignored.
    struct Fault {
        bool raw = false;
        int number = 0;
        std::string message;
        int status = 200;
        std::string body;
    };
    // Requests look members up in lower case, so values and faults must be stored under lower-case
    // names to be found.
    struct Device {
        int number = 0;
        std::map<std::string, nlohmann::json> values;
        std::map<std::string, Fault> faults;
        std::map<std::string, int> counts;
        std::map<std::string, std::map<std::string, std::string>> lastFields;
    };
    struct Conn {
        int fd = -1;
        // Bytes received but not yet used: possibly part of a request, possibly several requests
        // in a row.
        std::string in;
    };

    mutable std::mutex mutex;
    std::map<std::string, Device> devices;
    bool hanging = false;
    // A wish set by refuse(); the server thread carries it out when it is next woken.
    bool refusing = false;
    int total = 0;
    std::uint32_t serverTransaction = 0;

    int port = 0;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::vector<Conn> conns;
    std::thread thread;

    // With 0 the system picks a free port, which getsockname then reads back into port. resume()
    // passes the earlier port instead, so that addresses already handed out keep working.
    int listenOn(int wanted) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw std::runtime_error(std::string("fake Alpaca: socket: ") + std::strerror(errno));
        // Lets resume() bind the same port again while closed connections still linger on it in
        // the kernel.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(wanted));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
            // Saved first, because close() may overwrite errno before the message is built.
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(std::string("fake Alpaca: cannot listen on 127.0.0.1: ") + std::strerror(e));
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    }

    // Wakes the poll in run(). The pipe does not block, so this may be called with the mutex held;
    // if the pipe is full, the bytes already in it do the waking and the failed write doesn't
    // matter.
    void poke() {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }

    // The reply to one request, or nothing while hanging.
    std::optional<std::string> answer(const std::string& method, const std::string& target, const std::string& body) {
        std::string path = target, query;
        if (const auto q = target.find('?'); q != std::string::npos) {
            path = target.substr(0, q);
            query = target.substr(q + 1);
        }
        const auto fields = parseFields(method == "PUT" ? body : query);
        // Held until the reply is built, so a set() or failWith() from the test falls wholly
        // before or wholly after a request.
        std::lock_guard lock(mutex);
        // Counted ahead of every check, so bad paths and requests left hanging are included.
        ++total;
        const auto respond = [&](int status, const std::string& type, const std::string& text) {
            return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: keep-alive\r\n\r\n" + text;
        };
        // /api/v1/<type>/<n>/<member>
        std::vector<std::string> parts;
        // Starts at 1 to skip the leading slash. The <= keeps an empty last part:
        // "/api/v1/telescope/0/" still gives five parts, the fifth being "".
        for (std::size_t s = 1; s <= path.size();) {
            std::size_t e = path.find('/', s);
            if (e == std::string::npos) e = path.size();
            parts.push_back(path.substr(s, e - s));
            s = e + 1;
        }
        if (parts.size() != 5 || parts[0] != "api" || parts[1] != "v1") {
            if (hanging) return std::nullopt;
            return respond(404, "text/plain", "no such path " + path);
        }
        const std::string type = lower(parts[2]), member = lower(parts[4]);
        auto d = devices.find(type);
        // The number is compared as text, so "00" does not match device 0.
        if (d == devices.end() || parts[3] != std::to_string(d->second.number)) {
            if (hanging) return std::nullopt;
            return respond(404, "text/plain", "no such device " + type + "/" + parts[3]);
        }
        Device& dev = d->second;
        // Recorded before the hanging check, so a test can see that a request arrived even though
        // it gets no reply.
        ++dev.counts[member];
        dev.lastFields[member] = fields;
        if (hanging) return std::nullopt;

        nlohmann::json reply;
        auto it = fields.find("ClientTransactionID");
        std::uint32_t clientTransaction = 0;
        // A missing, non-numeric or out-of-range id is echoed as 0 instead of failing the request.
        if (it != fields.end()) try {
                clientTransaction = static_cast<std::uint32_t>(std::stoul(it->second));
            } catch (...) {
            }
        reply["ClientTransactionID"] = clientTransaction;
        reply["ServerTransactionID"] = ++serverTransaction;
        reply["ErrorNumber"] = 0;
        reply["ErrorMessage"] = "";
        const auto alpacaError = [&](int number, const std::string& message) {
            reply["ErrorNumber"] = number;
            reply["ErrorMessage"] = message;
            return respond(200, "application/json", reply.dump());
        };
        // Faults come before the normal handling, so a PUT to a faulted "connected" leaves the
        // stored value unchanged, and a fault also shows while the device is disconnected.
        if (auto f = dev.faults.find(member); f != dev.faults.end()) {
            if (f->second.raw) return respond(f->second.status, "application/json", f->second.body);
            return alpacaError(f->second.number, f->second.message);
        }
        // Only "connected" changes state. Other PUTs succeed without touching the values; what
        // they carried can be read through lastFields().
        if (method == "PUT") {
            if (member == "connected") {
                auto c = fields.find("Connected");
                if (c == fields.end()) return respond(400, "text/plain", "Connected is missing");
                dev.values["connected"] = lower(c->second) == "true";
            }
            return respond(200, "application/json", reply.dump());
        }
        auto v = dev.values.find(member);
        if (v == dev.values.end()) return alpacaError(0x400, member + " is not implemented by this fake");
        // These members can be read while disconnected; the others answer 0x407 until "connected"
        // is true again. That value must stay a JSON boolean, since get<bool>() throws on other
        // types.
        const bool standing = member == "connected" || member == "name" || member == "description" ||
                              member == "driverinfo" || member == "driverversion" || member == "interfaceversion";
        if (!standing && !dev.values["connected"].get<bool>()) return alpacaError(0x407, "Not connected");
        reply["Value"] = v->second;
        return respond(200, "application/json", reply.dump());
    }

    // Later connections move down one place, so indexes and references into conns are stale after
    // this call.
    void closeConn(std::size_t i) {
        ::close(conns[i].fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // Takes one read's worth of bytes and answers each request that is now complete. After closing
    // the connection it steps i back and returns at once, because the reference c no longer holds;
    // the caller must not use i as an index afterwards.
    void serveConn(std::size_t& i) {
        char buf[4096];
        const ssize_t n = ::recv(conns[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            closeConn(i--);
            return;
        }
        Conn& c = conns[i];
        c.in.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            const auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                // Limits a header that never ends.
                if (c.in.size() > 65536) closeConn(i--);
                return;
            }
            const std::string head = c.in.substr(0, end);
            std::size_t length = 0;
            const std::string lowHead = lower(head);
            // The leading line break ties the match to the start of a header line. The searched
            // text is 17 characters long, so the number is read from just behind the colon; stoul
            // skips the blank and stops at the line's end.
            if (const auto cl = lowHead.find("\r\ncontent-length:"); cl != std::string::npos) {
                try {
                    length = std::stoul(lowHead.substr(cl + 17));
                } catch (...) {
                    closeConn(i--);
                    return;
                }
            }
            // The body is not all here yet. With the header ending at 100 and a length of 5, 109
            // bytes are needed; the buffer is kept and parsed anew after the next read.
            if (c.in.size() < end + 4 + length) return;
            const std::string body = c.in.substr(end + 4, length);
            // Removed before answering, so that a request left hanging is not taken up again and
            // any following request moves to the front.
            c.in.erase(0, end + 4 + length);
            // For "PUT /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters
            // from 4 on.
            const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
            const std::string method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
            const auto reply = answer(method, target, body);
            if (!reply) continue;  // hanging: read, never answered
            std::size_t sent = 0;
            while (sent < reply->size()) {
                // The socket does not block, so a send may take part of the reply or none; the
                // loop waits for room and goes on from sent. MSG_NOSIGNAL turns a vanished client
                // into an error return instead of a SIGPIPE that would end the test program.
                const ssize_t w = ::send(c.fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
                if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                    pollfd p{c.fd, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    continue;
                }
                if (w <= 0) {
                    closeConn(i--);
                    return;
                }
                sent += static_cast<std::size_t>(w);
            }
        }
    }

    // The poll set is rebuilt each round: the wake-up pipe at 0, the listener at 1, connections
    // from 2 on.
    void run() {
        while (!stop) {
            std::vector<pollfd> fds;
            fds.push_back({wake[0], POLLIN, 0});
            int listener;
            {
                std::lock_guard lock(mutex);
                // Copied under the lock because resume() sets it from another thread. While
                // refusing it is -1, an entry that poll ignores.
                listener = listenFd;
            }
            fds.push_back({listener, POLLIN, 0});
            for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
            if (fds[0].revents) {
                char drain[64];
                // Reads until the pipe is empty, so several pokes count as one wake-up.
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
                std::lock_guard lock(mutex);
                // The sockets are closed here and not in refuse(), so none disappears while this
                // thread is polling or serving it.
                if (refusing && listenFd >= 0) {
                    ::close(listenFd);
                    listenFd = -1;
                    for (Conn& c : conns) ::close(c.fd);
                    conns.clear();
                }
                continue;  // the set of sockets may have changed
            }
            if (listener >= 0 && (fds[1].revents & POLLIN)) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) conns.push_back({fd, {}});
            }
            for (std::size_t k = 2; k < fds.size(); ++k) {
                if (!fds[k].revents) continue;
                // Searched by descriptor, since connections closed earlier in this round have
                // shifted the indexes.
                for (std::size_t i = 0; i < conns.size(); ++i)
                    if (conns[i].fd == fds[k].fd) {
                        serveConn(i);
                        break;
                    }
            }
        }
    }
};

FakeAlpaca::FakeAlpaca() : FakeAlpaca(Options{}) {}

FakeAlpaca::FakeAlpaca(Options options) : impl_(std::make_unique<Impl>()) {
    const auto common = [](const std::string& what) {
        return std::map<std::string, nlohmann::json>{{"connected", true},
                                                     {"name", "Fake " + what},
                                                     {"description", "A fake " + what + " for tests"},
                                                     {"driverinfo", "fake_alpaca"},
                                                     {"driverversion", "1.0"},
                                                     {"interfaceversion", 3}};
    };
    if (options.telescope) {
        Impl::Device d;
        d.number = options.telescopeNumber;
        d.values = common("telescope");
        d.values.insert({{"altitude", 45.0},
                         {"azimuth", 180.0},
                         {"sideofpier", 0},
                         {"declination", 0.0},
                         {"rightascension", 12.0},
                         {"siderealtime", 12.0},
                         {"sitelatitude", 50.0},
                         {"slewing", false}});
        impl_->devices["telescope"] = d;
    }
    if (options.safetyMonitor) {
        Impl::Device d;
        d.number = options.safetyMonitorNumber;
        d.values = common("safety monitor");
        d.values["issafe"] = true;
        impl_->devices["safetymonitor"] = d;
    }
    if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("fake Alpaca: pipe: ") + std::strerror(errno));
    // Listening before the thread starts means address() is valid as soon as the constructor
    // returns, and an early client waits in the backlog.
    impl_->listenFd = impl_->listenOn(0);
    port_ = impl_->port;
    impl_->thread = std::thread([this] { impl_->run(); });
}

FakeAlpaca::~FakeAlpaca() {
    // Set before the poke, so the woken thread sees it and leaves its loop. The sockets are closed
    // only after the join, when nothing else uses them.
    impl_->stop = true;
    impl_->poke();
    impl_->thread.join();
    for (auto& c : impl_->conns) ::close(c.fd);
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

std::string FakeAlpaca::address(const std::string& type) const {
    std::lock_guard lock(impl_->mutex);
    auto d = impl_->devices.find(type);
    if (d == impl_->devices.end()) throw std::invalid_argument("fake Alpaca: no device " + type);
    return "127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(d->second.number);
}

// Adds the member if the device lacks it, which makes it readable by clients. An unknown device
// throws.
void FakeAlpaca::set(const std::string& type, const std::string& member, nlohmann::json value) {
    std::lock_guard lock(impl_->mutex);
    auto d = impl_->devices.find(type);
    if (d == impl_->devices.end()) throw std::invalid_argument("fake Alpaca: no device " + type);
    d->second.values[member] = std::move(value);
}

// Gives the stored value, whatever fault is set; null for an unknown device or member.
nlohmann::json FakeAlpaca::get(const std::string& type, const std::string& member) const {
    std::lock_guard lock(impl_->mutex);
    auto d = impl_->devices.find(type);
    if (d == impl_->devices.end()) return nullptr;
    auto v = d->second.values.find(member);
    return v == d->second.values.end() ? nlohmann::json() : v->second;
}

// Replaces an earlier fault on the same member, raw or not, and lasts until clearFault(). An
// unknown device throws std::out_of_range from at().
void FakeAlpaca::failWith(const std::string& type, const std::string& member, int errorNumber, std::string message) {
    std::lock_guard lock(impl_->mutex);
    Impl::Fault f;
    f.number = errorNumber;
    f.message = std::move(message);
    impl_->devices.at(type).faults[member] = f;
}

void FakeAlpaca::answerRaw(const std::string& type, const std::string& member, int httpStatus, std::string body) {
    std::lock_guard lock(impl_->mutex);
    Impl::Fault f;
    f.raw = true;
    f.status = httpStatus;
    f.body = std::move(body);
    impl_->devices.at(type).faults[member] = f;
}

void FakeAlpaca::clearFault(const std::string& type, const std::string& member) {
    std::lock_guard lock(impl_->mutex);
    impl_->devices.at(type).faults.erase(member);
}

// Needs no wake-up, as the flag is read with each request. Requests swallowed meanwhile stay
// unanswered after hang(false).
void FakeAlpaca::hang(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->hanging = on;
}

void FakeAlpaca::refuse() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->refusing = true;
    }
    impl_->poke();
    // Returns once the listener is closed, so that the next connect is refused.
    for (int i = 0; i < 2000; ++i) {
        {
            // The lock is released between tries so the server thread can take it. That thread
            // closes the listener and the connections under one lock, so seeing -1 here means both
            // are done.
            std::lock_guard lock(impl_->mutex);
            if (impl_->listenFd < 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("fake Alpaca: the listener did not close");
}

void FakeAlpaca::resume() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->listenFd >= 0) return;
    // Cleared before the poke, or the woken thread would close the new listener again. The poke
    // makes the thread poll that listener now instead of after its timeout of up to a second.
    impl_->refusing = false;
    impl_->listenFd = impl_->listenOn(port_);
    impl_->poke();
}

int FakeAlpaca::requests(const std::string& type, const std::string& member) const {
    std::lock_guard lock(impl_->mutex);
    auto d = impl_->devices.find(type);
    if (d == impl_->devices.end()) return 0;
    auto c = d->second.counts.find(member);
    return c == d->second.counts.end() ? 0 : c->second;
}

int FakeAlpaca::totalRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->total;
}

// Field names keep the case the client sent, and values are decoded. Each request replaces the
// whole set; with no request so far the result is empty.
std::map<std::string, std::string> FakeAlpaca::lastFields(const std::string& type, const std::string& member) const {
    std::lock_guard lock(impl_->mutex);
    auto d = impl_->devices.find(type);
    if (d == impl_->devices.end()) return {};
    auto f = d->second.lastFields.find(member);
    return f == d->second.lastFields.end() ? std::map<std::string, std::string>{} : f->second;
}

}  // namespace rotunda::test
