// event_log.cpp - the ring of recent records, their delivery and their lines.
#include "dome/event_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <utility>

#include "dome/clock_text.h"

namespace rotunda::dome {

namespace {

// The text with every control character as \xNN: one record, one line.
std::string oneLine(std::string_view text) {
    // Works on bytes taken as unsigned: with a signed char, the bytes of a UTF-8 sequence (0x80
    // and up) would compare below 0x20 and be escaped too. A newline becomes the four characters
    // \x0A, and a tab \x09.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The journal's priority of a level, as sd-daemon(3) numbers them.
int journalPriority(EventLevel level) {
    switch (level) {
        case EventLevel::Error: return 3;
        case EventLevel::Warning: return 4;
        case EventLevel::Info: break;
    }
    // Info lands here, as does a value outside the enum, so that a line always carries a valid
    // priority.
    return 6;
}

// False also when the text ends before `count` digits, so a short line fails the test instead of
// being read past its end.
bool digitsAt(std::string_view s, std::size_t at, std::size_t count) {
    if (at + count > s.size()) return false;
    for (std::size_t i = at; i < at + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

const char* levelName(EventLevel level) {
    switch (level) {
        case EventLevel::Info: return "info";
        case EventLevel::Warning: return "warning";
        case EventLevel::Error: return "error";
    }
    return "info";
}

const char* kindName(EventKind kind) {
    switch (kind) {
        case EventKind::Command: return "command";
        case EventKind::Motion: return "motion";
        case EventKind::Shutter: return "shutter";
        case EventKind::Safety: return "safety";
        case EventKind::Follow: return "follow";
        case EventKind::Link: return "link";
        case EventKind::Server: return "server";
    }
    return "server";
}

// Case does not matter, but the whole text must match: "WARN" gives Warning, while "warn " with a
// trailing space or an empty text gives nothing, which leaves the choice of a default to the
// caller.
std::optional<EventLevel> parseLevel(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "info") return EventLevel::Info;
    if (lower == "warning" || lower == "warn") return EventLevel::Warning;
    if (lower == "error") return EventLevel::Error;
    return std::nullopt;
}

std::string EventClient::text() const {
    return clientId.empty() ? address : address + " (ClientID " + clientId + ")";
}

// An error of kind Link with a member and a duration reads "<3>[link] text [connect; 12 ms]" for
// the journal. The dated form puts the time and the level's name in place of "<3>".
std::string formatLine(const EventRecord& r, LineForm form) {
    std::string line;
    if (form == LineForm::Journal) {
        line = "<";
        line += std::to_string(journalPriority(r.level));
        line += ">";
    } else {
        line = logTime(r.time) + " " + levelName(r.level) + " ";
    }
    line += "[";
    line += kindName(r.kind);
    line += "] ";
    line += r.text;
    // Only the details that are present are collected, so the separators come out right and a
    // record without details gets no empty brackets.
    std::vector<std::string> extra;
    if (r.client) extra.push_back("client " + r.client->text());
    if (!r.member.empty()) extra.push_back(r.member);
    if (!r.outcome.empty()) extra.push_back(r.outcome);
    if (r.duration) extra.push_back(std::to_string(r.duration->count()) + " ms");
    if (!extra.empty()) {
        line += " [";
        for (std::size_t i = 0; i < extra.size(); ++i) line += (i ? "; " : "") + extra[i];
        line += "]";
    }
    // Escapes the finished line rather than just the text, because the client, member and outcome
    // strings could also carry a line break.
    return oneLine(line);
}

std::string withoutLeadingTime(const std::string& line) {
    // "2024-05-01 21:14:03.123 " (dome/clock_text.h), or the same with a
    // 'T' and a 'Z' as ISO 8601 writes it in UTC.
    const std::string_view s = line;
    if (!(digitsAt(s, 0, 4) && s.size() > 4 && s[4] == '-' && digitsAt(s, 5, 2) && s[7] == '-' &&
          digitsAt(s, 8, 2) && s.size() > 10 && (s[10] == ' ' || s[10] == 'T') && digitsAt(s, 11, 2) &&
          s[13] == ':' && digitsAt(s, 14, 2) && s[16] == ':' && digitsAt(s, 17, 2)))
        return line;
    // 19 is the length of "2024-05-01 21:14:03". With ".123" the scan stops at 23, and a 'Z' there
    // moves it to 24. The text returned starts after the one space that must follow; without that
    // space the line is returned unchanged.
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        ++at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    }
    if (at < s.size() && s[at] == 'Z') ++at;
    if (at >= s.size() || s[at] != ' ') return line;
    return line.substr(at + 1);
}

// ---------------------------------------------------------------------------
// The log
// ---------------------------------------------------------------------------

EventLog::EventLog(std::size_t capacity, std::size_t backlog)
    : capacity_(std::max<std::size_t>(capacity, 1)), backlog_(std::max<std::size_t>(backlog, 1)) {
    // Started in the body, once all members are initialised, since the loop uses them at once.
    // Both limits are at least 1, so the newest record always stays in the ring, and in the
    // backlog after a drop.
    thread_ = std::thread([this] { deliveryLoop(); });
}

// The delivery thread hands on what is still pending before it ends, so this can take as long as
// the subscribers do. A Subscription keeps a plain pointer to the log and must be reset before the
// log goes.
EventLog::~EventLog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t EventLog::record(EventRecord r) {
    if (r.time == EventRecord::WallClock::time_point{}) r.time = EventRecord::WallClock::now();
    std::uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbered and stored under one lock, so the ring and the backlog are both in rising order
        // of seq. The first record gets 1 if seq_ starts at 0.
        seq = r.seq = ++seq_;
        ring_.push_back(r);
        if (ring_.size() > capacity_) ring_.pop_front();
        if (!subscribers_.empty()) {
            pending_.push_back(std::move(r));
            // A slow subscriber costs the oldest waiting records, never the caller's time. They
            // are only counted here; the ring still keeps them within its own capacity.
            if (pending_.size() > backlog_) {
                pending_.pop_front();
                ++dropped_;
            }
        } else {
            // Nobody to hand it to: it counts as handed out.
            delivered_ = seq;
        }
    }
    wake_.notify_one();
    return seq;
}

std::uint64_t EventLog::record(EventLevel level, EventKind kind, std::string text) {
    EventRecord r;
    r.level = level;
    r.kind = kind;
    r.text = std::move(text);
    return record(std::move(r));
}

// Oldest first; asking for more than the ring holds gives all of it.
std::vector<EventRecord> EventLog::recent(std::size_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = std::min(count, ring_.size());
    return {ring_.end() - static_cast<std::ptrdiff_t>(n), ring_.end()};
}

// For a reader that remembers the last number it saw. Records that have already left the ring are
// missing from the answer, which shows as a jump in seq.
std::vector<EventRecord> EventLog::after(std::uint64_t seq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<EventRecord> out;
    for (const EventRecord& r : ring_)
        if (r.seq > seq) out.push_back(r);
    return out;
}

std::optional<EventRecord> EventLog::newest(EventLevel level, const std::vector<EventKind>& kinds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
        // `level` is a minimum, which relies on the values of EventLevel rising with severity. An
        // empty `kinds` admits every kind.
        if (it->level < level) continue;
        if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), it->kind) == kinds.end()) continue;
        return *it;
    }
    return std::nullopt;
}

std::uint64_t EventLog::lastSeq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

EventLog::Subscription EventLog::subscribe(Subscriber subscriber) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = nextId_++;
    // Shared ownership lets deliveryLoop() copy the list cheaply and keeps the callable alive
    // while it runs, even if it unsubscribes itself in that call.
    subscribers_.push_back({id, std::make_shared<Subscriber>(std::move(subscriber))});
    return Subscription(this, id);
}

void EventLog::unsubscribe(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                      [id](const Entry& e) { return e.id == id; }),
                       subscribers_.end());
    // Called from its own subscriber: it is running, and returns after this.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    // After this the subscriber is not running and will not be called again, so the caller may
    // destroy what it uses.
    progress_.wait(lock, [&] { return running_ != id; });
}

// Waits for the records made before the call; later ones do not prolong it. Not to be called from
// a subscriber: delivered_ advances on that same thread only after the batch, so the wait would
// block it.
void EventLog::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t until = seq_;
    progress_.wait(lock, [&] { return delivered_ >= until || stopping_; });
}

void EventLog::deliveryLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty() || dropped_ > 0; });
        // Stopping ends the loop only once nothing is waiting.
        if (pending_.empty() && dropped_ == 0) {
            if (stopping_) break;
            continue;
        }
        std::deque<EventRecord> batch;
        // Takes the whole backlog at once, so record() fills an empty one while this batch is
        // handed on.
        batch.swap(pending_);
        const std::uint64_t lost = dropped_;
        dropped_ = 0;
        if (lost > 0) {
            // Said first: what follows is not all there was.
            EventRecord gap;
            gap.time = EventRecord::WallClock::now();
            gap.level = EventLevel::Warning;
            gap.kind = EventKind::Server;
            gap.text = std::to_string(lost) + " log records were not handed on: the log's readers fell behind";
            batch.push_front(std::move(gap));
        }
        // Dropped records count as handed on. With a backlog of 2 and records 1 to 5 waiting, 4
        // and 5 are delivered, `last` is 5, and a flush() waiting for 3 returns.
        const std::uint64_t last = batch.back().seq != 0 ? batch.back().seq : seq_;
        for (const EventRecord& r : batch) {
            // The list may change while a subscriber runs: each record goes
            // to those subscribed when it is handed on.
            std::vector<Entry> now = subscribers_;
            for (const Entry& e : now) {
                // Ended meanwhile: its handle may be gone already.
                if (std::none_of(subscribers_.begin(), subscribers_.end(),
                                 [&](const Entry& s) { return s.id == e.id; }))
                    continue;
                running_ = e.id;
                // Unlocked for the call, so that a subscriber may itself record or unsubscribe,
                // and other threads can record while it writes. running_ tells unsubscribe() whom
                // to wait for.
                lock.unlock();
                (*e.subscriber)(r);
                lock.lock();
                running_ = 0;
                progress_.notify_all();
            }
        }
        // record() may have moved delivered_ past this batch when the last subscriber left
        // meanwhile; it must not go back.
        delivered_ = std::max(delivered_, last);
        progress_.notify_all();
    }
    delivered_ = seq_;
    progress_.notify_all();
}

EventLog::Subscription::Subscription(Subscription&& other) noexcept
    : log_(std::exchange(other.log_, nullptr)), id_(other.id_) {}

EventLog::Subscription& EventLog::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Ends the subscription held so far first, which may wait for its running subscriber.
        reset();
        log_ = std::exchange(other.log_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void EventLog::Subscription::reset() {
    if (log_) log_->unsubscribe(id_);
    // Makes a second reset do nothing.
    log_ = nullptr;
}

// ---------------------------------------------------------------------------
// The line sink
// ---------------------------------------------------------------------------

struct LineSink::Shared {
    // Guards the minimum against setMinimum() from another thread while the delivery thread
    // writes.
    std::mutex mutex;
    std::ostream* out = nullptr;
    EventLevel minimum = EventLevel::Info;
    LineForm form = LineForm::Dated;
    std::string prefix;
};

LineSink::LineSink(EventLog& log, std::ostream& out, EventLevel minimum, LineForm form, std::string prefix)
    : shared_(std::make_shared<Shared>()) {
    shared_->out = &out;
    shared_->minimum = minimum;
    shared_->form = form;
    shared_->prefix = std::move(prefix);
    // Captures the shared state, not the sink itself. The stream is only pointed to and must
    // outlive the sink.
    subscription_ = log.subscribe([shared = shared_](const EventRecord& r) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (r.level < shared->minimum) return;
        *shared->out << shared->prefix << formatLine(r, shared->form) << std::endl;
    });
}

LineSink::~LineSink() { subscription_.reset(); }

// The level is tested at delivery, so the change also applies to records already waiting.
void LineSink::setMinimum(EventLevel minimum) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->minimum = minimum;
}

}  // namespace rotunda::dome
