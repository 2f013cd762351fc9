// serial_sys.h - the system calls of the host's serial port, behind one
// seam: the port makes every one of them through SerialSys, so that tests
// can script what the system answers. Only the port's source and those
// tests include this header (and with it <termios.h> and <poll.h>).
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rotunda::host {

// The system calls the port makes. The default implementation calls the
// real ones; every function returns what the system call returns and
// leaves errno as it set it.
class SerialSys {
public:
    virtual ~SerialSys() = default;
    virtual int open(const char* path, int flags);
    virtual int close(int fd);
    virtual ssize_t read(int fd, void* buffer, std::size_t count);
    virtual ssize_t write(int fd, const void* buffer, std::size_t count);
    // poll() with a timeout in nanoseconds (ppoll); negative: no timeout.
    virtual int poll(pollfd* fds, nfds_t count, std::int64_t timeoutNs);
    virtual int tcgetattr(int fd, termios* attributes);
    virtual int tcsetattr(int fd, int when, const termios* attributes);
    virtual int tcdrain(int fd);
    virtual int tcflush(int fd, int queues);
    virtual int claimExclusive(int fd);                 // ioctl(TIOCEXCL)
    virtual int releaseExclusive(int fd);               // ioctl(TIOCNXCL)
    virtual int flock(int fd, int operation);
    virtual int bytesAvailable(int fd, int* count);     // ioctl(FIONREAD)
    // Sleeps `ns` nanoseconds on the monotonic clock while the line brings
    // bytes that are on their way (clock_nanosleep: a plain timer, the
    // cheapest sleep there is; a hang-up meanwhile shows in the read after
    // it).
    virtual int sleepFor(std::int64_t ns);
    // Monotonic time in nanoseconds since an arbitrary start.
    virtual std::int64_t monotonicNs();
    // The serial driver's port flags (TIOCGSERIAL), and setting them
    // (TIOCGSERIAL, then TIOCSSERIAL with the flags replaced).
    virtual int serialFlags(int fd, int* flags);
    virtual int setSerialFlags(int fd, int flags);
    // The calling thread's timer slack (prctl PR_GET_TIMERSLACK /
    // PR_SET_TIMERSLACK), in nanoseconds; -1 on failure. The port sets it
    // once per thread and seam (the first read of a thread).
    virtual long timerSlackNs();
    virtual int setTimerSlackNs(unsigned long ns);

    // The shared instance that calls the real functions.
    static std::shared_ptr<SerialSys> real();

    // The system calls the calling thread has made through the real
    // functions, by kind, since it started (benchmarks count a poll's with
    // them). Clock reads are not system calls (the vDSO answers them) and
    // are not counted.
    struct Counts {
        std::uint64_t reads = 0, writes = 0, polls = 0, sleeps = 0, attributes = 0, drains = 0, flushes = 0,
                      ioctls = 0, prctls = 0, others = 0;
        std::uint64_t total() const {
            return reads + writes + polls + sleeps + attributes + drains + flushes + ioctls + prctls + others;
        }
    };
    static Counts threadCounts();
};

// Maps a baud rate to its termios speed constant; false when the rate is
// not one the terminal interface knows.
bool baudRateToSpeed(std::uint64_t baudRate, speed_t& speed);

}  // namespace rotunda::host
