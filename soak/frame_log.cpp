// frame_log.cpp - parsing the simulator's frame log into exchanges.
#include "frame_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace rotunda::soak {
namespace {

// A text shorter than the prefix is no special case: substr clamps to what is there, and the
// shorter piece compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Only the leading digits have to parse, so "12 x" yields 12. With no digit at the front, or a
// number too large for unsigned, it returns false and leaves value as it was.
bool parseUnsigned(std::string_view text, unsigned& value) {
    text = trim(text);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end != text.data();
}

}  // namespace

// The stamp may be padded on the left, so the line is trimmed before the first space is taken as
// the end of the stamp. In "  1.5 > 01 02" the trimmed line has that space at index 3, the
// direction at 4 and the text from 6.
std::optional<LogLine> parseLogLine(std::string_view line) {
    line = trim(line);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 2 > line.size()) return std::nullopt;
    // strtod needs a terminated string, which a view into the line does not give, hence the copy.
    const std::string stamp(line.substr(0, space));
    char* end = nullptr;
    const double t = std::strtod(stamp.c_str(), &end);
    // The number must use up the whole stamp, so "1.5x" is refused rather than read as 1.5.
    if (end != stamp.c_str() + stamp.size()) return std::nullopt;
    const char dir = line[space + 1];
    if (dir != '>' && dir != '<' && dir != '#') return std::nullopt;
    // The direction has to stand alone: it ends the line or is followed by a space.
    if (space + 2 < line.size() && line[space + 2] != ' ') return std::nullopt;
    LogLine out;
    out.time = t;
    out.direction = dir;
    // A line may end at its direction. For "1.5 >" the size is 5 and space + 3 is 6, so the text
    // is empty and substr is not asked for anything.
    out.text = std::string(space + 3 <= line.size() ? trim(line.substr(space + 2)) : std::string_view{});
    return out;
}

// Empty or blank text gives an empty vector, not nullopt, so a caller must not take success to
// mean that there are bytes. Runs of spaces between tokens are accepted because the rest is
// trimmed each time round.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    text = trim(text);
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view token = text.substr(0, space);
        unsigned value = 0;
        if (token.size() != 2) return std::nullopt;
        // Both characters must be consumed: for "1G" the conversion succeeds on the 1 alone, and
        // only the end pointer shows that the token is bad.
        const auto [end, ec] = std::from_chars(token.data(), token.data() + 2, value, 16);
        if (ec != std::errc() || end != token.data() + 2) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value));
        if (space == std::string_view::npos) break;
        text = trim(text.substr(space + 1));
    }
    return bytes;
}

// Needs a pending request. The reset matters because moving out of an optional's value leaves the
// optional engaged, and pending() would go on reporting a request.
void ExchangeAssembler::finish(Outcome outcome) {
    pending_->outcome = outcome;
    done_.push_back(std::move(*pending_));
    pending_.reset();
}

// A small state machine around pending_: a request line opens an exchange, and a reply line or an
// event closes it through finish(). Lines that cannot be placed only raise stray_; blank lines are
// ignored.
void ExchangeAssembler::feed(std::string_view raw) {
    const std::optional<LogLine> line = parseLogLine(raw);
    if (!line) {
        if (!trim(raw).empty()) ++stray_;
        return;
    }
    const std::string_view text = line->text;
    switch (line->direction) {
        case '>': {
            // This comes before the bytes are parsed, so even an unreadable request line closes
            // the one before it, and a later reply cannot be credited to the older request.
            if (pending_) finish(Outcome::Unanswered);  // never seen: a request without an outcome
            auto bytes = parseHex(text);
            if (!bytes) {
                ++stray_;
                return;
            }
            pending_.emplace();
            pending_->time = line->time;
            pending_->request = std::move(*bytes);
            return;
        }
        case '<': {
            if (!pending_) {
                ++stray_;
                return;
            }
            std::string_view rest = text;
            const std::size_t first = rest.find(" ; ");
            auto bytes = parseHex(rest.substr(0, first));
            // The request stays pending here; a later outcome line or the next request still
            // closes it.
            if (!bytes) {
                ++stray_;
                return;
            }
            Exchange& ex = *pending_;
            rest = first == std::string_view::npos ? std::string_view{} : rest.substr(first + 3);
            while (!rest.empty()) {
                const std::size_t sep = rest.find(" ; ");
                const std::string_view note = trim(rest.substr(0, sep));
                unsigned n = 0;
                if (note == "checksum") ex.damage = Damage::Checksum;
                else if (note == "command") ex.damage = Damage::Command;
                else if (note == "length") ex.damage = Damage::Length;
                else if (note == "short") ex.damage = Damage::Short;
                else if (startsWith(note, "noise ") && parseUnsigned(note.substr(6), n)) ex.noiseBytes = n;
                else if (startsWith(note, "late ") && note.size() > 8 && note.substr(note.size() - 3) == " ms" &&
                         parseUnsigned(note.substr(5, note.size() - 8), n)) {
                    // In "late 120 ms" the prefix takes 5 characters and the suffix 3, so 11 - 8 =
                    // 3 digits are parsed from index 5. The size test above ensures at least one
                    // character lies between them.
                    ex.late = true;
                    ex.lateMs = n;
                } else {
                    ++stray_;
                }
                if (sep == std::string_view::npos) break;
                rest = rest.substr(sep + 3);
            }
            // The count comes from the log text. Without the clamp, the iterator offset below
            // could run past the end of the bytes.
            if (ex.noiseBytes > bytes->size()) {
                ++stray_;
                ex.noiseBytes = static_cast<unsigned>(bytes->size());
            }
            // Noise is the front part of the logged bytes: 13 bytes with "noise 3" leave a 10-byte
            // reply.
            ex.reply.assign(bytes->begin() + ex.noiseBytes, bytes->end());
            finish(Outcome::Reply);
            return;
        }
        default: break;
    }
    // Events.
    if (startsWith(text, "silence:")) {
        // This prefix is tested before the general "no reply" search, since a silence line
        // contains those words too and would otherwise end as Unanswered.
        if (pending_) finish(Outcome::Silence);
        else ++stray_;
    } else if (startsWith(text, "hang-up")) {
        if (pending_) finish(Outcome::HangUp);
        else ++stray_;
        // The port event is recorded even when no request was pending.
        events_.push_back({line->time, false});
    } else if (startsWith(text, "port back at")) {
        events_.push_back({line->time, true});
    } else if (startsWith(text, "homing will fail")) {
        // This only marks the exchange, which stays pending until its own outcome line arrives.
        if (pending_) pending_->homeError = true;
        else ++stray_;
    } else if (text.find("no reply") != std::string_view::npos) {
        // Unknown command, wrong payload size, a firmware that does not serve it.
        if (pending_) finish(Outcome::Unanswered);
        else ++stray_;
    } else if (startsWith(text, "serving on") || startsWith(text, "port not back yet")) {
        // Start-up and retries of the port: no exchange.
    } else {
        // Read or write failures, a full output queue: worth a look.
        ++stray_;
    }
}

// Swapping leaves done_ empty, so each exchange is handed out once. A pending request is not
// included.
std::vector<Exchange> ExchangeAssembler::take() {
    std::vector<Exchange> out;
    out.swap(done_);
    return out;
}

std::vector<PortEvent> ExchangeAssembler::takePortEvents() {
    std::vector<PortEvent> out;
    out.swap(events_);
    return out;
}

// The two descriptors fail independently: without the log file ok() is false, while without a
// watch only waitGrowth() stops working.
FrameLogReader::FrameLogReader(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, path_.c_str(), IN_MODIFY) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

FrameLogReader::~FrameLogReader() {
    if (fd_ >= 0) ::close(fd_);
    if (watch_ >= 0) ::close(watch_);
}

// Returns false at once when there is no watch, and also when poll fails or is interrupted. It
// reads nothing from the log itself; that is left to poll().
bool FrameLogReader::waitGrowth(int timeoutMs) {
    if (watch_ < 0) return false;
    pollfd p{watch_, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc <= 0) return false;
    char drain[4096];
    // The queue is emptied so that old events do not make the next wait return immediately. The
    // descriptor is non-blocking, so the loop ends once nothing is left.
    while (::read(watch_, drain, sizeof drain) > 0) {
    }
    return true;
}

std::vector<Exchange> FrameLogReader::poll() {
    if (fd_ >= 0) {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of file is only the end for now: the descriptor keeps its offset, and the next
            // call reads on from there.
            if (n <= 0) break;
            partial_.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t from = 0;
        for (;;) {
            const std::size_t nl = partial_.find('\n', from);
            if (nl == std::string::npos) break;
            assembler_.feed(std::string_view(partial_).substr(from, nl - from));
            from = nl + 1;
        }
        // Whole lines are dropped and an unfinished tail is kept, so a line caught halfway through
        // being written is parsed once its newline has arrived.
        partial_.erase(0, from);
    }
    return assembler_.take();
}

}  // namespace rotunda::soak
