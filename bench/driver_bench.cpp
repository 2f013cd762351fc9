// driver_bench.cpp - the driver's own cost of one status poll.
//
// The driver object is linked into this program and talks to an in-memory
// port that answers every request at once, so the figures hold the
// driver's code only: the lock, the request frame, the reply reader, the
// checksum and the geometry. Heap allocations are counted per poll with the
// replaced operator new; the driver keeps its frames in fixed buffers, so
// the expected count is 0.
//
// Each benchmark runs five times after a warm-up; the table shows the
// aggregates of the five (mean, median, spread, min, max), and after it the
// program prints one summary line per poll kind, min / median / max, with
// its target.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "alloc_counter.h"
#include "memory_port.h"
#include "plugin/hxdome.h"
#include "plugin/rotundaII.h"
#include "spread.h"

namespace {

using rotunda::bench::allocationCount;
using rotunda::bench::MemoryPort;

// A plain lock, as a host would hand over.
class PlainMutex : public MutexInterface {
public:
    int lock() override {
        m_.lock();
        return 0;
    }
    int unlock() override {
        m_.unlock();
        return 0;
    }

private:
    std::mutex m_;
};

// A settings store with nothing stored: every read gives the default.
class EmptySettings : public BasicIniUtilInterface {
public:
    int readIntFromIniFile(const char*, const char*, const int& defaultValue) override { return defaultValue; }
    int writeIntToIniFile(const char*, const char*, const int&) override { return 0; }
    double readDoubleFromIniFile(const char*, const char*, const double& defaultValue) override {
        return defaultValue;
    }
    int writeDoubleToIniFile(const char*, const char*, const double&) override { return 0; }
    int readStringFromIniFile(const char*, const char*, const char* defaultValue, char* destination,
                              int size) override {
        if (!destination || size <= 0) return 0;
        const char* from = defaultValue ? defaultValue : "";
        const std::size_t n = std::min(std::strlen(from), static_cast<std::size_t>(size - 1));
        std::memmove(destination, from, n);
        destination[n] = '\0';
        return 0;
    }
    int writeStringToIniFile(const char*, const char*, const char*) override { return 0; }
};

// One linked driver over the in-memory port. The driver owns the services.
struct LinkedDriver {
    MemoryPort* port = new MemoryPort;
    HxDome dome{"", 0, port, nullptr, nullptr, new EmptySettings, nullptr, new PlainMutex, nullptr};
    int linkResult = dome.establishLink();
};

// What a poll kind measured in each repetition, filled in from the
// benchmark's own runs.
struct Figure {
    std::vector<double> nsPerPoll;
    std::vector<double> allocationsPerPoll;
    std::vector<double> requestsPerPoll;
};


constexpr int kRepetitions = 5;
constexpr double kWarmUpSeconds = 0.2;

// Every poll benchmark: repeated after a warm-up, with min and max among
// the aggregates.
void repeated(benchmark::internal::Benchmark* b) {
    b->Repetitions(kRepetitions)
        ->MinWarmUpTime(kWarmUpSeconds)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return minOf(v); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return maxOf(v); });
}
std::map<std::string, Figure> figures;

template <typename Poll>
void measurePolls(benchmark::State& state, Poll poll) {
    LinkedDriver d;
    if (d.linkResult != 0) {
        state.SkipWithError("establishLink failed against the in-memory port");
        return;
    }
    int failures = 0;
    const std::uint64_t requestsBefore = d.port->requests();
    const std::uint64_t allocationsBefore = allocationCount();
    for (auto _ : state) {
        if (poll(d.dome) != 0) ++failures;
    }
    const std::uint64_t allocations = allocationCount() - allocationsBefore;
    const std::uint64_t requests = d.port->requests() - requestsBefore;
    if (failures != 0) {
        state.SkipWithError("a poll failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs/poll"] = static_cast<double>(allocations) / n;
    state.counters["requests/poll"] = static_cast<double>(requests) / n;
}

void BM_DapiGetAzEl(benchmark::State& state) {
    measurePolls(state, [](HxDome& dome) {
        double az = 0.0, el = 0.0;
        const int r = dome.dapiGetAzEl(&az, &el);
        benchmark::DoNotOptimize(az);
        return r;
    });
}
BENCHMARK(BM_DapiGetAzEl)->Apply(repeated);

void BM_DapiIsGotoComplete(benchmark::State& state) {
    measurePolls(state, [](HxDome& dome) {
        bool complete = false;
        const int r = dome.dapiIsGotoComplete(&complete);
        benchmark::DoNotOptimize(complete);
        return r;
    });
}
BENCHMARK(BM_DapiIsGotoComplete)->Apply(repeated);

// The controller alone, without the driver object's lock and checks.
void BM_ControllerStatus(benchmark::State& state) {
    MemoryPort port;
    CRotunda controller;
    controller.setSerial(&port);
    if (controller.Connect("/dev/ttyUSB0") != 0) {
        state.SkipWithError("Connect failed against the in-memory port");
        return;
    }
    int failures = 0;
    const std::uint64_t allocationsBefore = allocationCount();
    const std::uint64_t requestsBefore = port.requests();
    for (auto _ : state) {
        SH_Status shutter{};
        AZ_Status azimuth{};
        int position = 0, homeTicks = 0;
        if (controller.Status_RotundaII(shutter, azimuth, position, homeTicks) != 0) ++failures;
        benchmark::DoNotOptimize(position);
    }
    const std::uint64_t allocations = allocationCount() - allocationsBefore;
    const std::uint64_t requests = port.requests() - requestsBefore;
    if (failures != 0) {
        state.SkipWithError("a status poll failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs/poll"] = static_cast<double>(allocations) / n;
    state.counters["requests/poll"] = static_cast<double>(requests) / n;
}
BENCHMARK(BM_ControllerStatus)->Apply(repeated);

// Shows the aggregates in the usual table and keeps each repetition's
// figures.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: scripts/bench keeps the output in a file.
    SummaryReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> aggregates;
        for (const Run& run : runs) {
            if (run.error_occurred) {
                aggregates.push_back(run);
                continue;
            }
            if (run.run_type == Run::RT_Aggregate) {
                aggregates.push_back(run);
                continue;
            }
            Figure& f = figures[run.run_name.function_name];
            // Adjusted times are in the run's unit, nanoseconds by default.
            f.nsPerPoll.push_back(run.GetAdjustedRealTime() * nsPerUnit(run.time_unit));
            auto counter = [&](const char* name) {
                auto it = run.counters.find(name);
                return it == run.counters.end() ? NAN : static_cast<double>(it->second);
            };
            f.allocationsPerPoll.push_back(counter("allocs/poll"));
            f.requestsPerPoll.push_back(counter("requests/poll"));
        }
        if (!aggregates.empty()) ConsoleReporter::ReportRuns(aggregates);
    }

private:
    static double nsPerUnit(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kNanosecond: return 1.0;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kSecond: return 1e9;
        }
        return 1.0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    struct Row {
        const char* benchmark;
        const char* what;
    };
    static constexpr Row rows[] = {
        {"BM_DapiGetAzEl", "dapiGetAzEl"},
        {"BM_DapiIsGotoComplete", "dapiIsGotoComplete"},
        {"BM_ControllerStatus", "CRotunda::Status_RotundaII alone"},
    };
    std::printf("\nDriver-only status poll, in-memory port answering at once, %d runs after a warm-up:\n",
                kRepetitions);
    const bool counterLive = rotunda::bench::allocationCounterLive();
    if (!counterLive) std::printf("  the allocation counter is not in use: allocation figures not measured\n");
    bool allMet = counterLive;
    bool any = false;
    for (const Row& row : rows) {
        auto it = figures.find(row.benchmark);
        if (it == figures.end() || it->second.nsPerPoll.empty()) continue;
        any = true;
        const Figure& f = it->second;
        const bool met = maxOf(f.allocationsPerPoll) == 0.0;
        allMet = allMet && met;
        std::printf("  %-34s min %7.1f / median %7.1f / max %7.1f ns/poll  %6.3f allocations/poll at most "
                    "(target 0: %s)  %.2f requests/poll\n",
                    row.what, minOf(f.nsPerPoll), median(f.nsPerPoll), maxOf(f.nsPerPoll), maxOf(f.allocationsPerPoll),
                    met ? "target met" : "target missed", median(f.requestsPerPoll));
    }
    if (!any) {
        std::printf("  no poll benchmark ran\n");
        return 1;
    }
    const auto azel = figures.find("BM_DapiGetAzEl");
    const Figure none;
    const Figure& f = azel == figures.end() ? none : azel->second;
    std::printf("FIGURE 1: driver only, dapiGetAzEl over an in-memory port: min %.1f / median %.1f / max %.1f ns "
                "per poll, at most %.3f heap allocations per poll (target 0) - %s\n",
                minOf(f.nsPerPoll), median(f.nsPerPoll), maxOf(f.nsPerPoll), maxOf(f.allocationsPerPoll),
                allMet ? "target met" : "target missed");
    return 0;
}
