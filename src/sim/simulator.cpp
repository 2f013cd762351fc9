// simulator.cpp - the controller's serial side on a pty, served by one thread.
//
// The thread sleeps in epoll_pwait2() on the pty master and a wake-up pipe,
// with a timeout for the next thing due: a paced reply byte (or, with an
// adapter, the packet it hands on), a request whose last byte has had its
// wire time, a stale partial frame, a change of the dome model, or the
// return of the port after a hang-up. A paced exchange wakes it once for
// each reply byte, so what a wake-up costs is most of what the simulator
// costs: the descriptors stay registered (no poll set to build and tear
// down each time), and the master is read only when it has input.
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "sim/dome_model.h"
#include "sim/fault_injector.h"

namespace rotunda::sim {
namespace {

using protocol::Command;

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A partial frame whose start byte came this long ago without the rest is
// dropped, so one lost byte cannot hold up the frames behind it.
constexpr milliseconds kStaleFrame{500};
// Bound of unsent output (a client that never reads must not grow it forever).
constexpr std::size_t kMaxOutput = 64 * 1024;
// Timer slack of the simulator's thread. The kernel's default (50 us) would
// let every paced byte leave up to that much after its wire time, so the
// simulated line would be slower than the wire it stands for.
constexpr unsigned long kTimerSlackNs = 1000;

std::string hex(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
    std::string s;
    char buf[4];
    for (std::size_t i = from; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

// Request payload size of every command served; -1 for an unknown code.
int payloadSize(std::uint8_t code) {
    switch (static_cast<Command>(code)) {
        case Command::AbortAzimuth:
        case Command::FindHome:
        case Command::Status:
        case Command::SyncMode:
        case Command::Init:
            return 0;
        case Command::Shutter:
        case Command::SetDebounce:
            return 1;
        case Command::SetTicksPerRev:
            return 2;
        case Command::Goto:
        case Command::SetPark:
        case Command::SetParkedCharging:
            return 3;
    }
    return -1;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string validate(const Options& o) {
    if (o.encoderTicks < 1 || o.encoderTicks > 65535) return "encoder ticks must be 1..65535";
    if (o.ticksPerRev < 1 || o.ticksPerRev > 65535) return "ticks per revolution must be 1..65535";
    if (o.homeRaw >= o.encoderTicks) return "home sensor position must be below the encoder ticks";
    if (o.startRaw >= o.encoderTicks) return "start position must be below the encoder ticks";
    if (!(o.degreesPerSecond > 0.0) || !std::isfinite(o.degreesPerSecond)) return "speed must be above 0";
    if (!(o.shutterSeconds >= 0.0) || !std::isfinite(o.shutterSeconds)) return "shutter time must be 0 or more";
    if (o.firmware > 255) return "firmware byte must be 0..255";
    if (o.parkTicks > 65535) return "park ticks must be 0..65535";
    if (o.debounceMs > 2550) return "debounce time must be 0..2550 ms";
    if (o.baud == 0) return "baud rate must be above 0";
    if (o.adapterLatencyMs > 255) return "adapter latency must be 0..255 ms";
    if (o.adapterBufferBytes < 1 || o.adapterBufferBytes > 4096) return "adapter buffer must be 1..4096 bytes";
    for (const FaultRule& r : o.faults) {
        if (!(r.rate >= 0.0 && r.rate <= 1.0)) return "fault rates must be 0..1";
    }
    return {};
}

struct InByte {
    std::uint8_t value;
    TimePoint arrived;  // when it was read from the master
    TimePoint done;     // when its last bit would have arrived on the wire
};

struct Request {
    std::vector<std::uint8_t> bytes;
    TimePoint complete;
};

struct OutByte {
    std::uint8_t value;
    TimePoint due;
    bool last;  // the last byte of a reply
};

}  // namespace

struct Simulator::Impl {
    explicit Impl(const Options& o) : opt(o), faults(o.seed, o.faults) {}

    // Fixed after start.
    Options opt;
    nanoseconds byteTime{0};

    mutable std::mutex mu;
    std::condition_variable cv;
    std::thread thread;
    bool serving = false;
    bool stopping = false;

    int master = -1;
    int slaveHold = -1;  // keeps the slave side alive between clients
    int wake[2] = {-1, -1};
    int epoll = -1;      // the wake-up pipe and, while the port is up, the master
    int watchedMaster = -1;         // the master registered with epoll
    std::uint32_t watchedEvents = 0;  // and what is asked of it
    bool masterReady = true;        // the master may have input (or an error) to take
    std::string ptsName;
    bool portUp = false;
    TimePoint restoreAt{};

    TimePoint t0{};
    std::optional<DomeModel> model;
    FaultInjector faults;
    Stats stats;
    std::uint64_t lateReplies = 0;
    std::ofstream log;

    std::deque<InByte> in;
    TimePoint inLineFree{};
    std::deque<Request> requests;
    std::deque<OutByte> out;
    TimePoint outLineFree{};
    bool outBlocked = false;
    // The adapter: when it last handed on a packet, and the bytes of a
    // packet it handed on that the client's side has not taken yet.
    TimePoint adapterSent{};
    std::size_t adapterPending = 0;

    bool openPort(std::string* error);
    void watchMaster();
    void closePort();
    bool updateLink(std::string* error);
    void removeLink();
    void logLine(TimePoint now, char dir, const std::string& text);

    void run();
    void readInput(TimePoint now);
    void parse(TimePoint now);
    void handle(const Request& request, TimePoint now);
    void enqueue(const std::vector<std::uint8_t>& bytes, TimePoint ready);
    bool adapter() const { return opt.adapterLatencyMs > 0; }
    std::size_t releasable(TimePoint now) const;
    TimePoint nextRelease() const;
    void flushOutput(TimePoint now);
    void hangUp(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
};

// ---------------------------------------------------------------- port & link

bool Simulator::Impl::openPort(std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        closeFd(slaveHold);
        closeFd(master);
        return false;
    };
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail("posix_openpt");
    if (::grantpt(master) != 0) return fail("grantpt");
    if (::unlockpt(master) != 0) return fail("unlockpt");
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return fail("ptsname_r");
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");

    // Raw line on the slave side; the simulator keeps one slave descriptor
    // open so that the master never reports a hang-up between two clients.
    slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slaveHold < 0) return fail("open slave");
    termios tio{};
    if (::tcgetattr(slaveHold, &tio) != 0) return fail("tcgetattr");
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B19200);
    ::cfsetospeed(&tio, B19200);
    tio.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(slaveHold, TCSANOW, &tio) != 0) return fail("tcsetattr");

    ptsName = name;
    portUp = true;
    masterReady = true;  // read what may already wait
    ++stats.portsOpened;
    return true;
}

// Registers the master with epoll, asking for input and, while a reply is
// held back by a full pty, for room. A new master (after a hang-up) is
// added; the old one left epoll when it was closed.
void Simulator::Impl::watchMaster() {
    const std::uint32_t events = EPOLLIN | (outBlocked ? EPOLLOUT : 0u);
    if (watchedMaster == master && watchedEvents == events) return;
    epoll_event e{};
    e.events = events;
    e.data.fd = master;
    const int op = watchedMaster == master ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll, op, master, &e) != 0) {
        // Not watched: the loop then reads the master at every pass.
        watchedMaster = -1;
        masterReady = true;
        return;
    }
    watchedMaster = master;
    watchedEvents = events;
}

void Simulator::Impl::closePort() {
    closeFd(slaveHold);
    closeFd(master);
    watchedMaster = -1;  // closing it took it out of epoll
    portUp = false;
    in.clear();
    requests.clear();
    out.clear();
    outBlocked = false;
    adapterPending = 0;
}

// Points the link at the current slave: a new symlink beside it, renamed over
// whatever is there, so the path is never half made.
bool Simulator::Impl::updateLink(std::string* error) {
    if (opt.link.empty()) return true;
    const std::string tmp = opt.link + ".new." + std::to_string(::getpid()) + "." +
                            std::to_string(reinterpret_cast<std::uintptr_t>(this));
    ::unlink(tmp.c_str());
    if (::symlink(ptsName.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), opt.link.c_str()) != 0) {
        if (error) *error = "link " + opt.link + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

void Simulator::Impl::removeLink() {
    if (opt.link.empty()) return;
    char target[256];
    const ssize_t n = ::readlink(opt.link.c_str(), target, sizeof target - 1);
    if (n < 0) return;
    target[n] = '\0';
    if (ptsName == target) ::unlink(opt.link.c_str());
}

void Simulator::Impl::logLine(TimePoint now, char dir, const std::string& text) {
    if (!log.is_open()) return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%11.6f", std::chrono::duration<double>(now - t0).count());
    log << stamp << ' ' << dir << ' ' << text << '\n';
    log.flush();
}

// ------------------------------------------------------------------ the loop

void Simulator::Impl::run() {
    // Signals of the process are for the embedding program's threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Byte deadlines to the microsecond (this thread only).
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);

    std::unique_lock lock(mu);
    serving = true;
    cv.notify_all();
    while (!stopping) {
        const TimePoint now = Clock::now();
        if (!portUp && now >= restoreAt) {
            std::string err;
            if (openPort(&err) && updateLink(&err)) {
                logLine(now, '#', "port back at " + ptsName);
            } else {
                logLine(now, '#', "port not back yet: " + err);
                closePort();
                restoreAt = now + milliseconds(100);
            }
        }
        if (portUp && masterReady) {
            masterReady = watchedMaster != master;  // unwatched: read at every pass
            readInput(now);
        }
        parse(now);
        // A request is served as of the moment its last byte arrived, however
        // late this thread gets to it: so the thread need not wake for it, and
        // wakes for the first byte of its reply instead.
        while (!requests.empty() && requests.front().complete <= now) {
            const Request r = std::move(requests.front());
            requests.pop_front();
            model->advance(r.complete);
            handle(r, r.complete);
        }
        model->advance(now);
        if (portUp) flushOutput(now);
        if (portUp) watchMaster();

        const std::optional<TimePoint> next = nextDeadline();
        timespec ts{};
        timespec* timeout = nullptr;
        if (next) {
            const auto wait = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(*next - now));
            ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
            ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
            timeout = &ts;
        }
        lock.unlock();
        epoll_event events[2];
        const int rc = ::epoll_pwait2(epoll, events, 2, timeout, nullptr);
        lock.lock();
        for (int i = 0; i < rc; ++i) {
            if (events[i].data.fd == wake[0]) {
                char drain[64];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            } else if (portUp && events[i].data.fd == master) {
                if (events[i].events & EPOLLERR) {
                    // The master failed under us: start over on a fresh pty.
                    const TimePoint t = Clock::now();
                    logLine(t, '#', "port error, reopening");
                    closePort();
                    restoreAt = t;
                } else {
                    masterReady = true;  // input; room for output is found by the flush at every pass
                }
            }
        }
    }
}

std::optional<TimePoint> Simulator::Impl::nextDeadline() const {
    std::optional<TimePoint> next = model->nextEvent();
    auto consider = [&](TimePoint t) {
        if (!next || t < *next) next = t;
    };
    if (!portUp) consider(restoreAt);
    // Its reply's first byte leaves the wire one byte time after it (at
    // the earliest); the request is served then.
    if (!requests.empty()) consider(requests.front().complete + (opt.pacing ? byteTime : nanoseconds(0)));
    if (!out.empty() && !outBlocked) consider(nextRelease());
    if (!in.empty() && in.front().value == protocol::StartByte) consider(in.front().arrived + kStaleFrame);
    return next;
}

void Simulator::Impl::readInput(TimePoint now) {
    std::uint8_t buf[256];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                // Bytes follow each other on the wire one byte time apart.
                const TimePoint done = opt.pacing ? std::max(now, inLineFree) + byteTime : now;
                inLineFree = done;
                in.push_back({buf[i], now, done});
            }
            stats.bytesIn += static_cast<std::uint64_t>(n);
            // Less than asked for: that was all. More that comes wakes the
            // loop again.
            if (static_cast<std::size_t>(n) < sizeof buf) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            logLine(now, '#', std::string("read failed: ") + std::strerror(errno) + ", reopening");
            closePort();
            restoreAt = now;
        }
        return;
    }
}

// Frames out of the input: hunt for the start byte, check the length bounds,
// wait for the whole frame, test the checksum. A frame that fails is dropped
// one byte at a time, so a good frame hidden in it is still found.
void Simulator::Impl::parse(TimePoint now) {
    auto dropFront = [&] {
        in.pop_front();
        ++stats.discardedBytes;
    };
    while (!in.empty()) {
        if (in.front().value != protocol::StartByte) {
            dropFront();
            continue;
        }
        if (in.size() < 2) {
            if (now - in.front().arrived >= kStaleFrame) dropFront();
            break;
        }
        const std::uint8_t length = in[1].value;
        if (length < protocol::MinLength || length > protocol::MaxLength) {
            dropFront();
            continue;
        }
        const std::size_t size = length + 2u;
        if (in.size() < size) {
            if (now - in.front().arrived >= kStaleFrame) {
                dropFront();
                continue;
            }
            break;
        }
        Request r;
        r.bytes.reserve(size);
        for (std::size_t i = 0; i < size; ++i) r.bytes.push_back(in[i].value);
        if (!protocol::checksumHolds(r.bytes)) {
            dropFront();
            continue;
        }
        r.complete = in[size - 1].done;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        requests.push_back(std::move(r));
    }
}

void Simulator::Impl::handle(const Request& request, TimePoint now) {
    ++stats.framesIn;
    if (log.is_open()) logLine(now, '>', hex(request.bytes));
    const std::uint8_t code = request.bytes[2];
    const std::size_t payloadLen = request.bytes.size() - 4;
    const std::uint8_t* p = request.bytes.data() + 3;
    const int expected = payloadSize(code);
    if (expected < 0 || static_cast<std::size_t>(expected) != payloadLen) {
        ++stats.unanswered;
        logLine(now, '#', expected < 0 ? "unknown command, no reply" : "wrong payload size, no reply");
        return;
    }
    const auto command = static_cast<Command>(code);
    if ((command == Command::SetDebounce || command == Command::SetParkedCharging) && model->firmware() < 4) {
        ++stats.unanswered;
        logLine(now, '#', "not served by this firmware, no reply");
        return;
    }

    const ReplyFaults f = faults.decide(stats.framesIn, command == Command::FindHome);
    auto count = [&](FaultKind kind) { ++stats.faults[static_cast<std::size_t>(kind)]; };

    std::vector<std::uint8_t> payload;
    auto u16 = [](const std::uint8_t* b) { return static_cast<unsigned>(b[0]) << 8 | b[1]; };
    switch (command) {
        case Command::AbortAzimuth: model->abortAzimuth(now); break;
        case Command::FindHome:
            model->findHome(now, f.homeError);
            if (f.homeError) {
                count(FaultKind::HomeError);
                logLine(now, '#', "homing will fail");
            }
            break;
        case Command::Goto: model->gotoCounter(now, p[0], u16(p + 1)); break;
        case Command::Shutter: model->shutter(now, p[0]); break;
        case Command::Status: {
            model->advance(now);
            const unsigned c = model->counter();
            const unsigned h = model->homeTicks();
            payload = {static_cast<std::uint8_t>(model->shStatus(now)), static_cast<std::uint8_t>(model->azStatus()),
                       static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c),
                       static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
            break;
        }
        case Command::SyncMode: model->syncMode(); break;
        case Command::SetTicksPerRev: model->setTicksPerRev(now, u16(p)); break;
        case Command::Init: payload = {static_cast<std::uint8_t>(model->firmware())}; break;
        case Command::SetPark: model->setPark(now, p[0], u16(p + 1)); break;
        case Command::SetDebounce: model->setDebounce(p[0]); break;
        case Command::SetParkedCharging: model->setParkedCharging(p[0] != 0, u16(p + 1)); break;
    }

    const protocol::Frame built = protocol::buildFrame(protocol::replyCode(code), payload);
    std::vector<std::uint8_t> reply(built.begin(), built.end());
    if (f.hangUp) {
        count(FaultKind::HangUp);
        hangUp(now);
        return;
    }
    if (f.silence) {
        count(FaultKind::Silence);
        ++stats.unanswered;
        logLine(now, '#', "silence: no reply to " + hex(request.bytes));
        return;
    }
    std::string note;
    if (f.corruption) {
        faults.corrupt(reply, *f.corruption);
        count(*f.corruption);
        note += std::string(" ; ") + std::string(faultName(*f.corruption));
    }
    std::size_t noiseLen = 0;
    if (f.noise) {
        std::vector<std::uint8_t> junk = faults.noise(opt.noiseBytes);
        noiseLen = junk.size();
        reply.insert(reply.begin(), junk.begin(), junk.end());
        count(FaultKind::Noise);
        note += " ; noise " + std::to_string(noiseLen);
    }
    TimePoint ready = request.complete;
    if (f.late) {
        ++lateReplies;
        const bool longer = opt.lateLongEvery > 0 && lateReplies % opt.lateLongEvery == 0;
        const unsigned lateMs = longer ? opt.lateLongMs : opt.lateMs;
        ready += milliseconds(lateMs);
        count(FaultKind::Late);
        note += " ; late " + std::to_string(lateMs) + " ms";
    }
    enqueue(reply, ready);
    ++stats.framesOut;
    if (log.is_open()) logLine(now, '<', hex(reply) + note);
}

// Reply bytes with their deadlines: paced, each leaves when its last bit would
// have left the wire, one byte time after the byte before it.
void Simulator::Impl::enqueue(const std::vector<std::uint8_t>& bytes, TimePoint ready) {
    if (bytes.empty()) return;
    if (out.size() + bytes.size() > kMaxOutput) {
        logLine(ready, '#', "output full, reply dropped");
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        TimePoint due = ready;
        if (opt.pacing) {
            due = std::max(ready, outLineFree) + byteTime;
            outLineFree = due;
        } else if (!out.empty()) {
            due = std::max(ready, out.back().due);
        }
        out.push_back({bytes[i], due, i + 1 == bytes.size()});
    }
}

// How many of the queued bytes go to the client now. Without an adapter,
// every byte whose wire time has passed. With one, the bytes that have
// come off the wire wait in its buffer and go as one packet when the
// buffer is full or the latency timer runs out (nextRelease). The packet
// holds what had come by the time it was due, however late this thread
// gets to it, so the packets are those of the adapter, not of the
// simulator's scheduling.
std::size_t Simulator::Impl::releasable(TimePoint now) const {
    if (adapterPending > 0) return adapterPending;
    if (out.empty()) return 0;
    const TimePoint at = adapter() ? nextRelease() : now;
    if (now < at) return 0;
    const std::size_t cap = adapter() ? opt.adapterBufferBytes : 256;
    std::size_t n = 0;
    while (n < out.size() && n < cap && out[n].due <= at) ++n;
    return n;
}

// When the next bytes are due to go: the first byte's wire time, or with
// an adapter its next packet: the latency timer runs from the first byte
// it holds (or from the last packet, if that byte came while it went), and
// a full buffer goes when its last byte comes.
TimePoint Simulator::Impl::nextRelease() const {
    if (!adapter() || adapterPending > 0) return out.front().due;
    TimePoint t = std::max(out.front().due, adapterSent) + milliseconds(opt.adapterLatencyMs);
    if (out.size() >= opt.adapterBufferBytes) t = std::min(t, out[opt.adapterBufferBytes - 1].due);
    return t;
}

void Simulator::Impl::flushOutput(TimePoint now) {
    outBlocked = false;
    std::uint8_t buf[256];
    for (std::size_t n = releasable(now); n > 0; n = releasable(now)) {
        if (adapter() && adapterPending == 0) {
            adapterPending = n;  // one packet, handed on as a whole
            // When it was due, not when this thread got round to it: the
            // next byte's timer starts from there, as in the adapter.
            adapterSent = nextRelease();
        }
        const std::size_t chunk = std::min(n, sizeof buf);
        for (std::size_t i = 0; i < chunk; ++i) buf[i] = out[i].value;
        const ssize_t w = ::write(master, buf, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                outBlocked = true;
                return;
            }
            logLine(now, '#', std::string("write failed: ") + std::strerror(errno) + ", output dropped");
            out.clear();
            adapterPending = 0;
            return;
        }
        for (ssize_t i = 0; i < w; ++i) {
            if (out.front().last) ++stats.repliesDone;
            out.pop_front();
        }
        if (adapterPending > 0) adapterPending -= static_cast<std::size_t>(w);
        stats.bytesOut += static_cast<std::uint64_t>(w);
    }
}

// The port goes away like an unplugged adapter: the master is closed, so the
// client's slave reads a hang-up, and the link disappears with it (the old pts
// name may soon belong to another program's pty). A new pty comes up after the
// delay and the link is made again.
void Simulator::Impl::hangUp(TimePoint now) {
    logLine(now, '#', "hang-up, port back in " + std::to_string(opt.hangupMs) + " ms");
    removeLink();
    closePort();
    restoreAt = now + milliseconds(opt.hangupMs);
}

// ------------------------------------------------------------------ facade

Simulator::Simulator(Options options) : options_(std::move(options)) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string* error) {
    if (impl_) {
        if (error) *error = "already running";
        return false;
    }
    if (std::string msg = validate(options_); !msg.empty()) {
        if (error) *error = msg;
        return false;
    }
    if (!options_.link.empty()) {
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(options_.link, ec);
        if (!ec && std::filesystem::exists(st) && !std::filesystem::is_symlink(st)) {
            if (error) *error = "link " + options_.link + " exists and is not a symlink";
            return false;
        }
    }
    auto impl = std::make_unique<Impl>(options_);
    impl->byteTime = nanoseconds(static_cast<long long>(std::llround(10.0e9 / options_.baud)));
    impl->t0 = Clock::now();
    impl->model.emplace(options_, impl->t0);
    impl->inLineFree = impl->outLineFree = impl->t0;

    auto cleanup = [&](const std::string& msg) {
        if (error) *error = msg;
        impl->closePort();
        closeFd(impl->wake[0]);
        closeFd(impl->wake[1]);
        closeFd(impl->epoll);
        return false;
    };
    if (!options_.logPath.empty()) {
        impl->log.open(options_.logPath, std::ios::out | std::ios::trunc);
        if (!impl->log.is_open()) return cleanup("cannot open log " + options_.logPath);
    }
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return cleanup(std::string("pipe: ") + std::strerror(errno));
    impl->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (impl->epoll < 0) return cleanup(std::string("epoll: ") + std::strerror(errno));
    {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = impl->wake[0];
        if (::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->wake[0], &e) != 0)
            return cleanup(std::string("epoll: ") + std::strerror(errno));
    }
    std::string err;
    if (!impl->openPort(&err)) return cleanup(err);
    if (!impl->updateLink(&err)) return cleanup(err);
    impl->logLine(impl->t0, '#', "serving on " + impl->ptsName);
    if (impl->adapter())
        impl->logLine(impl->t0, '#',
                      "adapter: latency " + std::to_string(options_.adapterLatencyMs) + " ms, buffer " +
                          std::to_string(options_.adapterBufferBytes) + " bytes");

    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        impl->removeLink();
        return cleanup(std::string("thread: ") + e.what());
    }
    {
        std::unique_lock lock(impl->mu);
        impl->cv.wait(lock, [&] { return impl->serving; });
    }
    impl_ = std::move(impl);
    return true;
}

void Simulator::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    const char byte = 1;
    [[maybe_unused]] ssize_t w = ::write(impl_->wake[1], &byte, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->removeLink();
    impl_->closePort();
    closeFd(impl_->wake[0]);
    closeFd(impl_->wake[1]);
    closeFd(impl_->epoll);
    impl_->log.close();
    impl_.reset();
}

bool Simulator::running() const { return impl_ != nullptr; }

std::string Simulator::slavePath() const {
    if (!options_.link.empty()) return options_.link;
    if (!impl_) return {};
    std::lock_guard lock(impl_->mu);
    return impl_->ptsName;
}

Stats Simulator::stats() const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->mu);
    return impl_->stats;
}

State Simulator::state() const {
    State s;
    if (!impl_) return s;
    std::lock_guard lock(impl_->mu);
    const TimePoint now = Clock::now();
    impl_->model->advance(now);
    impl_->model->fill(s, now);
    s.portUp = impl_->portUp;
    s.slavePath = impl_->ptsName;
    return s;
}

void Simulator::setFaults(const FaultRules& rules) {
    options_.faults = rules;
    if (!impl_) return;
    std::lock_guard lock(impl_->mu);
    impl_->faults.setRules(rules, impl_->stats.framesIn);
}

void Simulator::setFault(FaultKind kind, const FaultRule& rule) {
    options_.faults[static_cast<std::size_t>(kind)] = rule;
    if (!impl_) return;
    std::lock_guard lock(impl_->mu);
    impl_->faults.setRule(kind, rule, impl_->stats.framesIn);
}

}  // namespace rotunda::sim
