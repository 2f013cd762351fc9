// The web dialog runner on its own: a dialog object built from the real
// description file, its events heard by a small stand-in driver, and the
// runner stepped by hand (started, then one afterTimer per timer event)
// with a clock the test moves. Checks what a page may post, what reaches
// the dialog and in which order, what the snapshot shows, and how the run
// is left.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dialog_object.h"
#include "setup_runner.h"

using namespace rotunda;
using setup::EndReason;
using setup::WebDialogRunner;
using Json = nlohmann::json;

namespace {

std::string readUi() {
    std::ifstream in(ROTUNDA_UI_FILE, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hears the dialog's events. On the calibrate button it acts as the driver
// does: disables the button and OK, and enables them again when told.
struct StandInDriver : HxGUIEventInterface {
    std::vector<std::string> events;
    bool calibrates = true;
    void uiEvent(HxGUIExchangeInterface* x, const char* name) override {
        events.emplace_back(name);
        if (calibrates && std::string(name) == "on_pushButton_clicked") {
            x->setEnabled("pushButton", false);
            x->setEnabled("pushButtonOK", false);
        }
    }
    std::vector<std::string> clicks() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e != "on_timer") out.push_back(e);
        }
        return out;
    }
};

class Runner : public ::testing::Test {
public:
    void SetUp() override {
        env->wait = [](std::chrono::milliseconds) {};
        env->messages = [](const std::string&, const std::string&) {};
        driver.events.clear();
        dialogObject = std::make_unique<host::DialogObject>(env, &driver);
        ASSERT_EQ(dialog().loadFromText(readUi()), 0) << dialog().lastError();
        std::string error;
        const auto ui = host::parseUiDescription(readUi(), error);
        ASSERT_TRUE(ui) << error;
        setup::RunnerConfig c;
        for (const auto& control : ui->controls) c.controlOrder.push_back(control.name);
        controlCount = c.controlOrder.size();
        c.contactTimeout = std::chrono::milliseconds(10000);
        c.now = [this] { return t0 + elapsed; };
        c.stopping = [this] { return stopping; };
        c.linked = [] { return true; };
        runner = std::make_unique<WebDialogRunner>(c);
        runner->started(dialog());
    }

    // One timer event as the modal run makes it: the driver hears
    // "on_timer", then the runner acts.
    void tick() {
        driver.uiEvent(&dialog(), "on_timer");
        runner->afterTimer(dialog());
    }

    WebDialogRunner::PostResult post(const Json& actions, std::string* why = nullptr) {
        std::string reason;
        const auto r = runner->post(actions, reason);
        if (why) *why = reason;
        return r;
    }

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
    host::DialogObject& dialog() { return *dialogObject; }
    std::unique_ptr<WebDialogRunner> runner;
    setup::Clock::time_point t0 = setup::Clock::now();
    std::chrono::milliseconds elapsed{0};
    bool stopping = false;
};

TEST_F(Runner, RefusesActionsThatDoNotFitTheDialogsControls) {
    struct Case {
        const char* what;
        Json actions;
        const char* because;  // part of the reason
    };
    Json many = Json::array();
    for (int i = 0; i < 33; ++i) many.push_back({{"op", "click"}, {"control", "pushButton"}});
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
    tick();
    // Nothing of a refused post reaches the dialog().
    EXPECT_TRUE(driver.clicks().empty());
    EXPECT_EQ(runner->snapshot()["appliedSeq"], 0);
}

TEST_F(Runner, AppliesQueuedActionsInOrderAtTheNextTimerEvent) {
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
    EXPECT_EQ(driver.clicks(), expected);
    EXPECT_FALSE(dialog().finished());
}

TEST_F(Runner, SnapshotShowsEffectiveStateEntriesTextsAndMessages) {
    dialog().setEnabled("groupBoxShutter", false);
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
    EXPECT_EQ(s["controls"].size(), controlCount);
    ASSERT_EQ(s["messages"].size(), 1u);
    EXPECT_EQ(s["messages"][0]["seq"], 1);
    EXPECT_EQ(s["messages"][0]["text"], "<b>not</b> supported");  // as text; the page never reads it as markup
}

TEST_F(Runner, ActionOnADisabledControlIsReportedAsRefusedAndTheRestStillApply) {
    dialog().setEnabled("pushButton_2", false);
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton_2"}, {"seq", 4}},
                                {{"op", "value"}, {"control", "homePosition"}, {"value", 90}, {"seq", 5}}})),
              WebDialogRunner::PostResult::Queued);
    tick();
    const Json s = runner->snapshot();
    ASSERT_EQ(s["refused"].size(), 1u);
    EXPECT_EQ(s["refused"][0]["control"], "pushButton_2");
    EXPECT_EQ(s["refused"][0]["seq"], 4);
    EXPECT_NE(s["refused"][0]["reason"].get<std::string>().find("disabled"), std::string::npos);
    EXPECT_DOUBLE_EQ(control("homePosition")["value"].get<double>(), 90.0);
    EXPECT_EQ(s["appliedSeq"], 5);
    EXPECT_TRUE(driver.clicks().empty());
}

TEST_F(Runner, OkLeavesTheDialogAcceptedAndDropsWhatFollows) {
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButtonOK"}},
                                {{"op", "value"}, {"control", "homePosition"}, {"value", 45}}})),
              WebDialogRunner::PostResult::Queued);
    tick();
    EXPECT_TRUE(dialog().finished());
    EXPECT_EQ(runner->endReason(), EndReason::Accepted);
    EXPECT_DOUBLE_EQ(control("homePosition")["value"].get<double>(), 0.0);
    EXPECT_EQ(runner->snapshot()["state"], "closing");
    std::string why;
    EXPECT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButtonCancel"}}}), &why),
              WebDialogRunner::PostResult::Ended);
    runner->runEnded(0, "");
    const Json s = runner->snapshot();
    EXPECT_EQ(s["state"], "ended");
    EXPECT_EQ(s["outcome"]["reason"], "ok");
    EXPECT_EQ(s["outcome"]["stored"], true);
}

TEST_F(Runner, OkWhoseStoringFailsIsNotReportedAsStored) {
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
        std::function<void(Runner&)> cause;
        EndReason reason;
    };
    const Case cases[] = {
        {"Cancel pressed",
         [](Runner& r) { r.post(Json::array({{{"op", "click"}, {"control", "pushButtonCancel"}}})); },
         EndReason::Cancelled},
        {"page closed", [](Runner& r) { r.runner->requestClose(EndReason::PageClosed); }, EndReason::PageClosed},
        {"server stopping", [](Runner& r) { r.stopping = true; }, EndReason::Stopping},
        {"page silent past the timeout",
         [](Runner& r) { r.elapsed += std::chrono::milliseconds(10001); }, EndReason::NoContact},
    };
    for (const Case& c : cases) {
        stopping = false;
        elapsed = std::chrono::milliseconds(0);
        SetUp();  // a fresh dialog and runner
        c.cause(*this);
        tick();
        EXPECT_TRUE(dialog().finished()) << c.what;
        EXPECT_EQ(runner->endReason(), c.reason) << c.what;
        EXPECT_EQ(driver.clicks(), std::vector<std::string>{"on_pushButtonCancel_clicked"}) << c.what;
        runner->runEnded(0, "");
        EXPECT_EQ(runner->snapshot()["outcome"]["stored"], false) << c.what;
        EXPECT_EQ(runner->snapshot()["outcome"]["reason"], setup::endReasonName(c.reason)) << c.what;
    }
}

TEST_F(Runner, ContactWithinTheTimeoutKeepsTheDialogOpen) {
    for (int i = 0; i < 5; ++i) {
        elapsed += std::chrono::milliseconds(9000);
        runner->touch();  // a poll of the page
        tick();
        ASSERT_FALSE(dialog().finished()) << "after " << elapsed.count() << " ms";
    }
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
    dialog().messageBox("Rotunda II Calibrate", "Error homing dome while calibrating : Error 206");
    dialog().setEnabled("pushButton", true);
    dialog().setEnabled("pushButtonOK", true);
    tick();
    const Json c = runner->snapshot()["calibration"];
    EXPECT_EQ(c["finished"], true);
    EXPECT_EQ(c["failed"], true);
}

TEST_F(Runner, AClickThatStartsNothingIsNoCalibration) {
    driver.calibrates = false;  // an unlinked driver ignores the button
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})), WebDialogRunner::PostResult::Queued);
    tick();
    EXPECT_EQ(runner->snapshot()["calibration"]["running"], false);
    EXPECT_EQ(runner->snapshot()["calibration"]["finished"], false);
}

TEST(RunnerBeforeStart, TakesNoActionsUntilTheDialogHasStarted) {
    setup::RunnerConfig c;
    c.controlOrder = {"pushButton"};
    WebDialogRunner runner(c);
    std::string why;
    EXPECT_EQ(runner.post(Json::array({{{"op", "click"}, {"control", "pushButton"}}}), why),
              WebDialogRunner::PostResult::NotOpen);
    EXPECT_EQ(runner.snapshot()["state"], "starting");
    runner.runEnded(211, "the host's dialog object is not available");
    const Json s = runner.snapshot();
    EXPECT_EQ(s["state"], "ended");
    EXPECT_EQ(s["outcome"]["reason"], "failed");
    EXPECT_EQ(s["outcome"]["result"], 211);
}

}  // namespace
