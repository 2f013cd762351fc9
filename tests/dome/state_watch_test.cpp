// The observatory's state watch over a dome service on the scripted dome:
// each change counts once and is recorded as news of its own, a value that
// cannot be read is its reason and since when, and the lines of the dome's
// classes are told their level and kind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dome/dome_service.h"
#include "dome/event_log.h"
#include "dome/observatory.h"
#include "dome/state_watch.h"
#include "support/scripted_dome.h"

namespace {

using namespace rotunda::dome;
using servertest::ScriptedDome;

// Drives a DomeService and a StateWatch by hand over a scripted dome, and checks what the watch's
// snapshots and the event log then tell. pollOnce brings the dome's state into the service; look
// brings the service's state into the snapshot and puts news in the log. So a test acts, polls as
// far as the dome has to move on, looks, and only then reads snapshot(). Tests that check records
// note log.lastSeq() before the change, which keeps the fixture's own start out of the comparison.
// The table of lines at the end needs none of this and calls recordOfLine directly.
class Watched : public ::testing::Test {
protected:
    Watched() {
        dome.setLinked(true);
        dome.setAzimuth(30.0);
        // A rotation ends after three polls and a shutter motion after two. The step(3) and
        // step(2) calls in the tests rest on these numbers and must change with them.
        dome.rotationPolls = 3;
        dome.shutterPolls = 2;
        ServiceHooks hooks;
        hooks.options = [] {
            DomeOptions o;
            o.shutterControl = true;
            o.parkAzimuth = 180.0;
            return o;
        };
        ServiceConfig config;
        config.pollPeriod = std::chrono::milliseconds(0);  // stepped by hand
        service = std::make_unique<DomeService>(&dome, hooks, config);
        // The watch works on the service, the service's gate and this log; its four remaining
        // arguments are left null here.
        watch = std::make_unique<StateWatch>(*service, *service->gate(), log, nullptr, nullptr, nullptr, nullptr);
        // One poll and one look give the tests a known start: azimuth 30 and snapshot number 1.
        service->pollOnce();
        watch->look();
    }
    // The watch was built over the service and its gate, so it goes first. The log and the dome
    // are declared before both and outlive them.
    ~Watched() override {
        watch.reset();
        service.reset();
    }

    // The records after `seq`, as "level kind: text".
    std::vector<std::string> recordsAfter(std::uint64_t seq) const {
        // The record numbered seq is itself left out, so a mark taken with lastSeq() yields just
        // what came later, for example "info motion: goto 120.00 started from 30.00".
        std::vector<std::string> out;
        for (const EventRecord& r : log.after(seq))
            out.push_back(std::string(levelName(r.level)) + " " + kindName(r.kind) + ": " + r.text);
        return out;
    }
    // Polls as often as asked but looks once at the end, so states passed through between the
    // polls are not seen by the watch. step(0) is a look without a poll.
    void step(int polls = 1) {
        for (int i = 0; i < polls; ++i) service->pollOnce();
        watch->look();
    }

    ScriptedDome dome;
    EventLog log;
    std::unique_ptr<DomeService> service;
    std::unique_ptr<StateWatch> watch;
};

TEST_F(Watched, AMotionIsRecordedWhenItStartsAndWhenItEndsAndEachChangeCountsOnce) {
    const ObservatorySnapshot first = watch->snapshot();
    EXPECT_EQ(first.seq, 1u);
    ASSERT_TRUE(first.azimuth.ok());
    EXPECT_EQ(*first.azimuth.value, 30.0);
    // A look that finds the same state must leave the number alone, or waiters would wake for
    // nothing.
    watch->look();
    EXPECT_EQ(watch->snapshot().seq, 1u) << "nothing changed";

    const std::uint64_t before = log.lastSeq();
    ASSERT_TRUE(service->slewToAzimuth(120.0).ok());
    // No poll lies between the command and this look: the motion shows from the service's own
    // knowledge that it sent the dome off.
    watch->look();
    const ObservatorySnapshot moving = watch->snapshot();
    // What moves, its target and the slewing flag all changed, yet the number goes from 1 to 2,
    // since one look counts its changes together.
    EXPECT_EQ(moving.seq, 2u);
    EXPECT_EQ(moving.motion.what, "goto 120.00");
    EXPECT_EQ(moving.motion.target, 120.0);
    EXPECT_EQ(moving.slewing.value, true);
    // Three polls match rotationPolls, so the dome is at 120 when the single look comes. That is
    // why the log holds a start and an end and nothing of the way between.
    step(3);
    const ObservatorySnapshot done = watch->snapshot();
    // An empty text stands for no motion.
    EXPECT_EQ(done.motion.what, "");
    EXPECT_EQ(done.slewing.value, false);
    EXPECT_EQ(done.azimuth.value, 120.0);
    EXPECT_EQ(recordsAfter(before), (std::vector<std::string>{"info motion: goto 120.00 started from 30.00",
                                                              "info motion: goto 120.00 ended at 120.00"}));
    // Asks only that the number grew, not by how much.
    EXPECT_GT(done.seq, moving.seq);
}

TEST_F(Watched, TheShuttersStatesAreRecordedAsTheyAreSeen) {
    const std::uint64_t before = log.lastSeq();
    ASSERT_TRUE(service->openShutter().ok());
    // Looks without polling: Opening must be seen before the dome has had a poll to advance in,
    // because two polls already finish the motion.
    step(0);
    EXPECT_EQ(watch->snapshot().shutter.value, ShutterState::Opening);
    step(2);
    EXPECT_EQ(watch->snapshot().shutter.value, ShutterState::Open);
    EXPECT_EQ(recordsAfter(before),
              (std::vector<std::string>{"info shutter: the shutter is opening", "info shutter: the shutter is open"}));
}

TEST_F(Watched, AStateThatCannotBeReadIsItsReasonSinceItsFirstFailureNeverTheLastValue) {
    const std::uint64_t before = log.lastSeq();
    dome.failWith("dapiGetAzEl", 206);
    step(3);  // three failed polls in a row: the state is not known
    const ObservatorySnapshot lost = watch->snapshot();
    // Only the azimuth call was made to fail, but slewing and shutter are lost with it: the failed
    // polls make the whole state unknown, not one value.
    ASSERT_FALSE(lost.azimuth.ok());
    EXPECT_EQ(lost.azimuth.kind, Failure::StateUnknown);
    EXPECT_NE(lost.azimuth.error.find("the dome's state is not known"), std::string::npos) << lost.azimuth.error;
    EXPECT_NE(lost.azimuth.since, WallTime{});
    EXPECT_FALSE(lost.slewing.ok());
    EXPECT_FALSE(lost.shutter.ok());
    // Still lost: the same cause since the same time is no change, though
    // its words (the seconds since the last good poll) move on.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // A fourth failed poll. The number and the since time must both stay, so a lasting failure is
    // one change and not one per poll.
    step(1);
    const ObservatorySnapshot still = watch->snapshot();
    EXPECT_EQ(still.seq, lost.seq);
    EXPECT_EQ(still.azimuth.since, lost.azimuth.since);

    // Zero takes the scripted failure away. One good poll is then enough to know the state again,
    // though it took three bad ones to lose it.
    dome.failWith("dapiGetAzEl", 0);
    step(1);
    ASSERT_TRUE(watch->snapshot().azimuth.ok());
    const auto records = recordsAfter(before);
    // At least two, not exactly two: the log may hold other records of the failure, so the loss is
    // searched for and only the recovery must be the newest.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back(), "info link: the dome's state is known again at 30.00");
    const auto unknown = std::find_if(records.begin(), records.end(), [](const std::string& r) {
        // rfind from position 0 tests for a beginning; the rest of the text is left open because
        // it carries details of the failure.
        return r.rfind("warning link: the dome's state is not known", 0) == 0;
    });
    EXPECT_NE(unknown, records.end()) << ::testing::PrintToString(records);
}

TEST_F(Watched, TheSettingsDialogHeldAndGivenBackIsInTheSnapshotAndTheLog) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, done = false;
    rotunda::host::DriverGate::Job job;
    // This text comes back as the snapshot's holder and in both log records.
    job.what = "the setup page";
    job.longHold = true;
    job.run = [&] {
        std::unique_lock<std::mutex> lock(m);
        started = true;
        cv.notify_all();
        // Waiting gives the mutex back, so the test can take it to set done while the job still
        // occupies the gate.
        cv.wait(lock, [&] { return done; });
    };
    auto ticket = service->gate()->submit(std::move(job));
    ASSERT_TRUE(ticket);
    {
        std::unique_lock<std::mutex> lock(m);
        // Looking before the job runs could find no dialog held, so the test waits until the job
        // has said it started.
        cv.wait(lock, [&] { return started; });
    }
    const std::uint64_t before = log.lastSeq();
    watch->look();
    const auto held = watch->snapshot().dialog;
    ASSERT_TRUE(held);
    EXPECT_EQ(held->holder, "the setup page");
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    // One condition variable serves both directions, each side waiting on its own flag.
    cv.notify_all();
    // The job must have left the gate before the next look, or that look could still find the
    // dialog held. The five seconds bound the wait.
    service->gate()->wait(ticket, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    watch->look();
    EXPECT_FALSE(watch->snapshot().dialog);
    const auto records = recordsAfter(before);
    ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
    // Only the beginning is compared here, while the closing record below is compared whole.
    EXPECT_EQ(records[0].rfind("info server: the setup page holds the driver's settings dialog", 0), 0u) << records[0];
    EXPECT_EQ(records[1], "info server: the driver's settings dialog is closed (the setup page)");
}

TEST_F(Watched, AWaiterIsWokenByTheNextChange) {
    // Read before the thread starts. The look below may come before or after the waiter reaches
    // its wait, and the old number lets it notice the change either way.
    const std::uint64_t seq = watch->snapshot().seq;
    std::uint64_t woken = 0;
    std::thread waiter(
        [&] { woken = watch->waitForChange(seq, std::chrono::steady_clock::now() + std::chrono::seconds(10)); });
    ASSERT_TRUE(service->closeShutter().ok());
    watch->look();
    // The thread writes woken without a lock, so it is read only after the join.
    waiter.join();
    EXPECT_EQ(woken, seq + 1);
    // No change: the wait ends at its deadline with the same number.
    EXPECT_EQ(watch->waitForChange(woken, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)), woken);
}

TEST_F(Watched, TheNewestFailureOfTheDomeIsTheSnapshotsLastError) {
    EXPECT_FALSE(watch->snapshot().lastError);
    // A warning alone does not make a last error; the kind counts as well.
    log.record(EventLevel::Warning, EventKind::Safety, "unsafe: rain");
    watch->look();
    EXPECT_FALSE(watch->snapshot().lastError) << "a safety word is no failure of the dome";
    EventRecord refused;
    refused.level = EventLevel::Warning;
    refused.kind = EventKind::Command;
    refused.text = "goto 400";
    refused.outcome = "error 0x401: azimuth 400 is outside the range";
    log.record(refused);
    watch->look();
    ASSERT_TRUE(watch->snapshot().lastError);
    // The record's text and outcome are joined with a colon, so the snapshot tells both what was
    // asked and why it failed.
    EXPECT_EQ(watch->snapshot().lastError->text, "goto 400: error 0x401: azimuth 400 is outside the range");
}

// recordOfLine drops a leading time, in either form used here, and keeps the rest as the text.
// "2024-05-01 21:14:03.123 slewtoazimuth: ErrorNumber 0x40B: the driver is busy" becomes a command
// warning with member slewtoazimuth. The wording matters too: the watchdog's closing is a warning,
// while the same closing on park is information.
TEST(ObservatoryLines, EachClassesLinesAreToldTheirLevelAndKind) {
    const struct {
        LineSource source;
        const char* line;
        EventLevel level;
        EventKind kind;
        const char* text;
        // The command a service line speaks of, with its value in "connected=true"; empty for
        // lines that are no command's, even where they contain a colon.
        const char* member;
    } cases[] = {
        {LineSource::Service, "2024-05-01 21:14:03.123 slewtoazimuth: ErrorNumber 0x40B: the driver is busy",
         EventLevel::Warning, EventKind::Command, "slewtoazimuth: ErrorNumber 0x40B: the driver is busy",
         "slewtoazimuth"},
        {LineSource::Service, "2024-05-01 21:14:03.123 openshutter: done after 3.4 s, after its reply had gone",
         EventLevel::Info, EventKind::Command, "openshutter: done after 3.4 s, after its reply had gone",
         "openshutter"},
        {LineSource::Service, "2024-05-01 21:14:03.123 connected=true: ErrorNumber 0x5C8: driver error 200",
         EventLevel::Warning, EventKind::Link, "connected=true: ErrorNumber 0x5C8: driver error 200", "connected=true"},
        {LineSource::Service, "2024-05-01 21:14:03.123 status polls failing: 3 in a row since 21:14:01",
         EventLevel::Error, EventKind::Link, "status polls failing: 3 in a row since 21:14:01", ""},
        {LineSource::Service, "2024-05-01 21:14:03.123 status polls good again after 4 failed in a row",
         EventLevel::Info, EventKind::Link, "status polls good again after 4 failed in a row", ""},
        {LineSource::Service, "2024-05-01 21:14:03.123 the poller gave up: the slew to 120.00 did not finish",
         EventLevel::Error, EventKind::Motion, "the poller gave up: the slew to 120.00 did not finish", ""},
        {LineSource::Service, "2024-05-01 21:14:03.123 the shutter reached its end after all: open", EventLevel::Info,
         EventKind::Shutter, "the shutter reached its end after all: open", ""},
        {LineSource::Service, "setpark: the settings dialog failed with 211", EventLevel::Warning, EventKind::Command,
         "setpark: the settings dialog failed with 211", "setpark"},
        {LineSource::Follower,
         "2027-01-01T22:30:00.123Z following telescope 0 at 10.0.0.5:11111: started (tolerance 3.0 degrees, a read "
         "every 0.50 s, giving up after 2.0 s without the telescope)",
         EventLevel::Info, EventKind::Follow,
         "following telescope 0 at 10.0.0.5:11111: started (tolerance 3.0 degrees, a read every 0.50 s, giving up "
         "after 2.0 s without the telescope)",
         ""},
        {LineSource::Follower,
         "2027-01-01T22:30:00.123Z following: the telescope cannot be read: no answer; giving up "
         "after 10.0 s unless it clears",
         EventLevel::Warning, EventKind::Follow,
         "following: the telescope cannot be read: no answer; giving up after 10.0 s unless it clears", ""},
        {LineSource::Follower, "2024-05-01 21:14:03.123 following telescope 0 at h:1: ended at 21:14:03: lost",
         EventLevel::Warning, EventKind::Follow, "following telescope 0 at h:1: ended at 21:14:03: lost", ""},
        {LineSource::Follower, "2024-05-01 21:14:03.123 following: goto 121.30 (telescope azimuth 120.00)",
         EventLevel::Info, EventKind::Follow, "following: goto 121.30 (telescope azimuth 120.00)", ""},
        {LineSource::Safety, "safety: unsafe at 02:14:05 UTC: the safety monitor says unsafe", EventLevel::Warning,
         EventKind::Safety, "safety: unsafe at 02:14:05 UTC: the safety monitor says unsafe", ""},
        {LineSource::Safety, "safety: safe again at 02:20:00 UTC (unsafe since 02:14:05 UTC: rain)", EventLevel::Info,
         EventKind::Safety, "safety: safe again at 02:20:00 UTC (unsafe since 02:14:05 UTC: rain)", ""},
        {LineSource::Safety, "safety monitor: the shutter could NOT be closed (rain): busy", EventLevel::Error,
         EventKind::Safety, "safety monitor: the shutter could NOT be closed (rain): busy", ""},
        {LineSource::Safety, "client watchdog: closing the shutter at 02:14:05 UTC (no client request)",
         EventLevel::Warning, EventKind::Safety,
         "client watchdog: closing the shutter at 02:14:05 UTC (no client request)", ""},
        {LineSource::Safety, "close on park: closing the shutter at 02:14:05 UTC (the dome reached its park position)",
         EventLevel::Info, EventKind::Safety,
         "close on park: closing the shutter at 02:14:05 UTC (the dome reached its park position)", ""},
        {LineSource::Safety,
         "client watchdog: close sent at 2027-01-02T02:14:05.120Z (no client request for 60 s); the controller took "
         "it, the shutter counts as closed once it is seen closed",
         EventLevel::Warning, EventKind::Safety,
         "client watchdog: close sent at 2027-01-02T02:14:05.120Z (no client request for 60 s); the controller took "
         "it, the shutter counts as closed once it is seen closed",
         ""},
        {LineSource::Safety,
         "close on park: close sent at 2027-01-02T02:14:05.120Z (the dome reached its park position); the controller "
         "took it, the shutter counts as closed once it is seen closed",
         EventLevel::Info, EventKind::Safety,
         "close on park: close sent at 2027-01-02T02:14:05.120Z (the dome reached its park position); the controller "
         "took it, the shutter counts as closed once it is seen closed",
         ""},
        {LineSource::Safety,
         "safety monitor: closed the shutter: seen closed at 2027-01-02T02:14:21.400Z (the safety monitor says unsafe)",
         EventLevel::Info, EventKind::Safety,
         "safety monitor: closed the shutter: seen closed at 2027-01-02T02:14:21.400Z (the safety monitor says unsafe)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const EventRecord r = recordOfLine(c.source, c.line);
        // Names are compared rather than enum values so that a failure prints words; the
        // std::string on one side makes it a comparison of content, not of pointers.
        EXPECT_EQ(levelName(r.level), std::string(levelName(c.level)));
        EXPECT_EQ(kindName(r.kind), std::string(kindName(c.kind)));
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.member, c.member);
    }
}

}  // namespace
