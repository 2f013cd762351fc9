// setup_pages.cpp - dialog sessions for the setup page and their routes.
#include "pages/setup_pages.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "dome/clock_text.h"
#include "dome/dome_service.h"
#include "dome/event_log.h"
#include "dome/observatory.h"
#include "dome/observatory_settings.h"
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

// Runs the driver's settings dialog for a browser, one session at a time. An open request starts a
// thread that submits the dialog to the driver's gate as a job; a WebDialogRunner stands between
// that thread and the page's later requests, which find the session by its token, post actions and
// read snapshots. The current session, its token and its finished flag are shared under one mutex,
// and the thread sets that flag as its last use of the mutex, so a later open can join it with the
// mutex held. The routes run the Host and Origin check before they answer, and session starts and
// ends go to the event log.
PageReply jsonReply(int status, const json& body) { return {status, body.dump(), "application/json"}; }

// `extra` carries the flags a page's script tests, such as "busy" or "gone", beside the text for
// people. It must be an object, since adding "error" to an array or a plain value would throw; an
// "error" already in it is replaced.
PageReply errorReply(int status, const std::string& message, json extra = json::object()) {
    extra["error"] = message;
    return jsonReply(status, extra);
}

// The request body as a JSON object, or a 400 reply.
bool parseBody(const std::string& body, json& out, PageReply& refused) {
    // A request without a body counts as {}. For an open that means no takeover; an action or a
    // close then has no token and gets the 404 of find().
    if (body.empty()) {
        out = json::object();
        return true;
    }
    // With exceptions turned off a syntax error comes back as a discarded value, which the next
    // test refuses together with valid JSON that is no object, such as [1] or "x".
    out = json::parse(body, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
        refused = errorReply(400, "the request body is not a JSON object");
        return false;
    }
    return true;
}

// A token that is missing or not a string reads as empty, which find() never accepts, so a wrong
// type ends in the same 404 as a session that is gone.
std::string tokenOf(const json& body) {
    const auto t = body.find("token");
    return t != body.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// A UI description from its file, or why it cannot be read.
std::optional<host::UiDescription> readUi(const std::string& path, std::string& problem) {
    // Opened as binary so that the parser gets the file's bytes without line-end translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    auto ui = host::parseUiDescription(text.str(), error);
    // The path goes in front of the parser's message because openSession() later shows this text
    // to the user as the reason why no dialog can be opened.
    if (!ui) problem = path + ": " + error;
    return ui;
}

// Prints with a fixed number of decimals, held to 0..9, then drops the zeros that say nothing. The
// trimming runs only when there is a decimal point: with 0 decimals 200 prints as "200" and must
// keep its zeros.
std::string plainNumber(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 9), v);
    std::string out = text;
    // 15.50 reads 15.5, 200.00 reads 200.
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        // The point itself goes when nothing is left behind it: 200.00 is cut to "200." and then
        // to "200", while 15.50 stops at "15.5".
        if (out.back() == '.') out.pop_back();
    }
    return out;
}

// One stored setting as the page lists it: the dialog's words for it and
// for the value the driver applies.
json storedSetting(const host::driver::LoadedSetting& loaded, const host::UiDescription* ui,
                   const std::map<std::string, ControlShape>& shapes) {
    // The label and value start as the raw key and the applied text, and the branches below
    // replace them where the UI description offers better words. Without a description the shapes
    // are empty, and most settings are listed in that raw form.
    const host::driver::SettingKey& key = *loaded.setting;
    const std::string& applied = loaded.applied;
    const std::optional<int> whole = host::parseIniInt(applied);
    const std::optional<double> real = host::parseIniDouble(applied);
    // Both lookups take a null name and answer null for a control that is not described, so the
    // branches can ask for optional controls without testing first.
    auto shape = [&](const char* name) -> const ControlShape* {
        const auto it = shapes.find(name ? name : "");
        return it == shapes.end() ? nullptr : &it->second;
    };
    auto control = [&](const char* name) -> const host::UiControl* { return ui && name ? ui->find(name) : nullptr; };
    std::string label = key.key, value = applied;
    const char* first = key.controls.empty() ? nullptr : key.controls[0];
    if (std::string_view(key.key) == profile::KeyPortName) {
        label = "Serial port";
    } else if (std::string_view(key.key) == profile::KeyDebounceTime) {
        const ControlShape* list = shape(profile::CtlDebounceList);
        const host::UiControl* c = control(profile::CtlDebounceList);
        label = list && !list->label.empty() ? list->label : "Debounce time";
        // Turns the stored milliseconds into a position in the list. The division rounds toward
        // zero, so a value 1 ms below the base also gives index 0, and one between two steps gives
        // the lower step. That is why the index is multiplied back below and must yield the same
        // number; a value that does not is shown as plain milliseconds.
        const int index = whole ? (*whole - profile::DebounceBaseMs) / profile::DebounceStepMs : -1;
        value = c && whole && index >= 0 && index < static_cast<int>(c->items.size()) &&
                        index * profile::DebounceStepMs + profile::DebounceBaseMs == *whole
                    ? c->items[static_cast<std::size_t>(index)]
                    : applied + " ms";
    } else if (key.controls.size() == 2) {
        // The exclusive pair: the one that is chosen says it.
        const host::UiControl* parent = control(first) ? control(control(first)->parent.c_str()) : nullptr;
        // The two controls share a parent, and its label names the setting as a whole, since each
        // control's own label names just one of the choices.
        const ControlShape* group = parent ? shape(parent->name.c_str()) : nullptr;
        label = group && !group->label.empty() ? group->label : key.key;
        // A nonzero value picks the first control of the pair. Zero picks the second, and so does
        // a value that is no whole number.
        const ControlShape* chosen = shape(whole && *whole != 0 ? key.controls[0] : key.controls[1]);
        value = chosen ? chosen->label : applied;
    } else if (const ControlShape* s = shape(first)) {
        if (!s->label.empty()) label = s->label;
        if (s->checkable) {
            value = whole && *whole != 0 ? "yes" : "no";
        } else if (s->numeric && real) {
            // A numeric control can show words in place of its lowest value. With minimum 0 and
            // special text "off", 0 reads "off" and 2.5 with unit "s" reads "2.5 s". The
            // comparison is exact, so a value just above the minimum is still printed as a number.
            if (!s->special.empty() && *real == s->minimum)
                value = s->special;
            else
                value = plainNumber(*real, s->integral ? 0 : s->decimals) + (s->unit.empty() ? "" : " " + s->unit);
        }
    }
    const char* state = "stored";
    switch (loaded.state) {
        case host::driver::LoadedSetting::Absent: state = "default"; break;
        case host::driver::LoadedSetting::Taken: state = "stored"; break;
        case host::driver::LoadedSetting::Unreadable: state = "unreadable"; break;
        case host::driver::LoadedSetting::Refused: state = "refused"; break;
    }
    std::string note = loaded.note;
    // An absent key has this note in place of the loader's own, so that the value listed beside it
    // is not taken for one found in the file.
    if (loaded.state == host::driver::LoadedSetting::Absent) note = "not stored: the driver's default applies";
    // "stored" is the text in the file, or null when the key is absent; "value" is the applied one
    // in the dialog's words. The two can differ when a stored text was not taken.
    return {{"key", key.key},
            {"label", label},
            {"value", value},
            {"stored", loaded.stored ? json(*loaded.stored) : json(nullptr)},
            {"state", state},
            {"note", note}};
}

// A command of the setup page, in the observatory's event log (none
// without an observatory).
void recordCommand(ServeContext& context, dome::EventLevel level, std::string text, const std::string& client,
                   std::string outcome, std::chrono::steady_clock::time_point began) {
    // Without an observatory there is no log to write to, and the command itself goes on as usual.
    // Callers therefore need no test of their own.
    if (!context.observatory) return;
    dome::EventRecord r;
    r.level = level;
    r.kind = dome::EventKind::Command;
    r.text = "the setup page: ";
    r.text += text;
    if (!client.empty()) r.client = dome::EventClient{client, ""};
    r.member = "settings dialog";
    r.outcome = std::move(outcome);
    // The duration is taken here, at the moment of recording, so call this after the work is done.
    // For a session's end it runs from the request that opened the dialog, waiting for the driver
    // included.
    r.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    context.observatory->record(std::move(r));
}

// The end of a session as its record says it: its level and outcome.
std::pair<dome::EventLevel, std::string> endOutcome(EndReason reason, int result, bool stored, bool refused) {
    // The suffix goes on the outcomes where the driver's number says more than the words. An
    // accepted session with result 7, stored but with refused values, is a warning: "stored, not
    // all taken by the controller (result 7)".
    std::string code = " (result ";
    code += std::to_string(result);
    code += ')';
    switch (reason) {
        case EndReason::Accepted:
            if (result == 0) return {dome::EventLevel::Info, "ok"};
            if (stored && refused) return {dome::EventLevel::Warning, "stored, not all taken by the controller" + code};
            return {dome::EventLevel::Error, "not stored" + code};
        case EndReason::Failed: return {dome::EventLevel::Error, "failed" + code};
        case EndReason::Cancelled:
        case EndReason::PageClosed:
        // Leaving by the user's choice, by closing the page or by the server's end is ordinary and
        // logged as information. The reasons that break out of the switch cut a session short from
        // outside, so they are logged as warnings.
        case EndReason::Stopping: return {dome::EventLevel::Info, std::string("not stored: ") + endReasonName(reason)};
        case EndReason::NoContact:
        case EndReason::EmergencyStop:
        case EndReason::TimeLimit:
        case EndReason::None: break;
    }
    return {dome::EventLevel::Warning, std::string("not stored: ") + endReasonName(reason)};
}

// Sets the headers that the pages, their files and the API replies have in common. The policy
// admits scripts and styles from this server's files alone, so an inline script or style put into
// a setup page would not run or apply.
void secureHeaders(http::Response& res) {
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Referrer-Policy", "no-referrer");
    res.setHeader("Content-Security-Policy",
                  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                  "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

// Goes through one place so that refusals and errors carry the same headers as good replies. A
// handler that wants one more header, as the busy reply does with Retry-After, sets it after this
// call.
void send(http::Response& res, const PageReply& reply) {
    secureHeaders(res);
    res.status = reply.status;
    res.setContent(reply.body, reply.contentType);
}

}  // namespace

// Gives 32 hex digits, 128 random bits: eight draws, four digits from the low 16 bits of each. The
// digits come out lowest first, so a draw ending in 1a2b adds "b2a1"; the order does not matter,
// as the token is only compared for equality.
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

// Reads the UI description once, for the life of the pages. A file that cannot be read does not
// stop the server: the reason stays in uiProblem_, and openSession() refuses with it because
// controlOrder_ is then empty. The stored settings can still be listed, under plainer names.
SetupPages::SetupPages(ServeContext& context, PagesConfig config)
    : context_(context), config_(std::move(config)) {
    std::string folder;
    if (context_.runtime) folder = context_.runtime->dialogs()->uiFolder;
    ui_ = readUi(folder.empty() ? config_.uiFile : folder + "/" + config_.uiFile, uiProblem_);
    if (ui_) {
        std::vector<const host::UiControl*> controls;
        for (const host::UiControl& c : ui_->controls) {
            controlOrder_.push_back(c.name);
            controls.push_back(&c);
        }
        for (ControlShape& shape : controlShapes(controls)) shapes_.emplace(shape.name, std::move(shape));
    }
    // The serial line has one observer, so one that is already there is left in place. line_ then
    // stays null, and the sessions get no line monitor.
    if (context_.runtime && !context_.runtime->serial().observer()) {
        line_ = std::make_shared<host::LineMonitor>();
        context_.runtime->serial().setObserver(line_);
    }
}

// Ends the session in an order that matters: stopping_ is set first so that new opens are refused,
// then the session is taken out of current_ under the lock, and only then is its dialog asked to
// leave. Can block for about 4 seconds, and longer if a finished thread still has to return.
SetupPages::~SetupPages() {
    *stopping_ = true;
    std::shared_ptr<Session> last;
    {
        // Held just for the move. The session's thread needs this mutex to report its end, so
        // holding it up to the join would leave both waiting for each other.
        std::lock_guard<std::mutex> lock(sync_->mutex);
        last = std::move(current_);
    }
    if (last) {
        last->runner->requestClose(EndReason::Stopping);
        // The dialog leaves at its next timer event, unless the driver is
        // inside a call to a controller that does not answer.
        std::unique_lock<std::mutex> lock(sync_->mutex);
        // The predicate covers a session that finished before this wait began, whose notification
        // has already gone by.
        const bool ended =
            sync_->sessionEnded.wait_for(lock, std::chrono::seconds(4), [&] { return last->finished; });
        lock.unlock();
        // The thread must be joined or detached before the session goes, because destroying a
        // std::thread that is still joinable terminates the process. Detaching works because run()
        // uses no member of the pages: it has its own shared pointers and the context, which must
        // still be there.
        if (last->thread.joinable()) {
            if (ended)
                last->thread.join();
            else
                last->thread.detach();  // it holds what it uses; the process ends soon
        }
    }
    // Takes the monitor off only while it is still the one installed, so an observer set by
    // someone else since then is kept.
    if (line_ && context_.runtime && context_.runtime->serial().observer() == line_)
        context_.runtime->serial().setObserver(nullptr);
}

// The configuration may supply a clock, which is handed to the session's runner as well. The waits
// on the gate in run() use the real clock all the same.
Clock::time_point SetupPages::now() const { return config_.now ? config_.now() : Clock::now(); }

// 0 means that no session was opened. A finished session keeps its number here until the next open
// replaces it.
std::uint64_t SetupPages::sessionNumber() const {
    std::lock_guard<std::mutex> lock(sync_->mutex);
    return current_ ? current_->number : 0;
}

// The body of a session's thread, from the request for the driver to the finished flag. It works
// on what it is passed and never on the SetupPages object, because the destructor may detach it
// and go.
void SetupPages::run(std::shared_ptr<Session> session, std::shared_ptr<Sync> sync, ServeContext& context,
                     std::chrono::milliseconds dialogWait) {
    const std::shared_ptr<WebDialogRunner> runner = session->runner;
    // Shared because the job is handed to the gate and holds its own reference: the place for the
    // result then stays valid for as long as the gate keeps the job, whatever this function does
    // meanwhile.
    auto result = std::make_shared<int>(0);
    host::DriverGate::Job job;
    // Who holds the dialog, as the live page and the log name it.
    job.what = "the setup page";
    // Marks the job as one that lasts as long as a person takes. stored() looks for this flag to
    // tell a dialog from a short command when it names the holder.
    job.longHold = true;
    // An emergency stop that needs the driver: leave the dialog (Cancel).
    job.yield = [runner](const std::string& why) { runner->requestClose(EndReason::EmergencyStop, why); };
    // Runs on the gate's thread, while the session's own thread waits below. Messages of the
    // driver go to the runner, so the page can show them.
    job.run = [runner, result, &context] {
        *result = context.runSettingsDialog(
            *runner, [runner](const std::string& title, const std::string& text) { runner->messageShown(title, text); });
    };

    int rc = 0;
    std::string detail;
    if (!context.gate) {
        rc = profile::ResultNoDialog;
        detail = "no driver gate";
    } else {
        auto ticket = context.gate->submit(std::move(job));
        host::DriverGate::Wait w;
        // A gate that takes no job gives no ticket. Its current holder is fetched here so that the
        // refusal below can name who has the driver.
        if (!ticket) {
            w.status = host::DriverGate::Status::Withdrawn;
            w.holder = context.gate->holder();
        } else {
            // The first wait is limited by dialogWait, so a driver that stays busy is reported to
            // the user. Once the dialog has begun, the loop goes on in steps of a second with no
            // limit of its own.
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
                // The last error is the driver's own text for the failure, if it left one; it
                // follows the general meaning of the number.
                const std::string why = context.runtime ? context.runtime->dialogs()->lastError : std::string();
                if (!why.empty()) detail += ": " + why;
            }
        } else {
            rc = profile::ResultNoDialog;
            if (w.status == host::DriverGate::Status::Closed) {
                detail = "the server is stopping";
            } else if (w.holder) {
                // Reads, for example, "the driver is busy with the setup page since 12 s; try
                // again". The seconds are cut to a whole number, not rounded.
                detail = "the driver is busy with " + w.holder->what + " since " +
                         std::to_string(static_cast<int>(w.holder->seconds())) + " s; try again";
            } else {
                detail = "the driver did not become free in time; try again";
            }
        }
    }
    // The driver is free again before the page learns that the dialog ended.
    context.dialogOpen = false;
    // Must come before the snapshot below: that reads the outcome and the end reason for the log,
    // which have to include the driver's result.
    runner->runEnded(rc, detail);
    // The log record is made from the same outcome the page is shown, so both say the same.
    // Without an outcome object nothing is recorded.
    if (const json end = runner->snapshot()["outcome"]; end.is_object()) {
        const bool refused = end.contains("refused") && end["refused"].is_array() && !end["refused"].empty();
        const auto [level, outcome] = endOutcome(runner->endReason(), rc, end.value("stored", false), refused);
        std::string what = "the settings dialog of session ";
        what += std::to_string(session->number);
        what += " ended: ";
        what += end.value("message", std::string());
        recordCommand(context, level, std::move(what), session->client, outcome, session->asked);
    }
    {
        // Set under the lock so that a waiter cannot miss it between its test and its sleep.
        // Nothing after this may take the mutex: openSession() joins this thread with the mutex
        // held once it sees the flag, and would otherwise wait for ever.
        std::lock_guard<std::mutex> lock(sync->mutex);
        session->finished = true;
    }
    sync->sessionEnded.notify_all();
}

// Wraps openSession() so that each of its many returns, refusals included, is logged in one place.
// What happened is read back from the reply's JSON, so the names "takenOver", "session" and
// "error" there are used by the log as well as by the page.
PageReply SetupPages::open(const std::string& body, const std::string& client) {
    const auto began = std::chrono::steady_clock::now();
    PageReply reply = openSession(body, client);
    const json answer = json::parse(reply.body, nullptr, false);
    // The object test comes first because value() throws on anything else.
    const bool ok = reply.status == 200 && answer.is_object();
    const bool tookOver = ok && answer.value("takenOver", false);
    std::string what = tookOver ? "take over the settings dialog" : "ask for the settings dialog";
    if (ok && answer.contains("session")) {
        what += " (session ";
        what += answer["session"].dump();
        what += ')';
    }
    std::string outcome = "ok";
    if (!ok) {
        outcome = "HTTP ";
        outcome += std::to_string(reply.status);
        if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
            outcome += ": ";
            // Cut to 200 bytes, as an error may carry a file path and a parser's message. A
            // refused open is recorded as, for example, "HTTP 409: The settings dialog is open in
            // another page."
            outcome += answer["error"].get<std::string>().substr(0, 200);
        }
    }
    recordCommand(context_, ok ? dome::EventLevel::Info : dome::EventLevel::Warning, std::move(what), client,
                  std::move(outcome), began);
    return reply;
}

// Answers as soon as the session's thread is started, not when the dialog is open; the page learns
// that, or why it failed, from the state it polls. The checks that need no session come before the
// lock.
PageReply SetupPages::openSession(const std::string& body, const std::string& client) {
    json request;
    PageReply refused;
    if (!parseBody(body, request, refused)) return refused;
    const auto takeover = request.find("takeover");
    if (takeover != request.end() && !takeover->is_boolean())
        return errorReply(400, "\"takeover\" must be true or false");
    // Taking over has to be asked for with a real true. Leaving it out means false, and a text
    // such as "true" was refused above.
    const bool takeOver = takeover != request.end() && takeover->get<bool>();

    if (*stopping_ || context_.stopping) return errorReply(503, "the server is stopping");
    if (controlOrder_.empty()) return errorReply(500, "the settings dialog's description is unusable: " + uiProblem_);
    if (!context_.runtime) return errorReply(500, "no driver is served");

    std::unique_lock<std::mutex> lock(sync_->mutex);
    // A dialog on its way out (a page that closed, as on a reload, or an
    // OK or Cancel click about to be applied) ends within a timer event or
    // two: wait for it rather than call it busy.
    if (current_ && !current_->finished && (current_->runner->leaving() || current_->runner->ended())) {
        // Kept to recognise the session after the wait, which releases the mutex: another request
        // may replace current_ meanwhile. The predicate compares the pointers first and looks into
        // the old session only if it is still the current one, because a replaced one may already
        // be freed.
        Session* leaving = current_.get();
        sync_->sessionEnded.wait_for(lock, config_.dialogWait,
                                     [&] { return current_.get() != leaving || leaving->finished; });
    }
    // Tested again, since the wait may have run out with the old dialog still there. It then
    // counts as busy like any other.
    if (current_ && !current_->finished) {
        if (!takeOver) {
            return errorReply(409, "The settings dialog is open in another page.",
                              {{"busy", true}, {"session", current_->number}, {"quietMs", current_->runner->quietMs()}});
        }
        // The dialog and its runner carry on and only the token changes, so what was already
        // entered stays. The old token is remembered to tell its page that it was taken over. The
        // list is bounded: a page whose token has dropped off gets the 404 for a closed dialog.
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
    session->client = client;
    session->asked = std::chrono::steady_clock::now();
    RunnerConfig rc;
    rc.contactTimeout = config_.contactTimeout;
    rc.sessionLimit = config_.sessionLimit;
    rc.controlOrder = controlOrder_;
    rc.now = config_.now;
    rc.line = line_;
    // Only what outlives the pages: the runner may.
    ServeContext* context = &context_;
    // The flag is captured as a shared pointer and the context as a plain one, never `this`, as a
    // detached session can ask after the pages are gone.
    rc.stopping = [stopping = stopping_, context] { return stopping->load() || context->stopping.load(); };
    // A failed query counts as not connected, the same as having no device.
    rc.linked = [context] {
        if (!context->device) return false;
        const auto c = context->device->connected();
        return c.ok() && c.value;
    };
    session->runner = std::make_shared<WebDialogRunner>(std::move(rc));
    // Set before the thread starts, because run() clears it: set afterwards, it could overwrite
    // the clearing of a session that ended at once and stay true with no dialog open.
    context_.dialogOpen = true;
    session->thread = std::thread(&SetupPages::run, session, sync_, std::ref(context_), config_.dialogWait);
    // The mutex is still held, so even a thread that fails immediately cannot report its end
    // before the session is in current_. `session` is empty after the move, hence the reply reads
    // from current_.
    current_ = std::move(session);
    return jsonReply(200, {{"token", current_->token}, {"session", current_->number}, {"takenOver", false}});
}

// Lists the settings from the file, without opening the dialog or taking the session lock, so it
// works while someone else has the driver. Without a settings store the document is empty, and the
// settings are listed with their defaults.
PageReply SetupPages::stored() const {
    json j;
    host::IniDocument doc;
    j["file"] = context_.settings ? json(context_.settings->path()) : json(nullptr);
    j["problem"] = nullptr;
    if (context_.settings) {
        // One snapshot supplies both the problem and the document, so the two belong to the same
        // reading of the file.
        const auto snap = context_.settings->snapshot();
        if (!snap.problem.empty()) j["problem"] = snap.problem;
        doc = snap.doc;
    }
    json list = json::array();
    for (const host::driver::LoadedSetting& loaded : host::driver::loadSettings(doc)) {
        json item = storedSetting(loaded, ui_ ? &*ui_ : nullptr, shapes_);
        if (loaded.setting->key == std::string_view(profile::KeyPortName) && context_.settings) {
            // A port given for this run only (an embedded simulator's)
            // stands in for the stored one, which stays as it is.
            char name[1000] = {};
            // Asks the store the way a reader of the setting would, with the applied name as the
            // fallback. An answer that differs from it can only be a port that stands in for this
            // run: with COM3 stored and COM9 given, the value reads COM9 and the note says that
            // the stored setting stays "COM3".
            context_.settings->readStringFromIniFile(profile::Section, profile::KeyPortName, loaded.applied.c_str(),
                                                     name, static_cast<int>(sizeof name));
            if (loaded.applied != name) {
                item["value"] = name;
                item["note"] = "for this run only; the stored setting stays " +
                               (loaded.stored ? "\"" + *loaded.stored + "\"" : std::string("unset"));
                item["state"] = "this run";
            }
        }
        list.push_back(std::move(item));
    }
    j["settings"] = std::move(list);
    const auto linked = context_.device ? context_.device->connected() : dome::Result<bool>(false);
    j["linked"] = linked.ok() && linked.value;
    // Who holds the dialog now, if anyone: this page's session or another.
    j["dialog"] = nullptr;
    if (context_.gate) {
        // Short commands hold the driver too, but only a long hold is a dialog. Without one
        // "dialog" stays null.
        if (const auto holder = context_.gate->holder(); holder && holder->longHold)
            j["dialog"] = {{"holder", holder->what}, {"since", dome::clockTime(holder->wallSince)}};
    }
    // What holding the dialog pauses, in this observatory's numbers.
    const dome::SlavingSettings slaving = dome::readObservatorySettings(doc).slaving;
    // The user's own number goes into the sentence below when it can be used: 30 gives "30 s" and
    // 12.5 gives "12.5 s". Otherwise words stand in for it.
    const std::string giveUp = slaving.giveUpAfter.usable() ? plainNumber(slaving.giveUpAfter.value, 1) + " s" : "its give-up time";
    j["pauses"] = {
        "Every client's command is refused (the driver is busy), and the live page's too, but an emergency stop: "
        "an abort, or a close of the shutter (also the safety watch's), leaves the dialog with Cancel and runs.",
        "Following the telescope cannot turn the dome; a follow ends when the dialog stays open longer than "
        "Slaving.GiveUpAfter (" + giveUp + ").",
        "The dome's state is not read: clients and the live page see it as not known.",
    };
    return jsonReply(200, j);
}

// Call with the session mutex held, and keep it for as long as the returned pointer is used:
// another request could replace the session once it is released. On null, `refused` holds the
// reply to send.
SetupPages::Session* SetupPages::find(const std::string& token, PageReply& refused) {
    if (current_ && !token.empty()) {
        // A finished session is found too, as long as no new one has replaced it, so its page can
        // still fetch how the dialog ended.
        if (token == current_->token) return current_.get();
        for (const std::string& t : current_->formerTokens) {
            if (t == token) {
                // A page that lost its dialog to another gets 409 with "takenOver", apart from the
                // 404 with "gone" below, so its script can tell the two cases.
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
    // Reading the state is also the page's sign of life to the runner, so polling here is more
    // than a read.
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
    // The actions are only queued here; what they did shows in a later state. The runner checks
    // their form, so this function tests no more than that "actions" is present.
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

// Only asks the dialog to leave. The reply says "closing" because the driver is still held until
// the dialog returns, and an open that comes in the meantime waits for that.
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

// Returns why a request is refused, or an empty text to let it pass. The Host test applies to
// reads and posts alike; the JSON and Origin tests apply to posts, which can change something.
std::string SetupPages::refusal(const http::Request& req, bool post) {
    const std::string* host = req.header("Host");
    // On a loopback socket only loopback names: a foreign name there is a
    // site that rebound its name to this machine.
    if (http::isLoopbackName(req.localAddress)) {
        if (std::string why = http::loopbackHostRefusal(host); !why.empty()) return why;
    }
    if (!post) return {};
    // Plain HTML forms cannot send this type, and a script on another site has to ask the server's
    // permission before it may.
    if (!http::isMediaType(req.headerValue("Content-Type"), "application/json"))
        return "the setup API takes JSON (Content-Type: application/json)";
    // A browser names the page a request comes from: only this server's
    // own page (same scheme, name and port) may post. "null" is a page
    // whose origin is hidden (a sandboxed frame, a file), never this one.
    if (const std::string* origin = req.header("Origin")) {
        // Without an Origin the request passes, so that scripts and command-line tools can use the
        // API. With an Origin but no Host there is nothing to compare it with, and it is refused.
        if (!host || !http::isSameOrigin(*origin, *host)) return "requests from another site's pages are refused";
    }
    return {};
}

std::shared_ptr<SetupPages> SetupPages::install(ServeContext& context, http::Server& server,
                                                PagesConfig config) {
    // The API routes below capture this pointer and so keep the pages alive. installSetupPages()
    // drops the returned one, and from then on the pages live as long as those routes.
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
        // A copy, because the embedded file is shared by all requests and the marker is replaced
        // anew for each one.
        std::string body = a->body;
        std::string who = served->serverName;
        if (!served->manufacturer.empty())
            who += (who.empty() ? "" : ": ") + served->manufacturer +
                   (served->manufacturerVersion.empty() ? "" : ", version " + served->manufacturerVersion);
        const std::string marker = "<!--server-->";
        // The names are plain text put into markup, so they are escaped first. With name N,
        // manufacturer M and version 2 the page reads "N: M, version 2"; without a name it starts
        // at M.
        if (const auto at = body.find(marker); at != std::string::npos) body.replace(at, marker.size(), http::htmlText(who));
        send(res, {200, body, a->contentType});
    };
    for (const char* path : {"/setup", "/setup/", "/setup/v1/dome/0/setup"}) server.route("GET", path, setupPage);
    server.route("GET", "/setup/assets/setup.js", asset("setup.js"));
    server.route("GET", "/setup/assets/setup.css", asset("setup.css"));
    // The server's own page: where the settings and the APIs are (the
    // live page, at /, links to it).
    server.route("GET", "/server", asset("home.html"));
    server.route("GET", "/favicon.ico", [](const http::Request& req, http::Response& res) {
        if (std::string why = refusal(req, false); !why.empty()) return send(res, {403, why, "text/plain"});
        send(res, {200, faviconIco(), kFaviconType});
    });

    // The dialog's API takes the session lock and may wait for a dialog
    // that is ending: it runs on the server's workers. With every worker
    // busy the page is told so and tries again.
    http::RouteOptions api;
    api.run = http::Run::OnWorker;
    // Answers in place of the handler when no worker is free. "busy" is set here as in the 409 of
    // an open dialog, so a script has to look at the status to tell them apart.
    api.busy = [](const http::Request&, http::Response& res, std::size_t busy) {
        send(res, errorReply(503, "the server is busy with " + std::to_string(busy) + " other requests; try again",
                             {{"busy", true}}));
        res.setHeader("Retry-After", "1");
    };
    // Makes a handler for the calls that need nothing but the body. Opening has its own handler
    // below because it also passes the client's address, for the log.
    auto post = [pages](PageReply (SetupPages::*call)(const std::string&)) {
        return [pages, call](const http::Request& req, http::Response& res) {
            if (std::string why = refusal(req, true); !why.empty()) return send(res, errorReply(403, why));
            send(res, ((*pages).*call)(req.body));
        };
    };
    server.route(
        "POST", "/setup/api/open",
        [pages](const http::Request& req, http::Response& res) {
            if (std::string why = refusal(req, true); !why.empty()) return send(res, errorReply(403, why));
            send(res, pages->open(req.body, req.remoteAddress));
        },
        api);
    server.route("POST", "/setup/api/action", post(&SetupPages::act), api);
    server.route("POST", "/setup/api/close", post(&SetupPages::close), api);
    server.route("GET", "/setup/api/stored", [pages](const http::Request& req, http::Response& res) {
        if (std::string why = refusal(req, false); !why.empty()) return send(res, errorReply(403, why));
        send(res, pages->stored());
    });
    server.route(
        "GET", "/setup/api/state",
        [pages](const http::Request& req, http::Response& res) {
            if (std::string why = refusal(req, false); !why.empty()) return send(res, errorReply(403, why));
            // A missing token becomes an empty one, which find() answers with the 404 for a closed
            // dialog.
            send(res, pages->state(req.queryParameter("token").value_or("")));
        },
        api);
    return pages;
}

void installSetupPages(ServeContext& context) {
    // Without an HTTP server there is nothing to add routes to, and no pages are made.
    if (context.http) SetupPages::install(context, *context.http);
}

}  // namespace rotunda::pages
