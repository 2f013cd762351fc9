// line_watch.cpp - the serial line traced and its faults kept.
#include "host/line_watch.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace rotunda::host {

using SystemClock = std::chrono::system_clock;

// --- the trace ------------------------------------------------------------------------

std::string TraceSink::timestamp(SystemClock::time_point t) {
    // The count since the epoch modulo 1000 leaves the milliseconds within the second:
    // 1700000000007 gives 7, which %03d prints as .007. localtime_r fills the caller's own struct,
    // so threads stamping at once do not share a result.
    const std::time_t seconds = SystemClock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
    return b;
}

// The text is put together before the lock is taken, so the lock covers just the write and lines
// from several threads do not mix. The flush after each line keeps the trace complete up to the
// last event if the program dies.
void TraceSink::line(const std::string& text) {
    const std::string stamped = timestamp(SystemClock::now()) + " " + text + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << stamped << std::flush;
}

int TraceLogger::out(const char* text) {
    // A null text is traced as an empty one, since a std::string must not be built from a null
    // pointer.
    sink_->line(std::string("driver: ") + (text ? text : ""));
    return 0;
}

void TraceLogger::packetsRetriesFailuresChanged(const int& packets, const int& retries, const int& failures) {
    sink_->line("driver: " + std::to_string(packets) + " packets, " + std::to_string(retries) + " retries, " +
                std::to_string(failures) + " failures");
}

// --- the watch ------------------------------------------------------------------------

namespace {

// "> 01 02 0A F4                    init"
std::string frameLine(char direction, const frames::Piece& p, const std::string& words) {
    // A run of bytes outside a frame can be longer than what the piece stores (count above size);
    // the dots show that the hex is just its beginning.
    std::string h = frames::hex(p.bytes.data(), p.size);
    if (p.kind == frames::Piece::Outside && p.count > p.size) h += " ...";
    // Pads so that the words line up. A ten-byte frame takes 29 characters and fits; a longer one
    // keeps its full hex and pushes the words to the right, because resizing it would cut bytes
    // off.
    if (h.size() < 30) h.resize(30, ' ');
    return std::string(1, direction) + " " + h + "  " + words;
}

}  // namespace

// The trace may be null, which turns tracing off; the port may not, as the calls below use it
// unchecked.
LineWatch::LineWatch(std::unique_ptr<PosixSerialPort> port, std::shared_ptr<TraceSink> trace)
    : port_(std::move(port)), trace_(std::move(trace)) {}

LineWatch::~LineWatch() = default;

void LineWatch::note(const std::string& text) {
    if (trace_) trace_->line(text);
}

// Keeps the text of the first fault and merely counts later ones, since those are often
// consequences of it. The caller holds mutex_, which is not recursive, so nothing called from here
// may take it again.
void LineWatch::fault(const std::string& what) {
    if (faults_++ == 0) firstFault_ = what;
    note("! " + what);
}

void LineWatch::mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    firstFault_.clear();
    faults_ = 0;
}

// With three faults counted this gives the first one's text followed by "; 2 more faults after
// it"; with none it is empty.
std::string LineWatch::firstFault() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_ <= 1) return firstFault_;
    return firstFault_ + "; " + std::to_string(faults_ - 1) + (faults_ == 2 ? " more fault" : " more faults") +
           " after it";
}

// Empty until a status reply has been seen. The value then outlasts mark(), close() and a new
// open(), so it is the last one heard rather than the present state.
std::optional<unsigned> LineWatch::shutterStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutter_;
}

std::optional<unsigned> LineWatch::azimuthStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return azimuth_;
}

// Pairs requests with replies, one piece at a time, with mutex_ held by the caller. A whole sent
// frame becomes the request being waited for; a nonzero requestSize_ means the wait is on. Any
// received piece except stray bytes ends it, so one request yields at most one reply or one broken
// reply.
void LineWatch::take(const frames::Piece& p, bool sent, SystemClock::time_point) {
    using P = frames::Piece;
    // The words are made only for a trace or a fault, not for every frame.
    const auto hexText = [&p] { return frames::hex(p.bytes.data(), p.size); };
    const auto askedText = [this] { return requestSize_ ? frames::commandName(request_[2]) : std::string{}; };
    const auto replyText = [&] {
        return requestSize_ ? "the controller's reply to " + askedText() : std::string("a frame no request was waiting for");
    };
    if (sent) {
        if (p.kind == P::Frame) {
            if (trace_) note(frameLine('>', p, frames::describe(p.bytes.data(), p.size, true)));
            // A new request replaces one still unanswered without a fault here; a missing answer
            // is reported by readTimedOut().
            request_ = p.bytes;
            requestSize_ = p.size;
            strayBytes_ = 0;
        } else if (trace_ && p.kind != P::Outside) {
            note(frameLine('>', p, "not a whole frame"));
        }
        return;
    }
    switch (p.kind) {
        case P::Frame: {
            const std::uint8_t code = p.bytes[2];
            if (trace_) note(frameLine('<', p, frames::describe(p.bytes.data(), p.size, false)));
            // A status reply is ten bytes long, so the size check keeps both reads inside the
            // frame. The states are taken even when no request was waiting.
            if (code == protocol::replyCode(protocol::Command::Status) && p.size >= 10) {
                shutter_ = p.bytes[protocol::StatusShutterAt];
                azimuth_ = p.bytes[protocol::StatusAzimuthAt];
            }
            if (requestSize_ && code == (request_[2] | protocol::ReplyBit)) {
                // A good reply: what went wrong before it was overcome.
                firstFault_.clear();
                faults_ = 0;
            } else if (requestSize_) {
                fault("the controller answered " + askedText() + " with a " + frames::commandName(code) +
                      " reply: " + hexText());
            } else {
                fault("a " + frames::commandName(code) + " reply came that no request was waiting for: " + hexText());
            }
            // Cleared after the fault texts are made, as they name the request through it. A
            // second reply to the same request then counts as one that nobody was waiting for.
            requestSize_ = 0;
            break;
        }
        case P::BadChecksum:
            if (trace_) note(frameLine('<', p, "bad checksum"));
            fault(replyText() + " had a bad checksum: " + hexText());
            requestSize_ = 0;
            break;
        case P::BadLength:
            if (trace_) note(frameLine('<', p, "bad length " + std::to_string(p.bytes[1]) + " (a frame has 2 to 14)"));
            fault(replyText() + " had a length of " + std::to_string(p.bytes[1]) + ", outside 2 to 14: " + hexText());
            requestSize_ = 0;
            break;
        case P::Cut:
            if (trace_)
                note(frameLine('<', p, "stopped after " + std::to_string(p.size) + " of " +
                                           (p.expected ? std::to_string(p.expected) : std::string("?")) + " bytes"));
            // An expected size of 0 means the total is not known, so the "of" part is left out;
            // otherwise it reads, say, "stopped after 4 of 10 bytes".
            fault(replyText() + " stopped after " + std::to_string(p.size) +
                  (p.expected ? " of " + std::to_string(p.expected) : std::string{}) + " bytes: " + hexText());
            requestSize_ = 0;
            break;
        case P::Outside:
            if (trace_) note(frameLine('<', p, std::to_string(p.count) + (p.count == 1 ? " byte" : " bytes") +
                                                   " outside a frame"));
            // Noise may come before a good reply, so the wait goes on; the count serves the
            // message if the reply then fails to come.
            if (requestSize_) strayBytes_ += p.count;
            break;
    }
}

void LineWatch::readTimedOut(std::uint64_t timeoutMs) {
    // A frame in progress stopped here (a fault of its own); bytes outside
    // a frame are only remarked on.
    if (in_.cut()) take(in_.piece(), false, SystemClock::now());
    // Nothing is waited for if the reply came in full or if the cut frame above has just ended the
    // wait, so one timeout does not give two faults.
    if (!requestSize_) return;
    std::string what = "the controller did not answer " + frames::commandName(request_[2]) + " within " +
                       std::to_string(timeoutMs) + " ms";
    if (strayBytes_) what += ", only " + std::to_string(strayBytes_) + " bytes outside a frame came";
    fault(what);
    requestSize_ = 0;
}

int LineWatch::open(const char* portName, const std::uint64_t& baudRate, const Parity& parity, void* reserved) {
    // The port is called before the lock is taken, so a slow open does not hold up threads asking
    // for faults or states.
    const int rc = port_->open(portName, baudRate, parity, reserved);
    std::lock_guard<std::mutex> lock(mutex_);
    // Leftovers of an earlier session must not join the new one's bytes. The received part goes
    // first, while requestSize_ can still name its request.
    if (in_.cut()) take(in_.piece(), false, SystemClock::now());
    out_.cut();
    requestSize_ = 0;
    if (rc == 0) {
        note("# " + std::string(portName ? portName : "") + " opened at " + std::to_string(baudRate) + " baud");
    } else {
        fault(port_->lastError().empty() ? "the port could not be opened" : port_->lastError());
    }
    return rc;
}

int LineWatch::close() {
    const int rc = port_->close();
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_.cut()) take(in_.piece(), false, SystemClock::now());
    out_.cut();
    requestSize_ = 0;
    note("# port closed");
    return rc;
}

bool LineWatch::isOpen() const { return port_->isOpen(); }

int LineWatch::flush() { return port_->flush(); }

int LineWatch::purge() {
    const int rc = port_->purge();
    std::lock_guard<std::mutex> lock(mutex_);
    // Just the receiving side is cut; a whole request already sent stays waited for unless a cut
    // reply ends the wait here.
    if (in_.cut()) take(in_.piece(), false, SystemClock::now());
    // Only for a trace: the driver may purge before every request, and the
    // words would be made (on the heap) each time.
    if (trace_) note("# queues discarded");
    return rc;
}

int LineWatch::bytesWaitingToBeRead(std::uint64_t& count) { return port_->bytesWaitingToBeRead(count); }

int LineWatch::write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) {
    const int rc = port_->write(source, count, bytesWritten);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = SystemClock::now();
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    // Counts what the port accepted, not what was asked: 2 of 4 bytes written leave the frame
    // unfinished in out_. The minimum keeps the loop inside the caller's buffer.
    const std::uint64_t n = source ? std::min(bytesWritten, count) : 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (out_.push(bytes[i])) take(out_.piece(), true, now);
    }
    if (rc != 0) {
        // Drops the unfinished frame, so that a retry's bytes start a new one.
        if (out_.cut()) take(out_.piece(), true, now);
        fault("writing to the port failed" + (port_->lastError().empty() ? std::string{} : ": " + port_->lastError()));
    }
    return rc;
}

int LineWatch::read(void* destination, std::uint64_t count, std::uint64_t& bytesRead, const std::uint64_t& timeoutMs) {
    const int rc = port_->read(destination, count, bytesRead, timeoutMs);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = SystemClock::now();
    const auto* bytes = static_cast<const std::uint8_t*>(destination);
    const std::uint64_t n = destination ? std::min(bytesRead, count) : 0;
    // Bytes are fed before the result is judged, since a read that times out may still have
    // delivered some. A frame may also span several reads, in_ holding its beginning between them.
    for (std::uint64_t i = 0; i < n; ++i) {
        if (in_.push(bytes[i])) take(in_.piece(), false, now);
    }
    if (rc == PosixSerialPort::TimedOut) {
        readTimedOut(timeoutMs);
    } else if (rc != 0) {
        // A reply cut short here is a fault of its own and ends the wait, so the fault after it
        // uses the wording without a request.
        if (in_.cut()) take(in_.piece(), false, now);
        const std::string why = port_->lastError().empty() ? std::string{} : ": " + port_->lastError();
        fault(requestSize_ ? "reading the reply to " + frames::commandName(request_[2]) + " failed" + why
                           : "reading the port failed" + why);
        requestSize_ = 0;
    }
    return rc;
}

}  // namespace rotunda::host
