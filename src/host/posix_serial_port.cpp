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

int SerialSys::open(const char* path, int flags) { return ::open(path, flags); }
int SerialSys::close(int fd) { return ::close(fd); }
ssize_t SerialSys::read(int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); }
ssize_t SerialSys::write(int fd, const void* buffer, std::size_t count) {
    return ::write(fd, buffer, count);
}
int SerialSys::poll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
int SerialSys::tcgetattr(int fd, termios* attributes) { return ::tcgetattr(fd, attributes); }
int SerialSys::tcsetattr(int fd, int when, const termios* attributes) {
    return ::tcsetattr(fd, when, attributes);
}
int SerialSys::tcdrain(int fd) { return ::tcdrain(fd); }
int SerialSys::tcflush(int fd, int queues) { return ::tcflush(fd, queues); }
int SerialSys::claimExclusive(int fd) { return ::ioctl(fd, TIOCEXCL); }
int SerialSys::releaseExclusive(int fd) { return ::ioctl(fd, TIOCNXCL); }
int SerialSys::flock(int fd, int operation) { return ::flock(fd, operation); }
int SerialSys::bytesAvailable(int fd, int* count) { return ::ioctl(fd, FIONREAD, count); }
int SerialSys::waitLine(int fd, std::int64_t ns) {
    pollfd p{fd, 0, 0};
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    return ::ppoll(&p, 1, &t, nullptr);
}
std::int64_t SerialSys::monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int SerialSys::serialFlags(int fd, int* flags) {
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return -1;
    *flags = info.flags;
    return 0;
}
int SerialSys::setSerialFlags(int fd, int flags) {
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return -1;
    info.flags = flags;
    return ::ioctl(fd, TIOCSSERIAL, &info);
}
long SerialSys::timerSlackNs() { return ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }
int SerialSys::setTimerSlackNs(unsigned long ns) { return ::prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0); }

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

// Milliseconds left until the deadline, rounded up so that a poll never
// wakes before it and then spins with zero timeouts.
int msUntil(std::int64_t deadlineNs, std::int64_t nowNs) {
    const std::int64_t left = deadlineNs - nowNs;
    if (left <= 0) return 0;
    const std::int64_t ms = (left + kNsPerMs - 1) / kNsPerMs;
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}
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
    if (sys_->claimExclusive(fd) != 0) return abandon(OpenFailed, "cannot claim the port", errno);
    claimed = true;

    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
#ifdef CMSPAR
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    tio.c_cflag |= CS8 | CLOCAL | CREAD | parityFlags;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    if (parityFlags != 0) tio.c_iflag |= INPCK;
    // VMIN 1 with a non-blocking descriptor: "no data" is EAGAIN and a read
    // of 0 bytes means end of file, so a hang-up cannot pass for silence.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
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

    askLowLatency(fd);
    fd_ = fd;
    *line_ = tio;
    vmin_ = tio.c_cc[VMIN];
    arrivalSeen_ = false;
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
    restoreLowLatency();
    sys_->releaseExclusive(fd_);
    sys_->close(fd_);
    fd_ = -1;
    notifyRestarted();
    return Ok;
}

bool PosixSerialPort::isOpen() const { return fd_ >= 0; }

int PosixSerialPort::flush() {
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    int rc;
    do {
        rc = sys_->tcdrain(fd_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? Ok : fail(IoError, "cannot drain the output", errno);
}

int PosixSerialPort::purge() {
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    if (sys_->tcflush(fd_, TCIOFLUSH) != 0) return fail(IoError, "cannot discard the queues", errno);
    arrivalSeen_ = false;  // what was arriving is gone
    notifyRestarted();
    return Ok;
}

int PosixSerialPort::bytesWaitingToBeRead(std::uint64_t& count) {
    count = 0;
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    int n = 0;
    if (sys_->bytesAvailable(fd_, &n) != 0) return fail(IoError, "cannot count the waiting bytes", errno);
    count = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    return Ok;
}

// Waits until the descriptor shows one of `events` or a hang-up, or the
// deadline passes. Returns Ok with the events seen, TimedOut, or IoError.
int PosixSerialPort::waitFor(short events, std::int64_t deadlineNs, short& revents) {
    for (;;) {
        const std::int64_t now = sys_->monotonicNs();
        if (now >= deadlineNs) return TimedOut;
        pollfd p{fd_, events, 0};
        const int rc = sys_->poll(&p, 1, msUntil(deadlineNs, now));
        if (rc < 0) {
            if (errno == EINTR) continue;  // the deadline is kept, not restarted
            return fail(IoError, "poll failed", errno);
        }
        if (rc == 0) continue;  // the loop head decides whether time is up
        revents = p.revents;
        return Ok;
    }
}

// VMIN with a non-blocking descriptor changes no read: a read still takes
// what is there, or fails with EAGAIN. It changes when poll() reports the
// descriptor readable: once VMIN characters wait (VTIME is 0).
int PosixSerialPort::wakeAfter(std::uint64_t count) {
    const cc_t want = static_cast<cc_t>(std::min<std::uint64_t>(count, 255));
    if (want == vmin_) return Ok;
    termios tio = *line_;
    tio.c_cc[VMIN] = want;
    tio.c_cc[VTIME] = 0;
    int rc;
    do {
        rc = sys_->tcsetattr(fd_, TCSANOW, &tio);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Whatever VMIN is now, it is not known: the next wait sets it again.
        vmin_ = 0;
        if (errno == EIO) return fail(HungUp, "the device went away", EIO);
        return fail(IoError, "cannot set the wake-up count", errno);
    }
    vmin_ = want;
    return Ok;
}

// The line-time sleep is the one timer of the port whose precision shows:
// it ends half a character before the last byte is due, and the kernel's
// default slack of 50 us is more than that margin from 115200 baud up (43
// us there). The calling thread's slack is lowered for the sleep only and
// put back right after, so that a host calling from several threads keeps
// its own settings everywhere else.
void PosixSerialPort::sleepLineTime(std::int64_t ns) {
    const long slack = sys_->timerSlackNs();
    const bool lower = slack > static_cast<long>(kLineTimerSlackNs);
    if (lower) sys_->setTimerSlackNs(kLineTimerSlackNs);
    sys_->waitLine(fd_, ns);
    if (lower) sys_->setTimerSlackNs(static_cast<unsigned long>(slack));
}

int PosixSerialPort::read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
                          const std::uint64_t& timeoutMs) {
    bytesRead = 0;
    if (fd_ < 0) return fail(NotOpen, "the port is not open");
    if (count == 0) return Ok;
    if (!destination) return fail(BadArgument, "no destination buffer");

    auto* out = static_cast<unsigned char*>(destination);
    const std::uint64_t maxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNsPerMs / 2);
    const std::int64_t start = sys_->monotonicNs();
    const std::int64_t deadline =
        start + static_cast<std::int64_t>(timeoutMs < maxMs ? timeoutMs : maxMs) * kNsPerMs;
    bool lookedAtLine = false;   // the line-time sleep is considered once a read
    bool bytesExpected = false;  // a wake-up or a sleep says bytes may wait: read before waiting
    bool lastLook = false;       // the deadline has passed: one more read takes what came

    for (;;) {
        if (bytesExpected) {
            bytesExpected = false;
            const ssize_t n = sys_->read(fd_, out + bytesRead, static_cast<std::size_t>(count - bytesRead));
            if (n > 0) {
                notifyReceived(out + bytesRead, static_cast<std::size_t>(n));
                bytesRead += static_cast<std::uint64_t>(n);
                if (bytesRead == count) return Ok;
                // Fewer than asked: everything that waited has been taken.
            } else if (n == 0) {
                return fail(HungUp, "end of file: the device went away");
            } else if (errno == EINTR) {
                bytesExpected = true;
                continue;
            } else if (errno == EIO) {
                return fail(HungUp, "the device went away", EIO);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return fail(IoError, "read failed", errno);
            }
        }

        const std::int64_t now = sys_->monotonicNs();
        if (now >= deadline) {
            if (!lastLook) {
                lastLook = true;
                bytesExpected = true;
                continue;
            }
            return fail(TimedOut, "read timed out after " + std::to_string(timeoutMs) + " ms with " +
                                      std::to_string(bytesRead) + " of " + std::to_string(count) + " bytes");
        }
        const std::uint64_t missing = count - bytesRead;

        // In the middle of a frame (a wake-up for arriving characters came
        // less than two character times ago) the missing characters follow
        // one character time apart. Being woken for each of them costs a
        // context switch apiece, so sleep instead until half a character
        // time before the last of them is due, and let the kernel wake the
        // read when it has come: the read ends at that byte's arrival, not
        // at a timer that may fire after it. A line that hands on bytes in
        // packets (an adapter) shows it by bytes that already wait; they
        // are taken, and the rest is left to the kernel's wake-up alone,
        // which comes once per packet.
        if (!lookedAtLine) {
            lookedAtLine = true;
            if (missing > 1 && byteNs_ > 0 && arrivalSeen_ && now - lastArrivalNs_ < 2 * byteNs_) {
                int waiting = 0;
                if (sys_->bytesAvailable(fd_, &waiting) != 0 || waiting > 0) {
                    bytesExpected = true;
                    continue;
                }
                const std::int64_t lastDue =
                    lastArrivalNs_ + static_cast<std::int64_t>(std::min<std::uint64_t>(missing, 1u << 20)) * byteNs_;
                const std::int64_t until = std::min(lastDue - byteNs_ / 2, deadline);
                if (until > now) sleepLineTime(until - now);
                bytesExpected = true;
                continue;
            }
        }

        // Let the kernel wake this read when every missing byte is there,
        // or on a hang-up, within the one deadline. A poll() finds bytes
        // that already wait at once.
        if (const int r = wakeAfter(missing); r != Ok) return r;
        short revents = 0;
        const int waited = waitFor(POLLIN, deadline, revents);
        if (waited == TimedOut) continue;  // the deadline check above takes the last look
        if (waited != Ok) return waited;
        if (revents & POLLNVAL) return fail(IoError, "the descriptor is not valid");
        if (!(revents & POLLIN)) {
            // POLLHUP or POLLERR with nothing left to read.
            return fail(HungUp, "the other side hung up");
        }
        lastArrivalNs_ = sys_->monotonicNs();
        arrivalSeen_ = true;
        bytesExpected = true;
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
            notifySent(in + bytesWritten, static_cast<std::size_t>(n));
            bytesWritten += static_cast<std::uint64_t>(n);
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
