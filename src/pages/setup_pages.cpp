// setup_pages.cpp - dialog sessions for the setup page and their routes.
#include "pages/setup_pages.h"

#include <fstream>
#include <random>
#include <sstream>

#include "dome/dome_service.h"
#include "host/driver_settings.h"
#include "host/host_runtime.h"
#include "http/checks.h"
#include "http/server.h"
#include "pages/favicon.h"
#include "pages/serve_context.h"
#include "pages/setup_assets.h"

namespace rotunda::pages {

using nlohmann::json;

namespace {

PageReply jsonReply(int status, const json& body) { return {status, body.dump(), "application/json"}; }

PageReply errorReply(int status, const std::string& message, json extra = json::object()) {
    extra["error"] = message;
    return jsonReply(status, extra);
}

// The request body as a JSON object, or a 400 reply.
bool parseBody(const std::string& body, json& out, PageReply& refused) {
    if (body.empty()) {
        out = json::object();
        return true;
    }
    out = json::parse(body, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
        refused = errorReply(400, "the request body is not a JSON object");
        return false;
    }
    return true;
}

std::string tokenOf(const json& body) {
    const auto t = body.find("token");
    return t != body.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// The control names of a UI description, in its order.
std::vector<std::string> controlNames(const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read " + path;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    const auto ui = host::parseUiDescription(text.str(), error);
    if (!ui) {
        problem = path + ": " + error;
        return {};
    }
    std::vector<std::string> names;
    for (const host::UiControl& c : ui->controls) names.push_back(c.name);
    return names;
}

void secureHeaders(http::Response& res) {
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Referrer-Policy", "no-referrer");
    res.setHeader("Content-Security-Policy",
                  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                  "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

// Text for an HTML page.
std::string htmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

void send(http::Response& res, const PageReply& reply) {
    secureHeaders(res);
    res.status = reply.status;
    res.setContent(reply.body, reply.contentType);
}

}  // namespace

std::string makeToken() {
    std::random_device random;  // the system's entropy source
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        const unsigned v = random();
        for (int shift = 0; shift < 16; shift += 4) token += hex[(v >> shift) & 0xF];
    }
    return token;
}

SetupPages::SetupPages(ServeContext& context, PagesConfig config)
    : context_(context), config_(std::move(config)) {
    std::string folder;
    if (context_.runtime) folder = context_.runtime->dialogs()->uiFolder;
    controlOrder_ = controlNames(folder.empty() ? config_.uiFile : folder + "/" + config_.uiFile, uiProblem_);
    if (context_.runtime && !context_.runtime->serial().observer()) {
        line_ = std::make_shared<host::LineMonitor>();
        context_.runtime->serial().setObserver(line_);
    }
}

SetupPages::~SetupPages() {
    *stopping_ = true;
    std::shared_ptr<Session> last;
    {
        std::lock_guard<std::mutex> lock(sync_->mutex);
        last = std::move(current_);
    }
    if (last) {
        last->runner->requestClose(EndReason::Stopping);
        // The dialog leaves at its next timer event, unless the driver is
        // inside a call to a controller that does not answer.
        std::unique_lock<std::mutex> lock(sync_->mutex);
        const bool ended =
            sync_->sessionEnded.wait_for(lock, std::chrono::seconds(4), [&] { return last->finished; });
        lock.unlock();
        if (last->thread.joinable()) {
            if (ended)
                last->thread.join();
            else
                last->thread.detach();  // it holds what it uses; the process ends soon
        }
    }
    if (line_ && context_.runtime && context_.runtime->serial().observer() == line_)
        context_.runtime->serial().setObserver(nullptr);
}

Clock::time_point SetupPages::now() const { return config_.now ? config_.now() : Clock::now(); }

std::uint64_t SetupPages::sessionNumber() const {
    std::lock_guard<std::mutex> lock(sync_->mutex);
    return current_ ? current_->number : 0;
}

void SetupPages::run(std::shared_ptr<Session> session, std::shared_ptr<Sync> sync, ServeContext& context,
                     std::chrono::milliseconds dialogWait) {
    const std::shared_ptr<WebDialogRunner> runner = session->runner;
    auto result = std::make_shared<int>(0);
    host::DriverGate::Job job;
    job.what = "the settings dialog";
    job.longHold = true;
    // An emergency stop that needs the driver: leave the dialog (Cancel).
    job.yield = [runner](const std::string& why) { runner->requestClose(EndReason::EmergencyStop, why); };
    job.run = [runner, result, &context] { *result = context.runSettingsDialog(*runner); };

    int rc = 0;
    std::string detail;
    if (!context.gate) {
        rc = profile::ResultNoDialog;
        detail = "no driver gate";
    } else {
        auto ticket = context.gate->submit(std::move(job));
        host::DriverGate::Wait w;
        if (!ticket) {
            w.status = host::DriverGate::Status::Withdrawn;
            w.holder = context.gate->holder();
        } else {
            w = context.gate->wait(ticket, Clock::now() + dialogWait, false);
            // Begun: it ends when the page, a stop, the time limit or the
            // server's end leaves it.
            while (w.status == host::DriverGate::Status::StillRunning)
                w = context.gate->wait(ticket, Clock::now() + std::chrono::seconds(1), true);
        }
        if (w.status == host::DriverGate::Status::Done) {
            rc = *result;
            if (rc != 0) {
                detail = host::resultMeaning(rc);
                const std::string why = context.runtime ? context.runtime->dialogs()->lastError : std::string();
                if (!why.empty()) detail += ": " + why;
            }
        } else {
            rc = profile::ResultNoDialog;
            if (w.status == host::DriverGate::Status::Closed) {
                detail = "the server is stopping";
            } else if (w.holder) {
                detail = "the driver is busy with " + w.holder->what + " since " +
                         std::to_string(static_cast<int>(w.holder->seconds())) + " s; try again";
            } else {
                detail = "the driver did not become free in time; try again";
            }
        }
    }
    // The driver is free again before the page learns that the dialog ended.
    context.dialogOpen = false;
    runner->runEnded(rc, detail);
    {
        std::lock_guard<std::mutex> lock(sync->mutex);
        session->finished = true;
    }
    sync->sessionEnded.notify_all();
}

PageReply SetupPages::open(const std::string& body) {
    json request;
    PageReply refused;
    if (!parseBody(body, request, refused)) return refused;
    const auto takeover = request.find("takeover");
    if (takeover != request.end() && !takeover->is_boolean())
        return errorReply(400, "\"takeover\" must be true or false");
    const bool takeOver = takeover != request.end() && takeover->get<bool>();

    if (*stopping_ || context_.stopping) return errorReply(503, "the server is stopping");
    if (controlOrder_.empty()) return errorReply(500, "the settings dialog's description is unusable: " + uiProblem_);
    if (!context_.runtime) return errorReply(500, "no driver is served");

    std::unique_lock<std::mutex> lock(sync_->mutex);
    // A dialog on its way out (a page that closed, as on a reload, or an
    // OK or Cancel click about to be applied) ends within a timer event or
    // two: wait for it rather than call it busy.
    if (current_ && !current_->finished && (current_->runner->leaving() || current_->runner->ended())) {
        Session* leaving = current_.get();
        sync_->sessionEnded.wait_for(lock, config_.dialogWait,
                                     [&] { return current_.get() != leaving || leaving->finished; });
    }
    if (current_ && !current_->finished) {
        if (!takeOver) {
            return errorReply(409, "The settings dialog is open in another page.",
                              {{"busy", true}, {"session", current_->number}, {"quietMs", current_->runner->quietMs()}});
        }
        current_->formerTokens.push_back(current_->token);
        if (current_->formerTokens.size() > kFormerTokens) current_->formerTokens.pop_front();
        current_->token = makeToken();
        current_->runner->touch();
        return jsonReply(200, {{"token", current_->token}, {"session", current_->number}, {"takenOver", true}});
    }
    // Finished: its thread is past its last use of the lock.
    if (current_ && current_->thread.joinable()) current_->thread.join();

    auto session = std::make_shared<Session>();
    session->number = ++sessions_;
    session->token = makeToken();
    RunnerConfig rc;
    rc.contactTimeout = config_.contactTimeout;
    rc.sessionLimit = config_.sessionLimit;
    rc.controlOrder = controlOrder_;
    rc.now = config_.now;
    rc.line = line_;
    // Only what outlives the pages: the runner may.
    ServeContext* context = &context_;
    rc.stopping = [stopping = stopping_, context] { return stopping->load() || context->stopping.load(); };
    rc.linked = [context] {
        if (!context->device) return false;
        const auto c = context->device->connected();
        return c.ok() && c.value;
    };
    session->runner = std::make_shared<WebDialogRunner>(std::move(rc));
    context_.dialogOpen = true;
    session->thread = std::thread(&SetupPages::run, session, sync_, std::ref(context_), config_.dialogWait);
    current_ = std::move(session);
    return jsonReply(200, {{"token", current_->token}, {"session", current_->number}, {"takenOver", false}});
}

SetupPages::Session* SetupPages::find(const std::string& token, PageReply& refused) {
    if (current_ && !token.empty()) {
        if (token == current_->token) return current_.get();
        for (const std::string& t : current_->formerTokens) {
            if (t == token) {
                refused = errorReply(409, "Another page took over this settings dialog.", {{"takenOver", true}});
                return nullptr;
            }
        }
    }
    refused = errorReply(404, "This settings dialog is not open any more.", {{"gone", true}});
    return nullptr;
}

PageReply SetupPages::state(const std::string& token) {
    std::lock_guard<std::mutex> lock(sync_->mutex);
    PageReply refused;
    Session* s = find(token, refused);
    if (!s) return refused;
    s->runner->touch();
    json j = s->runner->snapshot();
    j["session"] = s->number;
    return jsonReply(200, j);
}

PageReply SetupPages::act(const std::string& body) {
    json request;
    PageReply refused;
    if (!parseBody(body, request, refused)) return refused;
    std::lock_guard<std::mutex> lock(sync_->mutex);
    Session* s = find(tokenOf(request), refused);
    if (!s) return refused;
    const auto actions = request.find("actions");
    if (actions == request.end()) return errorReply(400, "no \"actions\" given");
    std::string why;
    json where;
    switch (s->runner->post(*actions, why, &where)) {
        case WebDialogRunner::PostResult::Queued: return jsonReply(200, {{"queued", actions->size()}});
        case WebDialogRunner::PostResult::Malformed:
            // The message is in the user's words; scripts find the action
            // and the control's name beside it.
            return errorReply(400, why, where.is_object() ? where : json::object());
        case WebDialogRunner::PostResult::NotOpen: return errorReply(409, why, {{"notOpen", true}});
        case WebDialogRunner::PostResult::Ended: return errorReply(409, why, {{"ended", true}});
    }
    return errorReply(500, "unexpected");
}

PageReply SetupPages::close(const std::string& body) {
    json request;
    PageReply refused;
    if (!parseBody(body, request, refused)) return refused;
    std::lock_guard<std::mutex> lock(sync_->mutex);
    Session* s = find(tokenOf(request), refused);
    if (!s) return refused;
    s->runner->requestClose(EndReason::PageClosed);
    return jsonReply(200, {{"closing", true}});
}

std::string SetupPages::refusal(const http::Request& req, bool post) {
    const std::string* host = req.header("Host");
    // On a loopback socket only loopback names: a foreign name there is a
    // site that rebound its name to this machine.
    if (http::isLoopbackName(req.localAddress)) {
        if (std::string why = http::loopbackHostRefusal(host); !why.empty()) return why;
    }
    if (!post) return {};
    if (!http::isMediaType(req.headerValue("Content-Type"), "application/json"))
        return "the setup API takes JSON (Content-Type: application/json)";
    // A browser names the page a request comes from: only this server's
    // own page (same scheme, name and port) may post. "null" is a page
    // whose origin is hidden (a sandboxed frame, a file), never this one.
    if (const std::string* origin = req.header("Origin")) {
        if (!host || !http::isSameOrigin(*origin, *host)) return "requests from another site's pages are refused";
    }
    return {};
}

std::shared_ptr<SetupPages> SetupPages::install(ServeContext& context, http::Server& server,
                                                PagesConfig config) {
    auto pages = std::make_shared<SetupPages>(context, std::move(config));

    // The page and its files answer at once on the server's IO thread.
    auto asset = [](const std::string& name) {
        return [name](const http::Request& req, http::Response& res) {
            if (std::string why = refusal(req, false); !why.empty()) return send(res, {403, why, "text/plain"});
            const WebAsset* a = findWebAsset(name);
            if (!a) return send(res, {404, "no such file", "text/plain"});
            send(res, {200, a->body, a->contentType});
        };
    };
    // The settings page names who serves (its marker gets the server's
    // name, manufacturer and version).
    ServeContext* const served = &context;
    auto setupPage = [served](const http::Request& req, http::Response& res) {
        if (std::string why = refusal(req, false); !why.empty()) return send(res, {403, why, "text/plain"});
        const WebAsset* a = findWebAsset("index.html");
        if (!a) return send(res, {404, "no such file", "text/plain"});
        std::string body = a->body;
        std::string who = served->serverName;
        if (!served->manufacturer.empty())
            who += (who.empty() ? "" : ": ") + served->manufacturer +
                   (served->manufacturerVersion.empty() ? "" : ", version " + served->manufacturerVersion);
        const std::string marker = "<!--server-->";
        if (const auto at = body.find(marker); at != std::string::npos) body.replace(at, marker.size(), htmlText(who));
        send(res, {200, body, a->contentType});
    };
    for (const char* path : {"/setup", "/setup/", "/setup/v1/dome/0/setup"}) server.route("GET", path, setupPage);
    server.route("GET", "/setup/assets/setup.js", asset("setup.js"));
    server.route("GET", "/setup/assets/setup.css", asset("setup.css"));
    // The server's own index: where the settings and the APIs are.
    server.route("GET", "/", asset("home.html"));
    server.route("GET", "/favicon.ico", [](const http::Request& req, http::Response& res) {
        if (std::string why = refusal(req, false); !why.empty()) return send(res, {403, why, "text/plain"});
        send(res, {200, faviconIco(), kFaviconType});
    });

    // The dialog's API takes the session lock and may wait for a dialog
    // that is ending: it runs on the server's workers. With every worker
    // busy the page is told so and tries again.
    http::RouteOptions api;
    api.run = http::Run::OnWorker;
    api.busy = [](const http::Request&, http::Response& res, std::size_t busy) {
        send(res, errorReply(503, "the server is busy with " + std::to_string(busy) + " other requests; try again",
                             {{"busy", true}}));
        res.setHeader("Retry-After", "1");
    };
    auto post = [pages](PageReply (SetupPages::*call)(const std::string&)) {
        return [pages, call](const http::Request& req, http::Response& res) {
            if (std::string why = refusal(req, true); !why.empty()) return send(res, errorReply(403, why));
            send(res, ((*pages).*call)(req.body));
        };
    };
    server.route("POST", "/setup/api/open", post(&SetupPages::open), api);
    server.route("POST", "/setup/api/action", post(&SetupPages::act), api);
    server.route("POST", "/setup/api/close", post(&SetupPages::close), api);
    server.route(
        "GET", "/setup/api/state",
        [pages](const http::Request& req, http::Response& res) {
            if (std::string why = refusal(req, false); !why.empty()) return send(res, errorReply(403, why));
            send(res, pages->state(req.queryParameter("token").value_or("")));
        },
        api);
    return pages;
}

void installSetupPages(ServeContext& context) {
    if (context.http) SetupPages::install(context, *context.http);
}

}  // namespace rotunda::pages
