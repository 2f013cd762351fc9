// stack_bench.cpp - the whole stack over a pseudo-terminal.
//
// domectl's host services (HostRuntime: the POSIX serial port, the INI
// settings store, the lock) drive the dlopen'ed plug-in, which talks to
// rotunda-sim running as a separate process on a pty. Measured:
//   * polls per second with the simulator pacing bytes at 19200 baud 8N1,
//     and their ratio to the wire limit (a status exchange is 4 + 10 bytes,
//     140 bits, 7.29 ms: at most 137.1 polls per second);
//   * polls per second without pacing, the raw speed of the stack;
//   * CPU time (user + system) of this process, which holds the host side
//     only, per paced poll and as a share of the wall time;
//   * heap allocations of this process per poll;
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
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "host_runtime.h"
#include "hxdome.h"
#include "line_reference.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using rotunda::bench::SimProcess;
using rotunda::host::HostRuntime;

constexpr double kBaud = 19200.0;
constexpr double kBitsPerByte = 10.0;  // 8N1
constexpr double kStatusBytes = 4 + 10;
constexpr double kWirePollSeconds = kStatusBytes * kBitsPerByte / kBaud;  // 7.29 ms
constexpr double kWireLimit = 1.0 / kWirePollSeconds;                     // 137.1 polls/s
// The connect sequence with the stored defaults of a new settings file:
// init (4 + 5 bytes), ticks per revolution (6 + 4), park position at
// azimuth 0 (7 + 4), debounce time (5 + 4), status (4 + 10).
constexpr double kLinkBytes = 9 + 10 + 11 + 9 + 14;
constexpr double kWireLinkMs = kLinkBytes * kBitsPerByte / kBaud * 1e3;
constexpr double kReadTimeoutMs = 5000.0;
// Giving up is "one read timeout" when it ends within this margin of it.
constexpr double kGiveUpMarginMs = 250.0;

double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

struct CpuTimes {
    double user = 0.0;
    double system = 0.0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
};

CpuTimes cpuNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {secondsOf(u.ru_utime), secondsOf(u.ru_stime), u.ru_nvcsw, u.ru_nivcsw};
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A folder of the run's own, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "rotunda-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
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
        if (runtime->settings().writeStringToIniFile(hxdome::IniSection, "PortName", port.c_str()) != 0) {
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

struct PollRun {
    std::uint64_t polls = 0;
    std::uint64_t failures = 0;
    double wallSeconds = 0.0;
    CpuTimes cpu;
    std::uint64_t allocations = 0;
    std::vector<double> pollMs;  // each poll's duration

    double pollsPerSecond() const { return wallSeconds > 0 ? static_cast<double>(polls) / wallSeconds : 0.0; }
    double cpuSeconds() const { return cpu.user + cpu.system; }
    double percentile(double p) const {
        if (pollMs.empty()) return NAN;
        std::vector<double> sorted = pollMs;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
        return sorted[i];
    }
};

// Polls dapiGetAzEl back to back for `seconds` after a short warm-up.
PollRun pollFor(DomeDriverInterface& dome, double seconds, std::size_t expectedPolls) {
    PollRun run;
    double az = 0.0, el = 0.0;
    for (int i = 0; i < 20; ++i) dome.dapiGetAzEl(&az, &el);

    run.pollMs.reserve(expectedPolls);  // no allocation inside the measured loop
    const auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const CpuTimes cpuStart = cpuNow();
    const std::uint64_t allocStart = rotunda::bench::allocationCount();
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
    run.allocations = rotunda::bench::allocationCount() - allocStart;
    const CpuTimes cpuEnd = cpuNow();
    run.cpu = {cpuEnd.user - cpuStart.user, cpuEnd.system - cpuStart.system,
               cpuEnd.voluntarySwitches - cpuStart.voluntarySwitches,
               cpuEnd.involuntarySwitches - cpuStart.involuntarySwitches};
    return run;
}

const char* verdict(bool met) { return met ? "target met" : "target missed"; }

void printRun(const char* title, const PollRun& r) {
    std::printf("  %s: %llu polls in %.3f s, %llu failed\n", title, static_cast<unsigned long long>(r.polls),
                r.wallSeconds, static_cast<unsigned long long>(r.failures));
    std::printf("    poll time ms: min %.3f  median %.3f  mean %.3f  p90 %.3f  p99 %.3f  max %.3f\n",
                r.percentile(0.0), r.percentile(0.5), r.wallSeconds * 1e3 / static_cast<double>(r.polls ? r.polls : 1),
                r.percentile(0.9), r.percentile(0.99), r.percentile(1.0));
    const double polls = static_cast<double>(r.polls ? r.polls : 1);
    std::printf("    host CPU: user %.3f s + system %.3f s = %.1f us per poll, %.2f %% of wall time\n", r.cpu.user,
                r.cpu.system, r.cpuSeconds() / polls * 1e6, 100.0 * r.cpuSeconds() / r.wallSeconds);
    std::printf("    context switches per poll: %.2f voluntary, %.3f involuntary; heap allocations per poll: %.3f\n",
                static_cast<double>(r.cpu.voluntarySwitches) / polls,
                static_cast<double>(r.cpu.involuntarySwitches) / polls,
                static_cast<double>(r.allocations) / polls);
}

struct Options {
    long timerSlackNs = -1;  // -1: leave the process's timer slack (and the simulator's) as it is
    double seconds = 5.0;
    int linkRepeats = 5;
    bool paced = true;
    bool unpaced = true;
    bool reference = true;
    bool giveUp = true;
    std::string dumpPath;  // each paced poll's duration in ms, one a line
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::atof(argv[++i]);
            if (!(o.seconds > 0.0)) return false;
        } else if (a == "--links" && i + 1 < argc) {
            o.linkRepeats = std::atoi(argv[++i]);
            if (o.linkRepeats < 1) return false;
        } else if (a == "--timer-slack-ns" && i + 1 < argc) {
            // Inherited by the simulator processes started afterwards: shows
            // how much of the paced overhead is the kernel's timer slack on
            // the simulator's byte deadlines.
            o.timerSlackNs = std::atol(argv[++i]);
            if (o.timerSlackNs < 1) return false;
        } else if (a == "--dump" && i + 1 < argc) {
            o.dumpPath = argv[++i];
        } else if (a == "--no-give-up") {
            o.giveUp = false;
        } else if (a == "--only" && i + 1 < argc) {
            // One measurement alone, e.g. under strace or perf.
            const std::string which = argv[++i];
            if (which != "paced" && which != "unpaced" && which != "reference" && which != "give-up") return false;
            o.paced = which == "paced";
            o.unpaced = which == "unpaced";
            o.reference = which == "reference";
            o.giveUp = which == "give-up";
        } else {
            return false;
        }
    }
    return true;
}

// Links `repeats` times (unlinking in between); each link time in ms.
std::vector<double> linkTimes(DomeDriverInterface& dome, int repeats, int& failures) {
    std::vector<double> times;
    failures = 0;
    for (int i = 0; i < repeats; ++i) {
        if (dome.isLinked()) dome.terminateLink();
        const Clock::time_point start = Clock::now();
        const int r = dome.establishLink();
        times.push_back(msSince(start));
        if (r != 0) ++failures;
    }
    return times;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: bench_stack [--seconds S] [--links N] [--no-give-up] [--only paced|unpaced|reference|give-up]\n"
                     "                   [--timer-slack-ns N] [--dump FILE]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.timerSlackNs > 0) {
        if (::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(o.timerSlackNs), 0, 0, 0) != 0) {
            std::fprintf(stderr, "bench_stack: cannot set the timer slack: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("  timer slack of this process and the simulators it starts: %ld ns\n", o.timerSlackNs);
    }
    if (!rotunda::bench::allocationCounterLive())
        std::printf("  (the allocation counter is not in use: allocation counts below mean nothing)\n");
    std::string error;
    bool ok = true;

    std::printf("Whole stack: HostRuntime + dlopen'ed plug-in + rotunda-sim process over a pty, "
                "dapiGetAzEl back to back for %.1f s\n", o.seconds);
    std::printf("  wire limit at 19200 baud 8N1: %.0f bits = %.3f ms per status exchange, %.1f polls/s\n",
                kStatusBytes * kBitsPerByte, kWirePollSeconds * 1e3, kWireLimit);

    // --- paced: link times, then polling ------------------------------------
    PollRun paced;
    std::vector<double> links;
    int linkFailures = 0;
    if (o.paced) {
        Stack s;
        if (!s.open({}, error)) {
            std::printf("  paced stack did not start: %s\n", error.c_str());
            return 1;
        }
        links = linkTimes(s.driver(), o.linkRepeats, linkFailures);
        if (!s.driver().isLinked()) {
            std::printf("  establishLink failed against the paced simulator\n");
            return 1;
        }
        paced = pollFor(s.driver(), o.seconds, static_cast<std::size_t>(kWireLimit * o.seconds * 1.2) + 64);
        const std::string said = s.close();
        printRun("paced (19200 baud)", paced);
        if (!o.dumpPath.empty()) {
            if (std::FILE* f = std::fopen(o.dumpPath.c_str(), "w")) {
                for (double ms : paced.pollMs) std::fprintf(f, "%.4f\n", ms);
                std::fclose(f);
            }
        }
        std::printf("    simulator: %s\n", said.c_str());
    }

    // --- unpaced ----------------------------------------------------------------
    PollRun unpaced;
    if (o.unpaced) {
        Stack s;
        if (!s.open({"--no-pacing"}, error)) {
            std::printf("  unpaced stack did not start: %s\n", error.c_str());
            return 1;
        }
        if (s.driver().establishLink() != 0) {
            std::printf("  establishLink failed against the unpaced simulator\n");
            return 1;
        }
        // Room for the durations of up to 100000 polls a second.
        unpaced = pollFor(s.driver(), o.seconds, static_cast<std::size_t>(100000 * o.seconds));
        const std::string said = s.close();
        printRun("unpaced (--no-pacing)", unpaced);
        std::printf("    simulator: %s\n", said.c_str());
    }

    // --- a bare poller on the same paced line, as a yardstick -------------------
    if (o.reference) {
        Stack s;
        if (s.startSim({}, error)) {
            const double byteSeconds = kBitsPerByte / kBaud;
            const double seconds = std::min(o.seconds, 3.0);
            const struct {
                rotunda::bench::ReadStyle style;
                const char* name;
            } styles[] = {{rotunda::bench::ReadStyle::EachByte, "poll() per arriving byte"},
                          {rotunda::bench::ReadStyle::TopUp, "poll(), then sleep out the missing bytes"},
                          {rotunda::bench::ReadStyle::WholeFrame, "sleep out the frame's wire time, then read"}};
            std::printf("  yardstick, a bare status poller on the paced line (no host, no driver):\n");
            for (const auto& st : styles) {
                const rotunda::bench::LineFigures f = rotunda::bench::pollLine(s.sim.portPath(), st.style, seconds, byteSeconds);
                if (!f.ok) {
                    std::printf("    %s: %s\n", st.name, f.error.c_str());
                    continue;
                }
                const double polls = static_cast<double>(f.polls ? f.polls : 1);
                std::printf("    %-42s %.1f polls/s (%.3f of the limit), %.1f us CPU per poll, %.2f %% of wall time, "
                            "%.2f wake-ups per poll, %lu failed\n",
                            st.name, polls / f.wallSeconds, polls / f.wallSeconds / kWireLimit,
                            f.cpuSeconds / polls * 1e6, 100.0 * f.cpuSeconds / f.wallSeconds, f.voluntarySwitches,
                            f.failures);
            }
        } else {
            std::printf("  yardstick simulator did not start: %s\n", error.c_str());
        }
    }

    // --- giving up against silence ---------------------------------------------
    double giveUpSimMs = NAN, giveUpPtyMs = NAN;
    int giveUpSimResult = -1, giveUpPtyResult = -1;
    if (o.giveUp) {
        {
            Stack s;
            if (s.open({"--fault", "silence:rate=1"}, error)) {
                const Clock::time_point start = Clock::now();
                giveUpSimResult = s.driver().establishLink();
                giveUpSimMs = msSince(start);
            } else {
                std::printf("  silent simulator did not start: %s\n", error.c_str());
                ok = false;
            }
        }
        {
            // A pty whose other side is held open and never read or written.
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
                Stack s;
                const std::string slave = ::ptsname(master);
                if (s.load(slave, error)) {
                    const Clock::time_point start = Clock::now();
                    giveUpPtyResult = s.driver().establishLink();
                    giveUpPtyMs = msSince(start);
                } else {
                    std::printf("  driver did not load: %s\n", error.c_str());
                    ok = false;
                }
            } else {
                std::printf("  no pty for the silent line: %s\n", std::strerror(errno));
                ok = false;
            }
            if (master >= 0) ::close(master);
        }
        std::printf("  establishLink against silence: simulator with silence:rate=1 %.1f ms (result %d), "
                    "bare pty nobody answers %.1f ms (result %d)\n",
                    giveUpSimMs, giveUpSimResult, giveUpPtyMs, giveUpPtyResult);
    }

    // --- the figures ---------------------------------------------------------
    {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        std::printf("  peak resident memory of this process (host side): %ld KiB\n", u.ru_maxrss);
    }
    const double ratio = paced.pollsPerSecond() / kWireLimit;
    const double cpuPerPollUs = paced.cpuSeconds() / static_cast<double>(paced.polls ? paced.polls : 1) * 1e6;
    const double cpuShare = 100.0 * paced.cpuSeconds() / paced.wallSeconds;
    std::printf("\n");
    if (o.paced) {
        std::printf("FIGURE 2: paced %.1f polls/s = %.3f of the wire limit %.1f polls/s (target >= 0.95) - %s%s\n",
                    paced.pollsPerSecond(), ratio, kWireLimit, verdict(ratio >= 0.95 && paced.failures == 0),
                    paced.failures ? " (some polls failed)" : "");
    }
    if (o.unpaced) {
        std::printf("FIGURE 3: unpaced %.0f polls/s, %.1f x the wire limit (no target: raw speed of the stack)%s\n",
                    unpaced.pollsPerSecond(), unpaced.pollsPerSecond() / kWireLimit,
                    unpaced.failures ? " (some polls failed)" : "");
    }
    if (o.paced) {
        std::printf("FIGURE 4: host CPU %.1f us per paced poll, %.2f %% of wall time (target < 1 %%) - %s\n",
                    cpuPerPollUs, cpuShare, verdict(cpuShare < 1.0));
        std::printf("FIGURE 5: establishLink %.2f ms median of %d (min %.2f; wire time of its 5 exchanges %.2f ms)%s\n",
                    median(links), o.linkRepeats, links.empty() ? NAN : *std::min_element(links.begin(), links.end()),
                    kWireLinkMs, linkFailures ? " (some links failed)" : "");
    }
    if (o.giveUp) {
        const double worst = std::max(giveUpSimMs, giveUpPtyMs);
        const bool met = giveUpSimResult == 203 && giveUpPtyResult == 203 && worst < kReadTimeoutMs + kGiveUpMarginMs;
        std::printf("FIGURE 5: establishLink gives up after %.1f ms (silent simulator) / %.1f ms (silent pty) "
                    "with 203 (target: one read timeout, %.0f ms, within %.0f ms) - %s\n",
                    giveUpSimMs, giveUpPtyMs, kReadTimeoutMs, kGiveUpMarginMs, verdict(met));
    }
    return ok ? 0 : 1;
}
