// soak_main.cpp - rotunda-soak: the driver under random line faults through
// the whole stack, and its recovery from a port that hangs up.
//
// The host side is the real one: the plug-in loaded with dlopen and given
// the host's services as HostRuntime gives them (POSIX serial port, INI
// settings store, facade, sleeper, logger, lock, tick count). The serial
// port's system calls pass through a recording seam (tap_sys.h), so that
// each call's requests and the bytes its reader took in are known.
// The controller is the simulator, in a child process, on a pty behind a
// stable link, with seeded random faults of every kind it makes.
//
// Fault run: random status polls and commands until the simulator has taken
// in the asked number of requests. After each call the simulator's frame
// log tells which exchanges the call made and what each met; the call is
// judged from that record (judge.h). Then the faults are switched off and
// the next poll must succeed, and a run of further calls must all succeed.
//
// Hang-up run: a second simulator whose port, once a poll is under way,
// hangs up and stays away for the outage; the host polls once a second
// through it, and once the port is back a poll and a goto must succeed.
// The host process's CPU time over the outage and its open descriptors
// before and after are reported.
//
// The figures go to standard output (and to --report). The exit status is 0
// only when every check holds.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "frame_log.h"
#include "host/dialog_object.h"
#include "host/driver_settings.h"
#include "host/host_services.h"
#include "host/ini_settings_store.h"
#include "host/plugin_loader.h"
#include "host/posix_serial_port.h"
#include "judge.h"
#include "sim_process.h"
#include "tap_sys.h"

namespace fs = std::filesystem;
using rotunda::sim::FaultKind;
namespace soak = rotunda::soak;
using soak::CallKind;

namespace {

// Every default is that of the long run. main overwrites some of them for --short, but only those
// whose option was not given, and Soak keeps a reference, so the values must be final before it is
// built.
struct Config {
    bool shortRun = false;
    std::uint64_t exchanges = 12000;
    std::uint32_t seed = 20240611;
    bool pacing = true;
    // Delay of an ordinary late reply. As long as it is under the 5000 ms read timeout, account()
    // counts such a reply as late in time, and the call that waits for it can still succeed.
    unsigned lateMs = 500;
    // Every lateLongEvery-th late reply comes this late: past the driver's
    // 5000 ms read timeout, into a later exchange (0: none).
    unsigned lateLongMs = 5500;
    unsigned lateLongEvery = 4;
    unsigned hangupMs = 300;
    // Zero means that no second simulator is forked and no hang-up run is made; the recovery check
    // then counts as met.
    unsigned outageMs = 30000;
    unsigned noiseBytes = 3;
    unsigned settleCalls = 100;
    unsigned burstEvery = 150;  // calls between bursts, on average (0: none)
    // Added to the bound of a call before the call counts as too long: with a bound of 5000 ms, a
    // call of 5900 ms passes and one of 6100 ms is a problem that fails the run.
    double slackMs = 1000.0;
    double rateScale = 1.0;
    std::string workDir;
    std::string reportPath;
    bool keep = false;
    bool quiet = false;
    bool trace = false;
};

// Fault rates per reply (home-error: per homing).
struct Rates {
    // Each value is the chance of that fault, before --rate-scale is applied. Silence and cut
    // replies make the reader wait out its timeout, so raising them lengthens a run far more than
    // raising noise or checksum does.
    double noise = 0.05, checksum = 0.02, command = 0.02, length = 0.02, cut = 0.003, silence = 0.003,
           late = 0.03, homeError = 0.25, hangup = 0.003;
};

// Two digits per byte, separated by spaces: the bytes 10 and 255 give "0A FF". No bytes give an
// empty string.
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves child processes out, so
// the simulators' work is not in it. Only the difference of two readings is of use.
double cpuMs() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Seconds and microseconds joined into milliseconds: 2 s and 500000 us give 2500 ms.
    auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Counts the entries of /proc/self/fd, skipping "." and "..". The scan itself holds one descriptor
// open, which is listed too and taken off at the end. If the folder cannot be opened the result is
// -1.
int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

// One driver call through the host's interface.
int invoke(DomeDriverInterface& dome, CallKind kind, soak::CallOutputs& out) {
    // Only the completion tests break out of the switch and have this flag copied to the outputs.
    // The other calls return directly and leave out.complete as the caller had it.
    bool complete = false;
    int r = 0;
    switch (kind) {
        case CallKind::Link: return dome.establishLink();
        case CallKind::Unlink: return dome.terminateLink();
        case CallKind::GetAzEl: return dome.dapiGetAzEl(&out.azimuth, &out.elevation);
        case CallKind::IsGotoComplete: r = dome.dapiIsGotoComplete(&complete); break;
        case CallKind::IsOpenComplete: r = dome.dapiIsOpenComplete(&complete); break;
        case CallKind::IsCloseComplete: r = dome.dapiIsCloseComplete(&complete); break;
        case CallKind::IsParkComplete: r = dome.dapiIsParkComplete(&complete); break;
        case CallKind::IsFindHomeComplete: r = dome.dapiIsFindHomeComplete(&complete); break;
        case CallKind::IsUnparkComplete: r = dome.dapiIsUnparkComplete(&complete); break;
        // Goto and sync are the two calls that read out.argument, so the caller must fill it in
        // beforehand; the elevation is always 0.
        case CallKind::Goto: return dome.dapiGotoAzEl(out.argument, 0.0);
        case CallKind::Park: return dome.dapiPark();
        case CallKind::Open: return dome.dapiOpen();
        case CallKind::Close: return dome.dapiClose();
        case CallKind::FindHome: return dome.dapiFindHome();
        case CallKind::Sync: return dome.dapiSync(out.argument, 0.0);
        case CallKind::Abort: return dome.dapiAbort();
        case CallKind::Unpark: return dome.dapiUnpark();
    }
    // Copied whether or not the call succeeded, so the flag means something only when the result
    // is 0.
    out.complete = complete;
    return r;
}

// One entry per CallKind, found by the enumerator's value. Every judged call adds to calls and to
// exactly one of ok and failed; the other counters overlap, since one call can meet a fault,
// succeed falsely and run over its bound.
struct KindFigures {
    std::uint64_t calls = 0, ok = 0, failed = 0, faultMet = 0, falseSuccess = 0, foreignSuccess = 0,
                  everyAttemptFaulted = 0,
                  unexplained = 0, wrongAnswers = 0, overBound = 0;
    double maxMs = 0.0, maxBoundMs = 0.0;  // the longest call and the bound of that call
    std::size_t maxExchanges = 0;
};

// Filled by Soak while the calls run and read by main, which also ends the fault run on the
// exchange count in it. Most of the pass conditions are zero tests on these counters.
struct Figures {
    std::array<KindFigures, soak::kCallKindCount> kinds{};
    // Counts every exchange read from the simulator's log through Soak, including those of link
    // calls and those that belong to no call.
    std::uint64_t exchanges = 0, outsideCalls = 0;
    std::uint64_t unlogged = 0;        // requests written that the simulator never logged (lost in a hang-up)
    std::uint64_t unmatchedCalls = 0;  // calls whose written requests and logged requests differ
    std::uint64_t foreignFrames = 0;   // exchanges whose reader parsed a whole frame other than their reply
    // Tallied from the log, one exchange at a time, and compared with the simulator's own counters
    // kind by kind. An exchange accounted twice, or not at all, can make the two disagree and fail
    // the run.
    std::array<std::uint64_t, rotunda::sim::kFaultKindCount> logFaults{};
    std::uint64_t checksumBlind = 0;        // damaged replies that still pass the checksum
    std::uint64_t formatUndetectable = 0;   // damaged replies that pass every test of the frame format
    std::uint64_t lateInTime = 0, lateInTimeCallsOk = 0, lateInTimeCallsFailed = 0;
    std::uint64_t abortsWithFaults = 0;
    std::uint64_t pollsRecovered = 0;       // polls that succeeded after a reconnection
    std::uint64_t pollsGaveUp = 0;          // polls that failed after reconnecting
    std::uint64_t homeErrorsReported = 0;   // find-home tests that answered 206 for AZ 5
    // Holds at most 20 entries so that a bad run does not swamp the report; problemCount goes on
    // counting past that.
    std::vector<std::string> problems;      // every false success, wrong answer, bound excess (first ones)
    double worstOverBoundMs = 0.0;
    std::uint64_t problemCount = 0;
    // What the driver reported of the dome's state, held against the
    // controller's record (false states).
    std::uint64_t statesJudged = 0, statesUnjudged = 0, falseStates = 0;
};

// Makes the driver's calls one at a time and judges each from two records: the bytes the tap saw
// at the serial port and the exchanges the simulator logged. State carries over from one call to
// the next (the answer model, leftover bytes, the truth points), so calls must not overlap, and a
// driver call made around this class while it is in use shows up as exchanges outside any call.
// The referenced objects must outlive the last call.
class Soak {
public:
    Soak(const Config& config, DomeDriverInterface& dome, soak::TapSys& tap, soak::FrameLogReader& log,
         Figures& figures, std::int64_t simStartNs)
        : cfg_(config), dome_(dome), tap_(tap), log_(log), fig_(figures), simStartNs_(simStartNs) {
        // The same 5000 ms that the options and the report speak of. It decides whether a late
        // reply was in time and how long a call may take, so it has to equal the timeout the
        // driver really uses.
        judgeCfg_.readTimeoutMs = 5000;
        // Ten bits on the line per byte (start, eight data, stop) at 19200 baud: 10000 / 19200 is
        // about 0.52 ms, so 20 bytes take about 10.4 ms. Without pacing the bytes cost no time and
        // the bound must not allow any.
        wireMsPerByte_ = config.pacing ? 10000.0 / 19200.0 : 0.0;
    }

    // One judged call; returns its record.
    soak::CallRecord call(CallKind kind, soak::CallOutputs& out) {
        // Whatever the log holds now happened outside any call.
        for (soak::Exchange& ex : log_.poll()) pending_.push_back(std::move(ex));
        // These exchanges are still accounted, because the simulator's counters include them and
        // the two tallies must agree. main fails the run if any turn up.
        fig_.outsideCalls += pending_.size();
        account(pending_);
        pending_.clear();
        // Throws away what the tap recorded before this call, so that the take() after it returns
        // this call's system calls alone.
        tap_.take();

        // Two clocks for two purposes: t0 gives the duration, while began and ended place the call
        // on the time scale of the simulator's log, for judgeStates() later.
        const auto t0 = std::chrono::steady_clock::now();
        const double began = simSeconds();
        soak::CallRecord rec;
        rec.kind = kind;
        rec.result = invoke(dome_, kind, out);
        // Taken right after the call returns, so the wait for the log below is not charged to the
        // driver.
        rec.elapsedMs = msSince(t0);
        const double ended = simSeconds();

        // The simulator logs a request once its last byte has had its wire
        // time: a call that returned early (on bytes already in the line)
        // can be back before then. Wait for every request it wrote.
        const soak::LineTrace trace = soak::traceOf(tap_.take());
        // The tap knows how many requests really went out; this is the number of log entries to
        // wait for. A call that wrote nothing does not wait at all.
        const std::size_t wrote = trace.requests.size();
        // One second for the whole wait, not renewed when the log grows. A request lost in a
        // hang-up never appears in the log, so such a call always uses up the full second.
        const auto waitStart = std::chrono::steady_clock::now();
        for (;;) {
            for (soak::Exchange& ex : log_.poll()) pending_.push_back(std::move(ex));
            if (pending_.size() >= wrote) break;
            const double left = 1000.0 - msSince(waitStart);
            if (left <= 0) break;
            // The cast cuts off the fraction, so 0.4 ms left would become a wait of 0 and the loop
            // would spin; the added 1 makes every wait at least a millisecond.
            log_.waitGrowth(static_cast<int>(left) + 1);
        }
        // Requests and log entries are paired by their order. With 3 written and 2 logged, 2 are
        // paired and 1 counts as unlogged; with 1 written and 2 logged, 1 is paired and the other
        // counts as outside any call.
        const std::size_t got = std::min(wrote, pending_.size());
        rec.exchanges.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(got));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(got));
        fig_.unlogged += wrote - got;
        // A full match needs the same number of requests and the same bytes in each, in the same
        // order.
        bool matched = got == wrote;
        for (std::size_t i = 0; i < got; ++i) {
            if (rec.exchanges[i].request != trace.requests[i]) matched = false;
        }
        // The bytes the reader took in belong to requests by position, so they can be set against
        // the logged replies only after a full match. Otherwise rec.consumed stays empty and the
        // foreign-frame loop below has nothing to look at.
        if (matched) rec.consumed = trace.consumed;
        else if (got == wrote) ++fig_.unmatchedCalls;  // fewer: lost when the port hung up
        fig_.outsideCalls += pending_.size();  // logged, but not written by this call
        // The call's own exchanges come first and the surplus after them, which keeps the truth
        // points in log order. Both run before updateModel(), so they are read with the model as
        // the earlier calls left it.
        account(rec.exchanges);
        account(pending_);
        pending_.clear();
        for (std::size_t i = 0; i < rec.consumed.size(); ++i) {
            // The frame the reader would accept from these bytes, or nothing. One that differs
            // from the reply sent to this request came from somewhere else, such as a late reply
            // to an earlier request.
            const std::vector<std::uint8_t> took = soak::acceptedFrame(rec.consumed[i]);
            if (!took.empty() && took != rec.exchanges[i].reply) ++fig_.foreignFrames;
        }
        if (cfg_.trace) {
            std::cerr << "call " << soak::callName(kind) << " -> " << rec.result << " in " << rec.elapsedMs << " ms\n";
            // Goes through the written requests rather than the logged ones, so a request lost in
            // a hang-up is shown too, without a reply beside it.
            for (std::size_t i = 0; i < trace.requests.size(); ++i) {
                std::cerr << "  wrote " << hexOf(trace.requests[i]) << "  read " << hexOf(trace.consumed[i]);
                if (i < rec.exchanges.size())
                    std::cerr << "  (reply sent " << hexOf(rec.exchanges[i].reply) << ")";
                std::cerr << "\n";
            }
        }

        KindFigures& k = fig_.kinds[static_cast<std::size_t>(kind)];
        ++k.calls;
        (rec.result == 0 ? k.ok : k.failed)++;
        const soak::Verdict v = soak::judge(rec, judgeCfg_);
        if (v.faultMet) ++k.faultMet;
        if (v.foreignFrame) ++k.foreignSuccess;
        if (v.falseSuccess) {
            ++k.falseSuccess;
            problem(rec, "false success: " + v.why);
        }
        if (v.everyAttemptFaulted) ++k.everyAttemptFaulted;
        // Reported but not held against the run: the pass condition in main does not look at this
        // count, and note() does not add to the problems.
        if (v.unexplainedFailure) {
            ++k.unexplained;
            if (!cfg_.quiet) note(rec, "failure without a fault: " + v.why);
        }
        if (kind == CallKind::Abort && v.faultMet) ++fig_.abortsWithFaults;
        if (soak::isStatusPoll(kind)) {
            // A reconnection shows itself as an init request among the exchanges of a status poll,
            // since the poll has no other way to tell the record about it. One cut off before its
            // init request was logged is not seen here.
            bool reconnected = false;
            for (const soak::Exchange& ex : rec.exchanges) reconnected = reconnected || ex.code() == soak::kInit;
            if (reconnected) (rec.result == 0 ? fig_.pollsRecovered : fig_.pollsGaveUp)++;
        }
        if (kind == CallKind::IsFindHomeComplete && rec.result != 0) {
            const soak::Exchange* st = soak::lastStatus(rec);
            // The order of the tests matters: a status must exist, it must be free of faults so
            // that its bytes can be believed, and it must be long enough before byte 4 is read. A
            // failure after a damaged status is therefore not taken for a homing error.
            if (st && !soak::exchangeFault(*st, judgeCfg_) && st->reply.size() > 4 && st->reply[4] == 5)
                ++fig_.homeErrorsReported;
        }
        // Set once per call however many of its replies were late, whereas account() counts each
        // reply. A call with two replies 500 ms late adds 2 to lateInTime but 1 to the calls.
        bool lateInTime = false;
        for (const soak::Exchange& ex : rec.exchanges) {
            if (ex.late && ex.lateMs < judgeCfg_.readTimeoutMs) lateInTime = true;
        }
        if (lateInTime) (rec.result == 0 ? fig_.lateInTimeCallsOk : fig_.lateInTimeCallsFailed)++;

        // Must come before updateModel(): the answer is tested against what the earlier calls
        // established, not against a model that already contains this call.
        if (auto wrong = soak::checkAnswer(rec, out, model_)) {
            ++k.wrongAnswers;
            problem(rec, "wrong answer: " + *wrong);
        }
        // A failed call leaves its outputs without meaning, so only a result of 0 puts a state
        // forward for judging.
        if (rec.result == 0) reported(kind, out, began, ended);
        soak::updateModel(rec, out, model_);

        // leftovers_ still speaks of the previous call here. Bytes that a bad length left in the
        // line can cost this call a further read timeout, so they widen its bound; the flag is
        // renewed only at the end of this method.
        const double bound = soak::boundMs(rec, judgeCfg_, wireMsPerByte_, leftovers_);
        if (rec.elapsedMs > bound + cfg_.slackMs) {
            ++k.overBound;
            // The excess over the bound itself, without the allowance: 6200 ms against a bound of
            // 5000 ms is kept as 1200 ms, though only 200 ms of it lie beyond the default slack.
            fig_.worstOverBoundMs = std::max(fig_.worstOverBoundMs, rec.elapsedMs - bound);
            problem(rec, "took " + std::to_string(rec.elapsedMs) + " ms, bound " + std::to_string(bound) + " ms");
        }
        // The bound and the number of exchanges are those of the same longest call, so that the
        // table sets a time beside the bound that applied to it and not beside the largest bound.
        if (rec.elapsedMs > k.maxMs) {
            k.maxMs = rec.elapsedMs;
            k.maxBoundMs = bound;
            k.maxExchanges = rec.exchanges.size();
        }
        // Only the last exchange counts, as its bytes are the ones that can still lie in the line.
        // A call without exchanges leaves the flag as it was, because it has read nothing.
        if (!rec.exchanges.empty()) leftovers_ = rec.exchanges.back().damage == soak::Damage::Length;
        return rec;
    }

    const soak::AnswerModel& model() const { return model_; }

    // Holds every state the driver reported against what the controller's
    // record says from the start of the call that reported it to just after
    // its end: a reply the driver took that was not of that time (a late
    // reply of an earlier request) reports a false state. Call once the
    // record is complete.
    void judgeStates() {
        // Widens the window at both ends. A call from 10.00 s to 10.20 s is held against the
        // record from 9.95 s to 10.25 s.
        constexpr double kSkewS = 0.05;  // the two clocks are read one after the other
        for (const Reported& r : reported_) {
            // Samples are judged one by one because the time to look back differs with the length
            // of each call. The look-back is counted from the end of the call, which is the
            // sample's time, so it is the call's duration plus the skew.
            const soak::StateVerdict v =
                soak::judgeServed({r.sample}, truth_, r.sample.time - r.began + kSkewS, kSkewS, model_.ticksPerRev);
            fig_.statesJudged += v.judged;
            fig_.statesUnjudged += v.unjudged;
            fig_.falseStates += v.falseStates;
            for (const std::string& e : v.examples) {
                ++fig_.problemCount;
                if (fig_.problems.size() < 20) fig_.problems.push_back("false state: " + e);
                if (!cfg_.quiet) std::cerr << "rotunda-soak: false state: " << e << "\n";
            }
        }
        // A second call of this method must not count the same states again.
        reported_.clear();
    }

private:
    // One state taken from a successful call. sample.time is the end of the call and began its
    // start, both in seconds on the simulator's time scale.
    struct Reported {
        double began = 0.0;
        soak::ServedSample sample;
    };

    // Works because CLOCK_MONOTONIC is the same in both processes: 2500000000 ns after the
    // simulator's start is 2.5 s in its log.
    double simSeconds() const { return static_cast<double>(soak::monotonicNs() - simStartNs_) / 1e9; }

    // The state a successful call reported, as far as it tells one: the
    // azimuth; a goto not complete (the dome turns); an open or close
    // complete (the shutter at that end).
    void reported(CallKind kind, const soak::CallOutputs& out, double began, double ended) {
        Reported r;
        r.began = began;
        r.sample.time = ended;
        switch (kind) {
            case CallKind::GetAzEl: r.sample.azimuth = out.azimuth; break;
            case CallKind::IsGotoComplete:
                // Only "not complete" tells something about the motion. A goto reported complete
                // gives no state to judge here.
                if (!out.complete) r.sample.slewing = true;
                break;
            case CallKind::IsOpenComplete:
                // In the samples 0 stands for an open shutter and 1 for a closed one. "Not
                // complete" leaves the position unknown, so nothing is set.
                if (out.complete) r.sample.shutter = 0;
                break;
            case CallKind::IsCloseComplete:
                if (out.complete) r.sample.shutter = 1;
                break;
            default: break;
        }
        // Calls that tell no state, such as a park or a goto reported complete, add no sample.
        if (r.sample.azimuth || r.sample.slewing || r.sample.shutter) reported_.push_back(r);
    }

    // Must see each logged exchange exactly once. It turns the exchange into a truth point where
    // it yields one, and counts every fault on it: a reply that is late, noisy and damaged adds to
    // three kinds.
    void account(const std::vector<soak::Exchange>& exchanges) {
        for (const soak::Exchange& ex : exchanges) {
            if (auto p = soak::truthOf(ex, model_)) truth_.push_back(*p);
            ++fig_.exchanges;
            auto count = [&](FaultKind kind) { ++fig_.logFaults[static_cast<std::size_t>(kind)]; };
            if (ex.outcome == soak::Outcome::Silence) count(FaultKind::Silence);
            if (ex.outcome == soak::Outcome::HangUp) count(FaultKind::HangUp);
            if (ex.homeError) count(FaultKind::HomeError);
            if (ex.noiseBytes > 0) count(FaultKind::Noise);
            if (ex.late) {
                count(FaultKind::Late);
                if (ex.lateMs < judgeCfg_.readTimeoutMs) ++fig_.lateInTime;
            }
            // An exchange carries one kind of damage at most, so each damaged reply adds to
            // exactly one of these four counters.
            switch (ex.damage) {
                case soak::Damage::Checksum: count(FaultKind::BadChecksum); break;
                case soak::Damage::Command: count(FaultKind::WrongCommand); break;
                case soak::Damage::Length: count(FaultKind::BadLength); break;
                case soak::Damage::Short: count(FaultKind::Truncated); break;
                case soak::Damage::None: break;
            }
            // A damaged reply that still holds as a frame has passed the checksum. If its reply
            // code also fits the request, nothing in the format gives it away. Byte 2 is read only
            // after frameHolds() has accepted the reply.
            if (ex.damage != soak::Damage::None && soak::frameHolds(ex.reply)) {
                ++fig_.checksumBlind;
                if (ex.reply[2] == rotunda::protocol::replyCode(ex.code())) ++fig_.formatUndetectable;
            }
        }
    }

    // Counts every problem but keeps only the first 20 for the report; the line on standard error
    // is printed for each of them unless --quiet is given.
    void problem(const soak::CallRecord& rec, const std::string& what) {
        ++fig_.problemCount;
        if (fig_.problems.size() < 20) fig_.problems.push_back(describe(rec, what));
        if (!cfg_.quiet) std::cerr << "rotunda-soak: " << describe(rec, what) << "\n";
    }

    void note(const soak::CallRecord& rec, const std::string& what) {
        std::cerr << "rotunda-soak: note: " << describe(rec, what) << "\n";
    }

    // Puts a call on one line: its name, result, whole milliseconds (12.9 becomes 12) and, in
    // brackets, the request code of each exchange with what it met, separated by bars. A call
    // without logged exchanges ends in empty brackets.
    static std::string describe(const soak::CallRecord& rec, const std::string& what) {
        std::ostringstream s;
        s << soak::callName(rec.kind) << " -> " << rec.result << " in " << static_cast<long>(rec.elapsedMs) << " ms: "
          << what << " [";
        bool firstEx = true;
        for (const soak::Exchange& ex : rec.exchanges) {
            if (!firstEx) s << " | ";
            firstEx = false;
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02X", ex.code());
            s << buf;
            if (ex.outcome == soak::Outcome::Silence) s << " silence";
            if (ex.outcome == soak::Outcome::HangUp) s << " hang-up";
            if (ex.outcome == soak::Outcome::Unanswered) s << " unanswered";
            if (ex.damage != soak::Damage::None) s << " damaged";
            if (ex.late) s << " late";
            if (ex.noiseBytes) s << " noise";
        }
        s << "]";
        return s.str();
    }

    const Config& cfg_;
    DomeDriverInterface& dome_;
    soak::TapSys& tap_;
    soak::FrameLogReader& log_;
    // Exchanges read from the log but not yet given to a call. It is empty again whenever call()
    // returns.
    std::vector<soak::Exchange> pending_;
    Figures& fig_;
    soak::JudgeConfig judgeCfg_;
    // What the calls so far imply for the answers to come. It changes only at updateModel(), once
    // per call and after the call has been judged.
    soak::AnswerModel model_;
    double wireMsPerByte_ = 0.0;
    bool leftovers_ = false;
    std::int64_t simStartNs_ = 0;
    // Grows for the whole run, as judgeStates() needs the entire record; reported_ waits for it in
    // the same way.
    std::vector<soak::TruthPoint> truth_;
    std::vector<Reported> reported_;
};

// Gives both simulators their common settings and leaves the fault rates alone. main applies
// setRates() to the first one only and changes seed and hang-up time for the second.
rotunda::sim::Options simOptions(const Config& cfg, const std::string& link, const std::string& logPath) {
    rotunda::sim::Options o;
    o.link = link;
    o.logPath = logPath;
    o.pacing = cfg.pacing;
    o.seed = cfg.seed;
    // Fast motions, so that they finish within a few calls: half a turn takes about a second and
    // the shutter 0.4 s.
    o.degreesPerSecond = 180.0;
    o.shutterSeconds = 0.4;
    o.lateMs = cfg.lateMs;
    o.lateLongMs = cfg.lateLongMs;
    // A long delay of 0 ms means that there are no such replies, so the interval is set to 0 as
    // well, whatever --late-long-every says.
    o.lateLongEvery = cfg.lateLongMs > 0 ? cfg.lateLongEvery : 0;
    o.hangupMs = cfg.hangupMs;
    o.noiseBytes = cfg.noiseBytes;
    return o;
}

void setRates(rotunda::sim::Options& o, const Rates& r, double scale) {
    auto set = [&](FaultKind kind, double rate) {
        // Keeps the scaled rate a probability: a home-error rate of 0.25 with a scale of 5 would
        // be 1.25 and becomes 1.0, a fault on every homing. A scale of 0 turns all the random
        // faults off.
        o.faults[static_cast<std::size_t>(kind)].rate = std::clamp(rate * scale, 0.0, 1.0);
    };
    set(FaultKind::Noise, r.noise);
    set(FaultKind::BadChecksum, r.checksum);
    set(FaultKind::WrongCommand, r.command);
    set(FaultKind::BadLength, r.length);
    set(FaultKind::Truncated, r.cut);
    set(FaultKind::Silence, r.silence);
    set(FaultKind::Late, r.late);
    set(FaultKind::HomeError, r.homeError);
    set(FaultKind::HangUp, r.hangup);
}

// The driver with the host's services, made as HostRuntime makes them, but
// with the serial port's system calls recorded.
struct HostStack {
    // Members are destroyed in reverse order, so the plug-in goes first, while the dialog
    // environment and the tap that its services work with still exist. Keep plugin last.
    std::shared_ptr<rotunda::host::DialogEnvironment> dialogs;
    std::shared_ptr<soak::TapSys> tap;
    std::unique_ptr<rotunda::host::LoadedPlugin> plugin;

    DomeDriverInterface& dome() { return plugin->driver(); }
    // Has to come before establishLink(). Between the two runs main points the same driver at the
    // other simulator this way, after unlinking it. portParams() is not null here because
    // makeStack() refuses a plug-in without it.
    void usePort(const std::string& port) { plugin->portParams()->setPortName(port.c_str()); }
};

std::unique_ptr<HostStack> makeStack(const std::string& settingsPath, std::string& error) {
    namespace host = rotunda::host;
    auto stack = std::make_unique<HostStack>();
    stack->dialogs = rotunda::host::driver::dialogEnvironment();
    // One recorder shared by three users: the POSIX port makes its system calls through it, the
    // TapPort around that port holds it too, and Soak empties it after each call. A separate
    // instance in any place would leave Soak without the requests.
    stack->tap = std::make_shared<soak::TapSys>();
    HostServices services;
    services.serial = std::make_unique<soak::TapPort>(std::make_unique<host::PosixSerialPort>(stack->tap), stack->tap);
    services.ini = std::make_unique<host::IniSettingsStore>(settingsPath);
    services.facade =
        std::make_unique<host::HostFacade>(stack->dialogs, fs::path(settingsPath).parent_path().string());
    services.sleeper = std::make_unique<host::HostSleeper>();
    services.logger = std::make_unique<host::HostLogger>(false);
    services.mutex = std::make_unique<host::HostMutex>();
    services.tickCount = std::make_unique<host::HostTickCount>();
    // The services are handed over for good here; after this line the plug-in side owns them, and
    // only the tap and the dialogs stay reachable through the stack.
    stack->plugin = host::LoadedPlugin::load(host::defaultPluginPath(), std::move(services), error);
    if (!stack->plugin) return nullptr;
    // Checked once here, because usePort() calls through this pointer without a test.
    if (!stack->plugin->portParams()) {
        error = "the plug-in offers no serial-port settings";
        return nullptr;
    }
    // Possible only after loading, since the folder is asked of the loaded plug-in.
    stack->dialogs->uiFolder = stack->plugin->folder();
    return stack;
}

// A call chosen at random, weighted like a host that follows its motions.
struct Pick {
    CallKind kind;
    int weight;
};
// The weights add up to 96, so GetAzEl makes up a quarter of the calls and an unlink comes about
// once in 96. They are relative: changing one shifts the share of all the others.
constexpr Pick kMix[] = {
    {CallKind::GetAzEl, 24},         {CallKind::IsGotoComplete, 9}, {CallKind::IsOpenComplete, 5},
    {CallKind::IsCloseComplete, 5},  {CallKind::IsParkComplete, 3}, {CallKind::IsFindHomeComplete, 4},
    {CallKind::IsUnparkComplete, 2}, {CallKind::Goto, 14},          {CallKind::Park, 3},
    {CallKind::Open, 5},             {CallKind::Close, 5},          {CallKind::FindHome, 4},
    {CallKind::Sync, 6},             {CallKind::Abort, 4},          {CallKind::Unpark, 2},
    {CallKind::Unlink, 1},  // followed by a new link
};

// Draws a number below the sum of the weights and walks down the table, taking off each weight
// passed. A draw of 30 passes GetAzEl (24), leaves 6, and 6 is below 9, so it picks
// IsGotoComplete. It uses one number of the generator per call.
CallKind pick(std::mt19937& rng) {
    int total = 0;
    for (const Pick& p : kMix) total += p.weight;
    int at = static_cast<int>(rng() % static_cast<unsigned>(total));
    for (const Pick& p : kMix) {
        if (at < p.weight) return p.kind;
        at -= p.weight;
    }
    // Not reached while the table has weights, since the number drawn is below their sum; it gives
    // the function a value on every path.
    return CallKind::GetAzEl;
}

// Links (again) until the driver is linked; every attempt is a judged call.
bool ensureLinked(Soak& s, DomeDriverInterface& dome, soak::SimProcess& sim, std::uint64_t& linkAttempts,
                  std::uint64_t& longestFailedStreak) {
    std::uint64_t failed = 0;
    // Returns at once, without an attempt, when the driver is already linked. Random faults also
    // strike while linking, so a failed attempt is normal; after 1000 of them the caller treats
    // the link as lost.
    for (int attempt = 0; attempt < 1000 && !dome.isLinked(); ++attempt) {
        // A random hang-up may have taken the port away. Waiting for it first keeps attempts from
        // being wasted on a port that is not there.
        if (!sim.waitPortUp()) return false;
        soak::CallOutputs out;
        if (s.call(CallKind::Link, out).result != 0) longestFailedStreak = std::max(longestFailedStreak, ++failed);
        ++linkAttempts;
    }
    return dome.isLinked();
}

// Values of -1 mean that the step was not reached or the moment not seen. The report shows all of
// these figures, but only some of them decide whether the run passes.
struct RecoveryFigures {
    bool ran = false;
    int hangupPollResult = 0;
    double hangupPollMs = 0.0;
    bool hangupSeen = false;         // the simulator logged the hang-up during that poll
    double outageMs = 0.0;           // port away, as the simulator's log says
    // Failed polls after the one that met the hang-up, which has its own result and time above.
    int pollsDuringOutage = 0;
    int pollsSucceededDuringOutage = 0;
    double longestOutagePollMs = 0.0;
    std::map<int, int> outageResults;
    double cpuMs = 0.0, wallMs = 0.0;
    double firstOkAfterBackMs = -1.0;
    bool recovered = false;
    int gotoResult = -1, gotoCompleteResult = -1, unparkCompleteResult = -1;
    bool linkedThroughout = false;
    // Four readings: before linking, linked before the hang-up, linked after the recovery, and
    // after unlinking. Only the two linked ones must be equal for a pass, as both then include one
    // open port.
    int fdsBefore = 0, fdsAfter = 0, fdsBeforeLink = 0, fdsAfterUnlink = 0;
};

// The hang-up run: a clean simulator whose port goes away during a poll.
bool hangupRun(const Config& cfg, HostStack& rt, soak::SimProcess& sim, const std::string& logPath,
               RecoveryFigures& f, std::string& error) {
    DomeDriverInterface& dome = rt.dome();
    soak::FrameLogReader log(logPath);
    if (!log.ok()) {
        error = "cannot read " + logPath;
        return false;
    }
    f.ran = true;
    f.fdsBeforeLink = openDescriptors();
    rt.usePort(sim.port());
    if (dome.establishLink() != 0) {
        error = "no link to the hang-up simulator";
        return false;
    }
    // Shows that the link works before the port is taken away; without it a failure in the next
    // poll could not be laid to the hang-up.
    double az = 0, el = 0;
    if (dome.dapiGetAzEl(&az, &el) != 0) {
        error = "first poll of the hang-up run failed";
        return false;
    }
    // Empties the log reader of everything so far, so that the port events read below belong to
    // the armed hang-up.
    log.poll();
    log.takePortEvents();
    f.fdsBefore = openDescriptors();

    // The port hangs up when the next request comes in: during this poll.
    sim.armHangUp();
    // The clocks start before the poll that meets the hang-up, so the CPU and wall times cover
    // that poll, the whole outage and the first good poll.
    const double cpu0 = cpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    f.hangupPollResult = dome.dapiGetAzEl(&az, &el);
    f.hangupPollMs = msSince(wall0);
    log.poll();
    // Seconds on the simulator's time scale, with -1 for an event not seen yet. Only the first
    // event of each direction is kept.
    double hangupAt = -1.0, backAt = -1.0;
    for (const soak::PortEvent& e : log.takePortEvents()) {
        if (!e.back && hangupAt < 0) hangupAt = e.time;
    }
    f.hangupSeen = hangupAt >= 0;

    // A host goes on polling once a second until the dome answers again.
    const auto limit = std::chrono::milliseconds(cfg.outageMs * 2 + 60000);
    auto next = std::chrono::steady_clock::now();
    std::int64_t okNs = 0;
    f.linkedThroughout = true;
    while (std::chrono::steady_clock::now() - wall0 < limit) {
        // Steps along a fixed one-second grid instead of sleeping a second after each poll, so the
        // length of a poll does not stretch the interval. After a poll longer than a second the
        // next one follows at once.
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        const auto t = std::chrono::steady_clock::now();
        const int r = dome.dapiGetAzEl(&az, &el);
        const double ms = msSince(t);
        if (!dome.isLinked()) f.linkedThroughout = false;
        // The log is read after the poll and before its result is weighed, so that a return of the
        // port during this poll is known when the success is checked.
        log.poll();
        for (const soak::PortEvent& e : log.takePortEvents()) {
            if (e.back && backAt < 0) backAt = e.time;
        }
        if (r == 0) {
            okNs = soak::monotonicNs();
            // A poll may only succeed once the port is back.
            if (backAt < 0) ++f.pollsSucceededDuringOutage;
            f.recovered = true;
            break;
        }
        ++f.pollsDuringOutage;
        // Counts each result code, so that the report can print, for example, "29 x 206" instead
        // of a line per poll.
        ++f.outageResults[r];
        f.longestOutagePollMs = std::max(f.longestOutagePollMs, ms);
    }
    f.cpuMs = cpuMs() - cpu0;
    f.wallMs = msSince(wall0);
    // Both moments come from the simulator's log, in seconds, so the outage is measured by the
    // side that caused it. It stays 0 if either event is missing.
    if (hangupAt >= 0 && backAt >= 0) f.outageMs = (backAt - hangupAt) * 1000.0;
    // Brings the host's nanoseconds onto the log's scale by subtracting the simulator's start. A
    // success 32.4 s after the start with the port back at 31.9 s gives 500 ms.
    if (f.recovered && backAt >= 0) f.firstOkAfterBackMs = static_cast<double>(okNs - sim.startNs()) / 1e6 - backAt * 1000.0;

    if (f.recovered) {
        // Shows that a command works too, not just a poll. The goto must return 0 for the run to
        // pass; the two completion tests after it are only reported.
        f.gotoResult = dome.dapiGotoAzEl(123.0, 0.0);
        bool complete = false;
        f.gotoCompleteResult = dome.dapiIsGotoComplete(&complete);
        f.unparkCompleteResult = dome.dapiIsUnparkComplete(&complete);
    }
    // Read while still linked, to be comparable with fdsBefore. A descriptor left open by a
    // reconnection would make this number larger and fail the run.
    f.fdsAfter = openDescriptors();
    dome.terminateLink();
    f.fdsAfterUnlink = openDescriptors();
    return true;
}

std::string kindsTable(const Figures& fig) {
    std::ostringstream s;
    s << "| call | calls | ok | failed | met a fault | false successes | every attempt faulted | wrong answers | "
         "failed without a fault | longest ms | its bound ms | over bound |\n";
    s << "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (std::size_t i = 0; i < soak::kCallKindCount; ++i) {
        const KindFigures& k = fig.kinds[i];
        // Kinds that never came up get no row. In a short run this can happen to the rare ones.
        if (k.calls == 0) continue;
        char longest[32], bound[32];
        std::snprintf(longest, sizeof longest, "%.0f", k.maxMs);
        std::snprintf(bound, sizeof bound, "%.0f", k.maxBoundMs);
        s << "| " << soak::callName(static_cast<CallKind>(i)) << " | " << k.calls << " | " << k.ok << " | "
          << k.failed << " | " << k.faultMet << " | " << k.falseSuccess << " | " << k.everyAttemptFaulted << " | "
          << k.wrongAnswers << " | " << k.unexplained << " | " << longest << " | " << bound << " | " << k.overBound
          << " |\n";
    }
    return s.str();
}

}  // namespace

// Sets up both simulators and the driver, makes the fault run, the settling calls and the hang-up
// run, then writes the report. It returns 2 when the setup fails, before any figures exist, and
// otherwise 0 or 1 for pass or fail.
int main(int argc, char** argv) {
    Config cfg;
    Rates rates;
    CLI::App app{"Fault soak of the dome driver through the host services and a simulated controller"};
    bool noPacing = false;
    app.add_flag("--short", cfg.shortRun,
                 "Short run: 800 exchanges, no pacing, 100 ms late replies (every 8th past the read timeout), 200 ms "
                 "hang-ups, a 3 s outage");
    app.add_option("--exchanges", cfg.exchanges, "Requests the controller takes in during the fault run");
    app.add_option("--seed", cfg.seed, "Seed of the faults and of the call mix")->capture_default_str();
    bool pacing = false;
    app.add_flag("--no-pacing", noPacing, "Bytes without their wire time");
    app.add_flag("--pacing", pacing, "Bytes with their wire time at 19200 baud (the default, except with --short)");
    app.add_option("--late-ms", cfg.lateMs, "Delay of a late reply (below the 5000 ms read timeout: in time)");
    app.add_option("--late-long-ms", cfg.lateLongMs,
                   "Delay of the late replies that come past the read timeout (0: none)")
        ->capture_default_str();
    app.add_option("--late-long-every", cfg.lateLongEvery, "Which late replies come that late: every Nth")
        ->capture_default_str();
    app.add_option("--hangup-ms", cfg.hangupMs, "How long a random hang-up keeps the port away");
    app.add_option("--outage-ms", cfg.outageMs, "How long the port stays away in the hang-up run (0: no run)");
    app.add_option("--rate-scale", cfg.rateScale, "Factor on every fault rate");
    app.add_option("--burst-every", cfg.burstEvery,
                   "Average calls between bursts of one fault kind on consecutive replies (0: none)")
        ->capture_default_str();
    app.add_option("--settle-calls", cfg.settleCalls, "Calls made after the faults stop, all of which must succeed");
    app.add_option("--slack-ms", cfg.slackMs, "Allowance above a call's bound from the timeouts")->capture_default_str();
    app.add_option("--work-dir", cfg.workDir, "Folder for the links, logs and settings (default: a new temporary one)");
    app.add_option("--report", cfg.reportPath, "Also write the figures to this file");
    app.add_flag("--keep", cfg.keep, "Keep the work folder");
    app.add_flag("--quiet", cfg.quiet, "No per-call notes on standard error");
    app.add_flag("--trace", cfg.trace, "Every call on standard error: its result, requests and the bytes read");
    CLI11_PARSE(app, argc, argv);
    // A count of 0 means that the option was not on the command line, so a value the user gave
    // wins over the short run's own.
    if (cfg.shortRun) {
        if (app.count("--exchanges") == 0) cfg.exchanges = 800;
        if (app.count("--late-ms") == 0) cfg.lateMs = 100;
        if (app.count("--hangup-ms") == 0) cfg.hangupMs = 200;
        if (app.count("--outage-ms") == 0) cfg.outageMs = 3000;
        if (app.count("--settle-calls") == 0) cfg.settleCalls = 40;
        // Each late reply past the read timeout costs a call its 5 s: a few.
        if (app.count("--late-long-every") == 0) cfg.lateLongEvery = 8;
        // Few exchanges: the faults that cost a read timeout come more
        // often, so that each is met a few times.
        rates.silence = rates.cut = 0.008;
        // A short run is unpaced unless --pacing was given. If both flags are given, --no-pacing
        // wins in either kind of run.
        noPacing = noPacing || !pacing;
    }
    cfg.pacing = !noPacing;

    // Work folder.
    bool madeDir = false;
    if (cfg.workDir.empty()) {
        // mkdtemp writes the final name over the six X characters in place, which is why it gets
        // the string's own buffer and the string is used as the folder name afterwards.
        std::string tmpl = (fs::temp_directory_path() / "rotunda-soak-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("rotunda-soak: mkdtemp");
            return 2;
        }
        cfg.workDir = tmpl;
        // Only a folder made here may be deleted at the end; one named with --work-dir stays,
        // whatever the result.
        madeDir = true;
    } else {
        fs::create_directories(cfg.workDir);
    }
    const fs::path dir = cfg.workDir;
    const std::string link1 = (dir / "dome").string(), log1 = (dir / "faults.log").string();
    const std::string link2 = (dir / "dome-hangup").string(), log2 = (dir / "hangup.log").string();

    // Both simulators are forked now, while this process has one thread and
    // no port open.
    rotunda::sim::Options o1 = simOptions(cfg, link1, log1);
    // Only the first simulator gets random faults. The second keeps the rates its options start
    // with, so that its armed hang-up is what the host meets.
    setRates(o1, rates, cfg.rateScale);
    rotunda::sim::Options o2 = simOptions(cfg, link2, log2);
    o2.seed = cfg.seed + 1;
    // In the second simulator a hang-up keeps the port away for the whole outage instead of the
    // short time used for random ones.
    o2.hangupMs = cfg.outageMs;
    std::string error;
    auto sim1 = soak::SimProcess::spawn(o1, error);
    if (!sim1) {
        std::cerr << "rotunda-soak: " << error << "\n";
        return 2;
    }
    std::unique_ptr<soak::SimProcess> sim2;
    if (cfg.outageMs > 0) {
        sim2 = soak::SimProcess::spawn(o2, error);
        if (!sim2) {
            std::cerr << "rotunda-soak: " << error << "\n";
            return 2;
        }
    }

    auto rt = makeStack((dir / "settings.ini").string(), error);
    if (!rt) {
        std::cerr << "rotunda-soak: " << error << "\n";
        return 2;
    }
    DomeDriverInterface& dome = rt->dome();
    rt->usePort(sim1->port());

    soak::FrameLogReader log(log1);
    if (!log.ok()) {
        std::cerr << "rotunda-soak: cannot read " << log1 << "\n";
        return 2;
    }

    Figures fig;
    // Takes the first simulator's start time, so it can judge only calls made to that simulator.
    // The hang-up run calls the driver directly and reads its own log.
    Soak s(cfg, dome, *rt->tap, log, fig, sim1->startNs());
    // One generator serves bursts, call kinds and angles, so a draw added or removed anywhere
    // changes every later choice for the same seed.
    std::mt19937 rng(cfg.seed);
    std::uniform_real_distribution<double> azimuths(0.0, 360.0);
    // calls counts only the calls picked in the fault run; link attempts and settling calls are
    // not in it.
    std::uint64_t linkAttempts = 0, linkStreak = 0, calls = 0, bursts = 0;
    std::array<std::uint64_t, rotunda::sim::kFaultKindCount> burstReplies{};
    bool linkLost = false;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t nextProgress = 1000;

    // --- fault run --------------------------------------------------------
    if (!ensureLinked(s, dome, *sim1, linkAttempts, linkStreak)) linkLost = true;
    // The run is measured in exchanges, not calls. s.call() advances the count through the shared
    // figures, and one call can add several, so the run may end a little above the number asked
    // for.
    while (!linkLost && fig.exchanges < cfg.exchanges) {
        // Now and then a run of consecutive damaged or missing replies, as
        // from a loose connector: long enough to defeat every retry of a poll.
        if (cfg.burstEvery > 0 && rng() % cfg.burstEvery == 0) {
            // Repeated entries serve as weights: out of eight, a bad checksum has three chances, a
            // bad length two and the others one each.
            static constexpr FaultKind kinds[] = {FaultKind::BadChecksum, FaultKind::BadChecksum,
                                                  FaultKind::BadChecksum, FaultKind::BadLength,
                                                  FaultKind::BadLength,   FaultKind::WrongCommand,
                                                  FaultKind::Silence,     FaultKind::Truncated};
            const FaultKind kind = kinds[rng() % std::size(kinds)];
            const bool slow = kind == FaultKind::Silence || kind == FaultKind::Truncated;
            // A silent or cut reply costs a full read timeout, so those bursts stop at 3 replies,
            // about 15 s, which is just enough for a poll's three attempts. The quick kinds get 3
            // to 8.
            const unsigned n = slow ? 3 : 3 + rng() % 6;
            if (sim1->burst(kind, n)) {
                ++bursts;
                burstReplies[static_cast<std::size_t>(kind)] += n;
            }
        }
        soak::CallOutputs out;
        const CallKind kind = pick(rng);
        // Rounded to hundredths of a degree: 123.4567 becomes 123.46, and 359.997 becomes 360.0,
        // so a full turn can be asked for. The angle is drawn for every kind, which keeps the
        // sequence of draws independent of the kind picked.
        out.argument = std::round(azimuths(rng) * 100.0) / 100.0;
        s.call(kind, out);
        ++calls;
        // The first test follows an unlink made on purpose; the second catches a driver that ended
        // up unlinked in any other way. When the driver is linked again, the second one does
        // nothing.
        if (kind == CallKind::Unlink && !ensureLinked(s, dome, *sim1, linkAttempts, linkStreak)) linkLost = true;
        if (!dome.isLinked() && !ensureLinked(s, dome, *sim1, linkAttempts, linkStreak)) linkLost = true;
        if (!cfg.quiet && fig.exchanges >= nextProgress) {
            std::cerr << "rotunda-soak: " << fig.exchanges << " exchanges, " << calls << " calls, "
                      << static_cast<long>(msSince(start) / 1000) << " s\n";
            nextProgress += 1000;
        }
    }
    const double faultRunS = msSince(start) / 1000.0;

    // --- the faults stop --------------------------------------------------
    sim1->faultsOff();
    // Switching the faults off does not call back a hang-up already under way, so the port must
    // return before the recovery is tested.
    sim1->waitPortUp();
    bool relinkNeeded = false;
    if (!dome.isLinked()) {
        relinkNeeded = true;
        ensureLinked(s, dome, *sim1, linkAttempts, linkStreak);
    }
    soak::CallOutputs firstOut;
    // This one poll must succeed at the first try; it and the settling calls together decide
    // recoveredAfterFaults.
    const soak::CallRecord firstPoll = s.call(CallKind::GetAzEl, firstOut);
    std::uint64_t settleFailures = 0;
    for (unsigned i = 0; i < cfg.settleCalls; ++i) {
        soak::CallOutputs out;
        CallKind kind = pick(rng);
        // Nothing in this loop links again, so an unlink would make the calls after it fail
        // without telling anything about recovery.
        if (kind == CallKind::Unlink) kind = CallKind::GetAzEl;
        out.argument = std::round(azimuths(rng) * 100.0) / 100.0;
        const soak::CallRecord r = s.call(kind, out);
        // 206 from the find-home test is how the controller's homing error is reported, so it is
        // an answer and not a failure to recover. Any other nonzero result counts.
        const bool refusalByDesign = kind == CallKind::IsFindHomeComplete && r.result == 206;
        if (r.result != 0 && !refusalByDesign) ++settleFailures;
    }
    dome.terminateLink();
    // Reads on to the end of the log so far, so that strayLines() below also covers the last
    // lines.
    log.poll();
    const rotunda::sim::Stats st1 = sim1->stop();
    const std::uint64_t strayLines = log.strayLines();
    // Comes after the last judged call, when the truth points of all exchanges have been
    // collected.
    s.judgeStates();

    // --- hang-up run ------------------------------------------------------
    RecoveryFigures rec;
    bool hangupOk = true;
    if (sim2) {
        // A failure here does not end the program: the figures of the fault run are still
        // reported, and the result becomes FAIL.
        if (!hangupRun(cfg, *rt, *sim2, log2, rec, error)) {
            std::cerr << "rotunda-soak: hang-up run: " << error << "\n";
            hangupOk = false;
        }
        sim2->stop();
    }
    // Unloads the driver. dome now refers to nothing and s still holds that reference and the
    // tap's, so no call may be made through either from here on.
    rt.reset();

    // --- figures ----------------------------------------------------------
    std::uint64_t falseSuccess = 0, wrong = 0, over = 0, unexplained = 0, everyAttempt = 0, foreign = 0;
    for (const KindFigures& k : fig.kinds) {
        falseSuccess += k.falseSuccess;
        foreign += k.foreignSuccess;
        wrong += k.wrongAnswers;
        over += k.overBound;
        unexplained += k.unexplained;
        everyAttempt += k.everyAttemptFaulted;
    }
    // Two separate tallies of the same faults, the simulator's counters and the log as Soak read
    // it. If they differ, the record that every verdict rests on is incomplete or misread.
    bool statsAgree = true;
    for (std::size_t i = 0; i < rotunda::sim::kFaultKindCount; ++i) {
        if (st1.faults[i] != fig.logFaults[i]) statsAgree = false;
    }
    const bool recoveredAfterFaults = firstPoll.result == 0 && settleFailures == 0;
    // Without a second simulator there is nothing to fail. Otherwise the hang-up must have been
    // logged, the poll under way must have failed, no poll may have succeeded before the port's
    // return, and the descriptors must balance.
    const bool hangupRecovered = !sim2 || (hangupOk && rec.recovered && rec.gotoResult == 0 &&
                                           rec.hangupSeen && rec.hangupPollResult != 0 && rec.pollsSucceededDuringOutage == 0 &&
                                           rec.fdsBefore == rec.fdsAfter);
    // Calls that failed without a fault, and requests lost in a hang-up, are reported but do not
    // fail the run. Reaching the asked number of exchanges is required, so a run cut short cannot
    // pass.
    const bool passed = !linkLost && fig.exchanges >= cfg.exchanges && falseSuccess == 0 && fig.falseStates == 0 && wrong == 0 &&
                        over == 0 && statsAgree && strayLines == 0 && fig.outsideCalls == 0 && fig.unmatchedCalls == 0 &&
                        recoveredAfterFaults && hangupRecovered;

    std::ostringstream r;
    // Shared by all the formatted lines, each copied to the report before the next is made.
    // snprintf cuts off what does not fit, so a longer sentence needs a larger buffer.
    char buf[256];
    r << "## Fault soak (" << (cfg.shortRun ? "short" : "long") << " run)\n\n";
    std::snprintf(buf, sizeof buf,
                  "Seed %u, %s, late replies %u ms (every %u-th %u ms; read timeout 5000 ms), random hang-ups %u ms, "
                  "noise %u bytes.\n\n",
                  cfg.seed, cfg.pacing ? "paced at 19200 baud" : "no pacing", cfg.lateMs, cfg.lateLongEvery,
                  cfg.lateLongMs, cfg.hangupMs, cfg.noiseBytes);
    r << buf;
    std::snprintf(buf, sizeof buf, "- exchanges (requests the controller took in): %llu in %llu calls, %.0f s\n",
                  static_cast<unsigned long long>(fig.exchanges), static_cast<unsigned long long>(calls), faultRunS);
    r << buf;
    r << "- bursts of one fault kind on consecutive replies: " << bursts << " (";
    {
        bool firstBurst = true;
        for (std::size_t i = 0; i < rotunda::sim::kFaultKindCount; ++i) {
            if (burstReplies[i] == 0) continue;
            r << (firstBurst ? "" : ", ") << rotunda::sim::faultName(static_cast<FaultKind>(i)) << " "
              << burstReplies[i] << " replies";
            firstBurst = false;
        }
    }
    r << "), counted in the faults below\n";
    r << "- establishLink attempts (start, after unlinking, after losing the link): " << linkAttempts
      << "; the most that failed in a row: " << linkStreak << (linkLost ? " (gave up: link lost)" : "") << "\n";
    r << "- faults injected, by kind (simulator counters; the frame log agrees: " << (statsAgree ? "yes" : "NO")
      << "):";
    for (std::size_t i = 0; i < rotunda::sim::kFaultKindCount; ++i) {
        r << (i ? ", " : " ") << rotunda::sim::faultName(static_cast<FaultKind>(i)) << " " << st1.faults[i];
        if (st1.faults[i] != fig.logFaults[i]) r << " (log " << fig.logFaults[i] << ")";
    }
    r << "\n";
    r << "- false successes (a call returned 0 though the exchange it rests on met a detectable fault or never "
         "happened): **"
      << falseSuccess << "**; of them with every attempt faulted: " << everyAttempt << "\n";
    r << "  - answered with a frame that is not the reply to the call's own request (a stale frame left in the "
         "line by an earlier exchange): "
      << foreign << "; on the call's own damaged or missing reply: " << (falseSuccess - foreign) << "\n";
    r << "- false states (a state a successful call reported - azimuth, turning, shutter open or closed - that "
         "no record of the controller from the call's start to its end admits): **"
      << fig.falseStates << "** of " << fig.statesJudged << " judged (" << fig.statesUnjudged
      << " the record says nothing of)\n";
    r << "- exchanges whose reader parsed a whole frame other than their own reply, successful or not: "
      << fig.foreignFrames << "\n";
    r << "- wrong answers (a successful call whose azimuth or completion flag does not follow from the reply it "
         "rests on, or a request with the wrong ticks): "
      << wrong << "\n";
    r << "- corruptions the 8-bit checksum cannot detect: " << fig.checksumBlind
      << " (damaged replies whose bytes still sum to 0: the wrong-reply-code fault reseals its frame; every one is "
         "caught by the reply-code test); corruptions no test of the frame format detects: "
      << fig.formatUndetectable << "\n";
    r << "- late replies within the read timeout: " << fig.lateInTime << " (calls with one: " << fig.lateInTimeCallsOk
      << " succeeded, " << fig.lateInTimeCallsFailed << " failed on other faults)\n";
    r << "- status polls that reconnected and then succeeded: " << fig.pollsRecovered
      << "; that reconnected and still failed (206): " << fig.pollsGaveUp << "\n";
    r << "- find-home tests that reported the controller's homing error (206): " << fig.homeErrorsReported << "\n";
    r << "- aborts that met a fault (abort reports 0 by design): " << fig.abortsWithFaults << "\n";
    r << "- calls that failed although every exchange they made was clean: " << unexplained << "\n";
    std::snprintf(buf, sizeof buf, "- calls over their bound from the timeouts (+%.0f ms allowance): %llu\n", cfg.slackMs,
                  static_cast<unsigned long long>(over));
    r << buf;
    r << "- record: lines not understood " << strayLines << ", exchanges outside any call " << fig.outsideCalls
      << ", requests written but never logged (lost in a hang-up) " << fig.unlogged
      << ", calls whose written and logged requests differ " << fig.unmatchedCalls << "\n";
    std::snprintf(buf, sizeof buf,
                  "- after the faults stop: the next poll returned %d in %.0f ms%s; %u further calls, %llu failed\n\n",
                  firstPoll.result, firstPoll.elapsedMs, relinkNeeded ? " (after a new establishLink)" : "",
                  cfg.settleCalls, static_cast<unsigned long long>(settleFailures));
    r << buf;
    r << kindsTable(fig) << "\n";
    r << "Bound of a call: for each exchange the simulator logged, its wire time, plus one 5000 ms read timeout "
         "when the reader had to wait one out (silence, a cut-off reply) or could have (bytes a bad length byte "
         "left behind), plus a late reply's delay; plus the allowance. Nominal worst cases from the timeouts: a "
         "status poll 3 attempts x (5000 ms read + 5000 ms in the reconnection) = 30 s; a command 5000 ms.\n\n";

    // Left out when the outage is 0 and also when the second log could not be opened, as ran is
    // set only after that.
    if (rec.ran) {
        r << "## Hang-up recovery\n\n";
        std::snprintf(buf, sizeof buf,
                      "- the poll during which the port hung up returned %d %.1f ms after it began (hang-up "
                      "seen, three reconnections refused, port closed)\n",
                      rec.hangupPollResult, rec.hangupPollMs);
        r << buf;
        std::snprintf(buf, sizeof buf,
                      "- outage (simulator log): %.0f ms; polls once a second meanwhile: %d, all failed (", rec.outageMs,
                      rec.pollsDuringOutage);
        r << buf;
        bool firstCode = true;
        for (const auto& [code, n] : rec.outageResults) {
            r << (firstCode ? "" : ", ") << n << " x " << code;
            firstCode = false;
        }
        std::snprintf(buf, sizeof buf, "), the longest %.1f ms\n", rec.longestOutagePollMs);
        r << buf;
        std::snprintf(buf, sizeof buf,
                      "- host process CPU time from the hang-up to the first good poll: %.1f ms in %.1f s of wall "
                      "time\n",
                      rec.cpuMs, rec.wallMs / 1000.0);
        r << buf;
        std::snprintf(buf, sizeof buf,
                      "- back: the first poll after the port returned (polls once a second) succeeded %.0f ms after "
                      "its return, by the poll's own reconnection (no new establishLink; linked throughout: %s)\n",
                      rec.firstOkAfterBackMs, rec.linkedThroughout ? "yes" : "no");
        r << buf;
        r << "- then: goto " << rec.gotoResult << ", goto-complete test " << rec.gotoCompleteResult
          << ", unpark-complete test " << rec.unparkCompleteResult << "\n";
        r << "- open descriptors of the host process: " << rec.fdsBefore << " before the hang-up, " << rec.fdsAfter
          << " after the recovery (" << rec.fdsBeforeLink << " before linking, " << rec.fdsAfterUnlink
          << " after unlinking)\n\n";
    }
    r << "Result: " << (passed ? "PASS" : "FAIL") << "\n";
    if (!fig.problems.empty()) {
        r << "\nFirst problems (" << fig.problemCount << " in all):\n";
        for (const std::string& p : fig.problems) r << "- " << p << "\n";
    }

    std::cout << r.str();
    if (!cfg.reportPath.empty()) {
        std::ofstream(cfg.reportPath) << r.str();
    }
    // Removes the folder only if it was made here, nothing failed and --keep is absent. The
    // error_code form does not throw when the removal fails, so the exit status still tells the
    // result of the soak.
    if (madeDir && !cfg.keep && passed) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    } else if (!passed || cfg.keep) {
        std::cerr << "rotunda-soak: logs kept in " << dir.string() << "\n";
    }
    return passed ? 0 : 1;
}
