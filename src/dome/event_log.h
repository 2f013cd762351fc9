// event_log.h - what happened to the served dome, as records: the clients'
// commands with their outcomes, the dome's state changes (motion, shutter,
// safety, following, the link) and the server's own news.
//
// EventLog keeps the most recent records (1000 by default) in a ring, each
// with a sequence number that grows by one per record, and hands every
// record to its subscribers in order. The recorder never waits for a
// subscriber: record() appends under a short-held lock and returns; the
// subscribers are called on the log's own delivery thread. A subscriber so
// slow that the records waiting for it pile up past a bound loses the
// oldest of them, and is then handed a warning record that says how many.
//
// A record becomes one line of text in one of two forms (formatLine):
//
//   Dated    2024-05-01 21:14:03.123 warning [command] slewtoazimuth: ... [client 127.0.0.1 (ClientID 7); ...]
//   Journal  <4>[command] slewtoazimuth: ... [...]
//
// The dated form heads the line with the time as every log line of the
// dome has it (dome/clock_text.h); the journal form leaves the time to
// systemd's journal, which stamps each line itself, and gives the level as
// the "<N>" priority prefix that the journal reads from a service's
// standard error (sd-daemon(3): <3> error, <4> warning, <6> info). Control
// characters in a text (a peer's ClientID, say) are shown as \xNN, so a
// record is always exactly one line. LineSink writes the records of a log
// to a stream in one form, from a minimum level on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rotunda::dome {

enum class EventLevel { Info = 0, Warning = 1, Error = 2 };
enum class EventKind { Command, Motion, Shutter, Safety, Follow, Link, Server };

// "info", "warning", "error".
const char* levelName(EventLevel level);
// "command", "motion", "shutter", "safety", "follow", "link", "server".
const char* kindName(EventKind kind);
// A level from its name, any case ("warn" too); nothing for another word.
std::optional<EventLevel> parseLevel(std::string_view text);

// Who asked, for a client's command.
struct EventClient {
    std::string address;   // the peer's address, "127.0.0.1"
    std::string clientId;  // as the client gave it; "" when it gave none
    // "127.0.0.1 (ClientID 7)", or the address alone.
    std::string text() const;
};

struct EventRecord {
    using WallClock = std::chrono::system_clock;

    // Given by the log: 1 for its first record.
    std::uint64_t seq = 0;
    // When it happened; left at the epoch, the log sets it to now.
    WallClock::time_point time{};
    EventLevel level = EventLevel::Info;
    EventKind kind = EventKind::Server;
    std::string text;
    std::optional<EventClient> client;
    // The member or command asked for ("slewtoazimuth"); "" when none.
    std::string member;
    // How it ended: "ok", "error 0x40B: ..."; "" when it is no request.
    std::string outcome;
    // How long it took, when it is a request.
    std::optional<std::chrono::milliseconds> duration;
};

enum class LineForm { Dated, Journal };

// The record as one line, without the line's end.
std::string formatLine(const EventRecord& record, LineForm form);

// A line as the dome's classes write it ("2024-05-01 21:14:03.123 text"),
// without the time at its head; any other line as it is.
std::string withoutLeadingTime(const std::string& line);

class EventLog {
public:
    using Subscriber = std::function<void(const EventRecord&)>;

    // `capacity`: the records kept for recent() and after(); `backlog`: the
    // most records that may wait for the subscribers.
    explicit EventLog(std::size_t capacity = 1000, std::size_t backlog = 10000);
    // Hands what is recorded to the subscribers, then ends the delivery
    // thread. Subscriptions must have ended before.
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Adds a record and returns its sequence number. Never waits for a
    // subscriber; safe from any thread.
    std::uint64_t record(EventRecord record);
    std::uint64_t record(EventLevel level, EventKind kind, std::string text);

    // The last `count` records, oldest first.
    std::vector<EventRecord> recent(std::size_t count) const;
    // The records after sequence number `seq` still kept, oldest first.
    std::vector<EventRecord> after(std::uint64_t seq) const;
    // The newest record of at least `level` among `kinds` (all kinds when
    // empty), if one is kept.
    std::optional<EventRecord> newest(EventLevel level, const std::vector<EventKind>& kinds = {}) const;
    // The sequence number of the last record, 0 before the first.
    std::uint64_t lastSeq() const;
    std::size_t capacity() const { return capacity_; }

    // While the returned handle lives, `subscriber` gets every record from
    // the next one on, in order, on the delivery thread. Ending the handle
    // waits until the subscriber is not running (unless it is ended from
    // the subscriber itself).
    class Subscription {
    public:
        Subscription() = default;
        ~Subscription() { reset(); }
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        void reset();
        explicit operator bool() const { return log_ != nullptr; }

    private:
        friend class EventLog;
        Subscription(EventLog* log, std::uint64_t id) : log_(log), id_(id) {}
        EventLog* log_ = nullptr;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Subscription subscribe(Subscriber subscriber);

    // Returns once every record made before the call has been handed to
    // every subscriber (or was dropped). Not from a subscriber.
    void flush();

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Subscriber> subscriber;
    };

    void unsubscribe(std::uint64_t id);
    void deliveryLoop();

    const std::size_t capacity_;
    const std::size_t backlog_;

    mutable std::mutex mutex_;
    std::deque<EventRecord> ring_;     // the kept records, oldest first
    std::deque<EventRecord> pending_;  // waiting for the subscribers
    std::uint64_t seq_ = 0;
    std::uint64_t dropped_ = 0;        // pending records dropped since the last delivery
    std::uint64_t delivered_ = 0;      // the last sequence number handed out (or dropped)
    std::vector<Entry> subscribers_;
    std::uint64_t nextId_ = 1;
    std::uint64_t running_ = 0;        // the subscriber being called, 0: none
    bool stopping_ = false;
    std::condition_variable wake_;     // the delivery thread
    std::condition_variable progress_; // flush() and unsubscribe()
    std::thread thread_;
};

// Writes the records of a log to a stream, one line each, from a minimum
// level on, each line headed by `prefix` ("serve: ").
class LineSink {
public:
    LineSink(EventLog& log, std::ostream& out, EventLevel minimum, LineForm form, std::string prefix = {});
    ~LineSink();
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;

    void setMinimum(EventLevel minimum);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    EventLog::Subscription subscription_;
};

}  // namespace rotunda::dome
