// live_page.h - the operator's live page: the dome as the server last read
// it, pushed to the browser, and the commands a person gives it.
//
// LivePage adds to the server of `domectl serve`:
//
//   GET  /                          the page (live.html)
//   GET  /live/assets/live.js, live.css
//   GET  /live/api/state            the observatory's snapshot (JSON)
//   GET  /live/api/history?minutes=N   samples for the plot, N <= 720
//   GET  /live/api/events           server-sent events: `state` and `log`
//   POST /live/api/command          {"action": "goto", "azimuth": 120}, ...
//
// The snapshot is the observatory's state watch's (dome/state_watch.h): what
// the controller last said through the service's cache, each value that
// cannot be read given as {"error", "since"}, never as a number. The
// geometry comes from the stored settings (the driver's and the
// observatory's, Slaving.SlitWidth among them), read again when the
// settings file changes.
//
// The event stream: on connecting a client gets one `state` and the last
// 200 `log` records; then a `state` within about 150 ms of a change (the
// watch looks every 50 ms; changes closer together than 100 ms are sent as
// one, the newest), and at least every 5 s as a heartbeat; and every new
// record of the event log as it is made. One thread of the page feeds every
// stream; a send never waits for a client (the HTTP server drops one that
// falls behind). The same thread keeps the history for the plot: a sample
// every 5 s, and one at every change of the target, the shutter, the
// safety word or of whether the azimuth and the telescope can be read, for
// 12 hours. It runs from the moment the page is installed, whether a
// browser is open or not.
//
// Commands go through the dome service like any client's, on the server's
// workers (the stop and the close on the urgent ones), and count as client
// requests for the client watchdog; the page's reads do not, so a tab left
// open never holds a dome open. Each command is recorded in the event log
// with its outcome and duration, the page named as the client. The answer
// is 200 {"ok": true, "text": what was done} or {"ok": false, "error": what
// the service said}; 400 for a body that is no command.
//
// The same Host and Origin rules as the setup page (SetupPages::refusal).
// The page's own inline script (night mode before the first paint) is
// allowed by its hash in the Content-Security-Policy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dome/event_log.h"
#include "dome/state_watch.h"
#include "host/ini_settings_store.h"
#include "pages/setup_pages.h"

namespace rotunda::http {
class EventStream;
class Server;
}  // namespace rotunda::http

namespace rotunda::pages {

struct ServeContext;

struct LiveConfig {
    // Changes closer together than this go out as one state event.
    std::chrono::milliseconds coalesce{100};
    // A state event at least this often.
    std::chrono::milliseconds heartbeat{5000};
    // The history: a sample at least this often, and for this long.
    std::chrono::milliseconds sampleEvery{5000};
    std::chrono::minutes keep{720};
    std::size_t maxSamples = 20000;
    // The log records a new stream gets first.
    std::size_t initialLog = 200;
};

// "2027-01-01T22:30:00.123Z".
std::string isoTime(dome::WallTime t);

// The geometry and the server's facts the snapshot carries beside the
// watch's state.
struct LiveGeometry {
    int ticksPerRev = 360;
    double homeAzimuth = 0.0;
    std::optional<double> parkAzimuth;  // none: no park position is set
    std::optional<double> slitWidth;    // none: the stored width cannot be read
    std::string slitWidthProblem;
    bool rollOffRoof = false;
    bool shutterControl = true;
    bool canPark = false, canFindHome = false, canSync = false, canSetShutter = false, canSlave = false;
    // The server's line: the dome's name, the driver's version, the port.
    std::string name, version, port;
};

// The snapshot as the page reads it (see the page's API in the README).
nlohmann::json snapshotJson(const dome::ObservatorySnapshot& snapshot, const LiveGeometry& geometry);
// One record of the event log as the page reads it.
nlohmann::json recordJson(const dome::EventRecord& record);

// One sample of the history.
struct LiveSample {
    dome::WallTime t{};
    std::optional<double> azimuth, target, telescope;
    std::string shutter;  // "open", "closed", "opening", "closing", "unknown", "none"
    std::string safety;   // "" when no monitor is watched
};
LiveSample sampleOf(const dome::ObservatorySnapshot& snapshot);

// The samples of the last hours: one at least every `every`, and one at
// every change of what is drawn as a state (the target, the shutter, the
// safety word, whether the azimuth and the telescope are known); none
// older than `keep`, at most `maxSamples`.
class LiveHistory {
public:
    LiveHistory(std::chrono::milliseconds every, std::chrono::minutes keep, std::size_t maxSamples);
    // Takes the sample when it is due; true when it did.
    bool offer(const LiveSample& sample);
    // The samples of the last `minutes` before `now`, as the page reads
    // them.
    nlohmann::json since(int minutes, dome::WallTime now) const;
    std::size_t sampleCount() const;

private:
    static std::string key(const LiveSample& s);

    std::chrono::milliseconds every_;
    std::chrono::minutes keep_;
    std::size_t max_;
    mutable std::mutex mutex_;
    std::deque<LiveSample> samples_;
    std::string lastKey_;
};

// The value of a Content-Security-Policy script source that allows exactly
// this inline script: "'sha256-BASE64'".
std::string scriptHashSource(std::string_view script);

class LivePage {
public:
    // The context must name the observatory; its pointers outlive the page.
    explicit LivePage(ServeContext& context, LiveConfig config = {});
    // Ends the feed and closes every stream.
    ~LivePage();
    LivePage(const LivePage&) = delete;
    LivePage& operator=(const LivePage&) = delete;

    // Makes the page, starts its feed and adds its routes to `server`
    // (before it starts); the routes hold the page.
    static std::shared_ptr<LivePage> install(ServeContext& context, http::Server& server, LiveConfig config = {});

    // The API apart from HTTP.
    nlohmann::json state() const;
    PageReply history(const std::string& minutes) const;
    PageReply command(const std::string& body, const std::string& remoteAddress);
    // A stream just opened (on the server's IO thread: must not block).
    void addStream(std::shared_ptr<http::EventStream> stream);
    std::size_t streamCount() const;

private:
    struct Stream {
        std::shared_ptr<http::EventStream> stream;
        std::uint64_t lastLog = 0;  // the last record it was sent
    };

    LiveGeometry geometry() const;
    void broadcast(const std::string& data);
    void onRecord(const dome::EventRecord& record);
    void feed();

    ServeContext& context_;
    LiveConfig config_;
    LiveHistory history_;

    // The settings file, read again when it changes.
    mutable std::mutex settingsMutex_;
    mutable std::string settingsStamp_;
    mutable host::IniDocument settings_;
    mutable std::string portName_;

    mutable std::mutex streamsMutex_;
    std::vector<Stream> streams_;

    std::mutex feedMutex_;
    std::condition_variable feedWake_;
    bool stopping_ = false;
    dome::EventLog::Subscription records_;
    std::thread thread_;
};

void installLivePage(ServeContext& context);

}  // namespace rotunda::pages
