// setup_pages.h - the settings dialog of the served driver, in the browser.
//
// SetupPages adds the setup pages to the server of `domectl serve`:
//
//   GET  /setup, /setup/v1/dome/0/setup   the page (HTML, script and style
//                                         embedded in the program), which
//                                         names who serves (ServeContext)
//   GET  /setup/assets/NAME               its script and style
//   GET  /                                the server's index page: links to
//                                         the setup page and the APIs
//   GET  /favicon.ico                     the server's icon
//   POST /setup/api/open     {"takeover": false}  opens the dialog
//   GET  /setup/api/state?token=T         the dialog as it is now
//   POST /setup/api/action   {"token": T, "actions": [...]}
//   POST /setup/api/close    {"token": T}         leaves it (Cancel)
//
// Opening starts one dialog session: the driver's own modal settings
// dialog runs, with a WebDialogRunner as its user, as one long-holding job
// of the driver's gate, so the driver fills it, hears its timer and button
// events and stores its result exactly as in any host, and no other driver
// call runs from before the fill until the dialog has returned. While it
// runs, the device's members that need the driver refuse at once with
// InvalidOperation, saying since when the dialog is open, and the status
// members tell that the dome's state is not being read. An emergency stop
// (abortslew, closeshutter) asks the gate for the driver: the dialog is
// then left with Cancel, the page is told why, and the stop runs. A
// session ends with Cancel after its time limit (15 minutes) whatever the
// page does.
//
// The pages follow the frames on the driver's serial port (a LineMonitor
// attached to the host's port for as long as the pages live, when the port
// has no other observer): that is how a page learns which step of a
// calibration runs while the driver is busy with the dialog.
//
// One session at a time. A second page is told that the dialog is open in
// another page, and may take it over: it then gets a new token and the
// first page's token stops working (it says so; the tokens of the last
// kFormerTokens takeovers are kept for that, an older one is told that the
// dialog is not open any more, so that takeovers without end keep the
// memory and the lookups bounded). A dialog that is being
// left (its page closed, as on a reload, or an OK or Cancel click of it
// waits for the next timer event) is waited for, briefly, so that the
// page opens a fresh one.
//
// Requests are checked before anything reaches the dialog: POSTs must carry
// JSON (a plain form post from another site cannot) and, when the browser
// names the page's origin, that origin must be this server (scheme, name
// and port; "null" never is); on a loopback socket the Host header must be
// a loopback name (see http/checks.h), so a site that rebinds its name to
// 127.0.0.1 gets nothing. The page and its files are answered on the
// server's IO thread, the dialog's API on its workers. Every action is checked
// against the dialog's controls (see WebDialogRunner) and refused with 400
// when it does not fit. The page builds its controls from text nodes only,
// so no text of the dialog is ever read as markup.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pages/setup_runner.h"
#include "plugin/driver_profile.h"

namespace rotunda::http {
class Server;
struct Request;
}  // namespace rotunda::http

namespace rotunda::pages {

struct ServeContext;

struct PagesConfig {
    // A page that has not been heard from for this long has its dialog
    // cancelled. The page polls four times a second.
    std::chrono::milliseconds contactTimeout{10000};
    // How long a new session waits for the driver (another call, a park
    // position being stored), and for a dialog on its way out to end.
    std::chrono::milliseconds dialogWait{2000};
    // The longest a session may hold the driver.
    std::chrono::milliseconds sessionLimit{std::chrono::minutes(15)};
    // The UI description whose control order the page follows.
    std::string uiFile = profile::UiFileName;
    // The time; tests step it by hand.
    std::function<Clock::time_point()> now;
};

// A reply apart from HTTP.
struct PageReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

class SetupPages {
public:
    // How many tokens of pages that were taken over are still told so.
    static constexpr std::size_t kFormerTokens = 16;

    SetupPages(ServeContext& context, PagesConfig config = {});
    // Leaves a running dialog with Cancel and waits until it has ended, or
    // a few seconds at most (a driver stuck in a call to a silent
    // controller: the session's thread is then left to the process's end).
    ~SetupPages();
    SetupPages(const SetupPages&) = delete;
    SetupPages& operator=(const SetupPages&) = delete;

    // Makes the pages and adds their routes to `http` (before it starts).
    // The routes hold the pages, so they live as long as the server does.
    static std::shared_ptr<SetupPages> install(ServeContext& context, http::Server& server,
                                               PagesConfig config = {});

    // The API, apart from HTTP; the routes call these with the request body
    // (or the token of the query).
    PageReply open(const std::string& body);
    PageReply state(const std::string& token);
    PageReply act(const std::string& body);
    PageReply close(const std::string& body);

    // Why a request must not reach the API (empty: it may): a POST without
    // JSON, an origin other than this server, a foreign Host on loopback.
    static std::string refusal(const http::Request& request, bool post);

    // The number of the current session, 0 before the first.
    std::uint64_t sessionNumber() const;

private:
    // What a session's thread shares with the pages; the thread holds it
    // too, so that it outlives the pages should the thread be left behind.
    struct Sync {
        std::mutex mutex;
        std::condition_variable sessionEnded;
    };
    struct Session {
        std::uint64_t number = 0;
        std::string token;
        std::deque<std::string> formerTokens;  // the newest last
        std::shared_ptr<WebDialogRunner> runner;
        std::thread thread;
        // Set, under the sync mutex, as the thread's last act: it may be joined.
        bool finished = false;
    };

    // The session a token belongs to, or a 404/409 reply; under the mutex.
    Session* find(const std::string& token, PageReply& refused);
    static void run(std::shared_ptr<Session> session, std::shared_ptr<Sync> sync, ServeContext& context,
                    std::chrono::milliseconds dialogWait);
    Clock::time_point now() const;

    ServeContext& context_;
    PagesConfig config_;
    std::vector<std::string> controlOrder_;
    std::string uiProblem_;  // why the description could not be read, if so
    std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
    std::shared_ptr<Session> current_;
    std::uint64_t sessions_ = 0;
    // Shared with the runners, which may outlive the pages.
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<host::LineMonitor> line_;  // null when not attached
};

// Adds the pages to a server of the driver; `domectl serve` calls it for
// every server it builds, before the server starts.
void installSetupPages(ServeContext& context);

// A fresh random token: 32 hexadecimal digits.
std::string makeToken();

}  // namespace rotunda::pages
