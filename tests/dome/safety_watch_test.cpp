// The safety watch on the controller's word, against the scripted dome and
// a monitor the test sets: a close goes out whatever the service believes,
// "closed" is said only once a read shows it, a failed close is sent again,
// the watchdog acts while a settings page holds the driver, and an
// openshutter asks a monitor whose word is old afresh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <ostream>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dome/dome_service.h"
#include "dome/safety_watch.h"
#include "dome/sources.h"
#include "support/scripted_dome.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using rotunda::dome::DeviceAddress;
using rotunda::dome::DomeOptions;
using rotunda::dome::DomeService;
using rotunda::dome::Failure;
using rotunda::dome::Outcome;
using rotunda::dome::Reading;
using rotunda::dome::ReadDeadlines;
using rotunda::dome::SafetyConfig;
using rotunda::dome::SafetySource;
using rotunda::dome::SafetyWatch;
using rotunda::dome::ServiceConfig;
using rotunda::dome::ServiceHooks;
using rotunda::dome::ShutterState;
using rotunda::dome::SourceMaker;
using rotunda::dome::TelescopeReport;
using rotunda::dome::TelescopeSource;
using servertest::ScriptedDome;
using Shutter = ScriptedDome::Shutter;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls a condition; false after `limit`. Only bounds a wait that would
// otherwise hang.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The monitor's answer, set by the test; every read is counted.
struct MonitorState {
    enum Answer { Safe, Unsafe, Unreadable, Throws };
    std::atomic<int> answer{Safe};
    std::atomic<int> reads{0};
};

class Monitor final : public SafetySource {
public:
    explicit Monitor(std::shared_ptr<MonitorState> state) : state_(std::move(state)) {}
    Reading<bool> isSafe() override {
        ++state_->reads;
        switch (state_->answer.load()) {
            case MonitorState::Safe: return {true, ""};
            case MonitorState::Unsafe: return {false, ""};
            case MonitorState::Unreadable: return {std::nullopt, "safetymonitor 0 at test:1: issafe: timed out"};
            default: throw std::runtime_error("the monitor's source broke");
        }
    }

private:
    std::shared_ptr<MonitorState> state_;
};

class Sources final : public SourceMaker {
public:
    explicit Sources(std::shared_ptr<MonitorState> state) : state_(std::move(state)) {}
    std::unique_ptr<TelescopeSource> telescope(const DeviceAddress&, const ReadDeadlines&) const override {
        return nullptr;
    }
    std::unique_ptr<SafetySource> safetyMonitor(const DeviceAddress&, const ReadDeadlines&) const override {
        return std::make_unique<Monitor>(state_);
    }

private:
    std::shared_ptr<MonitorState> state_;
};

// A linked scripted dome served with a brisk poller (or, for a fixture
// that sets pollPeriod 0, one the test steps), and a safety watch over it
// whose log and state file the test reads.
class Watched : public ::testing::Test {
protected:
    void SetUp() override {
        dome.setLinked(true);
        ServiceHooks hooks;
        hooks.options = [this] {
            DomeOptions o;
            o.shutterControl = shutterControl.load();
            o.parkAzimuth = 180.0;
            return o;
        };
        hooks.openGuard = [this] { return watch ? watch->openRefusal() : Outcome{}; };
        ServiceConfig config;
        config.pollPeriod = pollPeriod;
        config.requestBudget = 2000ms;
        service = std::make_unique<DomeService>(&dome, hooks, config);
        service->start();
    }
    void TearDown() override {
        if (watch) watch->stop();
        watch.reset();
        service->stop();
    }

    SafetyConfig config() const {
        SafetyConfig c;
        c.monitor = DeviceAddress{"test", 1, 0};
        c.pollInterval = 20ms;
        c.unsafeAfterUnreadable = 200ms;
        c.stateFile = dir.file("settings.ini.safety.json");
        c.closeRetry = 50ms;
        c.closeAwait = 30s;
        return c;
    }
    void startWatch(const SafetyConfig& c) {
        watch = std::make_unique<SafetyWatch>(*service, Sources(monitor), c, [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            log += line + "\n";
        });
        watch->start();
    }
    std::string logText() {
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }
    int logLines(const std::string& part) {
        const std::string text = logText();
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    std::string stateLine() const {
        const auto j = nlohmann::json::parse(rotunda::test::readFile(dir.file("settings.ini.safety.json")), nullptr,
                                             false);
        return j.is_object() && j.contains("line") && j["line"].is_string() ? j["line"].get<std::string>() : "";
    }
    // Connects the dome, its shutter read `at` from the controller.
    void connectWith(Shutter at) {
        dome.setShutter(at);
        ASSERT_TRUE(service->setConnected(true).ok());
        if (shutterControl) {
            const auto read = [&] { return service->shutterObservation().state.ok(); };
            ASSERT_TRUE(pollPeriod.count() == 0 ? stepUntil(read) : eventually(read));
        }
    }
    // This many more poller cycles: the service has had its chance to read.
    void cycles(int n) {
        if (pollPeriod.count() == 0) {
            for (int i = 0; i < n; ++i) service->pollOnce();
            return;
        }
        const auto start = service->pollCycles();
        ASSERT_TRUE(eventually([&] { return service->pollCycles() >= start + static_cast<std::uint64_t>(n); }));
    }
    // Steps the poller until `condition` holds (only bounds a wait).
    bool stepUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000; ++i) {
            if (condition()) return true;
            service->pollOnce();
            std::this_thread::sleep_for(1ms);
        }
        return condition();
    }

    std::chrono::milliseconds pollPeriod{20};
    rotunda::test::TempFolder dir{"safety"};
    ScriptedDome dome;
    std::atomic<bool> shutterControl{true};
    std::shared_ptr<MonitorState> monitor = std::make_shared<MonitorState>();
    std::unique_ptr<DomeService> service;
    std::unique_ptr<SafetyWatch> watch;
    std::mutex logMutex;
    std::string log;
};

// The poller runs only when the test steps it: nothing reads the
// controller unless the test says so.
class Stepped : public Watched {
protected:
    Stepped() { pollPeriod = 0ms; }
};

// The open was done by the controller but its acknowledgement was lost;
// the last read of the shutter, from before, said closed. The monitor's
// close goes out regardless, and "closed" is told only once a read after
// the word shows it.
TEST_F(Stepped, AfterALostOpenAckUnsafeSendsTheCloseAndSaysClosedOnlyWhenSeen) {
    connectWith(Shutter::Closed);
    startWatch(config());
    ASSERT_TRUE(eventually([&] { return watch->openRefusal().ok(); }));
    dome.loseReplyOnce("dapiOpen");
    const Outcome open = service->openShutter();
    ASSERT_FALSE(open.ok());
    ASSERT_EQ(dome.shutter(), Shutter::Opening) << "the controller did open";

    monitor->answer = MonitorState::Unsafe;
    ASSERT_TRUE(eventually([&] { return dome.calls("dapiClose") == 1; })) << logText();
    // Sent, not seen: nothing says closed yet.
    ASSERT_TRUE(eventually([&] { return has(stateLine(), "close sent at "); })) << stateLine();
    EXPECT_FALSE(has(stateLine(), "closed the shutter")) << stateLine();
    EXPECT_EQ(logLines("safety monitor: close sent at "), 1) << logText();
    EXPECT_EQ(logLines("closed the shutter"), 0) << logText();

    ASSERT_TRUE(stepUntil([&] { return logLines("safety monitor: closed the shutter: seen closed at ") == 1; }))
        << logText();
    ASSERT_TRUE(eventually([&] { return has(stateLine(), ", closed the shutter, seen closed at "); })) << stateLine();
    EXPECT_TRUE(has(stateLine(), "unsafe since ")) << stateLine();
    EXPECT_EQ(dome.shutter(), Shutter::Closed);
    // Seen closed: no further close for this spell.
    cycles(10);
    EXPECT_EQ(dome.calls("dapiClose"), 1);
}

// Whatever was known before the reason arose, the close goes out unless a
// read after it says closed; without shutter control nothing is sent.
struct UnsafeCase {
    const char* name;
    Shutter shutter;
    bool connected;
    bool shutterControl;
    int closes;
    const char* says;
};
void PrintTo(const UnsafeCase& c, std::ostream* out) { *out << c.name; }

class UnsafeCloses : public Stepped, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeCloses, UnlessAReadAfterTheWordSaysClosed) {
    const UnsafeCase& c = GetParam();
    shutterControl = c.shutterControl;
    connectWith(c.shutter);
    if (!c.connected) {
        ASSERT_TRUE(service->setConnected(false).ok());
    }
    monitor->answer = MonitorState::Unsafe;
    startWatch(config());
    ASSERT_TRUE(eventually([&] { return has(logText(), c.says); })) << logText();
    if (c.closes > 0) {
        EXPECT_TRUE(stepUntil([&] { return has(logText(), "safety monitor: closed the shutter: seen closed at "); }))
            << logText();
        EXPECT_EQ(dome.shutter(), Shutter::Closed);
    }
    cycles(5);
    EXPECT_EQ(dome.calls("dapiClose"), c.closes) << logText();
}

const UnsafeCase kUnsafeCases[] = {
    {"seen closed before the word", Shutter::Closed, true, true, 1, "safety monitor: close sent at "},
    {"open", Shutter::Open, true, true, 1, "safety monitor: close sent at "},
    {"not connected", Shutter::Open, false, true, 1, "safety monitor: connected the dome to close the shutter"},
    {"no shutter control", Shutter::Open, true, false, 0, "safety monitor: nothing to close"},
};

INSTANTIATE_TEST_SUITE_P(Shutters, UnsafeCloses, ::testing::ValuesIn(kUnsafeCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// A close that fails is sent again, its failure logged once, until a read
// shows the shutter closed; then no more.
TEST_F(Watched, AFailedCloseIsSentAgainUntilTheShutterIsSeenClosed) {
    connectWith(Shutter::Open);
    dome.failWith("dapiClose", 206);
    monitor->answer = MonitorState::Unsafe;
    startWatch(config());
    ASSERT_TRUE(eventually([&] { return dome.calls("dapiClose") >= 3; })) << logText();
    EXPECT_EQ(logLines("safety monitor: the shutter could NOT be closed"), 1) << logText();
    EXPECT_TRUE(has(stateLine(), "the shutter could NOT be closed")) << stateLine();
    EXPECT_EQ(dome.shutter(), Shutter::Open);

    dome.failWith("dapiClose", 0);
    ASSERT_TRUE(eventually([&] { return logLines("safety monitor: closed the shutter: seen closed at ") == 1; }))
        << logText();
    const int sent = dome.calls("dapiClose");
    cycles(10);
    EXPECT_EQ(dome.calls("dapiClose"), sent) << "a close after the shutter was seen closed";
    EXPECT_EQ(dome.shutter(), Shutter::Closed);
}

// A settings page holds the driver (a long job that yields when asked):
// the status is not known, so the watchdog counts the shutter as open. Its
// close is urgent: the page is asked to leave, and the close runs.
TEST_F(Watched, TheWatchdogClosesWhileASettingsPageHoldsTheDriver) {
    connectWith(Shutter::Open);
    std::mutex m;
    std::condition_variable cv;
    bool yielded = false;
    std::string yieldWhy;
    std::atomic<bool> pageRunning{false};
    rotunda::host::DriverGate::Job page;
    page.what = "the settings page";
    page.longHold = true;
    page.yield = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(m);
        yielded = true;
        yieldWhy = why;
        cv.notify_all();
    };
    page.run = [&] {
        pageRunning = true;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return yielded; });
    };
    auto ticket = service->gate()->submit(std::move(page));
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(eventually([&] { return pageRunning.load(); }));
    ASSERT_TRUE(eventually([&] { return !service->shutterStatus().ok(); }))
        << "the state is not known while the page holds the driver";

    SafetyConfig c = config();
    c.monitor.reset();
    c.clientWatchdog = 100ms;
    startWatch(c);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return yielded;
    })) << logText();
    EXPECT_TRUE(has(yieldWhy, "closeshutter")) << yieldWhy;
    ASSERT_TRUE(eventually([&] { return dome.calls("dapiClose") == 1; })) << logText();
    ASSERT_TRUE(eventually([&] { return logLines("client watchdog: closed the shutter: seen closed at ") == 1; }))
        << logText();
    EXPECT_TRUE(eventually([&] { return has(stateLine(), "client watchdog 0.1 s: closed the shutter, seen closed at "); }))
        << stateLine();
    EXPECT_EQ(dome.shutter(), Shutter::Closed);
}

// An openshutter takes the monitor's word as it is only while it is fresh;
// an older word is asked again first, and a monitor that cannot be asked
// then refuses the open.
TEST_F(Watched, OpenAsksAMonitorWhoseWordIsOldAfresh) {
    const struct {
        const char* name;
        std::chrono::milliseconds freshFor;
        MonitorState::Answer now;  // the monitor's answer when the open is asked
        bool allowed;
        int freshReads;
        const char* says;
    } cases[] = {
        {"fresh word, turned unsafe since", 1h, MonitorState::Unsafe, true, 0, ""},
        {"old word, turned unsafe since", 0ms, MonitorState::Unsafe, false, 1, "the safety monitor says unsafe"},
        {"old word, still safe", 0ms, MonitorState::Safe, true, 1, ""},
        {"old word, the monitor silent", 0ms, MonitorState::Unreadable, false, 1,
         "the safety monitor could not be asked afresh before opening"},
        {"old word, the read throws", 0ms, MonitorState::Throws, false, 1,
         "the read of the safety monitor failed: the monitor's source broke"},
    };
    connectWith(Shutter::Closed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        monitor->answer = MonitorState::Safe;
        monitor->reads = 0;
        std::filesystem::remove(dir.file("settings.ini.safety.json"));
        SafetyConfig cfg = config();
        cfg.pollInterval = 1h;  // one read at the start, no other
        cfg.freshFor = c.freshFor;
        startWatch(cfg);
        ASSERT_TRUE(eventually([&] { return monitor->reads.load() >= 1; }));
        ASSERT_TRUE(eventually([&] { return has(stateLine(), "safe since"); }));
        const int reads = monitor->reads;
        monitor->answer = c.now;
        const Outcome o = watch->openRefusal();
        EXPECT_EQ(o.ok(), c.allowed) << o.message;
        EXPECT_EQ(monitor->reads - reads, c.freshReads);
        if (!c.allowed) {
            EXPECT_EQ(o.kind, Failure::InvalidOperation);
            EXPECT_TRUE(has(o.message, c.says)) << o.message;
        }
        watch->stop();
        watch.reset();
    }
}

// Nothing a monitor's source throws ends the watch: a read that throws is
// an unreadable monitor, counted as unsafe after its time.
TEST_F(Watched, AMonitorThatThrowsCountsAsUnreadableAndTheShutterCloses) {
    connectWith(Shutter::Open);
    monitor->answer = MonitorState::Throws;
    startWatch(config());
    ASSERT_TRUE(eventually([&] { return has(logText(), "safety: unsafe at "); })) << logText();
    EXPECT_TRUE(has(logText(), "the read of the safety monitor failed: the monitor's source broke")) << logText();
    ASSERT_TRUE(eventually([&] { return dome.shutter() == Shutter::Closed; })) << logText();
}

}  // namespace
