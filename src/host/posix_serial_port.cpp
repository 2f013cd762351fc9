// posix_serial_port.cpp - raw termios serial port with one-deadline reads.
#include "host/posix_serial_port.h"
#include "host/serial_sys.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

namespace rotunda::host {

// --- the real system calls ---------------------------------------------------

namespace {
// What the calling thread has called (SerialSys::threadCounts).
thread_local SerialSys::Counts calls;
}  // namespace

SerialSys::Counts SerialSys::threadCounts() { return calls; }

int SerialSys::open(const char* path, int flags) {
    ++calls.others;
    return ::open(path, flags);
}
int SerialSys::close(int fd) {
    ++calls.others;
    return ::close(fd);
}
ssize_t SerialSys::read(int fd, void* buffer, std::size_t count) {
    ++calls.reads;
    return ::read(fd, buffer, count);
}
ssize_t SerialSys::write(int fd, const void* buffer, std::size_t count) {
    ++calls.writes;
    return ::write(fd, buffer, count);
}
int SerialSys::poll(pollfd* fds, nfds_t count, std::int64_t timeoutNs) {
    ++calls.polls;
    if (timeoutNs < 0) return ::ppoll(fds, count, nullptr, nullptr);
    const timespec t{static_cast<time_t>(timeoutNs / 1'000'000'000), static_cast<long>(timeoutNs % 1'000'000'000)};
    return ::ppoll(fds, count, &t, nullptr);
}
int SerialSys::tcgetattr(int fd, termios* attributes) {
    ++calls.attributes;
    return ::tcgetattr(fd, attributes);
}
int SerialSys::tcsetattr(int fd, int when, const termios* attributes) {
    ++calls.attributes;
    return ::tcsetattr(fd, when, attributes);
}
int SerialSys::tcdrain(int fd) {
    ++calls.drains;
    return ::tcdrain(fd);
}
int SerialSys::tcflush(int fd, int queues) {
    ++calls.flushes;
    return ::tcflush(fd, queues);
}
int SerialSys::claimExclusive(int fd) {
    ++calls.ioctls;
    return ::ioctl(fd, TIOCEXCL);
}
int SerialSys::releaseExclusive(int fd) {
    ++calls.ioctls;
    return ::ioctl(fd, TIOCNXCL);
}
int SerialSys::flock(int fd, int operation) {
    ++calls.others;
    return ::flock(fd, operation);
}
int SerialSys::bytesAvailable(int fd, int* count) {
    ++calls.ioctls;
    return ::ioctl(fd, FIONREAD, count);
}
int SerialSys::sleepFor(std::int64_t ns) {
    ++calls.sleeps;
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    return ::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}
std::int64_t SerialSys::monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int SerialSys::serialFlags(int fd, int* flags) {
    ++calls.ioctls;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return -1;
    *flags = info.flags;
    return 0;
}
int SerialSys::setSerialFlags(int fd, int flags) {
    calls.ioctls += 2;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return -1;
    info.flags = flags;
    return ::ioctl(fd, TIOCSSERIAL, &info);
}
long SerialSys::timerSlackNs() {
    ++calls.prctls;
    return ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
}
int SerialSys::setTimerSlackNs(unsigned long ns) {
    ++calls.prctls;
    return ::prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0);
}

std::shared_ptr<SerialSys> SerialSys::real() {
    static const std::shared_ptr<SerialSys> instance = std::make_shared<SerialSys>();
    return instance;
}

// --- baud rates --------------------------------------------------------------

bool baudRateToSpeed(std::uint64_t baudRate, speed_t& speed) {
    struct Rate {
        std::uint64_t rate;
        speed_t speed;
    };
    static constexpr Rate rates[] = {
        {50, B50},         {75, B75},           {110, B110},         {134, B134},
        {150, B150},       {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200}, {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},
#endif
#ifdef B576000
        {576000, B576000},
#endif
#ifdef B921600
        {921600, B921600},
#endif
#ifdef B1000000
        {1000000, B1000000},
#endif
#ifdef B1152000
        {1152000, B1152000},
#endif
#ifdef B1500000
        {1500000, B1500000},
#endif
#ifdef B2000000
        {2000000, B2000000},
#endif
#ifdef B2500000
        {2500000, B2500000},
#endif
#ifdef B3000000
        {3000000, B3000000},
#endif
#ifdef B3500000
        {3500000, B3500000},
#endif
#ifdef B4000000
        {4000000, B4000000},
#endif
    };
    for (const Rate& r : rates) {
        if (r.rate == baudRate) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

// --- the port ----------------------------------------------------------------

namespace {
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerDs = 100 * kNsPerMs;

// A VTIME wait is a timer of the kernel's timer wheel: it may end up to an
// eighth of its length late, and a tick early. It is used only where it
// ends before the read's deadline however late it comes; the rest of the
// time is waited in poll(), whose timer is precise.
constexpr std::int64_t kTickNs = 20 * kNsPerMs;
bool vtimeFits(unsigned char deciseconds, std::int64_t leftNs) {
    return deciseconds > 0 && deciseconds * kNsPerDs * 9 / 8 + kTickNs <= leftNs;
}
// The longest VTIME that fits `leftNs`, 0 for none.
unsigned char vtimeFor(std::int64_t leftNs) {
    const std::int64_t ds = (leftNs - kTickNs) * 8 / 9 / kNsPerDs;
    return static_cast<unsigned char>(std::clamp<std::int64_t>(ds, 0, 255));
}
// The VTIME set on open: it fits the driver's 5000 ms reads.
constexpr unsigned char kOpenVtime = 40;

// A read that took longer than this waited for its first byte: one that
// finds bytes there returns within microseconds.
std::int64_t waitThresholdNs(std::int64_t byteNs) { return std::max<std::int64_t>(byteNs / 8, 20'000); }

// The learned turnaround moves down by one step after each guess that found
// its bytes there, and up by kEarlyShare - 1 steps after one that came
// early, so that about one guess in kEarlyShare comes early: the guess
// stays that close to the bytes' arrival. Guesses early in a row move it
// up twice as far each time (up to 2^kDoublings times), so that a
// controller that has become slower is followed within a few replies; a
// long run of guesses that were not early (twice the share's) moves it
// down twice as far for each further share's run, so that one that has
// become faster is followed within a few hundred.
constexpr std::int64_t kEarlyShare = 32;
constexpr int kDoublings = 6;
std::int64_t guessStepNs(std::int64_t byteNs) { return std::max<std::int64_t>(byteNs / 4096, 100); }
// A learned turnaround longer than this is not slept out: the reply is
// waited for in a blocking read. Beside such a wait the wake-up a guess
// saves is small, and a turnaround learned from one reply that came late
// (a controller busy once, a fault) would otherwise hold back every reply
// after it by as much, since a guess that finds its bytes there cannot
// tell how long they have been there.
std::int64_t guessLimitNs(std::int64_t byteNs) { return std::max<std::int64_t>(16 * byteNs, 5'000'000); }
// A reply's first read takes its first two bytes together, and waits half
// a character more for them: too early costs a wake-up for each of the
// two, too late delays nothing of a longer reply.
constexpr std::int64_t kReplyHeadBytes = 2;
// Evidence that the line brings bytes one at a time (a wait that ended
// with one byte) or in packets (with three or more), kept within this.
constexpr int kTrickleEvidence = 3;

// The seam for which this thread's timer slack has been set. The real
// seam is one instance, so on the real system calls it is set once a
// thread; a test's seam of its own gets it set as well (held weakly: a new
// seam at the address of a gone one is another seam).
thread_local std::weak_ptr<SerialSys> slackSetFor;
}  // namespace

PosixSerialPort::PosixSerialPort() : PosixSerialPort(SerialSys::real()) {}

PosixSerialPort::PosixSerialPort(std::shared_ptr<SerialSys> sys) : sys_(std::move(sys)), line_(std::make_unique<termios>()) {
    if (!sys_) sys_ = SerialSys::real();
}

PosixSerialPort::~PosixSerialPort() { close(); }

void PosixSerialPort::setObserver(std::shared_ptr<LineObserver> observer) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    observer_ = std::move(observer);
    observed_.store(observer_ != nullptr, std::memory_order_release);
}

std::shared_ptr<LineObserver> PosixSerialPort::observer() const {
    std::lock_guard<std::mutex> lock(observerMutex_);
    return observer_;
}

std::shared_ptr<LineObserver> PosixSerialPort::currentObserver() const {
    if (!observed_.load(std::memory_order_acquire)) return nullptr;
    return observer();
}

void PosixSerialPort::notifySent(const unsigned char* bytes, std::size_t count) {
    if (!observed_.load(std::memory_order_relaxed)) return;
    if (auto o = currentObserver()) o->sent(bytes, count);
}

void PosixSerialPort::notifyReceived(const unsigned char* bytes, std::size_t count) {
    if (!observed_.load(std::memory_order_relaxed)) return;
    if (auto o = currentObserver()) o->received(bytes, count);
}

void PosixSerialPort::notifyRestarted() {
    if (!observed_.load(std::memory_order_relaxed)) return;
    if (auto o = currentObserver()) o->restarted();
}

int PosixSerialPort::fail(int result, const std::string& what, int error) {
    lastError_ = portName_.empty() ? what : portName_ + ": " + what;
    if (error != 0) {
        lastError_ += ": ";
        lastError_ += std::strerror(error);
    }
    return result;
}

int PosixSerialPort::open(const char* portName, const std::uint64_t& baudRate, const Parity& parity,
                          void* /*reserved*/) {
    // A second open replaces the first: the old descriptor is closed first.
    close();
    lastError_.clear();
    portName_ = portName ? portName : "";
    if (!portName || !*portName) return fail(BadArgument, "no port name given");

    speed_t speed{};
    if (!baudRateToSpeed(baudRate, speed))
        return fail(BadSettings, "unsupported baud rate " + std::to_string(baudRate));

    // Read as the plain integer it arrives as: a plug-in built elsewhere
    // may pass a value outside the enumeration.
    std::underlying_type_t<Parity> parityValue{};
    std::memcpy(&parityValue, &parity, sizeof parityValue);
    tcflag_t parityFlags = 0;
    switch (parityValue) {
        case ParityNone: break;
        case ParityOdd: parityFlags = PARENB | PARODD; break;
        case ParityEven: parityFlags = PARENB; break;
#ifdef CMSPAR
        case ParityMark: parityFlags = PARENB | PARODD | CMSPAR; break;
        case ParitySpace: parityFlags = PARENB | CMSPAR; break;
#endif
        default: return fail(BadSettings, "unsupported parity " + std::to_string(parityValue));
    }

    int fd = -1;
    do {
        fd = sys_->open(portName, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(OpenFailed, "cannot open", errno);

    bool claimed = false;
    auto abandon = [&](int result, const std::string& what, int error) {
        if (claimed) sys_->releaseExclusive(fd);
        sys_->close(fd);
        return fail(result, what, error);
    };

    // The lock first: it is what tells another program of ours that the
    // port is taken (TIOCEXCL does not stop a privileged one).
    int rc;
    do {
        rc = sys_->flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) return abandon(Busy, "the port is in use by another program", 0);
        return abandon(OpenFailed, "cannot lock", error);
    }

    termios tio{};
    if (sys_->tcgetattr(fd, &tio) != 0) return abandon(OpenFailed, "not a terminal device", errno);

    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
#ifdef CMSPAR
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    tio.c_cflag |= CS8 | CLOCAL | CREAD | parityFlags;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    if (parityFlags != 0) tio.c_iflag |= INPCK;
    // VMIN 0 and a VTIME: a read of the blocking descriptor returns as
    // soon as a byte is there, or when VTIME has run out. On the
    // non-blocking one "no data" stays EAGAIN (with VTIME 0 too it would be
    // a read of 0 bytes, which must mean end of file).
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = kOpenVtime;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return abandon(BadSettings, "unsupported baud rate " + std::to_string(baudRate), 0);
    do {
        rc = sys_->tcsetattr(fd, TCSANOW, &tio);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return abandon(BadSettings, "cannot set the line settings", errno);

    // tcsetattr succeeds when any one change took; make sure the speed did.
    termios check{};
    if (sys_->tcgetattr(fd, &check) != 0) return abandon(OpenFailed, "cannot read back the line settings", errno);
    if (::cfgetospeed(&check) != speed)
        return abandon(BadSettings, "the device refused baud rate " + std::to_string(baudRate), 0);

    // The descriptor that waits: a second open of the same terminal, made
    // blocking (the line is CLOCAL now, so the open does not wait for a
    // carrier). Through /proc the open reaches the very device the first
    // one has, whatever happens to the name meanwhile. Without it the port
    // waits in poll() instead.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int waitFd = -1;
    do {
        waitFd = sys_->open(self.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (waitFd < 0 && errno == EINTR);

    if (sys_->claimExclusive(fd) != 0) {
        const int error = errno;
        if (waitFd >= 0) sys_->close(waitFd);
        return abandon(OpenFailed, "cannot claim the port", error);
    }
    claimed = true;

    askLowLatency(fd);
    fd_ = fd;
    waitFd_ = waitFd;
    *line_ = tio;
    vtime_ = tio.c_cc[VTIME];
    aheadBegin_ = aheadEnd_ = 0;
    forgetArrivals();
    // Another device, perhaps: what was learned of the last one goes.
    sentUntilNs_ = flushedUntilNs_ = 0;
    turnaroundNs_ = 0;
    turnaroundKnown_ = false;
    lineTrickles_ = 0;
    earlyRun_ = 0;
    onTimeRun_ = 0;
    notifyRestarted();
    // Start bit, eight data bits, the parity bit if any, one stop bit.
    const std::int64_t bits = parityFlags != 0 ? 11 : 10;
    byteNs_ = bits * 1'000'000'000 / static_cast<std::int64_t>(baudRate);
    return Ok;
}

// A USB-serial adapter holds received bytes until its latency timer runs
// out (16 ms by default) or its buffer fills; in low-latency mode its
// driver sets the timer to 1 ms. Devices without the setting (a
// pseudo-terminal, a driver without TIOCGSERIAL) are used as they are.
void PosixSerialPort::askLowLatency(int fd) {
    lowLatency_ = false;
    restoreLowLatency_ = false;
    int flags = 0;
    if (sys_->serialFlags(fd, &flags) != 0) {
        lowLatencyText_ = std::string("off: the device has no low-latency mode (") + std::strerror(errno) + ")";
        return;
    }
    if (flags & ASYNC_LOW_LATENCY) {
        lowLatency_ = true;
        lowLatencyText_ = "on (it was on already)";
        return;
    }
    if (sys_->setSerialFlags(fd, static_cast<int>(static_cast<unsigned>(flags) | ASYNC_LOW_LATENCY)) != 0) {
        lowLatencyText_ = std::string("off: the serial driver refused it (") + std::strerror(errno) + ")";
        return;
    }
    int check = 0;
    if (sys_->serialFlags(fd, &check) != 0 || !(check & ASYNC_LOW_LATENCY)) {
        lowLatencyText_ = "off: the serial driver does not keep it";
        return;
    }
    lowLatency_ = true;
    restoreLowLatency_ = true;
    lowLatencyText_ = "on";
}

// Puts the flag back as the port found it: only the one bit, so that a
// change someone else made meanwhile stays. A device that went away
// cannot be asked; that is no failure of the close.
void PosixSerialPort::restoreLowLatency() {
    if (restoreLowLatency_) {
        int flags = 0;
        if (sys_->serialFlags(fd_, &flags) == 0 && (flags & ASYNC_LOW_LATENCY))
            sys_->setSerialFlags(fd_, static_cast<int>(static_cast<unsigned>(flags) & ~ASYNC_LOW_LATENCY));
    }
    restoreLowLatency_ = false;
    lowLatency_ = false;
    lowLatencyText_ = "off: the port is not open";
}

int PosixSerialPort::close() {
    if (fd_ < 0) return Ok;
    // The exclusive claim belongs to the terminal, not to the descriptor: on
    // a device whose other end stays open (a pseudo-terminal, a USB adapter
    // held by another program) it would outlive the close and make our own
    // reopen fail as "busy". Drop it first. Closing the descriptor drops the
    // lock. close() is not retried on EINTR: on Linux the descriptor is gone
    // either way.
    // Bytes flush() was asked to send may still be on their way by the
    // line's clock: they go before the port lets go of the line.
    if (sys_->monotonicNs() < flushedUntilNs_) {
        int rc;
        do {
            rc = sys_->tcdrain(fd_);
        } while (rc != 0 && errno == EINTR);
    }
    flushedUntilNs_ = sentUntilNs_ = 0;
    restoreLowLatency();
    sys_->releaseExclusive(fd_);
    if (waitFd_ >= 0) sys_->close(waitFd_);
    sys_->close(fd_);
    fd_ = waitFd_ = -1;
    aheadBegin_ = aheadEnd_ = 0;
    notifyRestarted();
    return Ok;
}

bool PosixSerialPort::isOpen() const { return fd_ >= 0; }

// The bytes written leave the line at its rate from the moment they were
// written; the port knows when the last of them has gone without asking
// the kernel to wait for it. What must come after them waits for that
// moment where it matters (read, purge, close).
int PosixSerialPort::flush() {
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    flushedUntilNs_ = std::max(flushedUntilNs_, sentUntilNs_);
    return Ok;
}

void PosixSerialPort::forgetArrivals() {
    arrivalSeen_ = false;
    arrivalPredicted_ = false;
    replyAwaited_ = false;
    replyBytes_ = 0;
}

int PosixSerialPort::purge() {
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    // The bytes read ahead go with the kernel's: one ioctl for both.
    aheadBegin_ = aheadEnd_ = 0;
    forgetArrivals();  // what was arriving is gone
    // Flushed bytes still on their way by the line's clock are sent, as
    // after a drain: only the input is discarded then.
    const int queues = sys_->monotonicNs() < flushedUntilNs_ ? TCIFLUSH : TCIOFLUSH;
    if (sys_->tcflush(fd_, queues) != 0) return fail(IoError, "cannot discard the queues", errno);
    notifyRestarted();
    return Ok;
}

int PosixSerialPort::bytesWaitingToBeRead(std::uint64_t& count) {
    count = 0;
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    int n = 0;
    if (sys_->bytesAvailable(fd_, &n) != 0) return fail(IoError, "cannot count the waiting bytes", errno);
    count = (n > 0 ? static_cast<std::uint64_t>(n) : 0) + (aheadEnd_ - aheadBegin_);
    return Ok;
}

// Waits until the descriptor shows one of `events` or a hang-up, or the
// deadline passes. Returns Ok with the events seen, TimedOut, or IoError.
int PosixSerialPort::waitFor(short events, std::int64_t deadlineNs, short& revents) {
    for (;;) {
        const std::int64_t now = sys_->monotonicNs();
        if (now >= deadlineNs) return TimedOut;
        pollfd p{fd_, events, 0};
        const int rc = sys_->poll(&p, 1, deadlineNs - now);
        if (rc < 0) {
            if (errno == EINTR) continue;  // the deadline is kept, not restarted
            return fail(IoError, "poll failed", errno);
        }
        if (rc == 0) continue;  // the loop head decides whether time is up
        revents = p.revents;
        return Ok;
    }
}

// VMIN stays 0; VTIME bounds a wait of the blocking descriptor for its
// first byte. It is changed only when a read's timeout is too short for
// the one in force, so the driver's reads, all with one timeout, never
// change it.
int PosixSerialPort::setWaitTime(unsigned char deciseconds) {
    if (deciseconds == vtime_) return Ok;
    termios tio = *line_;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = deciseconds;
    int rc;
    do {
        rc = sys_->tcsetattr(fd_, TCSANOW, &tio);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EIO) return fail(HungUp, "the device went away", EIO);
        return fail(IoError, "cannot set the wait time", errno);
    }
    *line_ = tio;
    vtime_ = deciseconds;
    return Ok;
}

// The line-time sleeps end half a character or less from a byte's
// arrival, and the kernel's default slack of 50 us is more than that from
// 115200 baud up (43 us there). A thread that reads the line gets a fine
// slack once, at its first read, and keeps it: setting it and putting it
// back around every sleep cost two system calls a sleep.
void PosixSerialPort::fineTimerSlack() {
    if (!slackSetFor.owner_before(sys_) && !sys_.owner_before(slackSetFor) && !slackSetFor.expired()) return;
    slackSetFor = sys_;
    const long slack = sys_->timerSlackNs();
    if (slack < 0 || slack > static_cast<long>(kLineTimerSlackNs)) sys_->setTimerSlackNs(kLineTimerSlackNs);
}

// Hands out up to `count` bytes of what was read ahead.
int PosixSerialPort::takeAhead(unsigned char* out, std::uint64_t count) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, aheadEnd_ - aheadBegin_));
    if (n == 0) return 0;
    std::memcpy(out, ahead_ + aheadBegin_, n);
    aheadBegin_ += n;
    if (aheadBegin_ == aheadEnd_) aheadBegin_ = aheadEnd_ = 0;
    notifyReceived(out, n);
    return static_cast<int>(n);
}

// One read of the kernel's input into the (empty) read-ahead buffer: on
// the blocking descriptor with `wait` (it returns at the first byte, or
// when VTIME runs out), else on the non-blocking one (what is there).
// Returns the number of bytes (0: none, or the wait ran out), or minus the
// failure's result code.
int PosixSerialPort::fill(bool wait) {
    const int fd = wait ? waitFd_ : fd_;
    const std::int64_t before = wait ? sys_->monotonicNs() : 0;
    for (;;) {
        const ssize_t n = sys_->read(fd, ahead_ + aheadEnd_, kAheadBytes - aheadEnd_);
        if (n > 0) {
            aheadEnd_ += static_cast<std::size_t>(n);
            if (replyAwaited_) replyBytes_ += n;
            return static_cast<int>(n);
        }
        if (n == 0) {
            // Silence for VTIME, or end of file. Only a wait that had its
            // time can have run out; anything sooner is a hang-up.
            if (wait && sys_->monotonicNs() - before >= vtime_ * kNsPerDs - kTickNs) return 0;
            return -fail(HungUp, "end of file: the device went away");
        }
        if (errno == EINTR) {
            if (wait) return 0;  // the caller waits again within the deadline
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno == EIO) return -fail(HungUp, "the device went away", EIO);
        return -fail(IoError, "read failed", errno);
    }
}

// Waits for input within the deadline and reads it ahead: one blocking
// read while its VTIME ends before the deadline, else poll() to the
// deadline and a read. As fill(); 0 also when the wait ran out.
int PosixSerialPort::waitAndFill(std::int64_t deadlineNs, bool& firstWait) {
    const std::int64_t left = deadlineNs - sys_->monotonicNs();
    bool blocking = waitFd_ >= 0 && vtimeFits(vtime_, left);
    if (waitFd_ >= 0 && !blocking && firstWait && vtimeFor(left) > 0) {
        if (const int r = setWaitTime(vtimeFor(left)); r != Ok) return -r;
        blocking = true;
    }
    firstWait = false;  // the wait time may follow a read's timeout once
    if (blocking) return fill(true);
    short revents = 0;
    const int waited = waitFor(POLLIN, deadlineNs, revents);
    if (waited == TimedOut) return 0;  // the caller's deadline check takes the last look
    if (waited != Ok) return -waited;
    if (revents & POLLNVAL) return -fail(IoError, "the descriptor is not valid");
    if (!(revents & POLLIN)) return -fail(HungUp, "the other side hung up");  // POLLHUP or POLLERR alone
    return fill(false);
}

// Where the port knows when the bytes asked for are due:
//   * the first bytes of the reply to a request, one learned turnaround
//     after the request's end, on a line that brings bytes one at a time;
//   * the rest of a frame whose latest byte came (or was due) less than
//     two character times ago: the missing bytes follow one character
//     time apart. Two or more: one sleep for all of them.
PosixSerialPort::Guess PosixSerialPort::planSleep(std::uint64_t missing, std::int64_t now, std::int64_t& dueNs,
                                                  std::int64_t& replyBytesDue) const {
    if (byteNs_ <= 0) return Guess::None;
    const std::int64_t wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(missing, 1u << 20));
    if (replyAwaited_ && replyBytes_ == 0) {
        if (!guessing()) return Guess::None;
        if (wanted < kReplyHeadBytes) {
            replyBytesDue = kReplyHeadBytes;
            dueNs = replyByteDue(kReplyHeadBytes) + byteNs_ / 2;
            return dueNs > now ? Guess::Head : Guess::None;
        }
        replyBytesDue = wanted;
        dueNs = replyByteDue(wanted);
        return dueNs > now ? Guess::Reply : Guess::None;
    }
    if (wanted < 2 || !arrivalSeen_ || now - lastArrivalNs_ >= 2 * byteNs_) return Guess::None;
    dueNs = lastArrivalNs_ + wanted * byteNs_;
    replyBytesDue = replyBytes_ + wanted;
    return arrivalPredicted_ ? Guess::Rest : Guess::Frame;
}

bool PosixSerialPort::guessing() const {
    return turnaroundKnown_ && lineTrickles_ > 0 && turnaroundNs_ <= guessLimitNs(byteNs_);
}

// After the read that followed a sleep planned from the learned turnaround
// (or after a wait for a reply's first byte, while nothing is guessed):
// moves the turnaround towards what the line showed. `complete`: the
// reply's bytes the plan had due were there.
void PosixSerialPort::learn(Guess guess, int n, std::int64_t waitedNs, bool complete, std::int64_t now) {
    // Nothing came (the wait ran out, a signal): nothing to learn; a
    // silent line leaves the guess as it was.
    if (n <= 0) return;
    const bool waited = waitedNs > waitThresholdNs(byteNs_);
    const bool guessing = this->guessing();
    if (waited) {
        // Seen arriving: n == 1 is a line that brings bytes one at a time.
        if (n == 1) lineTrickles_ = std::min(lineTrickles_ + 1, kTrickleEvidence);
        if (n >= 3) lineTrickles_ = std::max(lineTrickles_ - 1, -kTrickleEvidence);
    }
    if (guess == Guess::None) {
        // Not guessing yet: a reply's first bytes seen arriving show its
        // turnaround. The quickest one seen is kept: a first guess too
        // early costs a wake-up, one too late would hold the bytes back.
        if (guessing || !waited || !replyAwaited_ || replyBytes_ != n) return;
        const std::int64_t seen = std::max<std::int64_t>(0, now - requestEndNs_ - (n - 1) * byteNs_);
        turnaroundNs_ = turnaroundKnown_ ? std::min(turnaroundNs_, seen) : seen;
        turnaroundKnown_ = true;
        return;
    }
    if (guess == Guess::Frame) return;
    const std::int64_t step = guessStepNs(byteNs_);
    if (waited || !complete) {
        // Early: up, further for each early guess in a row.
        turnaroundNs_ += (kEarlyShare - 1) * step << std::min(earlyRun_, kDoublings);
        ++earlyRun_;
        onTimeRun_ = 0;
        return;
    }
    // The bytes were there: this reply's first came at least as many
    // character times before now as there are bytes. More than half a
    // character before the learned turnaround is a line that has become
    // faster, not the scatter of its replies: the guess follows at once.
    const std::int64_t atMost = now - requestEndNs_ - (replyBytes_ - 1) * byteNs_;
    if (atMost < turnaroundNs_ - byteNs_ / 2) turnaroundNs_ = std::max<std::int64_t>(0, atMost);
    // The first read's half character to spare says nothing finer; a
    // guess for a whole part moves down a step.
    if (guess == Guess::Head) return;
    earlyRun_ = 0;
    ++onTimeRun_;
    const int doublings = static_cast<int>(std::clamp<std::int64_t>(onTimeRun_ / kEarlyShare - 1, 0, kDoublings));
    turnaroundNs_ = std::max<std::int64_t>(0, turnaroundNs_ - (step << doublings));
}

int PosixSerialPort::read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
                          const std::uint64_t& timeoutMs) {
    bytesRead = 0;
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    if (count == 0) return Ok;
    if (!destination) return fail(BadArgument, "no destination buffer");

    auto* out = static_cast<unsigned char*>(destination);
    bytesRead += static_cast<std::uint64_t>(takeAhead(out, count));
    if (bytesRead == count) return Ok;

    fineTimerSlack();
    const std::uint64_t maxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNsPerMs / 2);
    // Right after a flush the timeout counts from when the flushed bytes
    // have left the line, as it did from the end of a drain.
    const std::int64_t start = std::max(sys_->monotonicNs(), flushedUntilNs_);
    const std::int64_t deadline =
        start + static_cast<std::int64_t>(timeoutMs < maxMs ? timeoutMs : maxMs) * kNsPerMs;
    bool firstWait = true;   // the wait time may follow this read's timeout once
    bool sleptShort = false; // a sleep ended with bytes still missing: wait for them
    bool lastLook = false;   // the deadline has passed: one more read takes what came

    // Takes what one read of the kernel brought; true when the read is done.
    auto took = [&](int n) {
        if (n <= 0) return false;
        bytesRead += static_cast<std::uint64_t>(takeAhead(out + bytesRead, count - bytesRead));
        return bytesRead == count;
    };

    for (;;) {
        const std::uint64_t missing = count - bytesRead;
        std::int64_t now = sys_->monotonicNs();
        if (now >= deadline) {
            if (lastLook)
                return fail(TimedOut, "read timed out after " + std::to_string(timeoutMs) + " ms with " +
                                          std::to_string(bytesRead) + " of " + std::to_string(count) + " bytes");
            lastLook = true;
            const int n = fill(false);
            if (n < 0) return -n;
            if (took(n)) return Ok;
            continue;
        }

        // Sleep until the bytes asked for are due, where the port knows
        // when that is; the read after it takes what is there, or waits
        // for the first byte still missing.
        std::int64_t due = 0, replyBytesDue = 0;
        const Guess guess = sleptShort ? Guess::None : planSleep(missing, now, due, replyBytesDue);
        if (guess != Guess::None) {
            // A timer wakes the thread some microseconds after it runs out;
            // it is set that much earlier (as late as the sleeps have been
            // ending), so that the read comes when the bytes are due.
            const std::int64_t until = std::min(due - sleepLateNs_, deadline);
            if (until > now) {
                sys_->sleepFor(until - now);
                now = sys_->monotonicNs();
                const std::int64_t late = std::clamp<std::int64_t>(now - until, 0, byteNs_ / 4);
                sleepLateNs_ += (late - sleepLateNs_) / 8;
            }
            if (now >= deadline) continue;
        }
        sleptShort = false;

        const int n = waitAndFill(deadline, firstWait);
        if (n < 0) return -n;
        const std::int64_t after = n > 0 ? sys_->monotonicNs() : now;
        const std::int64_t waited = after - now;
        const bool done = took(n);
        if (n > 0) {
            if (guess == Guess::None || waited > waitThresholdNs(byteNs_)) {
                // Seen arriving (or there already when the read began).
                lastArrivalNs_ = after;
                arrivalPredicted_ = false;
            } else if (guess == Guess::Head || guess == Guess::Reply) {
                // Read after the sleep: when they came is not seen; the
                // latest was due at this time by the learned turnaround.
                lastArrivalNs_ = std::min(after, replyByteDue(replyBytes_));
                arrivalPredicted_ = true;
            } else {
                // On a paced line the latest was due at this time.
                lastArrivalNs_ = std::min(after, lastArrivalNs_ + n * byteNs_);
            }
            arrivalSeen_ = true;
        }
        learn(guess, n, waited, replyBytes_ >= replyBytesDue, after);
        if (done) return Ok;
        // A sleep that ended with bytes still missing: the line hands them
        // on in packets, pauses, or the guess was early. They are waited
        // for, not slept for again.
        if (guess != Guess::None && (n == 0 || waited <= waitThresholdNs(byteNs_))) sleptShort = true;
    }
}

int PosixSerialPort::write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) {
    bytesWritten = 0;
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    if (count == 0) return Ok;
    if (!source) return fail(BadArgument, "no source buffer");

    const auto* in = static_cast<const unsigned char*>(source);
    const std::int64_t deadline = sys_->monotonicNs() + static_cast<std::int64_t>(writeTimeoutMs_) * kNsPerMs;
    while (bytesWritten < count) {
        const ssize_t n = sys_->write(fd_, in + bytesWritten, static_cast<std::size_t>(count - bytesWritten));
        if (n > 0) {
            // They leave one character time apart, after what is queued.
            sentUntilNs_ = std::max(sentUntilNs_, sys_->monotonicNs()) + n * byteNs_;
            notifySent(in + bytesWritten, static_cast<std::size_t>(n));
            bytesWritten += static_cast<std::uint64_t>(n);
            // A request: its reply comes one turnaround after its end.
            requestEndNs_ = sentUntilNs_;
            replyAwaited_ = true;
            replyBytes_ = 0;
            arrivalSeen_ = false;
            arrivalPredicted_ = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EIO) return fail(HungUp, "the device went away", EIO);
            return fail(IoError, "write failed", errno);
        }
        // The device takes no more for now (EAGAIN, or a write of nothing):
        // wait for room, within the bound.
        short revents = 0;
        const int waited = waitFor(POLLOUT, deadline, revents);
        if (waited == TimedOut)
            return fail(TimedOut, "write timed out with " + std::to_string(bytesWritten) + " of " +
                                      std::to_string(count) + " bytes sent");
        if (waited != Ok) return waited;
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) return fail(HungUp, "the other side hung up");
    }
    return Ok;
}

}  // namespace rotunda::host
