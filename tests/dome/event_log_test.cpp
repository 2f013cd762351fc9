// The event log: its ring and sequence numbers, its lines in both forms,
// and subscribers that never hold up the recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dome/event_log.h"

namespace {

using namespace rotunda::dome;
using std::chrono::milliseconds;

// Tests the event log through its public calls: what the ring keeps and finds, how a record is
// written as a line, and how subscribers and a line sink are fed. Formatting tests build records
// by hand with make; the others let the log number and stamp them. Where a subscriber must lag,
// its callback parks in a Latch: the test waits until it has entered, records more, releases it,
// then flushes before looking at what arrived. Releasing must come before the flush, which waits
// for that delivery.
EventRecord make(EventLevel level, EventKind kind, std::string text) {
    EventRecord r;
    r.level = level;
    r.kind = kind;
    r.text = std::move(text);
    return r;
}

// A gate a subscriber waits at until the test opens it.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags go from false to true once and stay there, so a wait that starts after the event
    // returns at once.
    bool entered = false;
    bool open = false;

    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        // The wait gives up the mutex while it blocks, which is what lets waitEntered and release
        // take it; the predicate guards against spurious wakeups.
        cv.wait(lock, [&] { return open; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

TEST(EventLog, KeepsTheLastRecordsWithGrowingSequenceNumbers) {
    EventLog log(5);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(log.record(EventLevel::Info, EventKind::Server, "r" + std::to_string(i)), i);
    EXPECT_EQ(log.lastSeq(), 8u);
    // Asking for more than the ring holds gives what there is: 8 recorded less 5 places leaves 4
    // to 8, oldest first.
    const auto kept = log.recent(100);
    ASSERT_EQ(kept.size(), 5u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].seq, 4 + i);
        EXPECT_EQ(kept[i].text, "r" + std::to_string(4 + i));
        EXPECT_NE(kept[i].time, EventRecord::WallClock::time_point{}) << "the log stamps a record it is given unstamped";
    }
    const auto two = log.recent(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].seq, 7u);
    EXPECT_EQ(two[1].seq, 8u);
    // After a number: what is still kept.
    EXPECT_EQ(log.after(6).size(), 2u);
    // Seven records followed number 1, but 2 and 3 have fallen out, so 4 to 8 come back.
    EXPECT_EQ(log.after(1).size(), 5u) << "records that fell out of the ring are not made up";
    EXPECT_TRUE(log.after(8).empty());
}

TEST(EventLog, TheNewestRecordOfALevelAmongKinds) {
    EventLog log;
    EXPECT_FALSE(log.newest(EventLevel::Info));
    log.record(EventLevel::Error, EventKind::Motion, "gave up");
    log.record(EventLevel::Warning, EventKind::Safety, "unsafe");
    log.record(EventLevel::Info, EventKind::Command, "ok");
    EXPECT_EQ(log.newest(EventLevel::Info)->text, "ok");
    // The level is a minimum and age decides among those that reach it: the newer "ok" is below
    // Warning, and "unsafe" is newer than the error.
    EXPECT_EQ(log.newest(EventLevel::Warning)->text, "unsafe");
    // Without Safety, the Command record is too low at Info, which leaves the older Motion error.
    EXPECT_EQ(log.newest(EventLevel::Warning, {EventKind::Command, EventKind::Motion})->text, "gave up");
    EXPECT_FALSE(log.newest(EventLevel::Error, {EventKind::Command}));
}

TEST(EventLog, LevelsAreReadByName) {
    const struct {
        const char* text;
        // Empty for a text that names no level. The whole word must match in any case, so "errors"
        // is refused though it begins with a level.
        std::optional<EventLevel> level;
    } cases[] = {
        {"info", EventLevel::Info},     {"INFO", EventLevel::Info},   {"warning", EventLevel::Warning},
        {"warn", EventLevel::Warning},  {"Error", EventLevel::Error}, {"debug", std::nullopt},
        {"", std::nullopt},             {"errors", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseLevel(c.text), c.level) << c.text;
}

TEST(EventLogLines, EachFormGivesOneLineWithTheLevelTheKindAndWhatARequestCameTo) {
    EventRecord command = make(EventLevel::Warning, EventKind::Command, "goto 400 refused");
    command.client = EventClient{"192.168.1.21", "3"};
    command.member = "slewtoazimuth";
    command.outcome = "error 0x401: azimuth 400 is outside the range";
    command.duration = milliseconds(2);
    EventRecord anonymous = make(EventLevel::Info, EventKind::Command, "open");
    // An empty ClientID drops the parenthesis altogether, and the unset member and duration leave
    // no empty places between the semicolons.
    anonymous.client = EventClient{"::1", ""};
    anonymous.outcome = "ok";
    // A raw line break would turn one record into two lines, so each control character must come
    // out as a backslash, x and two hex digits.
    EventRecord hostile = make(EventLevel::Error, EventKind::Link, "line one\nline two\r\x1b[31m");

    const struct {
        const char* what;
        EventRecord record;
        // The number in angle brackets is the syslog severity: 3 error, 4 warning, 6
        // informational.
        std::string journal;  // the dated form is the same after its time and level
    } cases[] = {
        {"a client's command", command,
         "<4>[command] goto 400 refused [client 192.168.1.21 (ClientID 3); slewtoazimuth; error 0x401: azimuth 400 "
         "is outside the range; 2 ms]"},
        {"a client without a ClientID", anonymous, "<6>[command] open [client ::1; ok]"},
        {"a state change", make(EventLevel::Info, EventKind::Shutter, "shutter open"), "<6>[shutter] shutter open"},
        {"control characters", hostile, "<3>[link] line one\\x0Aline two\\x0D\\x1B[31m"},
    };
    const std::regex dated(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|warning|error) (.*)$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(formatLine(c.record, LineForm::Journal), c.journal);
        // Held in a named string because the match results point into it.
        const std::string line = formatLine(c.record, LineForm::Dated);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, dated)) << line;
        EXPECT_EQ(m[1].str(), levelName(c.record.level));
        // Cuts the journal form after its first '>', so "<6>[shutter] shutter open" is compared as
        // "[shutter] shutter open".
        EXPECT_EQ(m[2].str(), c.journal.substr(c.journal.find('>') + 1));
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

// A date and time is cut only from the very start and only when text follows. The separator may be
// a space or a T, and the fraction and the Z may be missing.
TEST(EventLogLines, TheTimeTheDomesClassesPutInFrontIsTakenOff) {
    const struct {
        const char* line;
        const char* text;
    } cases[] = {
        {"2024-05-01 21:14:03.123 status polls failing", "status polls failing"},
        {"2027-01-01T22:30:00.123Z following: goto 120.00", "following: goto 120.00"},
        {"2024-05-01 21:14:03 no fraction", "no fraction"},
        {"safety: unsafe at 02:14:05 UTC", "safety: unsafe at 02:14:05 UTC"},
        {"2024-05-01 is a date, not a time", "2024-05-01 is a date, not a time"},
        {"2024-05-01 21:14:03.123", "2024-05-01 21:14:03.123"},  // nothing after it: kept as it is
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutLeadingTime(c.line), c.text) << c.line;
}

TEST(EventLogSubscribers, GetEveryRecordInOrderWhileASlowOneNeverHoldsUpTheRecorder) {
    EventLog log;
    Latch latch;
    std::mutex got;
    std::vector<std::uint64_t> seen;
    auto slow = log.subscribe([&](const EventRecord& r) {
        // Waits before taking the lock below; holding it here would deadlock the test, which takes
        // the same mutex before it opens the latch.
        if (r.seq == 1) latch.enterAndWait();
        std::lock_guard<std::mutex> lock(got);
        seen.push_back(r.seq);
    });
    // Must return although the callback blocks: a log that called subscribers on the recording
    // thread would hang here, as the release comes later on this same thread.
    log.record(EventLevel::Info, EventKind::Server, "first");
    latch.waitEntered();
    // The subscriber is stuck in the first record: the recorder goes on.
    for (int i = 0; i < 500; ++i) log.record(EventLevel::Info, EventKind::Motion, "more");
    EXPECT_EQ(log.lastSeq(), 501u);
    {
        std::lock_guard<std::mutex> lock(got);
        EXPECT_TRUE(seen.empty());
    }
    latch.release();
    log.flush();
    std::lock_guard<std::mutex> lock(got);
    ASSERT_EQ(seen.size(), 501u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

TEST(EventLogSubscribers, ASubscriberThatFallsTooFarBehindIsToldHowManyItMissed) {
    EventLog log(1000, 5);
    Latch latch;
    // Has no mutex, so the test reads it after the flush and the end of the subscription.
    std::vector<EventRecord> seen;
    auto slow = log.subscribe([&](const EventRecord& r) {
        if (r.seq == 1) latch.enterAndWait();
        seen.push_back(r);
    });
    log.record(EventLevel::Info, EventKind::Server, "first");
    latch.waitEntered();
    for (int i = 2; i <= 20; ++i) log.record(EventLevel::Info, EventKind::Server, "r" + std::to_string(i));
    latch.release();
    log.flush();
    slow.reset();
    // Record 1 was already being handled, leaving 2 to 20, 19 records, for a queue of 5. The
    // newest five, 16 to 20, stay and 14 are dropped: 1 + 1 notice + 5 = 7.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].seq, 1u);
    EXPECT_EQ(seen[1].level, EventLevel::Warning);
    EXPECT_EQ(seen[1].text, "14 log records were not handed on: the log's readers fell behind");
    for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i].seq, 14 + i) << "the newest are kept";
    EXPECT_EQ(log.recent(1000).size(), 20u) << "the ring keeps them all";
}

TEST(EventLogSubscribers, AnEndedSubscriptionIsNeverCalledAgainAndMayEndItself) {
    EventLog log;
    std::atomic<int> calls{0};
    auto first = log.subscribe([&](const EventRecord&) { ++calls; });
    log.record(EventLevel::Info, EventKind::Server, "one");
    // Lets "one" arrive before the subscription ends, so the count of 1 below is certain.
    log.flush();
    first.reset();
    log.record(EventLevel::Info, EventKind::Server, "two");
    log.flush();
    EXPECT_EQ(calls.load(), 1);

    // One that ends its own subscription from inside its call.
    EventLog::Subscription self;
    std::atomic<int> selfCalls{0};
    self = log.subscribe([&](const EventRecord&) {
        ++selfCalls;
        // Runs inside the very call it ends, so ending a subscription must not wait here for that
        // call to finish.
        self.reset();
    });
    log.record(EventLevel::Info, EventKind::Server, "three");
    // May already be queued when the first call ends the subscription; it still must not be
    // delivered.
    log.record(EventLevel::Info, EventKind::Server, "four");
    log.flush();
    EXPECT_EQ(selfCalls.load(), 1);
    EXPECT_FALSE(self);
}

TEST(EventLogSubscribers, RecordsFromManyThreadsAllArriveOnceEach) {
    EventLog log(100);
    // Numbers start at 1, so 4 threads of 1000 records fill places 1 to 4000 and place 0 stays
    // unused.
    std::vector<int> perSeq(4001, 0);
    auto counter = log.subscribe([&](const EventRecord& r) {
        // Counts without a lock, which relies on one subscriber's calls not overlapping even when
        // four threads record.
        if (r.seq < perSeq.size()) ++perSeq[r.seq];
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) log.record(EventLevel::Info, EventKind::Command, "x");
        });
    // All recording must be over before the flush, or later records could be missed by the count.
    for (auto& t : threads) t.join();
    log.flush();
    counter.reset();
    for (std::size_t s = 1; s < perSeq.size(); ++s) ASSERT_EQ(perSeq[s], 1) << "record " << s;
}

TEST(EventLogSink, WritesOneLineARecordFromItsMinimumLevelOn) {
    EventLog log;
    std::ostringstream out;
    {
        LineSink sink(log, out, EventLevel::Warning, LineForm::Journal, "serve: ");
        log.record(EventLevel::Info, EventKind::Motion, "turning");
        log.record(EventLevel::Warning, EventKind::Safety, "unsafe");
        log.record(EventLevel::Error, EventKind::Link, "link gone");
        // Settles the first three records under the Warning minimum before it is lowered, so
        // "turning" stays out.
        log.flush();
        sink.setMinimum(EventLevel::Info);
        log.record(EventLevel::Info, EventKind::Motion, "at rest");
        log.flush();
    }
    // An Error passes either minimum, so its absence from the output is due to the sink's end
    // alone.
    log.record(EventLevel::Error, EventKind::Link, "after the sink");
    log.flush();
    EXPECT_EQ(out.str(),
              "serve: <4>[safety] unsafe\n"
              "serve: <3>[link] link gone\n"
              "serve: <6>[motion] at rest\n");
}

}  // namespace
