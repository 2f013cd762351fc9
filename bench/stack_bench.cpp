// stack_bench.cpp - the whole stack over a pseudo-terminal, side by side
// with a naive poller on the same line.
//
// domectl's host services (HostRuntime: the POSIX serial port, the INI
// settings store, the lock) drive the dlopen'ed plug-in, which talks to
// rotunda-sim running as a separate process on a pty. Every figure is
// measured in several runs after a warm-up and printed as min / median /
// max. Measured:
//   * status polls (dapiGetAzEl) per second with the simulator pacing
//     bytes at 19200 baud 8N1, and their ratio to the wire limit (a status
//     exchange is 4 + 10 bytes, 140 bits, 7.29 ms: at most 137.1 polls/s);
//   * the same line polled by a naive poller (line_reference.h: one
//     blocking read per reply) and, on the paced line, by the floor peer
//     (a sleep to the reply's wire end, then one read), in runs that
//     alternate with the stack's; the ratio of each round, as median and
//     spread;
//   * CPU time (user + system) of the polling thread, the host side only,
//     its wake-ups (voluntary context switches) and its system calls per
//     paced poll (the stack's counted by the port's system-call seam, the
//     pollers' where they make them), and the simulator's own CPU time per
//     exchange apart;
//   * polls per second without pacing, the raw speed of the stack;
//   * polls per second behind the simulator's USB-serial adapter model, at
//     a 16 ms latency timer (an adapter's usual default) and at 1 ms (its
//     low-latency mode), with the limit the model allows;
//   * heap allocations of the polling thread per poll;
//   * the time establishLink takes against the simulator, and the time it
//     takes to give up against a controller that never answers.
//
// Every figure is printed with its target beside it; nothing is asserted.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "host/host_runtime.h"
#include "host/serial_sys.h"
#include "line_reference.h"
#include "plugin/driver_profile.h"
#include "plugin/hxdome.h"
#include "sim_process.h"
#include "spread.h"
#include "support/pty_pair.h"
#include "support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using rotunda::bench::SimProcess;
using rotunda::host::HostRuntime;

constexpr double kBaud = 19200.0;
constexpr double kBitsPerByte = 10.0;  // 8N1
constexpr double kByteSeconds = kBitsPerByte / kBaud;
constexpr int kRequestBytes = 4;
constexpr int kReplyBytes = 10;
constexpr double kWirePollSeconds = (kRequestBytes + kReplyBytes) * kByteSeconds;  // 7.29 ms
constexpr double kWireLimit = 1.0 / kWirePollSeconds;                               // 137.1 polls/s
// The connect sequence with the stored defaults of a new settings file:
// init (4 + 5 bytes), ticks per revolution (6 + 4), park position at
// azimuth 0 (7 + 4), debounce time (5 + 4), status (4 + 10).
constexpr double kLinkBytes = 9 + 10 + 11 + 9 + 14;
constexpr double kWireLinkMs = kLinkBytes * kByteSeconds * 1e3;
constexpr double kReadTimeoutMs = 5000.0;
// Giving up is "one read timeout" when it ends within this margin of it.
constexpr double kGiveUpMarginMs = 250.0;
// Targets (medians of the rounds).
constexpr double kWireRatioTarget = 0.985;
constexpr double kNaiveRatioTarget = 1.0;           // paced polls/s, stack / naive
constexpr double kUnpacedRatioTarget = 0.95;        // unpaced polls/s, stack / naive
constexpr double kCpuToFloorTarget = 1.2;           // host CPU per paced poll, stack / floor
constexpr double kCpuToNaiveTarget = 0.7;           // host CPU per paced poll, stack / naive
constexpr double kWakeUpsTarget = 2.0;              // per paced poll
constexpr double kSyscallsTarget = 6.0;             // per paced poll
// The adapter model's buffer (rotunda-sim's default).
constexpr int kAdapterBuffer = 62;

double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

struct CpuTimes {
    double user = 0.0;
    double system = 0.0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
};

// The calling thread's CPU time: the give-up measurement waits in other
// threads of this process meanwhile.
CpuTimes cpuNow() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return {secondsOf(u.ru_utime), secondsOf(u.ru_stime), u.ru_nvcsw, u.ru_nivcsw};
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}


// "min A / median B / max C" with the given precision.
std::string spread(const std::vector<double>& v, int decimals, const char* unit = "") {
    char b[160];
    std::snprintf(b, sizeof b, "min %.*f / median %.*f / max %.*f%s", decimals, minOf(v), decimals, median(v), decimals,
                  maxOf(v), unit);
    return b;
}

// The time from the start of a status request until the reply's last byte
// reaches the client through the simulator's adapter model: request and
// reply at the line's byte time, the reply's bytes handed on in packets
// when the latency timer, started by the first byte held, runs out or the
// buffer is full. Without an adapter (0) it is the wire time.
double adapterExchangeSeconds(double latencySeconds) {
    double delivered = 0.0, timerStart = 0.0;
    int held = 0;
    for (int k = 1; k <= kReplyBytes; ++k) {
        const double arrival = (kRequestBytes + k) * kByteSeconds;
        if (latencySeconds <= 0.0) {
            delivered = arrival;
            continue;
        }
        if (held > 0 && arrival >= timerStart + latencySeconds) {
            delivered = timerStart + latencySeconds;
            held = 0;
        }
        if (held == 0) timerStart = std::max(arrival, delivered);
        if (++held == kAdapterBuffer) {
            delivered = arrival;
            held = 0;
        }
    }
    if (held > 0) delivered = timerStart + latencySeconds;
    return delivered;
}

// A folder of the run's own, removed with everything in it; ok() is false
// when none could be made.
class TempDir {
public:
    TempDir() {
        try {
            folder_.emplace("bench");
        } catch (const std::exception&) {
        }
    }
    bool ok() const { return folder_.has_value(); }
    std::string file(const char* name) const { return folder_ ? folder_->file(name) : std::string(); }

private:
    std::optional<rotunda::test::TempFolder> folder_;
};

// One simulator process and one loaded driver whose stored port is the
// simulator's link.
class Stack {
public:
    bool open(const std::vector<std::string>& simArguments, std::string& error) {
        return startSim(simArguments, error) && load(sim.portPath(), error);
    }

    // The simulator alone.
    bool startSim(const std::vector<std::string>& simArguments, std::string& error) {
        if (!dir.ok()) {
            error = "cannot make a temporary folder";
            return false;
        }
        std::vector<std::string> args{"--link", dir.file("dome")};
        args.insert(args.end(), simArguments.begin(), simArguments.end());
        const std::string simProgram = rotunda::host::executableFolder() + "/rotunda-sim";
        return sim.start(simProgram, args, std::chrono::seconds(10), error);
    }

    // The driver alone, its stored port set to `port`.
    bool load(const std::string& port, std::string& error) {
        rotunda::host::RuntimeOptions options;
        options.settingsPath = dir.file("settings.ini");
        runtime = HostRuntime::create(options, error);
        if (!runtime) return false;
        if (runtime->settings().writeStringToIniFile(hxdome::IniSection, rotunda::profile::KeyPortName, port.c_str()) != 0) {
            error = "cannot store the port name: " + runtime->settings().lastError();
            return false;
        }
        return true;
    }

    DomeDriverInterface& driver() { return runtime->plugin().driver(); }

    // Unlinks and unloads the driver, then stops the simulator; returns
    // the simulator's own counts.
    std::string close() {
        if (runtime && driver().isLinked()) driver().terminateLink();
        runtime.reset();
        return sim.stop();
    }
    ~Stack() { close(); }

    TempDir dir;
    SimProcess sim;
    std::unique_ptr<HostRuntime> runtime;
};

// One measured polling run, of the stack or of the naive poller.
struct PollRun {
    bool ok = false;
    std::uint64_t polls = 0;
    std::uint64_t failures = 0;
    double wallSeconds = 0.0;
    CpuTimes cpu;
    double syscalls = 0.0;  // of the polling thread in the measured polls
    rotunda::host::SerialSys::Counts byKind;  // the stack's, by kind
    double simCpuSeconds = NAN;
    double simWakeUps = NAN;
    std::uint64_t allocations = 0;
    std::vector<double> pollMs;  // each poll's duration (stack runs)

    double pollsPerSecond() const { return wallSeconds > 0 ? static_cast<double>(polls) / wallSeconds : 0.0; }
    double cpuSeconds() const { return cpu.user + cpu.system; }
    double perPoll(double total) const { return total / static_cast<double>(polls ? polls : 1); }
    double cpuUsPerPoll() const { return perPoll(cpuSeconds()) * 1e6; }
    double wakeUpsPerPoll() const { return perPoll(static_cast<double>(cpu.voluntarySwitches)); }
    double syscallsPerPoll() const { return perPoll(syscalls); }
    double simUsPerExchange() const { return perPoll(simCpuSeconds) * 1e6; }
    double simWakeUpsPerExchange() const { return perPoll(simWakeUps); }
    double percentile(double p) const {
        if (pollMs.empty()) return NAN;
        std::vector<double> sorted = pollMs;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
        return sorted[i];
    }
};

// Polls dapiGetAzEl back to back for `seconds`.
PollRun pollStack(DomeDriverInterface& dome, const SimProcess& sim, double seconds, std::size_t expectedPolls) {
    PollRun run;
    double az = 0.0, el = 0.0;
    run.pollMs.reserve(expectedPolls);  // no allocation inside the measured loop
    const auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const double simStart = sim.cpuSeconds();
    const double simWakesStart = sim.wakeUps();
    const CpuTimes cpuStart = cpuNow();
    const std::uint64_t allocStart = rotunda::bench::threadAllocationCount();
    const rotunda::host::SerialSys::Counts callsStart = rotunda::host::SerialSys::threadCounts();
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    while (last - start < budget) {
        if (dome.dapiGetAzEl(&az, &el) != 0) ++run.failures;
        const Clock::time_point now = Clock::now();
        if (run.pollMs.size() < run.pollMs.capacity())
            run.pollMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        ++run.polls;
    }
    run.wallSeconds = std::chrono::duration<double>(last - start).count();
    const rotunda::host::SerialSys::Counts callsEnd = rotunda::host::SerialSys::threadCounts();
    run.syscalls = static_cast<double>(callsEnd.total() - callsStart.total());
    auto& k = run.byKind;
    k.reads = callsEnd.reads - callsStart.reads;
    k.writes = callsEnd.writes - callsStart.writes;
    k.polls = callsEnd.polls - callsStart.polls;
    k.sleeps = callsEnd.sleeps - callsStart.sleeps;
    k.attributes = callsEnd.attributes - callsStart.attributes;
    k.drains = callsEnd.drains - callsStart.drains;
    k.flushes = callsEnd.flushes - callsStart.flushes;
    k.ioctls = callsEnd.ioctls - callsStart.ioctls;
    k.prctls = callsEnd.prctls - callsStart.prctls;
    k.others = callsEnd.others - callsStart.others;
    run.allocations = rotunda::bench::threadAllocationCount() - allocStart;
    const CpuTimes cpuEnd = cpuNow();
    run.simCpuSeconds = sim.cpuSeconds() - simStart;
    run.simWakeUps = sim.wakeUps() - simWakesStart;
    run.cpu = {cpuEnd.user - cpuStart.user, cpuEnd.system - cpuStart.system,
               cpuEnd.voluntarySwitches - cpuStart.voluntarySwitches,
               cpuEnd.involuntarySwitches - cpuStart.involuntarySwitches};
    run.ok = true;
    return run;
}

// A bare poller (the naive one, or the floor) for `seconds` on the
// simulator's port.
PollRun pollBare(const SimProcess& sim, rotunda::bench::ReadStyle style, double seconds, int warmUpPolls,
                 std::string& error) {
    PollRun run;
    const double simStart = sim.cpuSeconds();
    const double simWakesStart = sim.wakeUps();
    const rotunda::bench::LineFigures f =
        rotunda::bench::pollLine(sim.portPath(), style, seconds, kByteSeconds, warmUpPolls);
    run.simCpuSeconds = sim.cpuSeconds() - simStart;
    run.simWakeUps = sim.wakeUps() - simWakesStart;
    if (!f.ok) {
        error = f.error;
        return run;
    }
    run.ok = true;
    run.polls = f.polls;
    run.failures = f.failures;
    run.wallSeconds = f.wallSeconds;
    run.cpu.user = f.cpuSeconds;  // user and system together
    run.cpu.voluntarySwitches = static_cast<long>(std::lround(f.voluntarySwitches * static_cast<double>(f.polls)));
    run.syscalls = static_cast<double>(f.syscalls);
    return run;
}

const char* verdict(bool met) { return met ? "target met" : "target missed"; }

struct Options {
    long timerSlackNs = -1;  // -1: leave this process's timer slack as it is
    double seconds = 3.0;    // polling time of each measured run
    int runs = 9;            // measured rounds of each line
    int linkRepeats = 5;
    int giveUps = 5;
    bool paced = true;
    bool unpaced = true;
    bool adapter = true;
    bool giveUp = true;
    bool yardstick = false;
    std::string dumpPath;  // each paced poll's duration in ms, one a line
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seconds" && more) {
            o.seconds = std::atof(argv[++i]);
            if (!(o.seconds > 0.0)) return false;
        } else if (a == "--runs" && more) {
            o.runs = std::atoi(argv[++i]);
            if (o.runs < 1) return false;
        } else if (a == "--links" && more) {
            o.linkRepeats = std::atoi(argv[++i]);
            if (o.linkRepeats < 1) return false;
        } else if (a == "--give-ups" && more) {
            o.giveUps = std::atoi(argv[++i]);
            if (o.giveUps < 1) return false;
        } else if (a == "--timer-slack-ns" && more) {
            // This process only: the simulator sets its own thread's slack,
            // and the host's port lowers it for its line-time sleeps.
            o.timerSlackNs = std::atol(argv[++i]);
            if (o.timerSlackNs < 1) return false;
        } else if (a == "--dump" && more) {
            o.dumpPath = argv[++i];
        } else if (a == "--no-give-up") {
            o.giveUp = false;
        } else if (a == "--no-adapter") {
            o.adapter = false;
        } else if (a == "--yardstick") {
            o.yardstick = true;
        } else if (a == "--only" && more) {
            // One measurement alone, e.g. under strace or perf.
            const std::string which = argv[++i];
            if (which != "paced" && which != "unpaced" && which != "adapter" && which != "give-up" &&
                which != "yardstick")
                return false;
            o.paced = which == "paced";
            o.unpaced = which == "unpaced";
            o.adapter = which == "adapter";
            o.giveUp = which == "give-up";
            o.yardstick = which == "yardstick";
        } else {
            return false;
        }
    }
    return true;
}

// The runs of one line, in rounds: the stack and the naive poller, and on
// the paced line the floor peer as well.
struct Rounds {
    std::vector<PollRun> stack, naive, floor;

    static std::vector<double> of(const std::vector<PollRun>& runs, const std::function<double(const PollRun&)>& f) {
        std::vector<double> v;
        for (const PollRun& r : runs) v.push_back(f(r));
        return v;
    }
    static std::vector<double> rates(const std::vector<PollRun>& runs) {
        return of(runs, [](const PollRun& r) { return r.pollsPerSecond(); });
    }
    // Round by round, f(stack) / f(other).
    std::vector<double> ratios(const std::vector<PollRun>& other, const std::function<double(const PollRun&)>& f) const {
        std::vector<double> v;
        for (std::size_t i = 0; i < stack.size() && i < other.size(); ++i) v.push_back(f(stack[i]) / f(other[i]));
        return v;
    }
    std::vector<double> rateRatios(const std::vector<PollRun>& other) const {
        return ratios(other, [](const PollRun& r) { return r.pollsPerSecond(); });
    }
    std::uint64_t failures() const {
        std::uint64_t n = 0;
        for (const auto* runs : {&stack, &naive, &floor})
            for (const PollRun& r : *runs) n += r.failures;
        return n;
    }
    double allocationsPerPoll() const {
        std::uint64_t a = 0, p = 0;
        for (const PollRun& r : stack) {
            a += r.allocations;
            p += r.polls;
        }
        return p ? static_cast<double>(a) / static_cast<double>(p) : NAN;
    }
};

// Warm-up, then `runs` rounds on one simulator started with
// `simArguments`: the stack, the naive poller and (withFloor) the floor
// peer, in that order in even rounds and the other way round in odd ones.
bool measureRounds(const char* title, const std::vector<std::string>& simArguments, const Options& o, double limit,
                   bool withFloor, Rounds& rounds, std::vector<double>* links = nullptr, int* linkFailures = nullptr) {
    std::string error;
    Stack s;
    if (!s.open(simArguments, error)) {
        std::printf("  %s: the stack did not start: %s\n", title, error.c_str());
        return false;
    }
    DomeDriverInterface& dome = s.driver();
    if (links) {
        int failures = 0;
        dome.establishLink();  // warm-up
        for (int i = 0; i < o.linkRepeats; ++i) {
            if (dome.isLinked()) dome.terminateLink();
            const Clock::time_point start = Clock::now();
            if (dome.establishLink() != 0) ++failures;
            links->push_back(msSince(start));
        }
        if (linkFailures) *linkFailures = failures;
    }
    const std::size_t expected = static_cast<std::size_t>(std::max(limit, 200.0) * o.seconds * 1.5) + 64;
    auto stackRun = [&](double seconds) -> PollRun {
        if (!dome.isLinked() && dome.establishLink() != 0) return {};
        double az = 0, el = 0;
        for (int i = 0; i < 5; ++i) dome.dapiGetAzEl(&az, &el);
        PollRun r = pollStack(dome, s.sim, seconds, expected);
        dome.terminateLink();  // the bare pollers need the port
        return r;
    };
    auto bareRun = [&](rotunda::bench::ReadStyle style, double seconds) -> PollRun {
        PollRun r = pollBare(s.sim, style, seconds, 5, error);
        if (!r.ok) std::printf("  %s: a bare poller failed: %s\n", title, error.c_str());
        return r;
    };
    using rotunda::bench::ReadStyle;
    // Warm-up: each poller once, not counted.
    const double warm = std::min(1.0, o.seconds);
    if (!stackRun(warm).ok || !bareRun(ReadStyle::Naive, warm).ok || (withFloor && !bareRun(ReadStyle::Floor, warm).ok)) {
        std::printf("  %s: the warm-up failed\n", title);
        return false;
    }
    std::printf("  %s (%d rounds of %.1f s after a warm-up; limit %.1f polls/s)\n", title, o.runs, o.seconds, limit);
    for (int i = 0; i < o.runs; ++i) {
        PollRun a, b, c;
        c.ok = !withFloor;
        if (i % 2 == 0) {
            a = stackRun(o.seconds);
            b = bareRun(ReadStyle::Naive, o.seconds);
            if (withFloor) c = bareRun(ReadStyle::Floor, o.seconds);
        } else {
            if (withFloor) c = bareRun(ReadStyle::Floor, o.seconds);
            b = bareRun(ReadStyle::Naive, o.seconds);
            a = stackRun(o.seconds);
        }
        if (!a.ok || !b.ok || !c.ok) {
            std::printf("  %s: round %d failed\n", title, i + 1);
            return false;
        }
        std::printf("    round %d%s: stack %7.1f polls/s (%.4f of the limit; poll median %.3f ms, p99 %.3f), host %5.1f "
                    "us/poll, %.2f wake-ups, %.2f syscalls; naive %7.1f polls/s, %5.1f us, %.2f wake-ups, %.2f "
                    "syscalls",
                    i + 1, i % 2 ? " (stack last)" : "", a.pollsPerSecond(), a.pollsPerSecond() / limit,
                    a.percentile(0.5), a.percentile(0.99), a.cpuUsPerPoll(), a.wakeUpsPerPoll(), a.syscallsPerPoll(),
                    b.pollsPerSecond(), b.cpuUsPerPoll(), b.wakeUpsPerPoll(), b.syscallsPerPoll());
        if (withFloor)
            std::printf("; floor %7.1f polls/s, %5.1f us, %.2f wake-ups, %.2f syscalls", c.pollsPerSecond(),
                        c.cpuUsPerPoll(), c.wakeUpsPerPoll(), c.syscallsPerPoll());
        std::printf("; stack/naive %.4f; simulator %5.1f us/exchange%s\n", a.pollsPerSecond() / b.pollsPerSecond(),
                    a.simUsPerExchange(), a.failures + b.failures + c.failures ? " (some polls failed)" : "");
        rounds.stack.push_back(std::move(a));
        rounds.naive.push_back(std::move(b));
        if (withFloor) rounds.floor.push_back(std::move(c));
    }
    const std::string said = s.close();
    std::printf("    simulator: %s\n", said.c_str());
    return true;
}

std::string loadNow() {
    double load[3] = {NAN, NAN, NAN};
    if (::getloadavg(load, 3) != 3) return "load average unknown";
    char b[96];
    std::snprintf(b, sizeof b, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
    return b;
}

// The give-up time of `tries` links against a silent controller.
struct GiveUps {
    std::vector<double> ms;
    std::vector<int> results;
    std::string error;
    bool all203() const {
        return !results.empty() && std::all_of(results.begin(), results.end(), [](int r) { return r == 203; });
    }
};

GiveUps giveUpAgainstSilentSimulator(int tries) {
    GiveUps g;
    Stack s;
    if (!s.open({"--fault", "silence:rate=1"}, g.error)) return g;
    for (int i = 0; i < tries; ++i) {
        const Clock::time_point start = Clock::now();
        g.results.push_back(s.driver().establishLink());
        g.ms.push_back(msSince(start));
    }
    return g;
}

GiveUps giveUpAgainstSilentPty(int tries) {
    GiveUps g;
    // A pty whose other side is held open and never read or written.
    const rotunda::test::PtyPair pty(rotunda::test::PtyPair::Master::AsOpened);
    if (!pty.ok()) {
        g.error = std::string("no pty: ") + std::strerror(errno);
        return g;
    }
    {
        Stack s;
        if (s.load(pty.slave().c_str(), g.error)) {
            for (int i = 0; i < tries; ++i) {
                const Clock::time_point start = Clock::now();
                g.results.push_back(s.driver().establishLink());
                g.ms.push_back(msSince(start));
            }
        }
    }
    return g;
}

void yardstick(const Options& o) {
    std::string error;
    Stack s;
    if (!s.startSim({}, error)) {
        std::printf("  yardstick simulator did not start: %s\n", error.c_str());
        return;
    }
    const struct {
        rotunda::bench::ReadStyle style;
        const char* name;
    } styles[] = {{rotunda::bench::ReadStyle::EachByte, "poll() per arriving byte"},
                  {rotunda::bench::ReadStyle::TopUp, "poll(), then sleep out the missing bytes"},
                  {rotunda::bench::ReadStyle::WholeFrame, "sleep out the frame's wire time, then read"},
                  {rotunda::bench::ReadStyle::Naive, "one blocking read per reply (VMIN 10)"},
                  {rotunda::bench::ReadStyle::Floor, "sleep to the reply's wire end, one blocking read"}};
    std::printf("  yardstick, bare status pollers on the paced line (no host, no driver), one run each:\n");
    for (const auto& st : styles) {
        const rotunda::bench::LineFigures f = rotunda::bench::pollLine(s.sim.portPath(), st.style, o.seconds, kByteSeconds);
        if (!f.ok) {
            std::printf("    %s: %s\n", st.name, f.error.c_str());
            continue;
        }
        const double polls = static_cast<double>(f.polls ? f.polls : 1);
        std::printf("    %-42s %.1f polls/s (%.3f of the limit), %.1f us CPU per poll, %.2f wake-ups and %.2f "
                    "syscalls per poll, %lu failed\n",
                    st.name, polls / f.wallSeconds, polls / f.wallSeconds / kWireLimit, f.cpuSeconds / polls * 1e6,
                    f.voluntarySwitches, static_cast<double>(f.syscalls) / polls, f.failures);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_stack [--seconds S] [--runs N] [--links N] [--give-ups N] [--no-give-up] "
                     "[--no-adapter]\n"
                     "                   [--yardstick] [--only paced|unpaced|adapter|give-up|yardstick]\n"
                     "                   [--timer-slack-ns N] [--dump FILE]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.timerSlackNs > 0) {
        if (::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(o.timerSlackNs), 0, 0, 0) != 0) {
            std::fprintf(stderr, "bench_stack: cannot set the timer slack: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("  timer slack of this process: %ld ns\n", o.timerSlackNs);
    }
    if (!rotunda::bench::allocationCounterLive())
        std::printf("  (the allocation counter is not in use: allocation counts below mean nothing)\n");
    bool ok = true;

    std::printf("Whole stack: HostRuntime + dlopen'ed plug-in + rotunda-sim process over a pty, dapiGetAzEl back "
                "to back;\nside by side with a naive poller (one blocking read of the reply, VMIN 10) and, paced, the "
                "floor peer\n(a sleep to the reply's wire end, then one read) on the same line.\n");
    std::printf("  wire limit at 19200 baud 8N1: %d bits = %.3f ms per status exchange, %.1f polls/s\n",
                (kRequestBytes + kReplyBytes) * 10, kWirePollSeconds * 1e3, kWireLimit);
    std::printf("  %s at the start\n", loadNow().c_str());

    // --- giving up against silence, in the background ----------------------
    // Each try waits out a read timeout; the two kinds run alongside the
    // polling below, which they do not load (they only wait).
    GiveUps giveUpSim, giveUpPty;
    std::thread giveUpThread;
    if (o.giveUp) {
        giveUpThread = std::thread([&] {
            std::thread pty([&] { giveUpPty = giveUpAgainstSilentPty(o.giveUps); });
            giveUpSim = giveUpAgainstSilentSimulator(o.giveUps);
            pty.join();
        });
    }

    // --- paced ----------------------------------------------------------------
    Rounds paced;
    std::vector<double> links;
    int linkFailures = 0;
    if (o.paced) {
        if (measureRounds("paced line, 19200 baud", {}, o, kWireLimit, true, paced, &links, &linkFailures)) {
            if (!o.dumpPath.empty()) {
                if (std::FILE* f = std::fopen(o.dumpPath.c_str(), "w")) {
                    for (const PollRun& r : paced.stack)
                        for (double ms : r.pollMs) std::fprintf(f, "%.4f\n", ms);
                    std::fclose(f);
                }
            }
        } else {
            ok = false;
        }
        std::printf("  %s\n", loadNow().c_str());
    }

    // --- unpaced --------------------------------------------------------------
    Rounds unpaced;
    if (o.unpaced) {
        if (!measureRounds("unpaced line (--no-pacing)", {"--no-pacing"}, o, kWireLimit, false, unpaced)) ok = false;
        std::printf("  %s\n", loadNow().c_str());
    }

    // --- behind the adapter model -----------------------------------------------
    struct AdapterFigures {
        int latencyMs;
        double limit;
        Rounds pairs;
        bool ok = false;
    };
    std::vector<AdapterFigures> adapters;
    if (o.adapter) {
        for (int latency : {16, 1}) {
            AdapterFigures a{latency, 1.0 / adapterExchangeSeconds(latency * 1e-3), {}};
            const std::string title = "adapter model, latency timer " + std::to_string(latency) + " ms";
            a.ok = measureRounds(title.c_str(), {"--adapter-latency-ms", std::to_string(latency)}, o, a.limit, false,
                                 a.pairs);
            if (!a.ok) ok = false;
            adapters.push_back(std::move(a));
        }
        std::printf("  %s\n", loadNow().c_str());
    }

    if (o.yardstick) yardstick(o);

    if (giveUpThread.joinable()) giveUpThread.join();
    if (o.giveUp) {
        for (const GiveUps* g : {&giveUpSim, &giveUpPty})
            if (!g->error.empty()) {
                std::printf("  give-up measurement failed: %s\n", g->error.c_str());
                ok = false;
            }
        std::printf("  establishLink against silence, %d tries each: simulator with silence:rate=1 %s ms, "
                    "bare pty nobody answers %s ms\n",
                    o.giveUps, spread(giveUpSim.ms, 1).c_str(), spread(giveUpPty.ms, 1).c_str());
    }

    {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        std::printf("  peak resident memory of this process (host side): %ld KiB\n", u.ru_maxrss);
    }

    // --- the figures ---------------------------------------------------------
    std::printf("\n");
    auto cpuUs = [](const PollRun& r) { return r.cpuUsPerPoll(); };
    auto cpuShare = [](const PollRun& r) { return 100.0 * r.cpuSeconds() / r.wallSeconds; };
    auto simUs = [](const PollRun& r) { return r.simUsPerExchange(); };
    auto wakes = [](const PollRun& r) { return r.wakeUpsPerPoll(); };
    auto calls = [](const PollRun& r) { return r.syscallsPerPoll(); };
    if (o.paced && !paced.stack.empty()) {
        std::vector<double> wire;
        for (double r : Rounds::rates(paced.stack)) wire.push_back(r / kWireLimit);
        const double wireMedian = median(wire);
        std::printf("FIGURE 2: paced, whole stack: %s polls/s; of the wire limit %.1f: %s (target >= %.3f) - %s%s\n",
                    spread(Rounds::rates(paced.stack), 1).c_str(), kWireLimit, spread(wire, 4).c_str(), kWireRatioTarget,
                    verdict(wireMedian >= kWireRatioTarget && paced.failures() == 0),
                    paced.failures() ? " (some polls failed)" : "");
        const std::vector<double> toNaive = paced.rateRatios(paced.naive);
        std::printf("FIGURE 3: paced, stack / naive poller, polls/s of %zu rounds: %s (target >= %.3f) - %s; naive %s "
                    "polls/s; stack / floor peer %s (floor %s polls/s)\n",
                    toNaive.size(), spread(toNaive, 4).c_str(), kNaiveRatioTarget,
                    verdict(median(toNaive) >= kNaiveRatioTarget), spread(Rounds::rates(paced.naive), 1).c_str(),
                    spread(paced.rateRatios(paced.floor), 4).c_str(), spread(Rounds::rates(paced.floor), 1).c_str());
        const std::vector<double> cpuToFloor = paced.ratios(paced.floor, cpuUs);
        const std::vector<double> cpuToNaive = paced.ratios(paced.naive, cpuUs);
        std::printf("FIGURE 4: host CPU per paced poll: stack %s us (%s %% of wall time), naive %s us, floor peer %s us; "
                    "stack / floor %s (target <= %.2f) - %s; stack / naive %s (target <= %.2f) - %s\n",
                    spread(Rounds::of(paced.stack, cpuUs), 1).c_str(), spread(Rounds::of(paced.stack, cpuShare), 2).c_str(),
                    spread(Rounds::of(paced.naive, cpuUs), 1).c_str(), spread(Rounds::of(paced.floor, cpuUs), 1).c_str(),
                    spread(cpuToFloor, 3).c_str(), kCpuToFloorTarget, verdict(median(cpuToFloor) <= kCpuToFloorTarget),
                    spread(cpuToNaive, 3).c_str(), kCpuToNaiveTarget, verdict(median(cpuToNaive) <= kCpuToNaiveTarget));
        const std::vector<double> stackWakes = Rounds::of(paced.stack, wakes);
        std::printf("FIGURE 4: wake-ups (voluntary context switches) per paced poll: stack %s (target <= %.0f) - %s, "
                    "naive %s, floor peer %s; stack / floor %s\n",
                    spread(stackWakes, 3).c_str(), kWakeUpsTarget, verdict(median(stackWakes) <= kWakeUpsTarget),
                    spread(Rounds::of(paced.naive, wakes), 3).c_str(), spread(Rounds::of(paced.floor, wakes), 3).c_str(),
                    spread(paced.ratios(paced.floor, wakes), 3).c_str());
        const std::vector<double> stackCalls = Rounds::of(paced.stack, calls);
        {
            // The stack's calls of all paced rounds, by kind, per poll.
            rotunda::host::SerialSys::Counts k;
            std::uint64_t polls = 0;
            for (const PollRun& r : paced.stack) {
                k.reads += r.byKind.reads;
                k.writes += r.byKind.writes;
                k.polls += r.byKind.polls;
                k.sleeps += r.byKind.sleeps;
                k.attributes += r.byKind.attributes;
                k.drains += r.byKind.drains;
                k.flushes += r.byKind.flushes;
                k.ioctls += r.byKind.ioctls;
                k.prctls += r.byKind.prctls;
                k.others += r.byKind.others;
                polls += r.polls;
            }
            const double n = static_cast<double>(polls ? polls : 1);
            std::printf("  the stack's system calls per paced poll, by kind: purge (tcflush) %.3f, write %.3f, drain "
                        "%.3f, line-time sleep %.3f, read %.3f, poll %.3f, tcsetattr %.3f, other %.3f\n",
                        static_cast<double>(k.flushes) / n, static_cast<double>(k.writes) / n,
                        static_cast<double>(k.drains) / n, static_cast<double>(k.sleeps) / n,
                        static_cast<double>(k.reads) / n, static_cast<double>(k.polls) / n,
                        static_cast<double>(k.attributes) / n,
                        static_cast<double>(k.ioctls + k.prctls + k.others) / n);
        }
        std::printf("FIGURE 4: system calls per paced poll (counted): stack %s (target <= %.0f) - %s, naive %s, floor "
                    "peer %s; stack / floor %s\n",
                    spread(stackCalls, 3).c_str(), kSyscallsTarget, verdict(median(stackCalls) <= kSyscallsTarget),
                    spread(Rounds::of(paced.naive, calls), 3).c_str(), spread(Rounds::of(paced.floor, calls), 3).c_str(),
                    spread(paced.ratios(paced.floor, calls), 3).c_str());
        auto simWakes = [](const PollRun& r) { return r.simWakeUpsPerExchange(); };
        std::printf("FIGURE 5: simulator CPU per paced exchange (its own process, not in figure 4): %s us during "
                    "the stack's runs, %s us during the naive poller's, %s us during the floor peer's; its wake-ups "
                    "per exchange %s\n",
                    spread(Rounds::of(paced.stack, simUs), 1).c_str(), spread(Rounds::of(paced.naive, simUs), 1).c_str(),
                    spread(Rounds::of(paced.floor, simUs), 1).c_str(), spread(Rounds::of(paced.stack, simWakes), 2).c_str());
        std::printf("FIGURE 8: establishLink against the simulator: %s ms of %d (wire time of its 5 exchanges "
                    "%.2f ms)%s; heap allocations per poll %.3f (target 0) - %s\n",
                    spread(links, 2).c_str(), o.linkRepeats, kWireLinkMs, linkFailures ? " (some links failed)" : "",
                    paced.allocationsPerPoll(), verdict(paced.allocationsPerPoll() == 0.0));
    }
    if (o.unpaced && !unpaced.stack.empty()) {
        const std::vector<double> toNaive = unpaced.rateRatios(unpaced.naive);
        std::printf("FIGURE 6: unpaced, whole stack: %s polls/s, host %s us, %s wake-ups, %s syscalls per poll, "
                    "simulator %s us per exchange; naive %s polls/s, %s us; stack / naive %s (target >= %.2f) - %s%s\n",
                    spread(Rounds::rates(unpaced.stack), 0).c_str(), spread(Rounds::of(unpaced.stack, cpuUs), 1).c_str(),
                    spread(Rounds::of(unpaced.stack, wakes), 2).c_str(), spread(Rounds::of(unpaced.stack, calls), 2).c_str(),
                    spread(Rounds::of(unpaced.stack, simUs), 1).c_str(), spread(Rounds::rates(unpaced.naive), 0).c_str(),
                    spread(Rounds::of(unpaced.naive, cpuUs), 1).c_str(), spread(toNaive, 3).c_str(), kUnpacedRatioTarget,
                    verdict(median(toNaive) >= kUnpacedRatioTarget), unpaced.failures() ? " (some polls failed)" : "");
    }
    for (const AdapterFigures& a : adapters) {
        if (!a.ok) continue;
        std::printf("FIGURE 7: adapter model at %d ms: whole stack %s polls/s, naive %s, stack / naive %s; the "
                    "model allows %.1f (a status exchange ends %.3f ms after its request); stack %s wake-ups, %s "
                    "syscalls per poll%s\n",
                    a.latencyMs, spread(Rounds::rates(a.pairs.stack), 1).c_str(),
                    spread(Rounds::rates(a.pairs.naive), 1).c_str(), spread(a.pairs.rateRatios(a.pairs.naive), 3).c_str(),
                    a.limit, 1e3 / a.limit, spread(Rounds::of(a.pairs.stack, wakes), 2).c_str(),
                    spread(Rounds::of(a.pairs.stack, calls), 2).c_str(), a.pairs.failures() ? " (some polls failed)" : "");
    }
    if (o.giveUp) {
        const double worst = std::max(maxOf(giveUpSim.ms), maxOf(giveUpPty.ms));
        const bool met = giveUpSim.all203() && giveUpPty.all203() && worst < kReadTimeoutMs + kGiveUpMarginMs;
        std::printf("FIGURE 8: establishLink gives up with 203 after %s ms (silent simulator) / %s ms (silent pty) "
                    "(target: one read timeout, %.0f ms, within %.0f ms) - %s\n",
                    spread(giveUpSim.ms, 1).c_str(), spread(giveUpPty.ms, 1).c_str(), kReadTimeoutMs, kGiveUpMarginMs,
                    verdict(met));
    }
    return ok ? 0 : 1;
}
