// Dialog object tests against the plug-in's real dialog description: it
// loads, a copy without any one needed control is refused, controls keep
// their state as the widgets would, and the modal run delivers timer and
// click events to the driver's event interface while a runner acts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/dialog_object.h"
#include "host/driver_settings.h"
#include "host/host_services.h"
#include "support/pty_pair.h"
#include "support/temp_folder.h"

using namespace rotunda::host;

namespace {

// The fixture loads straight from this file's folder, while the DialogLoad tests write altered
// copies of its text into a folder of their own.
const std::string kUiPath = ROTUNDA_UI_FILE;

// Reads the file anew on each call, so a test can edit the string it gets without affecting any
// other.
std::string uiText() { return rotunda::test::readFile(kUiPath); }

// Records every event the dialog delivers; may act on one.
class RecordingEvents : public HxGUIEventInterface {
public:
    std::vector<std::string> events;
    // Runs after the name has been recorded, so the list is already complete up to the current
    // event when the callback acts on the exchange. It may stay empty.
    std::function<void(HxGUIExchangeInterface*, const std::string&)> onEvent;
    void uiEvent(HxGUIExchangeInterface* exchange, const char* name) override {
        events.emplace_back(name);
        if (onEvent) onEvent(exchange, name);
    }
};

// A runner made of a function called after every timer event.
class ScriptRunner : public DialogRunner {
public:
    // Optional, unlike onTimer: started() checks it before the call.
    std::function<void(DialogSession&)> onStart;
    // Must be set before a run that reaches a timer event, because afterTimer() calls it unchecked
    // and an empty std::function throws std::bad_function_call.
    std::function<void(DialogSession&)> onTimer;
    void started(DialogSession& d) override {
        if (onStart) onStart(d);
    }
    void afterTimer(DialogSession& d) override { onTimer(d); }
};

// The environment points back into the fixture: its message callback captures this and its runner
// is a bare pointer to the member. The dialog is declared after env, events, runner and shown, so
// it is destroyed before them.
class DialogTest : public ::testing::Test {
protected:
    // The dialog member already exists when this runs. It shares env by pointer, so what is set
    // here still reaches it, and the load has to come last because it needs uiFolder. A fatal
    // failure here makes gtest skip the test body.
    void SetUp() override {
        env->uiFolder = std::filesystem::path(kUiPath).parent_path().string();
        env->wait = [](std::chrono::milliseconds) {};  // timer events back to back
        // Title and text are joined as "title: text", the form in which the tests compare shown.
        env->messages = [this](const std::string& t, const std::string& m) { shown.emplace_back(t + ": " + m); };
        env->runner = &runner;
        ASSERT_EQ(dialog.loadUserInterface("rotundaII.ui", 5, 0), 0) << env->lastError;
    }
    std::shared_ptr<DialogEnvironment> env = rotunda::host::driver::dialogEnvironment();
    RecordingEvents events;
    ScriptRunner runner;
    std::vector<std::string> shown;
    DialogObject dialog{env, &events};
    HostString str;
};

// Checks the loaded description itself, before any setter has run, so a failure here points to the
// .ui file or its parsing and not to the dialog's behaviour.
TEST_F(DialogTest, LoadsTheControlsWithTheirInitialState) {
    ASSERT_NE(dialog.exchangeInterface(), nullptr);
    const UiControl* combo = dialog.control("comboBox");
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->widgetClass, "QComboBox");
    // Fatal because entry 10 is read below; with 11 entries the last index needed is 10, and 10 *
    // 10 + 20 gives 120 ms.
    ASSERT_GE(combo->items.size(), 11u);
    EXPECT_EQ(combo->items[0], "20 ms");
    EXPECT_EQ(combo->items[10], "120 ms");  // entry i stands for i * 10 + 20 ms
    const UiControl* ticks = dialog.control("ticksPerRev");
    ASSERT_NE(ticks, nullptr);
    EXPECT_TRUE(ticks->numeric && ticks->integral);
    // Together with the next check this requires the field's range to take in everything from 360
    // to 32767.
    EXPECT_LE(ticks->minimum, 360);
    EXPECT_GE(ticks->maximum, 32767);  // the calibration's working count must fit
    const UiControl* park = dialog.control("parkPosition");
    ASSERT_NE(park, nullptr);
    EXPECT_LE(park->minimum, -1.0);    // -1 means no park position
    // The two radio buttons start as one checked, one not.
    EXPECT_NE(dialog.isChecked("radioButtonShutterAnyAz"), dialog.isChecked("radioButtonShutterPark"));
    // Controls inside a group box know their parent.
    EXPECT_EQ(dialog.control("ParkedCharging")->parent, "groupBoxShutter");
}

// Each round breaks exactly one name in an otherwise complete description, so the refusal and the
// name in lastError can only come from that one control.
TEST(DialogLoad, RefusesADescriptionWithoutAnyNeededControl) {
    const char* needed[] = {"hasShutterCtrl", "groupBoxShutter", "openUpperShutterOnly", "isRoolOffRoof",
                            "radioButtonShutterAnyAz", "radioButtonShutterPark", "ParkedCharging", "pushButton",
                            "comboBox", "pushButton_2", "ticksPerRev", "homePosition", "parkPosition",
                            "pushButtonOK", "pushButtonCancel"};
    rotunda::test::TempFolder dir;
    auto env = rotunda::host::driver::dialogEnvironment();
    env->uiFolder = dir.path();
    for (const char* name : needed) {
        SCOPED_TRACE(name);
        // Starts from the full text again in every round; otherwise the renames would pile up and
        // a later round could be refused for an earlier name.
        std::string text = uiText();
        // The closing quote is part of the search text. Without it, looking for pushButton could
        // stop at pushButtonOK or pushButton_2 and rename the wrong control.
        const std::string attribute = std::string("name=\"") + name + "\"";
        const std::size_t at = text.find(attribute);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, attribute.size(), std::string("name=\"") + name + "Renamed\"");
        rotunda::test::writeFile(dir.file("rotundaII.ui"), text);
        DialogObject d(env, nullptr);
        EXPECT_EQ(d.loadUserInterface("rotundaII.ui", 5, 0), DialogObject::UiIncomplete);
        EXPECT_EQ(d.exchangeInterface(), nullptr);
        EXPECT_NE(env->lastError.find(name), std::string::npos) << env->lastError;
    }
    // The unchanged copy loads.
    rotunda::test::writeFile(dir.file("rotundaII.ui"), uiText());
    // Uses the same environment as the refused loads, which shows that an earlier failure does not
    // stop a later dialog from loading.
    DialogObject d(env, nullptr);
    EXPECT_EQ(d.loadUserInterface("rotundaII.ui", 5, 0), 0) << env->lastError;
}

// Separates three kinds of refusal: UiMissing when no file may be opened under the name asked for,
// UiMalformed when the content is not a dialog description, and UiIncomplete when it parses but a
// needed control does not fit.
TEST(DialogLoad, RefusesWhatIsNotAUsableDescription) {
    rotunda::test::TempFolder dir;
    std::string wrongKind = uiText();
    // 16 is the length of the text searched for, quotes included. Only the first spin box becomes
    // a label. If the text were not found, replace() would throw std::out_of_range, so the case
    // cannot pass on an unaltered copy.
    wrongKind.replace(wrongKind.find("class=\"QSpinBox\""), 16, "class=\"QLabel\"");
    std::string notAPair = uiText();
    const std::string member = "<string notr=\"true\">buttonGroupShutterOperation</string>";
    // Changes only the first mention of the group, so the description no longer puts both radio
    // buttons in one group.
    notAPair.replace(notAPair.find(member), member.size(), "<string notr=\"true\">otherGroup</string>");
    struct Case {
        // Used for the trace only; the file written and the name asked for are separate fields, so
        // a case can ask for something that was never written.
        const char* name;
        const char* file;     // written to the folder unless null
        std::string text;
        const char* asked;    // the name passed to loadUserInterface
        int expected;
    };
    const Case cases[] = {
        {"missing file", nullptr, "", "rotundaII.ui", DialogObject::UiMissing},
        {"no name", nullptr, "", "", DialogObject::UiMissing},
        {"outside the folder", nullptr, "", "../rotundaII.ui", DialogObject::UiMissing},
        {"absolute path", nullptr, "", "/etc/passwd", DialogObject::UiMissing},
        {"not XML", "rotundaII.ui", "this is not xml <", "rotundaII.ui", DialogObject::UiMalformed},
        {"truncated", "rotundaII.ui", uiText().substr(0, 2000), "rotundaII.ui", DialogObject::UiMalformed},
        {"other root", "rotundaII.ui", "<html><widget class=\"QCheckBox\" name=\"x\"/></html>", "rotundaII.ui",
         DialogObject::UiMalformed},
        {"empty ui", "rotundaII.ui", "<ui version=\"4.0\"/>", "rotundaII.ui", DialogObject::UiMalformed},
        {"field of the wrong kind", "rotundaII.ui", wrongKind, "rotundaII.ui", DialogObject::UiIncomplete},
        {"radio buttons not one pair", "rotundaII.ui", notAPair, "rotundaII.ui", DialogObject::UiIncomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote, so a case with a null file really finds none,
        // whatever the order of the table. Removing a file that does not exist is not an error.
        std::filesystem::remove(dir.file("rotundaII.ui"));
        if (c.file) rotunda::test::writeFile(dir.file(c.file), c.text);
        auto env = rotunda::host::driver::dialogEnvironment();
        env->uiFolder = dir.path();
        DialogObject d(env, nullptr);
        EXPECT_EQ(d.loadUserInterface(c.asked, 5, 0), c.expected);
        EXPECT_FALSE(env->lastError.empty());
        EXPECT_EQ(d.exchangeInterface(), nullptr);
        // Starts as true so that the false expected below proves exec() wrote it even though it
        // refused to run.
        bool ok = true;
        EXPECT_EQ(d.exec(ok), DialogObject::NotLoaded);
        EXPECT_FALSE(ok);
    }
    // No environment, no event receiver and no name: the load must return an error instead of
    // following a null pointer.
    DialogObject none(nullptr, nullptr);
    EXPECT_NE(none.loadUserInterface(nullptr, 5, 0), 0);
}

// The pair always has exactly one button checked, so unchecking one has to check the other.
TEST_F(DialogTest, RadioButtonsOfThePairCheckOneAtATime) {
    struct Step {
        const char* control;
        int checked;
        int anyAz, park;  // expected afterwards
    };
    // The steps run in order on one dialog and each builds on the state before it. The fourth
    // repeats the third to show that a request that changes nothing still returns 0 and does not
    // flip the pair back.
    const Step steps[] = {
        {"radioButtonShutterPark", 1, 0, 1},
        {"radioButtonShutterAnyAz", 1, 1, 0},
        {"radioButtonShutterAnyAz", 0, 0, 1},  // unchecking one of the pair checks the other
        {"radioButtonShutterAnyAz", 0, 0, 1},  // already unchecked: nothing changes
        {"radioButtonShutterPark", 0, 1, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.control) + " -> " + std::to_string(s.checked));
        EXPECT_EQ(dialog.setChecked(s.control, s.checked), 0);
        EXPECT_EQ(dialog.isChecked("radioButtonShutterAnyAz"), s.anyAz);
        EXPECT_EQ(dialog.isChecked("radioButtonShutterPark"), s.park);
    }
    // Check boxes are independent of each other.
    EXPECT_EQ(dialog.setChecked("openUpperShutterOnly", 1), 0);
    EXPECT_EQ(dialog.setChecked("isRoolOffRoof", 1), 0);
    EXPECT_EQ(dialog.isChecked("openUpperShutterOnly"), 1);
    EXPECT_EQ(dialog.isChecked("isRoolOffRoof"), 1);
    // The user unchecks a radio button by choosing the other one.
    EXPECT_EQ(dialog.userSetChecked("radioButtonShutterPark", true), 0);
    // The last step of the table left this button checked, so the 0 here is the effect of the
    // user's choice of the other one.
    EXPECT_EQ(dialog.isChecked("radioButtonShutterAnyAz"), 0);
}

TEST_F(DialogTest, UnknownControlsAreRefusedWithoutTouchingOutputs) {
    // Besides a plain unknown name these are an empty one, one that differs from ticksPerRev only
    // in case, and one that differs from an existing name only in its last digit. Names must match
    // exactly.
    const char* names[] = {"noSuchControl", "", "ticksperrev", "pushButton_3"};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        // The three outputs start with values that no call here would produce, so the checks at
        // the end of the loop notice any write by a refused getter.
        int i = 77;
        double d = 7.5;
        HostString s;
        s.assign("untouched");
        EXPECT_NE(dialog.setText(n, "x"), 0);
        EXPECT_NE(dialog.text(n, s), 0);
        EXPECT_NE(dialog.setEnabled(n, true), 0);
        // Getters without an error code answer with a neutral value instead: false, -1 or 0. A
        // caller therefore cannot tell an unknown check box from an unchecked one by isChecked()
        // alone.
        EXPECT_FALSE(dialog.isEnabled(n));
        EXPECT_NE(dialog.setCurrentIndex(n, 1), 0);
        EXPECT_EQ(dialog.currentIndex(n), -1);
        EXPECT_NE(dialog.setChecked(n, 1), 0);
        EXPECT_EQ(dialog.isChecked(n), 0);
        EXPECT_NE(dialog.setPropertyInt(n, "value", 1), 0);
        EXPECT_NE(dialog.propertyInt(n, "value", i), 0);
        EXPECT_NE(dialog.setPropertyDouble(n, "value", 1.0), 0);
        EXPECT_NE(dialog.propertyDouble(n, "value", d), 0);
        EXPECT_NE(dialog.setPropertyString(n, "text", "x"), 0);
        EXPECT_NE(dialog.propertyString(n, "text", s), 0);
        EXPECT_NE(dialog.userClick(n), 0);
        EXPECT_NE(dialog.userSetChecked(n, true), 0);
        EXPECT_EQ(i, 77);
        EXPECT_EQ(d, 7.5);
        EXPECT_EQ(s.str(), "untouched");
    }
    EXPECT_NE(dialog.setChecked(nullptr, 1), 0);
    // From here on the control exists but the request does not suit it: a null or unknown
    // property, or an operation meant for another kind of control.
    EXPECT_NE(dialog.setPropertyInt("ticksPerRev", nullptr, 1), 0);
    EXPECT_NE(dialog.setChecked("comboBox", 1), 0);  // a list cannot be checked
    EXPECT_NE(dialog.setCurrentIndex("ticksPerRev", 1), 0);
    int i = 5;
    EXPECT_NE(dialog.propertyInt("ticksPerRev", "noSuchProperty", i), 0);
    EXPECT_EQ(i, 5);
}

// What the driver puts in comes back exactly, in range or not, so that OK
// gives back a stored value nobody touched; a user's entry is checked
// against the range and takes the field's decimals.
TEST_F(DialogTest, NumericFieldsKeepWhatTheProgramPutsInAndCheckTheUsersEntry) {
    // Several values lie outside what a user may enter, such as 0 ticks or a home position of 400.
    // The program's setter must store them all the same.
    struct Case {
        const char* control;
        double set;
    };
    const Case cases[] = {
        {"ticksPerRev", 360},        {"ticksPerRev", 32767},   {"ticksPerRev", 0},      {"ticksPerRev", 1e12},
        {"homePosition", 12.345},    {"homePosition", 12.346}, {"homePosition", 400},   {"homePosition", -5},
        {"homePosition", 0.1 + 0.2}, {"parkPosition", -1},     {"parkPosition", 180.5}, {"homePosition", -0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + std::to_string(c.set));
        ASSERT_EQ(dialog.setPropertyDouble(c.control, "value", c.set), 0);
        double back = 7;
        ASSERT_EQ(dialog.propertyDouble(c.control, "value", back), 0);
        // Compares the bytes because == would take -0.0 for 0.0. It also demands that 0.1 + 0.2
        // comes back without being rounded to the field's decimals.
        EXPECT_EQ(std::memcmp(&back, &c.set, sizeof back), 0) << back;
    }
    ASSERT_EQ(dialog.setPropertyInt("ticksPerRev", "value", 1234), 0);
    int ticks = 0;
    ASSERT_EQ(dialog.propertyInt("ticksPerRev", "value", ticks), 0);
    EXPECT_EQ(ticks, 1234);
    // Range is not checked for the program's values, but a value that is not finite is still
    // refused.
    for (const double bad : {std::nan(""), HUGE_VAL})
        EXPECT_NE(dialog.setPropertyDouble("homePosition", "value", bad), 0);
    // A value finer than the field shows is shown in full.
    ASSERT_EQ(dialog.setPropertyDouble("homePosition", "value", 12.345), 0);
    HostString shown;
    ASSERT_EQ(dialog.text("homePosition", shown), 0);
    EXPECT_EQ(shown.str(), "12.345");

    // kept is read only when taken is true; for a refused entry the 0 in the table is a filler and
    // 99 is expected instead.
    struct UserCase {
        const char* control;
        double entry;
        bool taken;
        double kept;
    };
    // The entries show the rules of a user's input: 12.346 is rounded to two decimals and kept as
    // 12.35, 10.5 is refused by a whole-number field, and 360 is already too large for the home
    // position.
    const UserCase entries[] = {
        {"ticksPerRev", 720, true, 720},  {"ticksPerRev", 0, false, 0},          {"ticksPerRev", 10.5, false, 0},
        {"ticksPerRev", 65536, false, 0}, {"homePosition", 12.346, true, 12.35}, {"homePosition", -5, false, 0},
        {"homePosition", 360, false, 0},  {"parkPosition", -1, true, -1},        {"parkPosition", -1.5, false, 0},
    };
    for (const UserCase& u : entries) {
        SCOPED_TRACE(std::string(u.control) + " entry " + std::to_string(u.entry));
        // Puts a known value in before every entry. 99 is none of the kept values, so an accepted
        // entry and a refused one cannot be confused.
        ASSERT_EQ(dialog.setPropertyDouble(u.control, "value", 99), 0);
        EXPECT_EQ(dialog.userSetValue(u.control, u.entry) == 0, u.taken) << dialog.lastError();
        EXPECT_DOUBLE_EQ(dialog.control(u.control)->value, u.taken ? u.kept : 99) << "a refused entry changes nothing";
    }
    EXPECT_NE(dialog.userSetValue("ticksPerRev", 0), 0);
    EXPECT_NE(dialog.lastError().find("1 to 65535"), std::string::npos) << dialog.lastError();
}

// The program's setter accepts an index out of range with 0 and clears the selection, while the
// user's setter refuses it, since a user can only pick an entry that is there.
TEST_F(DialogTest, ListIndexOutOfRangeLeavesNoEntry) {
    struct Case {
        int index;
        int expected;
        const char* text;
    };
    for (const Case& c : {Case{10, 10, "120 ms"}, Case{0, 0, "20 ms"}, Case{-1, -1, ""}, Case{99, -1, ""},
                          Case{-5, -1, ""}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(dialog.setCurrentIndex("comboBox", c.index), 0);
        EXPECT_EQ(dialog.currentIndex("comboBox"), c.expected);
        // str is shared by all cases. After "20 ms" the next case expects an empty text, so text()
        // has to overwrite the old content even when no entry is selected.
        ASSERT_EQ(dialog.text("comboBox", str), 0);
        EXPECT_EQ(str.str(), c.text);
    }
    EXPECT_NE(dialog.userSetCurrentIndex("comboBox", 99), 0);
}

TEST_F(DialogTest, AControlInsideADisabledOneCountsAsDisabled) {
    // Sets the control's own state to enabled first, so the false read below can come only from
    // its group box.
    ASSERT_EQ(dialog.setEnabled("ParkedCharging", true), 0);
    ASSERT_EQ(dialog.setEnabled("groupBoxShutter", false), 0);
    EXPECT_FALSE(dialog.isEnabled("ParkedCharging"));
    EXPECT_EQ(dialog.userSetChecked("ParkedCharging", true), DialogObject::Disabled);
    EXPECT_EQ(dialog.isChecked("ParkedCharging"), 0);
    // Enabling the group box is enough to bring the control back: its own state was kept while the
    // parent was disabled.
    ASSERT_EQ(dialog.setEnabled("groupBoxShutter", true), 0);
    EXPECT_TRUE(dialog.isEnabled("ParkedCharging"));
    EXPECT_EQ(dialog.userSetChecked("ParkedCharging", true), 0);
    EXPECT_EQ(dialog.isChecked("ParkedCharging"), 1);
}

TEST_F(DialogTest, TheModalRunDeliversTimerAndClickEvents) {
    struct Case {
        const char* name;
        const char* leaveWith;
        bool pressedOK;
        const char* lastEvent;
    };
    for (const Case c : {Case{"OK", "pushButtonOK", true, "on_pushButtonOK_clicked"},
                         Case{"Cancel", "pushButtonCancel", false, "on_pushButtonCancel_clicked"}}) {
        SCOPED_TRACE(c.name);
        // Both cases record into the same object, so the first run's events must go before the
        // second is compared.
        events.events.clear();
        // This click happens in started(), before the first timer event, which is why its event
        // leads the expected list.
        runner.onStart = [](DialogSession& d) { EXPECT_EQ(d.userClick("pushButton"), 0); };
        runner.onTimer = [&](DialogSession& d) {
            // afterTimer() runs once the event has been delivered and counted, so the click comes
            // after the third on_timer. The exact list below also shows that no fourth one
            // follows.
            if (d.timerEvents() == 3) {
                EXPECT_EQ(d.userClick(c.leaveWith), 0);
            }
        };
        // Starts as the opposite of the expected answer, so a run that never wrote it would fail.
        bool pressedOK = !c.pressedOK;
        ASSERT_EQ(dialog.exec(pressedOK), 0);
        EXPECT_EQ(pressedOK, c.pressedOK);
        const std::vector<std::string> expected = {"on_pushButton_clicked", "on_timer", "on_timer", "on_timer",
                                                   c.lastEvent};
        EXPECT_EQ(events.events, expected);
        // The second case gets a new dialog on the same environment, with its timer count starting
        // afresh. A new object has nothing loaded, so the description must be loaded again before
        // exec().
        dialog = DialogObject(env, &events);
        ASSERT_EQ(dialog.loadUserInterface("rotundaII.ui", 5, 0), 0);
    }
}

TEST_F(DialogTest, TheDriverActsThroughTheExchangeDuringEvents) {
    // The driver disables the calibrate button when clicked and shows a
    // message a few timer events later, then enables it again.
    events.onEvent = [](HxGUIExchangeInterface* x, const std::string& name) {
        // Static because the lambda captures nothing and the count must last between events. The
        // click sets it back to 0, so the fourth timer event after the click is the one that
        // enables the buttons.
        static int timers = 0;
        if (name == "on_pushButton_clicked") {
            timers = 0;
            x->setEnabled("pushButton", false);
            x->setEnabled("pushButtonOK", false);
        }
        if (name == "on_timer" && ++timers == 4) {
            x->setEnabled("pushButton", true);
            x->setEnabled("pushButtonOK", true);
            x->messageBox("Rotunda II Calibrate", "done");
        }
    };
    std::vector<bool> okEnabledSeen;
    runner.onStart = [](DialogSession& d) { ASSERT_EQ(d.userClick("pushButton"), 0); };
    runner.onTimer = [&](DialogSession& d) {
        // The driver's handler for this timer event has already run. Events 1 to 3 therefore
        // record false, and event 4, in which the handler enables OK, records true.
        okEnabledSeen.push_back(d.isEffectivelyEnabled("pushButtonOK"));
        // Clicking a disabled button does nothing.
        if (!d.isEffectivelyEnabled("pushButtonOK")) {
            EXPECT_EQ(d.userClick("pushButtonOK"), DialogObject::Disabled);
        } else {
            // Accepted only on the fourth event, and it ends the run; that is why okEnabledSeen
            // has exactly four values.
            EXPECT_EQ(d.userClick("pushButtonOK"), 0);
        }
    };
    bool pressedOK = false;
    ASSERT_EQ(dialog.exec(pressedOK), 0);
    EXPECT_TRUE(pressedOK);
    EXPECT_EQ(okEnabledSeen, (std::vector<bool>{false, false, false, true}));
    // One messageBox() call must show up in two places: in the dialog's own list as title and
    // text, and through the environment's callback in shown.
    ASSERT_EQ(dialog.messages().size(), 1u);
    EXPECT_EQ(dialog.messages()[0].first, "Rotunda II Calibrate");
    EXPECT_EQ(shown, (std::vector<std::string>{"Rotunda II Calibrate: done"}));
    // The three clicks refused as Disabled must not have reached the driver, which leaves the one
    // accepted click.
    EXPECT_EQ(std::count(events.events.begin(), events.events.end(), "on_pushButtonOK_clicked"), 1);
}

TEST_F(DialogTest, NoRunnerNoRun) {
    // The description is already loaded, so the missing runner is the only reason left for
    // refusing. No event may be delivered in that case.
    env->runner = nullptr;
    bool pressedOK = true;
    EXPECT_EQ(dialog.exec(pressedOK), DialogObject::NoRunner);
    EXPECT_FALSE(pressedOK);
    EXPECT_TRUE(events.events.empty());
}

// Follows a dialog through the facade's command interface: the third argument is the place where
// creation puts the pointer and from which release takes it.
TEST(Facade, CreatesAndReleasesDialogObjects) {
    auto env = rotunda::host::driver::dialogEnvironment();
    HostFacade facade(env, "/tmp");
    RecordingEvents events;
    DialogUiInterface* dialog = nullptr;
    ASSERT_EQ(facade.doCommand(hx::FacadeCreateModalDialog, static_cast<HxGUIEventInterface*>(&events),
                               reinterpret_cast<void**>(&dialog)),
              0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(facade.liveDialogs(), 1u);
    // The dialog sends its events to the interface given at creation.
    env->uiFolder = std::filesystem::path(kUiPath).parent_path().string();
    ASSERT_EQ(dialog->loadUserInterface("rotundaII.ui", 5, 0), 0);
    // The facade hands out only the loading interface; the runner's side is reached by a cast
    // across to another base of the same object, which yields null if the object does not have it.
    auto* session = dynamic_cast<DialogSession*>(dialog);
    ASSERT_NE(session, nullptr);
    // The click is delivered at once, without a modal run.
    EXPECT_EQ(session->userClick("pushButton_2"), 0);
    EXPECT_EQ(events.events, std::vector<std::string>{"on_pushButton_2_clicked"});

    // Release clears the place; a pointer it did not make is refused.
    DialogUiInterface* stranger = reinterpret_cast<DialogUiInterface*>(&events);
    EXPECT_NE(facade.doCommand(hx::FacadeReleaseModalDialog, nullptr, reinterpret_cast<void**>(&stranger)), 0);
    ASSERT_EQ(facade.doCommand(hx::FacadeReleaseModalDialog, nullptr, reinterpret_cast<void**>(&dialog)), 0);
    EXPECT_EQ(dialog, nullptr);
    EXPECT_EQ(facade.liveDialogs(), 0u);
    // The place was cleared by the release above, so a second release finds a null pointer and
    // reports an error instead of freeing the object twice.
    EXPECT_NE(facade.doCommand(hx::FacadeReleaseModalDialog, nullptr, reinterpret_cast<void**>(&dialog)), 0);
    // Creation without a place for the result must fail, as the caller could never get at the
    // dialog or release it.
    EXPECT_NE(facade.doCommand(hx::FacadeCreateModalDialog, nullptr, nullptr), 0);
    void* out = nullptr;
    EXPECT_EQ(facade.doCommand(7, nullptr, &out), HostFacade::UnknownCommand);
    // One never released goes with the facade (the sanitizer build checks).
    ASSERT_EQ(facade.doCommand(hx::FacadeCreateModalDialog, nullptr, &out), 0);
}

// Misuse is reported as a nonzero result and leaves the state as it was, so isLocked() is checked
// again after the refused calls.
TEST(HostMutex, RefusesMisuseInsteadOfDeadlocking) {
    HostMutex m;
    EXPECT_NE(m.unlock(), 0);  // not held
    ASSERT_EQ(m.lock(), 0);
    EXPECT_TRUE(m.isLocked());
    EXPECT_NE(m.lock(), 0);    // held by this thread already
    // Starts at 0, the value for success, so the check fails if the other thread's result is not
    // stored. join() comes before the read, so the variable needs no lock.
    int otherUnlock = 0;
    std::thread([&] { otherUnlock = m.unlock(); }).join();
    EXPECT_NE(otherUnlock, 0);  // only the holder unlocks
    EXPECT_TRUE(m.isLocked());
    ASSERT_EQ(m.unlock(), 0);
    EXPECT_FALSE(m.isLocked());
    // Here success is expected, so it starts at a value that is not 0. The thread releases the
    // mutex itself because only the holder can.
    int otherLock = -1;
    std::thread([&] {
        otherLock = m.lock();
        m.unlock();
    }).join();
    EXPECT_EQ(otherLock, 0);
}

}  // namespace
