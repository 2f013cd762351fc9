// The web dialog runner on its own: a dialog object built from the real
// description file, its events heard by a small stand-in driver, and the
// runner stepped by hand (started, then one afterTimer per timer event)
// with a clock the test moves. Checks what a page may post, what reaches
// the dialog and in which order, what the snapshot shows, and how the run
// is left.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dialog_object.h"
#include "line_monitor.h"
#include "setup_runner.h"

using namespace rotunda;
using setup::EndReason;
using setup::WebDialogRunner;
using Json = nlohmann::json;

namespace {

// Reads the whole description file in one go, in binary so that no line ending is changed. A file
// that cannot be opened gives an empty text here, with no error of its own; the asserts in SetUp
// are what look at the result of loading it.
std::string readUi() {
    std::ifstream in(ROTUNDA_UI_FILE, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hears the dialog's events. On the calibrate button it acts as the driver
// does: disables the button and OK, and enables them again when told.
struct StandInDriver : HxGUIEventInterface {
    // Every event name in the order heard, "on_timer" included. SetUp empties it, so a count taken
    // after SetUp starts from nothing.
    std::vector<std::string> events;
    // When false the calibrate button is recorded but changes nothing: no button is disabled and
    // onCalibrate is not run.
    bool calibrates = true;
    // What the driver says to the controller on the calibrate button and on
    // Cancel, when a test plays the line.
    std::function<void()> onCalibrate, onCancel;
    // The name is recorded before any reaction, so a click shows up in the list even when the
    // driver ignores it.
    void uiEvent(HxGUIExchangeInterface* x, const char* name) override {
        events.emplace_back(name);
        if (calibrates && std::string(name) == "on_pushButton_clicked") {
            // Both buttons go off within the click's own event, before onCalibrate plays its
            // frames. The runner tells a calibration from a click that did nothing by what the
            // driver does here; with `calibrates` false it reports none.
            x->setEnabled("pushButton", false);
            x->setEnabled("pushButtonOK", false);
            if (onCalibrate) onCalibrate();
        }
        if (onCancel && std::string(name) == "on_pushButtonCancel_clicked") onCancel();
    }
    // Each tick() adds an "on_timer", so tests that compare event lists use this filtered copy,
    // which keeps the order of the rest.
    std::vector<std::string> clicks() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e != "on_timer") out.push_back(e);
        }
        return out;
    }
};

// Fixture that owns a dialog, its driver and a runner, and steps them by hand. The runner's config
// holds lambdas that read this object's members, so a test steers the clock and the stop flag
// simply by assigning to `elapsed` and `stopping`.
class Runner : public ::testing::Test {
public:
    // Also called directly by tests that loop over cases, to get a new dialog, line monitor and
    // runner. It leaves `elapsed`, `stopping`, `calibrates` and the driver's callbacks as they
    // were, so a loop that changes them must set them again itself. References to the old dialog
    // or monitor must not be used after the call.
    void SetUp() override {
        // Waits return at once and message boxes go nowhere outside the dialog, so a test neither
        // sleeps nor needs a screen. A message box still reaches the snapshot.
        env->wait = [](std::chrono::milliseconds) {};
        env->messages = [](const std::string&, const std::string&) {};
        driver.events.clear();
        dialogObject = std::make_unique<host::DialogObject>(env, &driver);
        ASSERT_EQ(dialog().loadFromText(readUi()), 0) << dialog().lastError();
        std::string error;
        // The description is parsed a second time, apart from the dialog object, to get the
        // control names in file order. The runner lists its controls in that order, and
        // controlCount lets a test check that none is left out.
        const auto ui = host::parseUiDescription(readUi(), error);
        ASSERT_TRUE(ui) << error;
        setup::RunnerConfig c;
        for (const auto& control : ui->controls) c.controlOrder.push_back(control.name);
        controlCount = c.controlOrder.size();
        // The timeout tests depend on this figure: a silence of 10000 ms keeps the dialog open and
        // 10001 ms closes it.
        c.contactTimeout = std::chrono::milliseconds(10000);
        // Time stands still unless a test changes `elapsed`. The real clock is read once, for t0,
        // and only differences from it matter.
        c.now = [this] { return t0 + elapsed; };
        c.stopping = [this] { return stopping; };
        c.linked = [] { return true; };
        line = std::make_shared<host::LineMonitor>();
        // The runner and the test share one monitor: the test feeds frames into it and the runner
        // reads the calibration's progress from it.
        c.line = line;
        runner = std::make_unique<WebDialogRunner>(c);
        // Until this call the runner answers a post with NotOpen, so it has to come before any
        // test action.
        runner->started(dialog());
    }

    // One timer event as the modal run makes it: the driver hears
    // "on_timer", then the runner acts.
    void tick() {
        // Actions applied by afterTimer raise their own events through the same driver, so their
        // names are recorded after this one.
        driver.uiEvent(&dialog(), "on_timer");
        runner->afterTimer(dialog());
    }

    // Passes the actions on and hands back the reason only when the caller asks for it. Nothing is
    // applied here; a queued post needs a tick() to take effect.
    WebDialogRunner::PostResult post(const Json& actions, std::string* why = nullptr) {
        std::string reason;
        const auto r = runner->post(actions, reason);
        if (why) *why = reason;
        return r;
    }

    // Takes a new snapshot on each call, so values read before and after a tick() can differ. An
    // unknown name gives a null value, which makes the comparison in the test fail.
    Json control(const std::string& name) {
        const Json s = runner->snapshot();
        for (const Json& c : s["controls"]) {
            if (c["name"] == name) return c;
        }
        return Json();
    }

    std::shared_ptr<host::DialogEnvironment> env = std::make_shared<host::DialogEnvironment>();
    StandInDriver driver;
    std::unique_ptr<host::DialogObject> dialogObject;
    std::size_t controlCount = 0;
    // Looks the object up on each call, so it follows the replacement made by SetUp, which a
    // stored reference would not.
    host::DialogObject& dialog() { return *dialogObject; }
    std::unique_ptr<WebDialogRunner> runner;
    std::shared_ptr<host::LineMonitor> line;
    setup::Clock::time_point t0 = setup::Clock::now();
    std::chrono::milliseconds elapsed{0};
    bool stopping = false;
};

// Each case breaks one rule and names a piece of the reason expected for it, so a post refused for
// some other cause fails the test too.
TEST_F(Runner, RefusesActionsThatDoNotFitTheDialogsControls) {
    struct Case {
        const char* what;
        Json actions;
        const char* because;  // part of the reason
    };
    // 33 entries, one above the limit of 32, and each is a valid click, so only their number can
    // be the cause of the refusal.
    Json many = Json::array();
    for (int i = 0; i < 33; ++i) many.push_back({{"op", "click"}, {"control", "pushButton"}});
    // A braced list of name and value pairs turns into a JSON object, which is why the first case
    // is not a list and the others are wrapped in Json::array. Several cases sit just past a
    // limit: index 24 with entries 0 to 23, or 360.0 with a maximum of 359.99. The value 1000.5
    // lies within 1 to 65535, so there only the fraction is at fault.
    const Case cases[] = {
        {"not a list", {{"op", "click"}, {"control", "pushButton"}}, "must be a list"},
        {"empty list", Json::array(), "empty"},
        {"more than a post may carry", many, "at most 32"},
        {"an entry that is no object", Json::array({"click"}), "not an object"},
        {"unknown control", Json::array({{{"op", "click"}, {"control", "pushButton_3"}}}), "no control \"pushButton_3\""},
        {"control name missing", Json::array({{{"op", "click"}}}), "\"control\" must be a text"},
        {"unknown op", Json::array({{{"op", "toggle"}, {"control", "hasShutterCtrl"}}}), "unknown \"op\""},
        {"check on a push button", Json::array({{{"op", "check"}, {"control", "pushButton"}, {"checked", true}}}),
         "cannot be checked"},
        {"checked not a boolean",
         Json::array({{{"op", "check"}, {"control", "hasShutterCtrl"}, {"checked", 1}}}), "true or false"},
        {"value on a check box", Json::array({{{"op", "value"}, {"control", "hasShutterCtrl"}, {"value", 1}}}),
         "does not hold a number"},
        {"value given as text", Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", "12"}}}),
         "must be a number"},
        {"value above the field's range",
         Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 360.0}}}), "from 0.00 to 359.99"},
        {"value below the field's range",
         Json::array({{{"op", "value"}, {"control", "parkPosition"}, {"value", -1.5}}}), "from -1.00 to 359.99"},
        {"infinite value",
         Json::array({{{"op", "value"}, {"control", "homePosition"},
                       {"value", std::numeric_limits<double>::infinity()}}}),
         "finite"},
        {"fraction in a whole-number field",
         Json::array({{{"op", "value"}, {"control", "ticksPerRev"}, {"value", 1000.5}}}), "whole numbers from 1 to 65535"},
        {"zero ticks", Json::array({{{"op", "value"}, {"control", "ticksPerRev"}, {"value", 0}}}), "from 1 to 65535"},
        {"index past the list", Json::array({{{"op", "index"}, {"control", "comboBox"}, {"index", 24}}}),
         "entries 0 to 23"},
        {"negative index", Json::array({{{"op", "index"}, {"control", "comboBox"}, {"index", -1}}}), "entries 0 to 23"},
        {"fractional index", Json::array({{{"op", "index"}, {"control", "comboBox"}, {"index", 2.5}}}),
         "whole number"},
        {"index on a field", Json::array({{{"op", "index"}, {"control", "ticksPerRev"}, {"index", 0}}}),
         "not a list"},
        {"click on a check box", Json::array({{{"op", "click"}, {"control", "hasShutterCtrl"}}}),
         "not a push button"},
        {"negative seq", Json::array({{{"op", "click"}, {"control", "pushButton"}, {"seq", -1}}}), "\"seq\""},
        {"a good action before a bad one",
         Json::array({{{"op", "click"}, {"control", "pushButton"}}, {{"op", "click"}, {"control", "nope"}}}),
         "action 2"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(post(c.actions, &why), WebDialogRunner::PostResult::Malformed) << c.what;
        EXPECT_NE(why.find(c.because), std::string::npos) << c.what << ": " << why;
    }
    // A refusal covers the whole post. In the last case the first action is a valid click on the
    // calibrate button, and if it had been kept, this timer event would deliver it and the driver
    // would hear it.
    tick();
    // Nothing of a refused post reaches the dialog().
    EXPECT_TRUE(driver.clicks().empty());
    EXPECT_EQ(runner->snapshot()["appliedSeq"], 0);
}

TEST_F(Runner, AppliesQueuedActionsInOrderAtTheNextTimerEvent) {
    // At least one action of each kind, numbered 1 to 7, so that appliedSeq can show that the last
    // one was reached.
    const Json actions = Json::array({
        {{"op", "value"}, {"control", "homePosition"}, {"value", 12.345}, {"seq", 1}},
        {{"op", "value"}, {"control", "parkPosition"}, {"value", -1}, {"seq", 2}},
        {{"op", "value"}, {"control", "ticksPerRev"}, {"value", 65535}, {"seq", 3}},
        {{"op", "index"}, {"control", "comboBox"}, {"index", 0}, {"seq", 4}},
        {{"op", "check"}, {"control", "radioButtonShutterPark"}, {"checked", true}, {"seq", 5}},
        {{"op", "check"}, {"control", "hasShutterCtrl"}, {"checked", false}, {"seq", 6}},
        {{"op", "click"}, {"control", "pushButton_2"}, {"seq", 7}},
    });
    std::string why;
    ASSERT_EQ(post(actions, &why), WebDialogRunner::PostResult::Queued) << why;
    // Queued, not applied, until the timer event.
    EXPECT_DOUBLE_EQ(control("homePosition")["value"].get<double>(), 0.0);
    // A single timer event works off the whole queue, not one action per event.
    tick();
    EXPECT_DOUBLE_EQ(control("homePosition")["value"].get<double>(), 12.35);  // the field's two decimals
    EXPECT_DOUBLE_EQ(control("parkPosition")["value"].get<double>(), -1.0);
    EXPECT_EQ(control("ticksPerRev")["value"].get<double>(), 65535.0);
    EXPECT_EQ(control("comboBox")["index"], 0);
    EXPECT_EQ(control("radioButtonShutterPark")["checked"], true);
    EXPECT_EQ(control("radioButtonShutterAnyAz")["checked"], false);  // its exclusive partner
    EXPECT_EQ(control("hasShutterCtrl")["checked"], false);
    EXPECT_EQ(runner->snapshot()["appliedSeq"], 7);
    // The events the driver heard, in the order of the actions.
    const std::vector<std::string> expected = {"on_radioButtonShutterPark_clicked", "on_hasShutterCtrl_clicked",
                                               "on_pushButton_2_clicked"};
    // A check raises a clicked event just as a push button does. The three number edits and the
    // list choice raise none, so seven actions give three events.
    EXPECT_EQ(driver.clicks(), expected);
    EXPECT_FALSE(dialog().finished());
}

TEST_F(Runner, SnapshotShowsEffectiveStateEntriesTextsAndMessages) {
    dialog().setEnabled("groupBoxShutter", false);
    // The text carries markup on purpose, to show that the snapshot hands it over unchanged.
    dialog().messageBox("Rotunda II debounce time change", "<b>not</b> supported");
    tick();
    const Json s = runner->snapshot();
    EXPECT_EQ(s["state"], "open");
    EXPECT_EQ(s["linked"], true);
    EXPECT_EQ(s["timerEvents"], 0);  // the runner was stepped without the modal run's count
    // Inside a disabled group box a control counts as disabled, though its
    // own flag is set.
    EXPECT_EQ(control("openUpperShutterOnly")["enabled"], false);
    EXPECT_EQ(control("groupBoxShutter")["enabled"], false);
    EXPECT_EQ(control("hasShutterCtrl")["enabled"], true);
    // 24 entries, which is where the index range 0 to 23 in the refusal test comes from.
    EXPECT_EQ(control("comboBox")["items"].size(), 24u);
    EXPECT_EQ(control("comboBox")["items"][10], "120 ms");
    EXPECT_EQ(control("groupBoxShutter")["title"], "Shutter");
    EXPECT_EQ(control("labelHomePosition")["buddy"], "homePosition");
    EXPECT_EQ(control("parkPosition")["specialValueText"], "Not set");
    EXPECT_EQ(control("homePosition")["maximum"], 359.99);
    EXPECT_EQ(control("ticksPerRev")["integral"], true);
    EXPECT_EQ(control("pushButtonOK")["text"], "OK");
    // Every control of the description, in its order.
    EXPECT_EQ(s["controls"].front()["name"], "RotundaIIDialog");
    // The count comes from the separate parse in SetUp, so a control dropped by the runner shows
    // up here.
    EXPECT_EQ(s["controls"].size(), controlCount);
    ASSERT_EQ(s["messages"].size(), 1u);
    EXPECT_EQ(s["messages"][0]["seq"], 1);
    EXPECT_EQ(s["messages"][0]["text"], "<b>not</b> supported");  // as text; the page never reads it as markup
}

TEST_F(Runner, ActionOnADisabledControlIsReportedAsRefusedAndTheRestStillApply) {
    // Disabled is a matter of the moment, not of form: the post is still accepted as Queued, and
    // the click is turned down only when it is applied. That differs from a malformed post, of
    // which nothing is kept.
    dialog().setEnabled("pushButton_2", false);
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton_2"}, {"seq", 4}},
                                {{"op", "value"}, {"control", "homePosition"}, {"value", 90}, {"seq", 5}}})),
              WebDialogRunner::PostResult::Queued);
    tick();
    const Json s = runner->snapshot();
    ASSERT_EQ(s["refused"].size(), 1u);
    EXPECT_EQ(s["refused"][0]["control"], "pushButton_2");
    // The refused entry carries the action's own number, so the page can tell which of its actions
    // failed. appliedSeq still moves on to 5, past the refused one.
    EXPECT_EQ(s["refused"][0]["seq"], 4);
    EXPECT_NE(s["refused"][0]["reason"].get<std::string>().find("disabled"), std::string::npos);
    EXPECT_DOUBLE_EQ(control("homePosition")["value"].get<double>(), 90.0);
    EXPECT_EQ(s["appliedSeq"], 5);
    EXPECT_TRUE(driver.clicks().empty());
}

TEST_F(Runner, OkLeavesTheDialogAcceptedAndDropsWhatFollows) {
    // The edit stands behind the OK click in the same queue. OK ends the dialog, so the 45 must
    // never reach the field, which stays at 0.
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButtonOK"}},
                                {{"op", "value"}, {"control", "homePosition"}, {"value", 45}}})),
              WebDialogRunner::PostResult::Queued);
    tick();
    EXPECT_TRUE(dialog().finished());
    EXPECT_EQ(runner->endReason(), EndReason::Accepted);
    EXPECT_DOUBLE_EQ(control("homePosition")["value"].get<double>(), 0.0);
    // The dialog is finished but the run's result is not known yet. The state stays "closing", and
    // posts get Ended, until runEnded delivers that result.
    EXPECT_EQ(runner->snapshot()["state"], "closing");
    std::string why;
    EXPECT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButtonCancel"}}}), &why),
              WebDialogRunner::PostResult::Ended);
    runner->runEnded(0, "");
    const Json s = runner->snapshot();
    EXPECT_EQ(s["state"], "ended");
    EXPECT_EQ(s["outcome"]["reason"], "ok");
    // Stored is true only for a dialog left with OK and a result of 0. The tests below cover both
    // other ways: OK with result 3, and Cancel with result 0.
    EXPECT_EQ(s["outcome"]["stored"], true);
}

TEST_F(Runner, OkWhoseStoringFailsIsNotReportedAsStored) {
    // The reason tells how the dialog was left and stays "ok"; whether the settings were kept is
    // told apart from it, by "stored", "result" and the message.
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButtonOK"}}})), WebDialogRunner::PostResult::Queued);
    tick();
    runner->runEnded(3, "settings file not writable");
    const Json o = runner->snapshot()["outcome"];
    EXPECT_EQ(o["reason"], "ok");
    EXPECT_EQ(o["stored"], false);
    EXPECT_EQ(o["result"], 3);
    EXPECT_NE(o["message"].get<std::string>().find("settings file not writable"), std::string::npos);
}

// Every way of leaving other than OK is a click on Cancel: the driver hears
// it (and stops the dome), and nothing is accepted.
TEST_F(Runner, EveryOtherWayOutIsCancel) {
    struct Case {
        const char* what;
        // Brings about the ending on the fixture passed to it; the single tick() after it must
        // then be enough to close the dialog.
        std::function<void(Runner&)> cause;
        EndReason reason;
        const char* says;  // in the outcome's message
    };
    const Case cases[] = {
        {"Cancel pressed",
         [](Runner& r) { r.post(Json::array({{{"op", "click"}, {"control", "pushButtonCancel"}}})); },
         EndReason::Cancelled, "Cancelled"},
        {"page closed", [](Runner& r) { r.runner->requestClose(EndReason::PageClosed); }, EndReason::PageClosed,
         "page was closed"},
        {"server stopping", [](Runner& r) { r.stopping = true; }, EndReason::Stopping, "server is stopping"},
        {"page silent past the timeout",
         [](Runner& r) { r.elapsed += std::chrono::milliseconds(10001); }, EndReason::NoContact, "silent for 10 s"},
        {"an emergency stop needs the driver",
         [](Runner& r) { r.runner->requestClose(EndReason::EmergencyStop, "abortslew"); }, EndReason::EmergencyStop,
         "client's abortslew needed the driver"},
        {"the session's time limit, the page in contact",
         [](Runner& r) {
             // The touch after the jump puts the last contact at the 15 minutes themselves.
             // Without it the page would also have been silent far beyond 10 s, and the time limit
             // would not be the only possible reason.
             r.elapsed += std::chrono::minutes(15);
             r.runner->touch();
         },
         EndReason::TimeLimit, "open for 15 minutes"},
    };
    for (const Case& c : cases) {
        // Both must be reset before SetUp, which does not touch them: the new runner is started
        // there and reads the clock. A stop flag left over from an earlier case would end the next
        // dialog for the wrong reason.
        stopping = false;
        elapsed = std::chrono::milliseconds(0);
        SetUp();  // a fresh dialog and runner
        c.cause(*this);
        tick();
        EXPECT_TRUE(dialog().finished()) << c.what;
        EXPECT_EQ(runner->endReason(), c.reason) << c.what;
        // Exactly one Cancel click, whatever the cause, so the driver is not told twice.
        EXPECT_EQ(driver.clicks(), std::vector<std::string>{"on_pushButtonCancel_clicked"}) << c.what;
        // Even a result of 0 does not make this count as stored, since the dialog was not
        // accepted.
        runner->runEnded(0, "");
        EXPECT_EQ(runner->snapshot()["outcome"]["stored"], false) << c.what;
        EXPECT_EQ(runner->snapshot()["outcome"]["reason"], setup::endReasonName(c.reason)) << c.what;
        EXPECT_NE(runner->snapshot()["outcome"]["message"].get<std::string>().find(c.says), std::string::npos)
            << c.what << ": " << runner->snapshot()["outcome"].dump();
    }
}

// A page that keeps polling still gives the driver back at the time limit.
TEST_F(Runner, APageInContactHoldsTheDialogNoLongerThanTheTimeLimit) {
    // Runs in steps of 9 s, below the 10 s contact timeout, up to 891 s (99 steps). The dialog has
    // to be open after every one of them.
    while (elapsed < std::chrono::minutes(15) - std::chrono::seconds(9)) {
        elapsed += std::chrono::seconds(9);
        runner->touch();
        tick();
        ASSERT_FALSE(dialog().finished()) << "after " << elapsed.count() << " ms";
    }
    // 900 s exactly, again 9 s after the last contact. Reaching the limit is enough to close,
    // unlike the contact timeout, which has to be exceeded.
    elapsed = std::chrono::minutes(15);
    runner->touch();
    tick();
    EXPECT_TRUE(dialog().finished());
    EXPECT_EQ(runner->endReason(), EndReason::TimeLimit);
}

// An OK or Cancel click waiting for the next timer event already counts as
// leaving: a page opened meanwhile waits for it instead of being refused.
TEST_F(Runner, AQueuedOkOrCancelCountsAsLeaving) {
    for (const char* button : {"pushButtonCancel", "pushButtonOK"}) {
        // The pass before has closed its dialog, so the second button needs a new one.
        SetUp();
        EXPECT_FALSE(runner->leaving());
        ASSERT_EQ(post(Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 3}}})),
                  WebDialogRunner::PostResult::Queued);
        EXPECT_FALSE(runner->leaving()) << "an edit does not leave";
        // The click is queued behind the edit, so the runner has to find it further back than the
        // head of the queue.
        ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", button}}})), WebDialogRunner::PostResult::Queued);
        EXPECT_TRUE(runner->leaving()) << button;
        tick();
        EXPECT_TRUE(dialog().finished()) << button;
        // Still true once the click has been applied, so there is no gap between waiting to leave
        // and having left.
        EXPECT_TRUE(runner->leaving()) << button;
    }
}

TEST_F(Runner, ContactWithinTheTimeoutKeepsTheDialogOpen) {
    // Five polls 9 s apart make 45 s in all, well over the timeout, so it is the time since the
    // last contact that counts and not the time since the start.
    for (int i = 0; i < 5; ++i) {
        elapsed += std::chrono::milliseconds(9000);
        runner->touch();  // a poll of the page
        tick();
        ASSERT_FALSE(dialog().finished()) << "after " << elapsed.count() << " ms";
    }
    // Now at 55000 ms, with the last touch at 45000 ms. The tick() itself is no contact; otherwise
    // the extra millisecond below would not close the dialog.
    elapsed += std::chrono::milliseconds(10000);  // exactly the timeout: still open
    tick();
    EXPECT_FALSE(dialog().finished());
    elapsed += std::chrono::milliseconds(1);
    tick();
    EXPECT_TRUE(dialog().finished());
    EXPECT_EQ(runner->endReason(), EndReason::NoContact);
}

TEST_F(Runner, FollowsACalibrationFromTheClickToTheNewCount) {
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})), WebDialogRunner::PostResult::Queued);
    // The click is applied, the driver disables its buttons and the runner notices the
    // calibration, all in this one timer event. The elapsed time counts from here, hence 2500
    // below.
    tick();
    EXPECT_EQ(runner->snapshot()["calibration"]["running"], true);
    EXPECT_EQ(control("pushButtonOK")["enabled"], false);
    elapsed += std::chrono::milliseconds(2500);
    tick();
    Json c = runner->snapshot()["calibration"];
    EXPECT_EQ(c["running"], true);
    EXPECT_EQ(c["elapsedMs"], 2500);
    // The driver ends the sequence: new count in the field, buttons back.
    dialog().setPropertyInt("ticksPerRev", "value", 1000);
    // The buttons coming back are what ends the run; the count reported as "ticks" is the one set
    // in the field before.
    dialog().setEnabled("pushButton", true);
    dialog().setEnabled("pushButtonOK", true);
    tick();
    c = runner->snapshot()["calibration"];
    EXPECT_EQ(c["running"], false);
    EXPECT_EQ(c["finished"], true);
    EXPECT_EQ(c["failed"], false);
    EXPECT_EQ(c["ticks"], 1000);
}

TEST_F(Runner, ACalibrationThatEndsWithItsMessageBoxHasFailed) {
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})), WebDialogRunner::PostResult::Queued);
    tick();
    // The message box, shown while the calibration runs, is what makes it a failure. The buttons
    // come back as they do after a success, so they alone cannot tell the two apart.
    dialog().messageBox("Rotunda II Calibrate", "Error homing dome while calibrating : Error 206");
    dialog().setEnabled("pushButton", true);
    dialog().setEnabled("pushButtonOK", true);
    tick();
    const Json c = runner->snapshot()["calibration"];
    EXPECT_EQ(c["finished"], true);
    EXPECT_EQ(c["failed"], true);
}

TEST_F(Runner, AClickThatStartsNothingIsNoCalibration) {
    // With the buttons left enabled, the click must not be shown as running, nor as a calibration
    // that finished at once.
    driver.calibrates = false;  // an unlinked driver ignores the button
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})), WebDialogRunner::PostResult::Queued);
    tick();
    EXPECT_EQ(runner->snapshot()["calibration"]["running"], false);
    EXPECT_EQ(runner->snapshot()["calibration"]["finished"], false);
}

// --- a calibration followed on the line --------------------------------------

using Bytes = std::vector<std::uint8_t>;

// A frame from its length byte on, with the start byte and the checksum.
Bytes frame(std::initializer_list<unsigned> fromLength) {
    // The start byte is not part of the sum. The caller gives the length byte, which counts the
    // bytes after it, checksum included: a command without data has length 2.
    Bytes f{0x01};
    unsigned sum = 0;
    for (unsigned b : fromLength) {
        f.push_back(static_cast<std::uint8_t>(b));
        sum += b;
    }
    // The checksum brings the sum from the length byte on to 0 modulo 256. For 0x02 and 0x04 the
    // sum is 0x06 and the checksum 0xFA. Negating an unsigned value wraps around, so no sign is
    // involved.
    f.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    return f;
}
// Two-byte values go high byte first: 32767 is sent as 0x7F, 0xFF. The shift binds tighter than
// the mask.
unsigned hi(unsigned v) { return v >> 8 & 0xFF; }
unsigned lo(unsigned v) { return v & 0xFF; }

// The exchanges of the driver, as they go over the line: plainly (each
// frame in one piece), or noisily (a byte at a time, noise and a broken
// frame before every reply).
struct Line {
    // A reference, so a Line must be built after SetUp has made the monitor it is to feed.
    host::LineMonitor& monitor;
    bool noisy = false;
    void put(const Bytes& b, bool sent) {
        if (!noisy) {
            sent ? monitor.sent(b.data(), b.size()) : monitor.received(b.data(), b.size());
            return;
        }
        // On a noisy line requests are only cut into single bytes; the noise goes before replies.
        // The broken frame is a status reply with position 0x1234 whose bytes sum to 0xD6, so the
        // right checksum would be 0x2A instead of 0x00. If it were believed, the position shown
        // would be wrong.
        Bytes all = b;
        if (!sent) {
            // Noise, and a status reply whose checksum is wrong.
            all = {0x00, 0xFF, 0x01, 0x08, 0x87, 0, 1, 0x12, 0x34, 0, 0, 0x00};
            all.insert(all.end(), b.begin(), b.end());
        }
        for (std::uint8_t x : all) sent ? monitor.sent(&x, 1) : monitor.received(&x, 1);
    }
    // In each exchange below the reply's command byte is the request's with 0x80 added, such as
    // 0x89 for 0x09.
    void exchange(const Bytes& request, const Bytes& reply) {
        put(request, true);
        put(reply, false);
    }
    void ticks(unsigned n) { exchange(frame({0x04, 0x09, hi(n), lo(n)}), frame({0x02, 0x89})); }
    void home() { exchange(frame({0x02, 0x04}), frame({0x02, 0x84})); }
    void syncMode() { exchange(frame({0x02, 0x08}), frame({0x02, 0x88})); }
    void park(unsigned flag, unsigned t) { exchange(frame({0x05, 0x0B, flag, hi(t), lo(t)}), frame({0x02, 0x8B})); }
    void go(unsigned dir, unsigned t) { exchange(frame({0x05, 0x05, dir, hi(t), lo(t)}), frame({0x02, 0x85})); }
    void stop() { exchange(frame({0x02, 0x03}), frame({0x02, 0x83})); }
    // The reply holds seven bytes after its length byte plus the checksum, hence the length 0x08.
    // homeTicks stays 0 except where a test plays the end of the second homing.
    void status(unsigned az, unsigned position, unsigned homeTicks = 0) {
        exchange(frame({0x02, 0x07}),
                 frame({0x08, 0x87, 0, az, hi(position), lo(position), hi(homeTicks), lo(homeTicks)}));
    }
};

TEST(CalibrationFrames, TheHelperBuildsTheControllersOwnFrames) {
    // The expected bytes are written out in full, so a mistake in the helper's checksum cannot
    // hide behind itself. The second frame is a goto of 180 ticks (0x00B4), the third a park at
    // 32767.
    EXPECT_EQ(frame({0x02, 0x04}), (Bytes{0x01, 0x02, 0x04, 0xFA}));
    EXPECT_EQ(frame({0x05, 0x05, 0x01, 0x00, 0xB4}), (Bytes{0x01, 0x05, 0x05, 0x01, 0x00, 0xB4, 0x41}));
    EXPECT_EQ(frame({0x05, 0x0B, 0x01, 0x7F, 0xFF}), (Bytes{0x01, 0x05, 0x0B, 0x01, 0x7F, 0xFF, 0x71}));
}

// The whole sequence, timer event by timer event, with the frames the
// driver exchanges in each: the step, the position and the estimated
// azimuth the page is shown after every event.
TEST_F(Runner, TellsTheCalibrationsStepAndAzimuthFromTheFramesOnTheLine) {
    struct Expect {
        const char* step;
        Json position;  // null: not known yet
        Json azimuth;   // null: not told
    };
    // The same expectations hold for both kinds of line, so the noise must change nothing the page
    // is shown.
    for (const bool noisy : {false, true}) {
        SCOPED_TRACE(noisy ? "noisy line" : "clean line");
        SetUp();
        Line wire{*line, noisy};
        // Linked earlier: the driver sent its count of 1000; the field
        // shows another value, so the count on the line is what counts.
        wire.ticks(1000);
        dialog().setPropertyInt("ticksPerRev", "value", 900);
        dialog().setPropertyDouble("homePosition", "value", 15.5);
        // Runs inside the tick() that applies the click, so these frames belong to the first timer
        // event. The 32767 sent here must not replace the 1000 as the ticks per revolution. The
        // callback refers to this pass's `wire` and is set anew in each pass.
        driver.onCalibrate = [&] {
            wire.ticks(32767);
            wire.home();
        };
        ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})),
                  WebDialogRunner::PostResult::Queued);

        // One function per timer event: the frames the driver exchanges in it.
        const std::vector<std::pair<std::function<void()>, Expect>> events = {
            {[] {}, {"first-homing", nullptr, nullptr}},
            {[&] { wire.status(2, 31000); }, {"first-homing", 31000, nullptr}},
            {[&] {
                 // Four exchanges in one timer event: the page sees only where they lead, which is
                 // the move, at position 0 and thus at the home azimuth of 15.5.
                 wire.status(1, 0);  // at home: the move follows
                 wire.syncMode();
                 wire.park(1, 32767);
                 wire.go(1, 10);
             },
             {"moving", 0, 15.5}},
            {[&] { wire.status(3, 5); }, {"moving", 5, 17.3}},
            {[&] {
                 // The second homing starts with the same frame as the first. Only the move in
                 // between tells them apart, so the runner has to remember how far the sequence
                 // has come.
                 wire.status(1, 10);
                 wire.home();
             },
             {"second-homing", 10, 19.1}},
            {[&] { wire.status(2, 510); }, {"second-homing", 510, 199.1}},
        };
        for (std::size_t i = 0; i < events.size(); ++i) {
            // The frames go over the line before the timer event, so that the runner finds them
            // when it acts. The first entry is empty because its frames come from onCalibrate.
            events[i].first();
            tick();
            const Json c = runner->snapshot()["calibration"];
            ASSERT_EQ(c["running"], true) << "event " << i;
            const Json& p = c["progress"];
            const Expect& e = events[i].second;
            EXPECT_EQ(p["step"], e.step) << "event " << i;
            EXPECT_EQ(p["positionTicks"], e.position) << "event " << i;
            // During the first homing a position such as 31000 is shown but no azimuth, since the
            // position has no known relation to home yet.
            if (e.azimuth.is_null()) {
                EXPECT_TRUE(p["azimuth"].is_null()) << "event " << i << ": " << p.dump();
            } else {
                ASSERT_TRUE(p["azimuth"].is_number()) << "event " << i << ": " << p.dump();
                // The azimuth is the home position plus the ticks turned into degrees. With 1000
                // ticks per revolution, 5 ticks are 1.8 degrees and give 17.3; 510 ticks are 183.6
                // degrees and give 199.1. With the field's 900 the results would differ.
                EXPECT_NEAR(p["azimuth"].get<double>(), e.azimuth.get<double>(), 1e-9) << "event " << i;
                EXPECT_NE(p["where"].get<std::string>().find("(with 1000 ticks per revolution)"), std::string::npos)
                    << p["where"];
            }
            if (std::string(e.step) == "first-homing") {
                EXPECT_NE(p["where"].get<std::string>().find("not known until the dome reaches the home sensor"),
                          std::string::npos);
            }
        }

        // The second homing ends: the driver's finish and its sync, all in
        // one timer event, and the buttons back.
        wire.status(1, 1003, 1003);
        // The count sent after the second homing is the measured one. The go and park frames that
        // follow belong to the sync and must not take the step back to "moving".
        wire.ticks(1003);
        wire.syncMode();
        wire.park(1, 32767);
        wire.go(2, 1);
        wire.syncMode();
        wire.park(1, 1003);
        dialog().setPropertyInt("ticksPerRev", "value", 1003);
        dialog().setEnabled("pushButton", true);
        dialog().setEnabled("pushButtonOK", true);
        tick();
        const Json c = runner->snapshot()["calibration"];
        EXPECT_EQ(c["finished"], true);
        EXPECT_EQ(c["ticks"], 1003);
        const Json& p = c["progress"];
        // The last step stays readable after the calibration has finished.
        EXPECT_EQ(p["step"], "finishing");
        EXPECT_EQ(p["measuredTicks"], 1003);
        EXPECT_NE(p["stepText"].get<std::string>().find("1003 ticks per revolution"), std::string::npos);
        EXPECT_EQ(p["steps"], Json::array({"starting", "first-homing", "moving", "second-homing", "finishing"}));
        // Noise and frames with a wrong checksum are not counted as missed: the noisy pass expects
        // 0 as well.
        EXPECT_EQ(p["missedFrames"], 0);
    }
}

TEST_F(Runner, WithoutACountOnTheLineTheAzimuthComesFromTheTicksField) {
    Line wire{*line};
    // No count goes over the line before the calibration, and the 32767 sent during it is not used
    // as one, so this field is the only source left. SetUp's new monitor knows nothing of earlier
    // tests.
    dialog().setPropertyInt("ticksPerRev", "value", 720);
    driver.onCalibrate = [&] {
        wire.ticks(32767);
        wire.home();
    };
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})), WebDialogRunner::PostResult::Queued);
    tick();
    wire.status(1, 0);
    wire.syncMode();
    // The flag is 0 here and 1 in the full sequence; the move is recognised with either.
    wire.park(0, 32767);
    wire.go(1, 10);
    tick();
    wire.status(3, 180);
    tick();
    const Json p = runner->snapshot()["calibration"]["progress"];
    EXPECT_EQ(p["step"], "moving");
    EXPECT_NEAR(p["azimuth"].get<double>(), 90.0, 1e-9);  // 180 of 720 ticks from home at 0
}

TEST_F(Runner, FramesThatAreNotTheSequencesDoNotAdvanceIt) {
    struct Case {
        const char* what;
        std::function<void(Line&)> frames;  // after the first homing began
        const char* step;
    };
    // The move is a goto in direction 1 by 10 ticks, sent by the driver. The cases change the
    // distance, the direction or the side it comes from, one at a time, and none may pass for it.
    const Case cases[] = {
        {"a goto elsewhere is not the move", [](Line& w) { w.go(1, 11); }, "first-homing"},
        {"a goto the other way is not the move", [](Line& w) { w.go(2, 10); }, "first-homing"},
        {"a count sent before the second homing is not the measured one", [](Line& w) { w.ticks(1000); },
         "first-homing"},
        {"a received frame with the move's bytes is no request",
         [](Line& w) { w.put(frame({0x05, 0x05, 0x01, 0x00, 0x0A}), false); }, "first-homing"},
        {"Cancel's stop", [](Line& w) { w.stop(); }, "stopped"},
        {"after a stop nothing advances",
         [](Line& w) {
             // The goto after the stop would be the move if it came alone; a stop is final for
             // this calibration.
             w.stop();
             w.go(1, 10);
         },
         "stopped"},
    };
    for (const Case& c : cases) {
        SetUp();
        Line wire{*line};
        driver.onCalibrate = [&] {
            wire.ticks(32767);
            wire.home();
        };
        ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})),
                  WebDialogRunner::PostResult::Queued);
        // Applies the click and so starts the first homing; the case's frames have to come after
        // it to be judged against that step.
        tick();
        c.frames(wire);
        tick();
        EXPECT_EQ(runner->snapshot()["calibration"]["progress"]["step"], c.step) << c.what;
    }
}

TEST_F(Runner, ACalibrationLeftWithCancelShowsTheStop) {
    Line wire{*line};
    driver.onCalibrate = [&] {
        wire.ticks(32767);
        wire.home();
    };
    // Closing the page makes the runner click Cancel, and the driver answers that click with the
    // stop frame, all within the second tick().
    driver.onCancel = [&] { wire.stop(); };
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})), WebDialogRunner::PostResult::Queued);
    tick();
    runner->requestClose(EndReason::PageClosed);
    // The dialog ends in this event, yet the runner still takes in the stop frame, so the page's
    // last view shows the stop and not a homing under way.
    tick();
    EXPECT_EQ(runner->snapshot()["calibration"]["progress"]["step"], "stopped");
}

TEST(RunnerBeforeStart, TakesNoActionsUntilTheDialogHasStarted) {
    // Built without the fixture, as SetUp would already have called started(). The list of names
    // is all the config holds here.
    setup::RunnerConfig c;
    c.controlOrder = {"pushButton"};
    WebDialogRunner runner(c);
    std::string why;
    // The action is well formed and its control is in the list, so the answer can only come from
    // the dialog not having started.
    EXPECT_EQ(runner.post(Json::array({{{"op", "click"}, {"control", "pushButton"}}}), why),
              WebDialogRunner::PostResult::NotOpen);
    EXPECT_EQ(runner.snapshot()["state"], "starting");
    // A run may end without ever having started, for example when no dialog can be made. It goes
    // straight from "starting" to "ended", with "failed" as the reason and the result passed
    // through.
    runner.runEnded(211, "the host's dialog object is not available");
    const Json s = runner.snapshot();
    EXPECT_EQ(s["state"], "ended");
    EXPECT_EQ(s["outcome"]["reason"], "failed");
    EXPECT_EQ(s["outcome"]["result"], 211);
}

}  // namespace
