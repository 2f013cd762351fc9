// frame_log.h - the simulator's frame log, read back as exchanges.
//
// The simulator writes one line per event, flushed at once:
//
//   "   1.234567 > 01 02 07 F7"                          a request it took in
//   "   1.241000 < 01 08 87 ... ; checksum ; noise 3"    the reply as sent
//   "   1.241000 # silence: no reply to 01 02 07 F7"     and other events
//
// Every request line is followed by its outcome: a reply line, or an event
// that took the reply away (silence, hang-up, a request left unanswered).
// A reply line names the faults it carries after " ; ". Both lines are
// written before the first reply byte leaves, so once a driver call has
// returned, the record of every exchange it made is in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rotunda::soak {

// How the simulator answered one request.
enum class Outcome : std::uint8_t {
    Reply,       // a reply went out (possibly damaged, noisy or late)
    Silence,     // no reply on purpose
    HangUp,      // the port hung up instead of replying
    Unanswered,  // no reply for another reason (unknown command, old firmware, ...)
};

// The damage a reply line names; None for an undamaged reply.
enum class Damage : std::uint8_t { None, Checksum, Command, Length, Short };

struct Exchange {
    double time = 0.0;                  // simulator seconds of the request
    std::vector<std::uint8_t> request;  // as received
    Outcome outcome = Outcome::Unanswered;
    std::vector<std::uint8_t> reply;    // as sent, noise bytes removed
    Damage damage = Damage::None;
    unsigned noiseBytes = 0;
    bool late = false;
    unsigned lateMs = 0;
    bool homeError = false;  // the simulator decided this homing fails

    std::uint8_t code() const { return request.size() > 2 ? request[2] : 0; }
};

// Simulator events that are not the outcome of one request.
struct PortEvent {
    double time = 0.0;
    bool back = false;  // true: the port came back; false: it hung up
};

// One parsed line.
struct LogLine {
    double time = 0.0;
    char direction = 0;  // '>', '<' or '#'
    std::string text;
};

// Splits "<seconds> <dir> <text>"; nullopt for a line of another shape.
std::optional<LogLine> parseLogLine(std::string_view line);
// "01 02 07 F7" as bytes; nullopt when a token is not two hex digits.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text);

// Turns lines into exchanges, in order. A request whose outcome has not
// been read yet stays pending until it has.
class ExchangeAssembler {
public:
    void feed(std::string_view line);
    // The exchanges completed since the last call.
    std::vector<Exchange> take();
    std::vector<PortEvent> takePortEvents();
    // Lines that fit no rule (a record the soak does not understand).
    std::uint64_t strayLines() const { return stray_; }
    bool pending() const { return pending_.has_value(); }

private:
    void finish(Outcome outcome);

    std::optional<Exchange> pending_;
    std::vector<Exchange> done_;
    std::vector<PortEvent> events_;
    std::uint64_t stray_ = 0;
};

// Reads the log file as it grows and hands its whole lines to an assembler.
class FrameLogReader {
public:
    explicit FrameLogReader(std::string path);
    ~FrameLogReader();
    FrameLogReader(const FrameLogReader&) = delete;
    FrameLogReader& operator=(const FrameLogReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Reads everything written so far; returns the exchanges completed.
    std::vector<Exchange> poll();
    // Waits up to `timeoutMs` for the file to grow; false on timeout.
    bool waitGrowth(int timeoutMs);
    std::vector<PortEvent> takePortEvents() { return assembler_.takePortEvents(); }
    std::uint64_t strayLines() const { return assembler_.strayLines(); }

private:
    std::string path_;
    int fd_ = -1;
    int watch_ = -1;  // inotify descriptor watching the file
    std::string partial_;
    ExchangeAssembler assembler_;
};

}  // namespace rotunda::soak
