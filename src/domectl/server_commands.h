// server_commands.h - domectl's commands through a running `domectl serve`,
// over its Alpaca API, while the server holds the controller's port.
//
// The commands that make sense beside a server go through it: status
// (--watch too), goto, park, unpark, home, open, close, abort, sync and
// follow (on, off, or in the foreground until Ctrl-C). They report as the
// direct ones do: the same live line while a motion runs, the same words
// for its outcome, the same JSON objects, each with "server" added and
// every text line saying "(via the server at ADDRESS)". A motion is
// followed by the server's own state (slewing, azimuth, shutter, at park,
// at home); Ctrl-C or --timeout sends the server the abort and says what
// it saw after it. What the server could not read is told with its
// reason, never as the last value.
//
// The commands that need the driver's settings dialog (configure,
// calibrate, debounce) or a link of their own refuse, saying how instead
// (besideServerRefusal).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "domectl/command_table.h"
#include "domectl/commands.h"
#include "domectl/output.h"
#include "domectl/status_report.h"

namespace rotunda::alpaca {
class AlpacaClient;
}

namespace rotunda::domectl {

// The ClientID domectl's commands give a server.
inline constexpr std::uint32_t kDomectlClientId = 7000;

// The server the commands go to.
struct ServerTarget {
    std::string address;  // "127.0.0.1:11111"
    std::string url;      // "http://127.0.0.1:11111"
    int pid = 0;          // 0: named by --server, not found beside the settings
};

// Why `command` does not go through the server, and what to do instead;
// empty when it does go through it.
std::string besideServerRefusal(const CommandEntry& command, const ParsedCommand& parsed, const ServerTarget& target);

class ServerSession {
public:
    ServerSession(ServerTarget target, CommandOptions options, std::ostream& out, std::ostream& err);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // True once the user asked to stop (Ctrl-C).
    std::function<bool()> interrupted;
    // Waits between reads; the default sleeps.
    std::function<void(std::chrono::milliseconds)> wait;
    // The settings file beside the server (found through its server file),
    // for the safety watch's word; empty: none is told.
    std::string settingsPath;

    // Runs a parsed command that goes through the server.
    int execute(const ParsedCommand& command);

    int status(bool watch);
    int gotoAzimuth(double azimuth);
    int park();
    int unpark();
    int home();
    int open();
    int close();
    int abort();
    int sync(double azimuth);
    // "on", "off", or nothing: following in the foreground until Ctrl-C.
    int follow(const std::optional<std::string>& word, bool toleranceGiven);

private:
    // The state as the server tells it; false with `why` when it could not
    // be read.
    bool readStatus(DomeStatus& status, std::string& why);
    // Links the server's controller when it is not linked.
    int ensureConnected(const char* command);
    // Sends a motion's command and follows it to its end.
    int motion(const char* command, const std::string& member,
               const std::vector<std::pair<std::string, std::string>>& fields, const std::string& target, bool shutter);
    // open and close: nothing to do without shutter control.
    int shutterCommand(const char* command, const std::string& member, const std::string& target);
    // Ctrl-C, a time limit or a failure: the abort through the server, and
    // what was seen after it.
    StopReport stopMotion(bool shutter);
    bool stopRequested() const { return interrupted && interrupted(); }
    void pause(std::chrono::milliseconds period);
    std::optional<std::string> safetyWord() const;

    ServerTarget target_;
    CommandOptions options_;
    std::ostream& out_;
    CommandOutput output_;
    std::unique_ptr<alpaca::AlpacaClient> client_;
};

}  // namespace rotunda::domectl
