// posix_serial_port.h - the host's serial port on a POSIX terminal device.
//
// PosixSerialPort opens a tty (a USB-serial adapter, a pseudo-terminal) in
// raw 8N1 mode without flow control and claims it exclusively: TIOCEXCL
// keeps other unprivileged programs from opening the device, and an
// flock(LOCK_EX | LOCK_NB) on the open descriptor makes a second program
// that uses the same convention (another domectl, for one) fail its open
// instead of talking over the first.
//
// A read has one deadline on the monotonic clock, however many pieces the
// bytes arrive in, and never spins. Each awaited part costs one system
// call where it can: the port keeps a second, blocking descriptor of the
// same terminal for waiting (VMIN 0 and a VTIME that fits the read's
// timeout, set only when it changes), so one read() takes what is there,
// or sleeps until the first byte comes. The first descriptor stays
// non-blocking: writes wait for POLLOUT within a bounded time and either
// write everything or fail, and the reads that must not wait take what is
// there or nothing. A VTIME wait is a coarse kernel timer that may end a
// little late, so it is only used while it ends well before the deadline;
// the last stretch is waited in poll(), whose timer is precise. (Without
// the second descriptor, where /proc is missing, the port waits in poll()
// throughout.)
//
// The port keeps the line's clock: it knows when the bytes it wrote leave
// the line (the write's time plus their line time at the open rate), so
// flush() does not block in the kernel's drain. What follows a flush keeps
// the drain's guarantee by that clock instead: a read's timeout counts
// from when the flushed bytes have left; a purge before then discards
// only the input, so the flushed bytes still go; a close before then
// drains for real.
//
// The port reads ahead what is already there and hands it out from its
// buffer, so a reply that came in one packet (an adapter's) costs one
// read. Being woken for each byte of a reply costs a wake-up apiece, so
// where the port knows when the bytes asked for are due it sleeps on a
// timer until then and reads once:
//   * the reply to a request: its first byte comes one turnaround after
//     the request's end. The port learns the turnaround from the replies
//     it has seen (on a line that delivers bytes one at a time), and the
//     first read of a reply sleeps until the reply's second byte is due
//     and takes the first two together (a reader of frames asks for the
//     second right after the first);
//   * the rest of a frame: the bytes follow one character time apart.
// A guess that ends early (the bytes are not there yet) falls back to the
// blocking read, which returns when the first of them comes, so no byte
// reaches the caller later than the guess's error; the turnaround guess
// moves up a little when it was early and down a little when it was not,
// so that it stays just after the bytes' arrival. The thread's timer
// slack is lowered once, for the first read of each thread. A hang-up
// (POLLHUP, POLLERR, EIO, a read of 0 bytes that came before its VTIME
// could run out) ends a read with a failure: at once while it waits for a
// byte, at the end of a line-time sleep (a plain timer, which costs less
// than a sleep that also watches the descriptor) while it sleeps. purge()
// discards the bytes read ahead with the kernel's queues, in one call.
//
// On open the port asks the serial driver for low-latency mode
// (ASYNC_LOW_LATENCY through TIOCGSERIAL/TIOCSSERIAL): a USB-serial
// adapter then hands on received bytes after about a millisecond instead
// of holding them for its latency timer (16 ms by default). Where the
// device has no such setting (a pseudo-terminal) the port carries on
// without it. Flags it changed are put back on close.
//
// Every system call goes through SerialSys, a thin seam that tests replace
// to inject EINTR, EAGAIN or short writes without a device.
//
// An optional LineObserver hears every byte the port writes and reads, as
// it goes over the line: a front end that cannot ask the driver (it is
// busy) can still follow what the driver says to the controller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plugin/host_interfaces.h"

// The terminal's settings, kept by the port; only its source sees them.
struct termios;

namespace rotunda::host {

// The system calls the port makes (host/serial_sys.h).
class SerialSys;

// Hears the bytes of a port. Called on the thread that does the port's
// input and output (the driver's, one call at a time), right after each
// successful piece of a write or a read, with the bytes of that piece; the
// bytes of a read that then timed out were still received and are
// reported. It must not call back into the port.
class LineObserver {
public:
    virtual ~LineObserver() = default;
    virtual void sent(const std::uint8_t* bytes, std::size_t count) = 0;
    virtual void received(const std::uint8_t* bytes, std::size_t count) = 0;
    // The port opened, closed or discarded its queues: a frame begun
    // before does not go on.
    virtual void restarted() {}
};

class PosixSerialPort : public SerialPortInterface {
public:
    // On the real system calls.
    PosixSerialPort();
    // On these (tests script them).
    explicit PosixSerialPort(std::shared_ptr<SerialSys> sys);
    ~PosixSerialPort() override;

    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    int open(const char* portName, const std::uint64_t& baudRate, const Parity& parity,
             void* reserved) override;
    int close() override;
    bool isOpen() const override;
    int flush() override;
    int purge() override;
    int bytesWaitingToBeRead(std::uint64_t& count) override;
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
             const std::uint64_t& timeoutMs) override;
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override;

    // Attaches the observer (null detaches it). The port holds it until
    // replaced; a call in progress on another thread may still reach the
    // old one once.
    void setObserver(std::shared_ptr<LineObserver> observer);
    std::shared_ptr<LineObserver> observer() const;

    // The longest a write waits for the device to take more bytes.
    void setWriteTimeoutMs(int milliseconds) { writeTimeoutMs_ = milliseconds; }

    // What went wrong last, in words ("/dev/ttyUSB0: Device or resource
    // busy"); empty after a success. Front ends show it next to a failed
    // link.
    const std::string& lastError() const { return lastError_; }
    const std::string& portName() const { return portName_; }
    // The (non-blocking) descriptor, for tests; -1 while closed.
    int descriptor() const { return fd_; }

    // Whether the serial driver runs the open port in low-latency mode,
    // and the same in words for front ends: "on", or "off: " and why (the
    // device has no such mode, the driver refused it, the port is closed).
    bool lowLatency() const { return lowLatency_; }
    const std::string& lowLatencyText() const { return lowLatencyText_; }

    // Timer slack of a thread that reads the line, set at its first read:
    // the port's line-time sleeps end within a few microseconds of the
    // characters' arrival instead of the default 50.
    static constexpr unsigned long kLineTimerSlackNs = 1000;

    // Result codes (all non-zero results are failures).
    enum Result {
        Ok = 0,
        NotOpen = 1,         // the port is not open
        OpenFailed = 2,      // the device could not be opened or set up
        Busy = 3,            // another program holds the device
        BadSettings = 4,     // unsupported baud rate or parity
        TimedOut = 5,        // the deadline passed before every byte came
        HungUp = 6,          // the other side went away (POLLHUP, EOF, EIO)
        IoError = 7,         // any other failing system call
        BadArgument = 8,     // null buffer or name
    };

private:
    // How the sleep before a read of the kernel's input was planned.
    enum class Guess {
        None,   // no sleep: wait for the first byte
        Head,   // a reply's first two bytes, from the learned turnaround, with time to spare
        Reply,  // a reply's first bytes, as many as asked for, from the learned turnaround
        Rest,   // the rest of a reply, from the learned turnaround
        Frame,  // the rest of a frame, from a byte seen arriving
    };

    int fail(int result, const std::string& what, int error = 0);
    int waitFor(short events, std::int64_t deadlineNs, short& revents);
    // Sets the waiting descriptor's VTIME (VMIN stays 0) unless it is so.
    int setWaitTime(unsigned char deciseconds);
    // Lowers the calling thread's timer slack, once per thread.
    void fineTimerSlack();
    // One read of the kernel's input into the read-ahead buffer, waiting
    // for the first byte or not: the number of bytes, 0 for none, or minus
    // a failure's result code.
    int fill(bool wait);
    // Waits for input within the deadline (a blocking read, or poll() and
    // a read) and reads it ahead; as fill().
    int waitAndFill(std::int64_t deadlineNs, bool& firstWait);
    int takeAhead(unsigned char* out, std::uint64_t count);
    // When the bytes up to the `missing`-th from now are due, if the port
    // knows: the time, how many of the reply's bytes are there by then, and
    // what the plan rests on.
    Guess planSleep(std::uint64_t missing, std::int64_t now, std::int64_t& dueNs, std::int64_t& replyBytesDue) const;
    // Learns from the read after a sleep planned as `guess` (it took `n`
    // bytes, waiting `waitedNs` in it; `complete`: the bytes due were there).
    void learn(Guess guess, int n, std::int64_t waitedNs, bool complete, std::int64_t now);
    // Whether a reply's first bytes are slept for: the turnaround is known,
    // the line brings bytes one at a time, and the turnaround is short.
    bool guessing() const;
    // The predicted arrival of the k-th byte of the awaited reply.
    std::int64_t replyByteDue(std::int64_t k) const { return requestEndNs_ + turnaroundNs_ + (k - 1) * byteNs_; }
    void askLowLatency(int fd);
    void restoreLowLatency();
    // Tells the observer, if any; without one this is one relaxed load.
    void notifySent(const unsigned char* bytes, std::size_t count);
    void notifyReceived(const unsigned char* bytes, std::size_t count);
    void notifyRestarted();
    std::shared_ptr<LineObserver> currentObserver() const;
    // Forgets what the line was bringing (an open, a purge).
    void forgetArrivals();

    std::shared_ptr<SerialSys> sys_;
    int fd_ = -1;       // non-blocking: writes, queues, reads that take what is there
    int waitFd_ = -1;   // blocking, the same terminal: reads that wait; -1 without one
    int writeTimeoutMs_ = 2000;
    std::int64_t byteNs_ = 0;  // line time of one character at the open rate
    std::unique_ptr<termios> line_;  // the line settings in force
    unsigned char vtime_ = 0;        // the VTIME in force, in deciseconds
    // Bytes read from the kernel and not yet handed out.
    static constexpr std::size_t kAheadBytes = 64;
    unsigned char ahead_[kAheadBytes] = {};
    std::size_t aheadBegin_ = 0, aheadEnd_ = 0;
    // The line's clock for the output: when the last byte written leaves
    // the line, and when the bytes flush() was asked to send have left
    // (the moment a drain would have returned).
    std::int64_t sentUntilNs_ = 0;
    std::int64_t flushedUntilNs_ = 0;
    // When the latest byte received arrived (or, read after a sleep, was
    // due); none since the open or the last purge while arrivalSeen_ is false.
    std::int64_t lastArrivalNs_ = 0;
    bool arrivalSeen_ = false;
    // The reply to the latest request: when the request's last byte left,
    // how many of the reply's bytes have come since, and whether the
    // latest arrival is the learned turnaround's prediction (not a byte
    // seen arriving).
    std::int64_t requestEndNs_ = 0;
    bool replyAwaited_ = false;
    std::int64_t replyBytes_ = 0;
    bool arrivalPredicted_ = false;
    // The learned turnaround: from a request's end to its reply's first
    // byte, valid while turnaroundKnown_. Guessed only while the line has
    // shown that it brings bytes one at a time (lineTrickles_ > 0; packets
    // of a USB adapter's latency timer make it negative). earlyRun_ and
    // onTimeRun_ count the guesses in a row that came early and that did
    // not: long runs move the guess further.
    std::int64_t turnaroundNs_ = 0;
    bool turnaroundKnown_ = false;
    int lineTrickles_ = 0;
    int earlyRun_ = 0;
    std::int64_t onTimeRun_ = 0;
    // How late the line-time sleeps have been ending (smoothed, at most a
    // quarter of a character time).
    std::int64_t sleepLateNs_ = 0;
    bool lowLatency_ = false;
    bool restoreLowLatency_ = false;  // the port turned it on and puts it back on close
    std::string lowLatencyText_ = "off: the port is not open";
    std::string portName_;
    std::string lastError_;
    mutable std::mutex observerMutex_;
    std::shared_ptr<LineObserver> observer_;
    std::atomic<bool> observed_{false};
};

}  // namespace rotunda::host
