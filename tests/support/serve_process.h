// serve_process.h - the real `domectl serve` as a child process, usually
// with its embedded simulator, and an HTTP client speaking to it.
//
// The child runs with a settings file and TMPDIR in a fresh folder of its
// own. It is ready once it prints its listening line, which names the port
// it bound (the tests ask for port 0, so parallel runs never collide);
// start() waits for that line, not for a fixed time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace servetest {

using Json = nlohmann::json;

// Alpaca error numbers as the wire carries them.
constexpr int kNotImplemented = 0x400;
constexpr int kInvalidValue = 0x401;
constexpr int kNotConnected = 0x407;
constexpr int kInvalidOperation = 0x40B;
// The server's own findings.
constexpr int kStatusUnknown = 0x510;
constexpr int kMotionFailed = 0x511;
constexpr int kNotConfirmed = 0x512;

// A fresh folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/rotunda-serve-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    Json json;  // discarded (null) unless the body is JSON

    int errorNumber() const { return json.is_object() ? json.value("ErrorNumber", -1) : -1; }
    std::string errorMessage() const {
        return json.is_object() ? json.value("ErrorMessage", std::string("<none>")) : "<not json: " + body + ">";
    }
    const Json& value() const {
        static const Json none;
        return json.is_object() && json.contains("Value") ? json["Value"] : none;
    }
    // For failure messages.
    std::string text() const { return std::to_string(status) + " " + body; }
};

// Speaks to one server over a fresh keep-alive connection per client.
class Client {
public:
    explicit Client(int port) : http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
        http_->set_connection_timeout(5, 0);
        http_->set_read_timeout(30, 0);
        http_->set_write_timeout(5, 0);
        http_->set_keep_alive(true);
    }

    Reply get(const std::string& member, const std::string& query = "") {
        return getPath("/api/v1/dome/0/" + member + (query.empty() ? "" : "?" + query));
    }
    Reply getPath(const std::string& path) { return toReply(http_->Get(path)); }
    Reply put(const std::string& member, const std::string& form = "") {
        return putPath("/api/v1/dome/0/" + member, form);
    }
    Reply putPath(const std::string& path, const std::string& form) {
        return toReply(http_->Put(path, form, "application/x-www-form-urlencoded"));
    }

    // Closes the kept-alive connection (the next request opens another).
    // A server stops at once only when no idle connection is left open:
    // it lets each finish its keep-alive wait.
    void close() { http_->stop(); }

    static Reply toReply(const httplib::Result& result) {
        Reply r;
        if (!result) {
            r.status = -1;
            r.body = "transport error " + httplib::to_string(result.error());
            return r;
        }
        r.status = result->status;
        r.body = result->body;
        r.contentType = result->get_header_value("Content-Type");
        if (r.contentType.rfind("application/json", 0) == 0) r.json = Json::parse(r.body, nullptr, false);
        return r;
    }

private:
    std::unique_ptr<httplib::Client> http_;
};

// The simulator's settings for end-to-end runs: an encoder count equal to
// the driver's default ticks per revolution (360), so that the driver's
// azimuth is the dome's; brisk, unpaced motion.
inline std::vector<std::string> fastSim(double degreesPerSecond = 90.0, double shutterSeconds = 0.6) {
    std::ostringstream speed, shutter;
    speed << degreesPerSecond;
    shutter << shutterSeconds;
    return {"--sim", "--sim-ticks", "360", "--sim-speed", speed.str(), "--sim-shutter", shutter.str(),
            "--sim-no-pacing"};
}

class ServeProcess {
public:
    struct Exit {
        bool exited = false;
        int code = -1;
        std::string out, err;
    };

    // `global` come before "serve", `serveArgs` after it.
    ServeProcess(std::vector<std::string> global, std::vector<std::string> serveArgs,
                 const std::string& settingsText = "")
        : global_(std::move(global)), serveArgs_(std::move(serveArgs)) {
        settings = dir.file("settings.ini");
        if (!settingsText.empty()) writeFile(settings, settingsText);
    }
    ~ServeProcess() { kill(); }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // Starts the child and waits for its listening line (or its end).
    // True once it serves; the line is in `notice`.
    bool start() {
        notice.clear();
        std::vector<std::string> args{DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", settings};
        args.insert(args.end(), global_.begin(), global_.end());
        args.push_back("serve");
        args.insert(args.end(), serveArgs_.begin(), serveArgs_.end());

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string errPath = dir.file("stderr." + std::to_string(++runs_));
        errPath_ = errPath;
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);

        // The embedded simulator keeps its port link under TMPDIR: ours.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("TMPDIR=" + tmp());
        std::filesystem::create_directories(tmp());

        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            return false;
        }
        outFd_ = out[0];
        output_.clear();

        static const std::regex listening(R"(Serving the dome on http://([^/]+):(\d+)/)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::size_t eol = output_.find('\n');
            if (eol != std::string::npos) {
                const std::string line = output_.substr(0, eol);
                std::smatch m;
                if (std::regex_search(line, m, listening)) {
                    notice = line;
                    port = std::stoi(m[2].str());
                    const std::regex disc(R"(discovery on UDP port (\d+))");
                    discoveryPort = std::regex_search(line, m, disc) ? std::stoi(m[1].str()) : 0;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!readSome(static_cast<int>(left.count()))) return false;  // the child ended
        }
    }

    // Sends `signal` and waits for the child to end; its output then.
    Exit stop(int signal = SIGTERM) {
        Exit e;
        if (pid_ <= 0) return e;
        ::kill(pid_, signal);
        e = reap(std::chrono::seconds(30));
        return e;
    }

    // Waits for a child that ends on its own (a usage error, say).
    Exit finish() { return reap(std::chrono::seconds(30)); }

    Client client() const { return Client(port); }
    // The child's process id while it runs, else -1.
    int pid() const { return static_cast<int>(pid_); }
    std::string stderrText() const { return readFile(errPath_); }
    // The TMPDIR of the child.
    std::string tmp() const { return dir.path() + "/tmp"; }

    TempDir dir;
    std::string settings;
    std::string notice;
    int port = 0;
    int discoveryPort = 0;

private:
    // Reads what the child wrote; false at the end of its output.
    bool readSome(int timeoutMs) {
        pollfd p{outFd_, POLLIN, 0};
        const int n = ::poll(&p, 1, timeoutMs);
        if (n <= 0) return n == 0;
        char buf[4096];
        const ssize_t got = ::read(outFd_, buf, sizeof buf);
        if (got <= 0) return false;
        output_.append(buf, static_cast<std::size_t>(got));
        return true;
    }

    Exit reap(std::chrono::seconds limit) {
        Exit e;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                e.err = "(killed: did not end in time)\n";
                break;
            }
            // Drain the output meanwhile, so the child never blocks on it.
            if (outFd_ >= 0 && !readSome(20)) {
                ::close(outFd_);
                outFd_ = -1;
            } else if (outFd_ < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        pid_ = -1;
        while (outFd_ >= 0 && readSome(0)) {
        }
        if (outFd_ >= 0) ::close(outFd_);
        outFd_ = -1;
        e.exited = WIFEXITED(status) && e.err.empty();
        e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        e.out = output_;
        e.err += stderrText();
        return e;
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            reap(std::chrono::seconds(10));
        }
        if (outFd_ >= 0) ::close(outFd_);
        outFd_ = -1;
    }

    std::vector<std::string> global_, serveArgs_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int runs_ = 0;
    std::string output_;
    std::string errPath_;
};

// Polls `condition` until it holds; false after `limit`. Only bounds the
// wait of a test that would otherwise hang.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace servetest
