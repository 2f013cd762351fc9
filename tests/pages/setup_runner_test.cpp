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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/dialog_object.h"
#include "host/driver_settings.h"
#include "host/line_monitor.h"
#include "pages/setup_runner.h"

using namespace rotunda;
using pages::EndReason;
using pages::WebDialogRunner;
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
    // What the driver says to the controller on the calibrate button and on
    // Cancel, when a test plays the line.
    std::function<void()> onCalibrate, onCancel;
    void uiEvent(HxGUIExchangeInterface* x, const char* name) override {
        events.emplace_back(name);
        if (calibrates && std::string(name) == "on_pushButton_clicked") {
            x->setEnabled("pushButton", false);
            x->setEnabled("pushButtonOK", false);
            if (onCalibrate) onCalibrate();
        }
        if (onCancel && std::string(name) == "on_pushButtonCancel_clicked") onCancel();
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
    void SetUp() override { build(readUi()); }

    // A fresh dialog from this description and a runner started on it.
    void build(const std::string& description) {
        env->wait = [](std::chrono::milliseconds) {};
        env->messages = [](const std::string&, const std::string&) {};
        driver.events.clear();
        dialogObject = std::make_unique<host::DialogObject>(env, &driver);
        ASSERT_EQ(dialog().loadFromText(description), 0) << dialog().lastError();
        std::string error;
        const auto ui = host::parseUiDescription(description, error);
        ASSERT_TRUE(ui) << error;
        names.clear();
        for (const auto& control : ui->controls) names.push_back(control.name);
        pages::RunnerConfig c;
        for (const auto& control : ui->controls) c.controlOrder.push_back(control.name);
        controlCount = c.controlOrder.size();
        c.contactTimeout = std::chrono::milliseconds(10000);
        c.now = [this] { return t0 + elapsed; };
        c.stopping = [this] { return stopping; };
        c.linked = [] { return true; };
        line = std::make_shared<host::LineMonitor>();
        c.line = line;
        runner = std::make_unique<WebDialogRunner>(c);
        runner->started(dialog());
    }

    // One timer event as the modal run makes it: the driver hears
    // "on_timer", then the runner acts.
    void tick() {
        driver.uiEvent(&dialog(), "on_timer");
        runner->afterTimer(dialog());
    }

    WebDialogRunner::PostResult post(const Json& actions, std::string* why = nullptr, Json* where = nullptr) {
        std::string reason;
        const auto r = runner->post(actions, reason, where);
        if (why) *why = reason;
        return r;
    }

    // What the page shows names no control by its name or class.
    void expectUsersWords(const std::string& text) const {
        for (const std::string& name : names)
            EXPECT_EQ(text.find(name), std::string::npos) << "the control name " << name << " in: " << text;
        for (const char* cls : {"QSpinBox", "QDoubleSpinBox", "QComboBox", "QCheckBox", "QPushButton", "QRadioButton",
                                "QGroupBox", "QLabel"})
            EXPECT_EQ(text.find(cls), std::string::npos) << "the class " << cls << " in: " << text;
    }

    Json control(const std::string& name) {
        const Json s = runner->snapshot();
        for (const Json& c : s["controls"]) {
            if (c["name"] == name) return c;
        }
        return Json();
    }

    std::shared_ptr<host::DialogEnvironment> env = rotunda::host::driver::dialogEnvironment();
    StandInDriver driver;
    std::unique_ptr<host::DialogObject> dialogObject;
    std::size_t controlCount = 0;
    std::vector<std::string> names;  // every control's name
    host::DialogObject& dialog() { return *dialogObject; }
    std::unique_ptr<WebDialogRunner> runner;
    std::shared_ptr<host::LineMonitor> line;
    pages::Clock::time_point t0 = pages::Clock::now();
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
         Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 360.0}}}), "takes 0.00 to 359.99"},
        {"value below the field's range",
         Json::array({{{"op", "value"}, {"control", "parkPosition"}, {"value", -1.5}}}), "takes -1.00 to 359.99"},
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

// Every refusal the page may show names the field as the dialog does (the
// label beside it, its own text, its group's title), with its range and
// unit, and never a control's name or class; scripts find the action and
// the control's name beside the message.
TEST_F(Runner, RefusalsNameTheFieldByItsLabelWithItsRangeAndUnit) {
    struct Case {
        Json action;
        const char* says;  // the whole message
    };
    const Case cases[] = {
        {{{"op", "value"}, {"control", "homePosition"}, {"value", 360}}, "\"Home position\" takes 0.00 to 359.99 degrees"},
        {{{"op", "value"}, {"control", "homePosition"}, {"value", -0.01}},
         "\"Home position\" takes 0.00 to 359.99 degrees"},
        {{{"op", "value"}, {"control", "parkPosition"}, {"value", -1.5}},
         "\"Park position\" takes -1.00 to 359.99 degrees; -1.00 means \"Not set\""},
        {{{"op", "value"}, {"control", "ticksPerRev"}, {"value", 1000.5}},
         "\"Encoder ticks per revolution\" takes whole numbers from 1 to 65535"},
        {{{"op", "value"}, {"control", "ticksPerRev"}, {"value", 65536}},
         "\"Encoder ticks per revolution\" takes whole numbers from 1 to 65535"},
        {{{"op", "index"}, {"control", "comboBox"}, {"index", 24}}, "\"Debounce time\" has entries 0 to 23"},
        {{{"op", "check"}, {"control", "pushButton"}, {"checked", true}}, "\"Calibrate\" cannot be checked or unchecked"},
        {{{"op", "click"}, {"control", "hasShutterCtrl"}},
         "\"The dome has a shutter controlled by this driver\" is not a push button"},
        {{{"op", "value"}, {"control", "ParkedCharging"}, {"value", 1}},
         "\"Charge the shutter battery while parked\" does not hold a number"},
        {{{"op", "index"}, {"control", "groupBoxShutter"}, {"index", 0}}, "\"Shutter\" is not a list of choices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.dump());
        std::string why;
        Json where;
        ASSERT_EQ(post(Json::array({c.action}), &why, &where), WebDialogRunner::PostResult::Malformed);
        EXPECT_EQ(why, c.says);
        expectUsersWords(why);
        EXPECT_EQ(where, (Json{{"action", 1}, {"control", c.action["control"]}}));
    }
    // One of several is told by its number.
    std::string why;
    Json where;
    ASSERT_EQ(post(Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 1}},
                                {{"op", "value"}, {"control", "homePosition"}, {"value", 400}}}),
                   &why, &where),
              WebDialogRunner::PostResult::Malformed);
    EXPECT_EQ(why, "action 2: \"Home position\" takes 0.00 to 359.99 degrees");
    EXPECT_EQ(where["action"], 2);
    // A post that fits has no fault to point at.
    where = Json::object();
    ASSERT_EQ(post(Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 1}}}), &why, &where),
              WebDialogRunner::PostResult::Queued);
    EXPECT_TRUE(where.is_null()) << where.dump();

    // The snapshot gives the page the same words for the fields it checks itself.
    EXPECT_EQ(control("homePosition")["label"], "Home position");
    EXPECT_EQ(control("homePosition")["unit"], "degrees");
    EXPECT_EQ(control("homePosition")["takes"], "0.00 to 359.99 degrees");
    EXPECT_EQ(control("parkPosition")["takes"], "-1.00 to 359.99 degrees; -1.00 means \"Not set\"");
    EXPECT_EQ(control("ticksPerRev")["label"], "Encoder ticks per revolution");
    EXPECT_EQ(control("ticksPerRev")["takes"], "whole numbers from 1 to 65535");
    EXPECT_EQ(control("comboBox")["label"], "Debounce time");
    EXPECT_EQ(control("hasShutterCtrl")["label"], "The dome has a shutter controlled by this driver");
    EXPECT_EQ(control("groupBoxGeometry")["label"], "Dome geometry");
}

// Labels as a dialog may word them: a mnemonic mark and a colon are not
// shown, a unit may come from the field's suffix, and a field without any
// label is still named without its control name.
TEST_F(Runner, LabelsAreTakenAsTheDialogShowsThem) {
    std::string ui = readUi();
    auto replace = [&ui](const std::string& from, const std::string& to) {
        const auto at = ui.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        ui.replace(at, from.size(), to);
    };
    replace("<string>Home position (degrees)</string>", "<string>&amp;Home position:</string>");
    replace("<widget class=\"QSpinBox\" name=\"ticksPerRev\">",
            "<widget class=\"QSpinBox\" name=\"ticksPerRev\"><property name=\"suffix\"><string> ticks</string></property>");
    replace("<cstring>parkPosition</cstring>", "<cstring>nothing</cstring>");  // the park field loses its label
    build(ui);
    struct Case {
        const char* control;
        double value;
        const char* says;
    };
    for (const Case& c : {Case{"homePosition", 400, "\"Home position\" takes 0.00 to 359.99"},
                          Case{"ticksPerRev", 0, "\"Encoder ticks per revolution\" takes whole numbers from 1 to 65535 ticks"},
                          Case{"parkPosition", 400,
                               "a number field of the dialog takes -1.00 to 359.99; -1.00 means \"Not set\""}}) {
        std::string why;
        ASSERT_EQ(post(Json::array({{{"op", "value"}, {"control", c.control}, {"value", c.value}}}), &why),
                  WebDialogRunner::PostResult::Malformed);
        EXPECT_EQ(why, c.says);
        expectUsersWords(why);
    }
}

// An action the dialog itself refuses when it is applied is reported in
// the same words.
TEST_F(Runner, ActionsRefusedWhenAppliedAreToldInTheUsersWords) {
    dialog().setEnabled("groupBoxGeometry", false);
    dialog().setEnabled("pushButton", false);
    dialog().setEnabled("comboBox", false);
    ASSERT_EQ(post(Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 90}, {"seq", 1}},
                                {{"op", "click"}, {"control", "pushButton"}, {"seq", 2}},
                                {{"op", "index"}, {"control", "comboBox"}, {"index", 3}, {"seq", 3}}})),
              WebDialogRunner::PostResult::Queued);
    tick();
    const Json refused = runner->snapshot()["refused"];
    ASSERT_EQ(refused.size(), 3u) << refused.dump();
    EXPECT_EQ(refused[0]["reason"], "\"Home position\" cannot be changed now: it is greyed out in the dialog");
    EXPECT_EQ(refused[1]["reason"], "\"Calibrate\" cannot be pressed now: it is greyed out in the dialog");
    EXPECT_EQ(refused[2]["reason"], "\"Debounce time\" cannot be changed now: it is greyed out in the dialog");
    for (const Json& r : refused) {
        expectUsersWords(r["reason"].get<std::string>());
        EXPECT_FALSE(r["detail"].get<std::string>().empty());
    }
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
    // The page shows the reason, in the dialog's words; scripts also get
    // the dialog object's own.
    EXPECT_EQ(s["refused"][0]["reason"], "\"Set debounce time\" cannot be pressed now: it is greyed out in the dialog");
    EXPECT_NE(s["refused"][0]["detail"].get<std::string>().find("disabled"), std::string::npos);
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
             r.elapsed += std::chrono::minutes(15);
             r.runner->touch();
         },
         EndReason::TimeLimit, "open for 15 minutes"},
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
        EXPECT_EQ(runner->snapshot()["outcome"]["reason"], pages::endReasonName(c.reason)) << c.what;
        EXPECT_NE(runner->snapshot()["outcome"]["message"].get<std::string>().find(c.says), std::string::npos)
            << c.what << ": " << runner->snapshot()["outcome"].dump();
    }
}

// A page that keeps polling still gives the driver back at the time limit.
TEST_F(Runner, APageInContactHoldsTheDialogNoLongerThanTheTimeLimit) {
    while (elapsed < std::chrono::minutes(15) - std::chrono::seconds(9)) {
        elapsed += std::chrono::seconds(9);
        runner->touch();
        tick();
        ASSERT_FALSE(dialog().finished()) << "after " << elapsed.count() << " ms";
    }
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
        SetUp();
        EXPECT_FALSE(runner->leaving());
        ASSERT_EQ(post(Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 3}}})),
                  WebDialogRunner::PostResult::Queued);
        EXPECT_FALSE(runner->leaving()) << "an edit does not leave";
        ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", button}}})), WebDialogRunner::PostResult::Queued);
        EXPECT_TRUE(runner->leaving()) << button;
        tick();
        EXPECT_TRUE(dialog().finished()) << button;
        EXPECT_TRUE(runner->leaving()) << button;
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

// --- a calibration followed on the line --------------------------------------

using Bytes = std::vector<std::uint8_t>;

// A frame from its length byte on, with the start byte and the checksum.
Bytes frame(std::initializer_list<unsigned> fromLength) {
    Bytes f{0x01};
    unsigned sum = 0;
    for (unsigned b : fromLength) {
        f.push_back(static_cast<std::uint8_t>(b));
        sum += b;
    }
    f.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    return f;
}
unsigned hi(unsigned v) { return v >> 8 & 0xFF; }
unsigned lo(unsigned v) { return v & 0xFF; }

// The exchanges of the driver, as they go over the line: plainly (each
// frame in one piece), or noisily (a byte at a time, noise and a broken
// frame before every reply).
struct Line {
    host::LineMonitor& monitor;
    bool noisy = false;
    void put(const Bytes& b, bool sent) {
        if (!noisy) {
            sent ? monitor.sent(b.data(), b.size()) : monitor.received(b.data(), b.size());
            return;
        }
        Bytes all = b;
        if (!sent) {
            // Noise, and a status reply whose checksum is wrong.
            all = {0x00, 0xFF, 0x01, 0x08, 0x87, 0, 1, 0x12, 0x34, 0, 0, 0x00};
            all.insert(all.end(), b.begin(), b.end());
        }
        for (std::uint8_t x : all) sent ? monitor.sent(&x, 1) : monitor.received(&x, 1);
    }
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
    void status(unsigned az, unsigned position, unsigned homeTicks = 0) {
        exchange(frame({0x02, 0x07}),
                 frame({0x08, 0x87, 0, az, hi(position), lo(position), hi(homeTicks), lo(homeTicks)}));
    }
};

TEST(CalibrationFrames, TheHelperBuildsTheControllersOwnFrames) {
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
    for (const bool noisy : {false, true}) {
        SCOPED_TRACE(noisy ? "noisy line" : "clean line");
        SetUp();
        Line wire{*line, noisy};
        // Linked earlier: the driver sent its count of 1000; the field
        // shows another value, so the count on the line is what counts.
        wire.ticks(1000);
        dialog().setPropertyInt("ticksPerRev", "value", 900);
        dialog().setPropertyDouble("homePosition", "value", 15.5);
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
                 wire.status(1, 0);  // at home: the move follows
                 wire.syncMode();
                 wire.park(1, 32767);
                 wire.go(1, 10);
             },
             {"moving", 0, 15.5}},
            {[&] { wire.status(3, 5); }, {"moving", 5, 17.3}},
            {[&] {
                 wire.status(1, 10);
                 wire.home();
             },
             {"second-homing", 10, 19.1}},
            {[&] { wire.status(2, 510); }, {"second-homing", 510, 199.1}},
        };
        for (std::size_t i = 0; i < events.size(); ++i) {
            events[i].first();
            tick();
            const Json c = runner->snapshot()["calibration"];
            ASSERT_EQ(c["running"], true) << "event " << i;
            const Json& p = c["progress"];
            const Expect& e = events[i].second;
            EXPECT_EQ(p["step"], e.step) << "event " << i;
            // Numbered out of the steps the page lists.
            const std::map<std::string, std::string> told = {
                {"first-homing", "Step 1 of 4: turning to the home sensor"},
                {"moving", "Step 2 of 4: moving off the home sensor to tick 10"},
                {"second-homing", "Step 3 of 4: homing again, counting the ticks of one revolution"}};
            EXPECT_EQ(p["stepText"], told.at(e.step)) << "event " << i;
            EXPECT_EQ(p["stepCount"], 4);
            EXPECT_EQ(p["stepNumber"].get<int>(), std::string(e.step) == "first-homing" ? 1
                                                  : std::string(e.step) == "moving"      ? 2
                                                                                         : 3);
            EXPECT_EQ(p["positionTicks"], e.position) << "event " << i;
            if (e.azimuth.is_null()) {
                EXPECT_TRUE(p["azimuth"].is_null()) << "event " << i << ": " << p.dump();
            } else {
                ASSERT_TRUE(p["azimuth"].is_number()) << "event " << i << ": " << p.dump();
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
        EXPECT_EQ(p["step"], "finishing");
        EXPECT_EQ(p["measuredTicks"], 1003);
        EXPECT_EQ(p["stepText"], "Step 4 of 4: finishing with the controller's count of 1003 ticks per revolution");
        EXPECT_EQ(p["stepNumber"], 4);
        EXPECT_EQ(p["steps"], Json::array({"starting", "first-homing", "moving", "second-homing", "finishing"}));
        // The plan the page lists: every step but starting, in order, as many as the count says.
        ASSERT_EQ(p["plan"].size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(p["plan"][k]["step"], p["steps"][k + 1]);
            EXPECT_FALSE(p["plan"][k]["text"].get<std::string>().empty());
        }
        EXPECT_EQ(p["missedFrames"], 0);
    }
}

TEST_F(Runner, WithoutACountOnTheLineTheAzimuthComesFromTheTicksField) {
    Line wire{*line};
    dialog().setPropertyInt("ticksPerRev", "value", 720);
    driver.onCalibrate = [&] {
        wire.ticks(32767);
        wire.home();
    };
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})), WebDialogRunner::PostResult::Queued);
    tick();
    wire.status(1, 0);
    wire.syncMode();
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
    driver.onCancel = [&] { wire.stop(); };
    ASSERT_EQ(post(Json::array({{{"op", "click"}, {"control", "pushButton"}}})), WebDialogRunner::PostResult::Queued);
    tick();
    runner->requestClose(EndReason::PageClosed);
    tick();
    const Json p = runner->snapshot()["calibration"]["progress"];
    EXPECT_EQ(p["step"], "stopped");
    EXPECT_EQ(p["stepText"], "Stopped: the dome's motion was stopped");
    EXPECT_EQ(p["stepNumber"], 0);  // not a step of the list
}

TEST(RunnerBeforeStart, TakesNoActionsUntilTheDialogHasStarted) {
    pages::RunnerConfig c;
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
