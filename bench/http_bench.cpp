// http_bench.cpp - figures of the network server's HTTP layer against a
// real `domectl --sim serve` process (the embedded simulator unpaced, the
// dome connected, so status reads answer from the poller's cache):
//
//   H1. GET azimuth over one keep-alive connection: requests per second,
//       p50 and p99 latency;
//   H2. the same with 8 and with 32 keep-alive clients at once; when nginx
//       is installed, beside each the same JSON body served by nginx with
//       as many worker processes as cores, in alternating runs, and the
//       median of the runs' ratios (serve / nginx) with its spread; when it
//       is not, that line says it was skipped and why;
//   H3. the server's CPU per idle keep-alive connection per second: 200
//       idle connections against none, each over a window longer than
//       every timer a connection has (the write deadline, 10 s, and the
//       keep-alive time, 30 s, after which the server closes it), so that
//       their wake-ups and their close are in it; the CPU time of the HTTP
//       threads from /proc/PID/task/*/schedstat (nanoseconds).
//
// Each load figure is measured in `--runs` runs (default 5) after a
// warm-up and printed as min / median / max. No thresholds: figures only.
//
//   bench_http [--seconds S] [--runs N] [--idle-seconds S] [--idle-runs N]
//     --seconds: length of each load run (1); --idle-seconds: length of
//     each H3 window (35); --idle-runs: H3 windows of each kind (1)
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

// nginx serving one fixed body on loopback with `workers` worker
// processes, from a configuration of its own in a folder of its own.
class Nginx {
public:
    // The nginx binary, or "" when it is not installed.
    static std::string binary() {
        for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx", "/usr/local/bin/nginx"}) {
            if (::access(p, X_OK) == 0) return p;
        }
        return {};
    }

    bool start(const std::string& body, int workers, std::string& error) {
        const std::string program = binary();
        if (program.empty()) {
            error = "nginx is not installed";
            return false;
        }
        try {
            dir_.emplace("http-bench-nginx");
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        port_ = freePort();
        if (port_ <= 0) {
            error = "no free port for nginx";
            return false;
        }
        std::string quoted;
        for (char c : body) {
            if (c == '\'' || c == '\\') quoted += '\\';
            quoted += c;
        }
        const std::string d = dir_->path();
        std::ofstream(dir_->file("nginx.conf"))
            << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\npid " << d << "/nginx.pid;\n"
            << "error_log " << d << "/error.log;\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  keepalive_requests 100000000;\n  keepalive_timeout 75s;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location / {\n"
            << "      default_type application/json;\n      return 200 '" << quoted << "';\n    }\n  }\n}\n";
        rotunda::test::ChildSetup setup;
        setup.argv = {program, "-p", d, "-c", dir_->file("nginx.conf"), "-e", d + "/error.log"};
        setup.stderrFile = dir_->file("stderr");
        try {
            child_.emplace(setup);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        // Ready once it answers.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            WireClient c(port_);
            if (c.connected() && c.send(WireClient::get("/")) && c.read(1000)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error = "nginx did not answer on port " + std::to_string(port_);
        return false;
    }

    ~Nginx() {
        if (child_ && child_->pid() > 0) {
            child_->signal(SIGTERM);
            child_->finish(std::chrono::seconds(10));
        }
    }

    int port() const { return port_; }

private:
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }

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

struct LoadFigure {
    std::vector<double> rates, p50, p99;
    long failures = 0;
    void add(const LoadRun& r) {
        rates.push_back(r.perSecond);
        p50.push_back(r.p50us);
        p99.push_back(r.p99us);
        failures += r.failures;
    }
};

void printLoad(const std::string& label, const std::string& what, int clients, const LoadFigure& f, int runs,
               double seconds) {
    const Spread rate = spreadOf(f.rates), a = spreadOf(f.p50), b = spreadOf(f.p99);
    std::printf("FIGURE %s: %s, %d keep-alive client%s: %.0f requests/s (min %.0f, max %.0f); "
                "p50 %.1f us (%.1f-%.1f), p99 %.1f us (%.1f-%.1f); %ld failed; %d runs of %.1f s\n",
                label.c_str(), what.c_str(), clients, clients == 1 ? "" : "s", rate.median, rate.min, rate.max,
                a.median, a.min, a.max, b.median, b.min, b.max, f.failures, runs, seconds);
}

void loadFigure(const char* label, int port, int clients, double seconds, int runs) {
    load(port, clients, std::min(0.5, seconds));  // warm-up
    LoadFigure f;
    for (int i = 0; i < runs; ++i) f.add(load(port, clients, seconds));
    printLoad(label, "GET azimuth", clients, f, runs, seconds);
}

// The server and nginx in alternating runs (the order swapped each run, so
// that a drift of the machine favours neither), then the median of the
// runs' ratios.
void versusNginx(const char* label, int port, const Nginx* nginx, int workers, const std::string& skipped,
                 int clients, double seconds, int runs) {
    if (!nginx) {
        loadFigure(label, port, clients, seconds, runs);
        std::printf("FIGURE %s-nginx: skipped: %s\n", label, skipped.c_str());
        return;
    }
    load(port, clients, std::min(0.5, seconds));
    load(nginx->port(), clients, std::min(0.5, seconds));
    LoadFigure ours, theirs;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        LoadRun a, b;
        if (i % 2 == 0) {
            a = load(port, clients, seconds);
            b = load(nginx->port(), clients, seconds);
        } else {
            b = load(nginx->port(), clients, seconds);
            a = load(port, clients, seconds);
        }
        ours.add(a);
        theirs.add(b);
        ratios.push_back(b.perSecond > 0 ? a.perSecond / b.perSecond : 0);
    }
    printLoad(label, "GET azimuth", clients, ours, runs, seconds);
    printLoad(std::string(label) + "-nginx",
              "the same JSON body from nginx, " + std::to_string(workers) + " worker processes", clients, theirs, runs,
              seconds);
    const Spread r = spreadOf(ratios);
    std::printf("FIGURE %s-ratio: serve / nginx with %d clients: %.3f (min %.3f, max %.3f), median of %d alternating "
                "runs\n",
                label, clients, r.median, r.min, r.max, runs);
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
    double idleSeconds = 35.0;
    int idleRuns = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--idle-seconds") idleSeconds = std::atof(argv[i + 1]);
        else if (a == "--idle-runs") idleRuns = std::max(1, std::atoi(argv[i + 1]));
    }
    Serve serve;
    std::string error;
    if (!serve.start(error)) {
        std::fprintf(stderr, "bench_http: %s\n", error.c_str());
        return 1;
    }
    std::string body;
    {
        WireClient c(serve.port());
        c.send(WireClient::put("/api/v1/dome/0/connected", "Connected=true"));
        const auto r = c.read(10000);
        if (!r || r->body.find("\"ErrorNumber\":0") == std::string::npos) {
            std::fprintf(stderr, "bench_http: the dome did not connect: %s\n", r ? r->body.c_str() : "no reply");
            return 1;
        }
        c.send(WireClient::get("/api/v1/dome/0/azimuth?ClientID=1&ClientTransactionID=1"));
        const auto a = c.read(10000);
        if (a) body = a->body;
    }
    std::string loadAverage;
    std::getline(std::ifstream("/proc/loadavg"), loadAverage);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("domectl serve --sim (unpaced) on port %d; %d cores; load average %s\n", serve.port(), cores,
                loadAverage.c_str());

    // The same body from nginx, with as many workers as cores.
    std::optional<Nginx> nginx;
    std::string skipped;
    nginx.emplace();
    if (!nginx->start(body, cores, skipped)) {
        nginx.reset();
        if (Nginx::binary().empty()) skipped += " (apt-get install nginx to compare)";
    }

    loadFigure("H1", serve.port(), 1, seconds, runs);
    versusNginx("H2", serve.port(), nginx ? &*nginx : nullptr, cores, skipped, 8, seconds, runs);
    versusNginx("H2-32", serve.port(), nginx ? &*nginx : nullptr, cores, skipped, 32, seconds, runs);
    nginx.reset();

    // Idle connections: each has made one request and then waits, over a
    // window that holds every timer it has and its close. The HTTP
    // threads' CPU is what the connections cost; the whole server's (its
    // poller and the simulator as well) is shown beside it.
    constexpr int kIdle = 200;
    std::getline(std::ifstream("/proc/loadavg"), loadAverage);
    std::printf("H3: %d idle connections over windows of %.0f s; load average %s\n", kIdle, idleSeconds,
                loadAverage.c_str());
    std::vector<double> noneAll, noneHttp, idleAll, idleHttp;
    for (int i = 0; i < idleRuns; ++i) {
        const CpuRate r = cpuPerSecond(serve, idleSeconds);
        noneAll.push_back(r.all);
        noneHttp.push_back(r.http);
    }
    for (int i = 0; i < idleRuns; ++i) {
        std::vector<WireClient> connections;
        for (int k = 0; k < kIdle; ++k) {
            connections.emplace_back(serve.port());
            connections.back().send(WireClient::get("/api/v1/dome/0/azimuth"));
            connections.back().read(5000);
        }
        const CpuRate r = cpuPerSecond(serve, idleSeconds);
        idleAll.push_back(r.all);
        idleHttp.push_back(r.http);
    }
    std::vector<double> perConnection;
    for (std::size_t i = 0; i < idleHttp.size(); ++i)
        perConnection.push_back((idleHttp[i] - spreadOf(noneHttp).median) / kIdle);
    const Spread c = spreadOf(perConnection), h0 = spreadOf(noneHttp), h1 = spreadOf(idleHttp),
                 a0 = spreadOf(noneAll), a1 = spreadOf(idleAll);
    std::printf("FIGURE H3: %.4f us CPU per idle keep-alive connection per second (min %.4f, max %.4f), over %.0f s "
                "(its deadline timer, its keep-alive close and its end in it): HTTP threads %.1f us/s with %d idle "
                "connections (%.1f-%.1f), %.1f us/s with none (%.1f-%.1f); the whole server %.0f us/s with them, "
                "%.0f us/s without (poller and simulator); %d window%s of each\n",
                c.median, c.min, c.max, idleSeconds, h1.median, kIdle, h1.min, h1.max, h0.median, h0.min, h0.max,
                a1.median, a0.median, idleRuns, idleRuns == 1 ? "" : "s");
    return 0;
}
