// serve_process.h - the real `domectl serve` as a child process, usually
// with its embedded simulator, and an HTTP client speaking to it.
//
// The child runs with a settings file and TMPDIR in a fresh folder of its
// own. It is ready once it prints its listening line, which names the port
// it bound (the tests ask for port 0, so parallel runs never collide);
// start() waits for that line, not for a fixed time.
#pragma once

#include <signal.h>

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

#include "support/child_process.h"
#include "support/http_reply.h"
#include "support/temp_folder.h"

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
class TempDir : public rotunda::test::TempFolder {
public:
    TempDir() : rotunda::test::TempFolder("serve") {}
};
using rotunda::test::readFile;
using rotunda::test::writeFile;

using rotunda::test::Reply;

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
    Reply getPath(const std::string& path) { return rotunda::test::toReply(http_->Get(path)); }
    Reply put(const std::string& member, const std::string& form = "") {
        return putPath("/api/v1/dome/0/" + member, form);
    }
    Reply putPath(const std::string& path, const std::string& form) {
        return rotunda::test::toReply(http_->Put(path, form, "application/x-www-form-urlencoded"));
    }

    // Closes the kept-alive connection (the next request opens another).
    // A server stops at once only when no idle connection is left open:
    // it lets each finish its keep-alive wait.
    void close() { http_->stop(); }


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
        rotunda::test::ChildSetup setup;
        setup.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", settings};
        setup.argv.insert(setup.argv.end(), global_.begin(), global_.end());
        setup.argv.push_back("serve");
        setup.argv.insert(setup.argv.end(), serveArgs_.begin(), serveArgs_.end());
        errPath_ = dir.file("stderr." + std::to_string(++runs_));
        setup.stderrFile = errPath_;
        // The embedded simulator keeps its port link under TMPDIR: ours.
        std::filesystem::create_directories(tmp());
        setup.env["TMPDIR"] = tmp();
        try {
            child_ = std::make_unique<rotunda::test::ChildProcess>(setup);
        } catch (const std::exception&) {
            child_.reset();
            return false;
        }

        // The first line it prints says where it listens.
        static const std::regex listening(R"(Serving the dome on http://([^/]+):(\d+)/)");
        std::string line;
        const bool said = child_->waitFor(
            [&](const std::string& out) {
                const std::size_t eol = out.find('\n');
                if (eol == std::string::npos) return false;
                line = out.substr(0, eol);
                return true;
            },
            std::chrono::seconds(30));
        std::smatch m;
        if (!said || !std::regex_search(line, m, listening)) return false;
        notice = line;
        port = std::stoi(m[2].str());
        const std::regex disc(R"(discovery on UDP port (\d+))");
        discoveryPort = std::regex_search(line, m, disc) ? std::stoi(m[1].str()) : 0;
        return true;
    }

    // Sends `signal` and waits for the child to end; its output then.
    Exit stop(int signal = SIGTERM) {
        if (!child_ || child_->pid() <= 0) return Exit{};
        child_->signal(signal);
        return reap(std::chrono::seconds(30));
    }

    // Waits for a child that ends on its own (a usage error, say).
    Exit finish() { return reap(std::chrono::seconds(30)); }

    Client client() const { return Client(port); }
    // The child's process id while it runs, else -1.
    int pid() const { return child_ ? static_cast<int>(child_->pid()) : -1; }
    std::string stderrText() const { return readFile(errPath_); }
    // The TMPDIR of the child.
    std::string tmp() const { return dir.path() + "/tmp"; }

    TempDir dir;
    std::string settings;
    std::string notice;
    int port = 0;
    int discoveryPort = 0;

private:
    Exit reap(std::chrono::seconds limit) {
        Exit e;
        if (!child_) return e;
        const rotunda::test::ChildOutcome o = child_->finish(limit);
        if (o.hung) e.err = "(killed: did not end in time)\n";
        e.exited = !o.hung && !o.signalled && o.rc >= 0;
        e.code = e.exited ? o.rc : -1;
        e.out = o.out;
        e.err += stderrText();
        return e;
    }

    void kill() {
        if (child_ && child_->pid() > 0) {
            child_->signal(SIGTERM);
            reap(std::chrono::seconds(10));
        }
        child_.reset();
    }

    std::vector<std::string> global_, serveArgs_;
    std::unique_ptr<rotunda::test::ChildProcess> child_;
    int runs_ = 0;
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
