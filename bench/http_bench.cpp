// http_bench.cpp - figures of the network server's HTTP layer against a
// real `domectl --sim serve` process (the embedded simulator unpaced, the
// dome connected, so status reads answer from the poller's cache):
//
//   H1. GET azimuth over one keep-alive connection: requests per second,
//       p50 and p99 latency;
//   H2. the same with 8 keep-alive clients at once;
//   H3. the server's CPU per idle keep-alive connection per second: 200
//       idle connections against none, the server's CPU time taken from
//       /proc/PID/task/*/schedstat (nanoseconds, all its threads).
//
// Each figure is measured in `--runs` runs (default 5) after a warm-up and
// printed as min / median / max. No thresholds: figures only.
//
//   bench_http [--seconds S] [--runs N]     S: length of each run (1)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_wire.h"
#include "support/temp_folder.h"

namespace {

using httpwire::WireClient;
using Clock = std::chrono::steady_clock;

// `domectl serve` as a child with its own settings file and TMPDIR.
class Serve {
public:
    bool start(std::string& error) {
        try {
            dir_.emplace("http-bench");
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        rotunda::test::ChildSetup setup;
        setup.argv = {DOMECTL_FILE,      "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", dir_->file("s.ini"),
                      "--sim",           "--sim-ticks", "360",            "--sim-no-pacing", "serve",
                      "--listen",        "127.0.0.1:0", "--no-discovery"};
        setup.stderrFile = dir_->file("stderr");
        setup.env["TMPDIR"] = dir_->path();
        try {
            child_.emplace(setup);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        const std::regex listening(R"(Serving the dome on http://[^/]+:(\d+)/)");
        std::smatch m;
        std::string text;
        if (child_->waitFor(
                [&](const std::string& out) {
                    text = out;
                    return std::regex_search(text, m, listening);
                },
                std::chrono::seconds(20))) {
            port_ = std::stoi(m[1].str());
            return true;
        }
        error = "domectl serve did not start: " + text;
        return false;
    }

    ~Serve() {
        if (child_ && child_->pid() > 0) {
            child_->signal(SIGTERM);
            child_->finish(std::chrono::seconds(30));
        }
    }

    int port() const { return port_; }

    // CPU time so far, in nanoseconds, of every thread of the server, or
    // of its HTTP threads only (named "http-io" and "http-worker").
    long long cpuNanoseconds(bool httpOnly = false) const {
        long long total = 0;
        const std::string tasks = "/proc/" + std::to_string(child_ ? child_->pid() : -1) + "/task";
        for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
            if (httpOnly) {
                std::string name;
                std::getline(std::ifstream(entry.path() / "comm"), name);
                if (name.rfind("http-", 0) != 0) continue;
            }
            std::ifstream in(entry.path() / "schedstat");
            long long ran = 0;
            if (in >> ran) total += ran;
        }
        return total;
    }

private:
    // The folder outlives the child: the child goes first.
    std::optional<rotunda::test::TempFolder> dir_;
    std::optional<rotunda::test::ChildProcess> child_;
    int port_ = 0;
};

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v.front(), v[v.size() / 2], v.back()};
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    return sorted[i];
}

struct LoadRun {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
    long failures = 0;
};

// `clients` keep-alive connections each sending GET azimuth one after the
// other for `seconds`.
LoadRun load(int port, int clients, double seconds) {
    const std::string request = WireClient::get("/api/v1/dome/0/azimuth?ClientID=1&ClientTransactionID=1");
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<long> failures(static_cast<std::size_t>(clients), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto length = std::chrono::duration<double>(seconds);
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            WireClient c(port);
            auto& mine = latencies[static_cast<std::size_t>(t)];
            mine.reserve(200000);
            while (!go) std::this_thread::yield();
            const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
            while (Clock::now() < end) {
                const auto start = Clock::now();
                const bool ok = c.send(request);
                const auto reply = ok ? c.read(5000) : std::nullopt;
                if (!reply || reply->status != 200) {
                    ++failures[static_cast<std::size_t>(t)];
                    c = WireClient(port);
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    std::vector<double> all;
    LoadRun r;
    for (std::size_t t = 0; t < latencies.size(); ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        r.failures += failures[t];
    }
    std::sort(all.begin(), all.end());
    r.perSecond = static_cast<double>(all.size()) / seconds;
    r.p50us = percentile(all, 0.50);
    r.p99us = percentile(all, 0.99);
    return r;
}

void loadFigure(const char* label, int port, int clients, double seconds, int runs) {
    load(port, clients, std::min(0.5, seconds));  // warm-up
    std::vector<double> rates, p50, p99;
    long failures = 0;
    for (int i = 0; i < runs; ++i) {
        const LoadRun r = load(port, clients, seconds);
        rates.push_back(r.perSecond);
        p50.push_back(r.p50us);
        p99.push_back(r.p99us);
        failures += r.failures;
    }
    const Spread rate = spreadOf(rates), a = spreadOf(p50), b = spreadOf(p99);
    std::printf("FIGURE %s: GET azimuth, %d keep-alive client%s: %.0f requests/s (min %.0f, max %.0f); "
                "p50 %.1f us (%.1f-%.1f), p99 %.1f us (%.1f-%.1f); %ld failed; %d runs of %.1f s\n",
                label, clients, clients == 1 ? "" : "s", rate.median, rate.min, rate.max, a.median, a.min, a.max,
                b.median, b.min, b.max, failures, runs, seconds);
}

struct CpuRate {
    double all = 0;   // us per second, every thread of the server
    double http = 0;  // its HTTP threads
};

// The server's CPU per second over `seconds`, in microseconds.
CpuRate cpuPerSecond(const Serve& serve, double seconds) {
    const long long all = serve.cpuNanoseconds();
    const long long http = serve.cpuNanoseconds(true);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(serve.cpuNanoseconds() - all) / 1000.0 / took,
            static_cast<double>(serve.cpuNanoseconds(true) - http) / 1000.0 / took};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 1.0;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    Serve serve;
    std::string error;
    if (!serve.start(error)) {
        std::fprintf(stderr, "bench_http: %s\n", error.c_str());
        return 1;
    }
    {
        WireClient c(serve.port());
        c.send(WireClient::put("/api/v1/dome/0/connected", "Connected=true"));
        const auto r = c.read(10000);
        if (!r || r->body.find("\"ErrorNumber\":0") == std::string::npos) {
            std::fprintf(stderr, "bench_http: the dome did not connect: %s\n", r ? r->body.c_str() : "no reply");
            return 1;
        }
    }
    std::string loadAverage;
    std::getline(std::ifstream("/proc/loadavg"), loadAverage);
    std::printf("domectl serve --sim (unpaced) on port %d; load average %s\n", serve.port(), loadAverage.c_str());

    loadFigure("H1", serve.port(), 1, seconds, runs);
    loadFigure("H2", serve.port(), 8, seconds, runs);

    // Idle connections: each has made one request and then waits. The
    // HTTP threads' CPU is what the connections cost; the whole server's
    // (its poller and the simulator as well) is shown beside it.
    constexpr int kIdle = 200;
    std::vector<double> noneAll, noneHttp, idleAll, idleHttp;
    cpuPerSecond(serve, std::min(0.5, seconds));
    for (int i = 0; i < runs; ++i) {
        const CpuRate r = cpuPerSecond(serve, seconds);
        noneAll.push_back(r.all);
        noneHttp.push_back(r.http);
    }
    std::vector<WireClient> connections;
    for (int i = 0; i < kIdle; ++i) {
        connections.emplace_back(serve.port());
        connections.back().send(WireClient::get("/api/v1/dome/0/azimuth"));
        connections.back().read(5000);
    }
    cpuPerSecond(serve, std::min(0.5, seconds));
    for (int i = 0; i < runs; ++i) {
        const CpuRate r = cpuPerSecond(serve, seconds);
        idleAll.push_back(r.all);
        idleHttp.push_back(r.http);
    }
    std::vector<double> perConnection;
    for (double v : idleHttp) perConnection.push_back(v / kIdle);
    const Spread c = spreadOf(perConnection), h0 = spreadOf(noneHttp), h1 = spreadOf(idleHttp),
                 a0 = spreadOf(noneAll), a1 = spreadOf(idleAll);
    std::printf("FIGURE H3: %.4f us CPU per idle keep-alive connection per second (min %.4f, max %.4f): HTTP threads "
                "%.1f us/s with %d idle connections (%.1f-%.1f), %.1f us/s with none (%.1f-%.1f); the whole server "
                "%.0f us/s with them, %.0f us/s without (poller and simulator); %d runs of %.1f s\n",
                c.median, c.min, c.max, h1.median, kIdle, h1.min, h1.max, h0.median, h0.min, h0.max, a1.median,
                a0.median, runs, seconds);
    return 0;
}
