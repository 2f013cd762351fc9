// Dialog events: the three-step calibration driven by timer events, its
// failures, the Cancel button, the timer's shutter-option handling and the
// debounce-time button. Everything runs inside the dialog's modal run, as
// the host delivers the events, against a scripted controller.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/hxdome.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

namespace {

using Rig = fakes::DriverRig<HxDome>;
using fakes::request;
using fakes::ScriptedDialog;

// The frames written out in hex show the layout: a 01 start byte, a length counting what follows
// it, the command, its data and a checksum that brings the sum of everything after the start byte
// to a multiple of 256. Here 02 + 07 + F7 = 0x100.
const std::string status = "01 02 07 F7";
const std::string findHome = "01 02 04 FA";
const std::string syncMode = "01 02 08 F6";
// Tick counts travel high byte first: 7F FF is 32767, and the 01 68 in the next frame is 360.
const std::string setTicks32767 = request(0x09, {0x7F, 0xFF});
const std::string setTicks360 = "01 04 09 01 68 8A";
const std::string setPark32767 = "01 05 0B 01 7F FF 71";       // flag 1 (park position only)
const std::string gotoTick10 = request(0x05, {0x01, 0x00, 0x0A});
const std::string gotoTick1Back = "01 05 05 02 00 01 F3";
const std::string abortAz = "01 02 03 FB";
const std::string abortShutter = "01 03 06 07 F0";

enum Step { None, Homing, Moving, Rehoming };

// Folds the driver's three step flags into one value the tests can compare. The flags are added up
// first because the chain of ifs alone would return at the first one set and hide a second.
Step step(const HxDome& d) {
    int n = d.calibrationHoming() + d.calibrationMoving() + d.calibrationRehoming();
    if (n > 1) return static_cast<Step>(-1);
    if (d.calibrationHoming()) return Homing;
    if (d.calibrationMoving()) return Moving;
    if (d.calibrationRehoming()) return Rehoming;
    return None;
}

// One event of a scripted calibration: the controller's azimuth status for
// it, the event, and what must follow.
struct Event {
    const char* what;
    std::function<void(ScriptedDialog&)> deliver;
    // Set in the scripted controller before the event is delivered, since the event's own status
    // poll reads it.
    int azimuthStatus;
    // The complete traffic of this one event, in order. An empty list means that the event must
    // send nothing.
    std::vector<std::string> frames;
    Step after;
    // What the controller class says of itself, separate from the driver's step: in the full run
    // it is true only during the second homing, not during the first homing or the move.
    bool calibrating;
};

// These two give a button press and a timer event the same signature, so that one table can hold
// both as its deliver function.
void click(ScriptedDialog& d) { d.click("pushButton"); }
void tick(ScriptedDialog& d) { d.timer(); }

struct FullRunCase {
    const char* name;
    // A reported 0 is not taken as a count: the run must then end with 360 ticks in the driver,
    // the dialog and the store.
    int reported;       // second count the controller reports at the end
    int ticksPerRev;    // what the controller takes
    // The last two data bytes are the ticks, high byte first: three quarters of 720 is 540,
    // 0x021C, and three quarters of 360 is 270, 0x010E.
    std::string finalSyncPark;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const FullRunCase& c, std::ostream* out) { *out << c.name; }

// The last step syncs to the home field, edited to 90 during the run: with
// N ticks per revolution the set-park carries 270 degrees' worth of ticks.
const FullRunCase fullRunCases[] = {
    {"count 720", 720, 720, request(0x0B, {0x01, 0x02, 0x1C})},   // 540 ticks
    {"count 0 means 360", 0, 360, request(0x0B, {0x01, 0x01, 0x0E})},  // 270 ticks
};

class FullCalibration : public ::testing::TestWithParam<FullRunCase> {};

// Plays the whole calibration one event at a time. After each event it checks the frames sent, the
// step flag, the calibrating flag, the lock and the buttons, so a failure names the event that
// went wrong.
TEST_P(FullCalibration, StepByStepThroughTimerEvents) {
    const auto& c = GetParam();
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    // Splits the count into high and low byte: 720 is 0x02D0 and goes out as 02 D0.
    const std::string setTicksReported = request(0x09, {static_cast<std::uint8_t>(c.ticksPerRev >> 8),
                                                        static_cast<std::uint8_t>(c.ticksPerRev & 0xFF)});
    // Azimuth status 4 ends a homing and 1 ends the move, while 2 and 3 keep the current step
    // waiting with nothing but a status poll sent. At the end the new count goes out before the
    // last set-park, whose ticks are worked out from it; the set-park between them still carries
    // 32767 in both cases.
    const std::vector<Event> events{
        {"calibrate", click, 1, {setTicks32767, findHome}, Homing, false},
        {"first homing running", tick, 2, {status}, Homing, false},
        {"first homing done", tick, 4, {status, syncMode, setPark32767, gotoTick10}, Moving, false},
        {"move running", tick, 3, {status}, Moving, false},
        {"move running", tick, 2, {status}, Moving, false},
        {"move done", tick, 1, {status, findHome}, Rehoming, true},
        {"second homing running", tick, 2, {status}, Rehoming, true},
        {"second homing done", tick, 4,
         {status, setTicksReported, syncMode, setPark32767, gotoTick1Back, syncMode, c.finalSyncPark}, None, false},
        {"nothing running", tick, 4, {}, None, false},
    };
    const int locksInRun = rig.mutex->locks + 1;  // the link's, then the run's
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.setCheckedState("hasShutterCtrl", true);
        for (const auto& e : events) {
            SCOPED_TRACE(e.what);
            // The edit comes after the calibration has started and before its last step, so the
            // result shows that the home field is read when the second homing ends, not remembered
            // from the button press.
            if (std::string(e.what) == "second homing running") dlg.setValueDouble("homePosition", 90.0);
            rig.controller.azimuth = e.azimuthStatus;
            rig.controller.homeTicks = c.reported;
            // Drops the frames of the event before, so that the comparison below sees this event
            // alone.
            rig.forgetTraffic();
            e.deliver(dlg);
            EXPECT_EQ(rig.frames(), e.frames);
            EXPECT_EQ(step(d), e.after);
            EXPECT_EQ(d.rotunda().isCalibrating(), e.calibrating);
            // Events take no lock of their own; the run holds it.
            EXPECT_EQ(rig.mutex->locks, locksInRun);
            EXPECT_EQ(rig.mutex->depth, 1);
            if (e.after != None) {
                // Both buttons stay disabled for as long as a step is under way, and come back
                // only with the event that finishes the last one.
                EXPECT_FALSE(dlg.enabledState("pushButton"));
                EXPECT_FALSE(dlg.enabledState("pushButtonOK"));
            }
        }
        EXPECT_TRUE(dlg.enabledState("pushButton"));
        EXPECT_TRUE(dlg.enabledState("pushButtonOK"));
        // The field must show the count before the run returns, because OK stores what the dialog
        // holds.
        EXPECT_EQ(dlg.valueInt("ticksPerRev"), c.ticksPerRev);
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_TRUE(rig.dialog.messages.empty());
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), c.ticksPerRev);
    // The dome was synchronised to the edited home field, then OK stored
    // the new count.
    EXPECT_DOUBLE_EQ(d.rotunda().getSyncOffset(), 90.0);
    EXPECT_EQ(rig.ini->get("NbTicksPerRev"), std::to_string(c.ticksPerRev));
    EXPECT_EQ(rig.ini->get("HomeAzimuth"), "90");
}

INSTANTIATE_TEST_SUITE_P(Calibration, FullCalibration, ::testing::ValuesIn(fullRunCases),
                         [](const auto& info) { return fakes::caseName(info); });

// Pins the order of the dialog calls in the finishing event, which the full run does not look at:
// it compares only the frames and the resulting states.
TEST(Calibration, LastStepUpdatesTheDialogInOrder) {
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.controller.homeTicks = 720;
    std::vector<std::string> last;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.setCheckedState("hasShutterCtrl", true);
        dlg.click("pushButton");
        dlg.timer();  // first homing done
        dlg.timer();  // move done
        // Marks the end of the call log, so that callsSince returns only what the finishing event
        // adds.
        const std::size_t mark = dlg.calls.size();
        dlg.timer();  // second homing done
        last = dlg.callsSince(mark);
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    // The first five calls are the shutter-option handling that an idle timer event makes as well.
    // Then the buttons are enabled, the new count is written to its field, and the home field is
    // read last.
    const std::vector<std::string> expected{"isChecked hasShutterCtrl",
                                            "setEnabled openUpperShutterOnly 1",
                                            "setEnabled isRoolOffRoof 1",
                                            "setEnabled groupBoxShutter 1",
                                            "setEnabled radioButtonShutterAnyAz 1",
                                            "setEnabled pushButton 1",
                                            "setEnabled pushButtonOK 1",
                                            "setPropertyInt ticksPerRev.value 720",
                                            "propertyDouble homePosition.value"};
    EXPECT_EQ(last, expected);
}

// --- failures --------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // Also tells which step fails: 0 is the first homing, 1 the move and 2 the second homing.
    int stepsDone;          // completed steps before the failing test
    // A valid status reply that reports azimuth 5 must end the same way as a reply that does not
    // fit the poll: both give 206 in the message.
    bool azimuthError;      // status AZ 5 instead of a wrong reply
    std::string message;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const FailureCase failureCases[] = {
    {"first homing, bad reply", 0, false, "Error homing dome while calibrating : Error 206"},
    {"first homing, azimuth error", 0, true, "Error homing dome while calibrating : Error 206"},
    {"move, bad reply", 1, false, "Error moving dome while calibrating : Error 206"},
    {"second homing, bad reply", 2, false, "Error on 2nd homing dome while calibrating : Error 206"},
    {"second homing, azimuth error", 2, true, "Error on 2nd homing dome while calibrating : Error 206"},
};

class CalibrationFailure : public ::testing::TestWithParam<FailureCase> {};

// Fails each step of the calibration in turn. Whatever the step and the kind of failure, the
// outcome must be the same apart from the message text: old count back, buttons enabled, no flag
// left.
TEST_P(CalibrationFailure, MessageRestoresButtonsAndClearsEverything) {
    const auto& c = GetParam();
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.dialog.pressOK = false;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.setCheckedState("hasShutterCtrl", true);
        dlg.click("pushButton");
        // Each timer event completes one step here, so the loop stops right before the event that
        // has to fail.
        for (int i = 0; i < c.stepsDone; ++i) dlg.timer();
        // A failed ASSERT leaves only this script, not the test; the modal run still returns and
        // the check after it still runs.
        ASSERT_TRUE(dlg.messages.empty());
        if (c.azimuthError) {
            rig.controller.azimuth = 5;
        } else {
            // Only the status poll, command 0x07, gets the frame that does not answer it.
            // Returning nullopt leaves every other request to the scripted controller, so the
            // count pushed back afterwards is answered normally.
            rig.respond = [](const fakes::Bytes& r) -> std::optional<fakes::Bytes> {
                if (r.size() > 2 && r[2] == 0x07) return fakes::frame(0x88);
                return std::nullopt;
            };
        }
        rig.forgetTraffic();
        dlg.timer();
        // No reconnection; the count from before the button goes back.
        EXPECT_EQ(rig.frames(), (std::vector<std::string>{status, setTicks360}));
        EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 360);
        // The count also guards the index into messages on the next lines.
        ASSERT_EQ(dlg.messages.size(), 1u);
        EXPECT_EQ(dlg.messages[0].title, "Rotunda II Calibrate");
        EXPECT_EQ(dlg.messages[0].text, c.message);
        EXPECT_TRUE(dlg.enabledState("pushButton"));
        EXPECT_TRUE(dlg.enabledState("pushButtonOK"));
        EXPECT_EQ(step(d), None);
        EXPECT_FALSE(d.rotunda().isCalibrating());
        // The next timer event does nothing more.
        rig.forgetTraffic();
        // With the step flag cleared, a further timer event must neither poll the controller nor
        // show the message a second time.
        dlg.timer();
        EXPECT_TRUE(rig.frames().empty());
        EXPECT_EQ(dlg.messages.size(), 1u);
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calibration, CalibrationFailure, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return fakes::caseName(info); });

// A calibration that does not finish leaves the count from before the
// calibrate button, in the driver and in the controller (pushed again), so
// that a goto and a re-link use it; and a later ordinary find-home cannot
// "finish" it with whatever count the controller then reports.
struct UnfinishedCase {
    const char* name;
    int stepsDone;  // 0: in the first homing, 1: in the move, 2: in the second homing
    // Gets the rig as well as the dialog, because some endings work by changing what the
    // controller answers.
    std::function<void(Rig&, ScriptedDialog&)> end;
    bool ok;
    // What the dialog's modal run returns. The driver must hand it on unchanged, as the row with 3
    // checks, and still put the count back.
    int execResult;
    // Empty means that the ending sends nothing itself; the test then looks for the restored count
    // in what is sent after the script has returned.
    std::vector<std::string> endFrames;  // what the end itself sends, during the run
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const UnfinishedCase& c, std::ostream* out) { *out << c.name; }

// 0x03E8 is 1000. It differs from 360, the count without a stored setting, and from 32767, the
// count during a calibration, so neither can pass for the restored one.
const std::string setTicks1000 = request(0x09, {0x03, 0xE8});
void cancel(Rig&, ScriptedDialog& dlg) { dlg.click("pushButtonCancel"); }
void homingFails(Rig& rig, ScriptedDialog& dlg) {
    rig.controller.azimuth = 5;
    dlg.timer();
}
// This responder stays in place when the script ends, so the test has to remove it before it uses
// the controller again.
void statusFails(Rig& rig, ScriptedDialog& dlg) {
    rig.respond = [](const fakes::Bytes& r) -> std::optional<fakes::Bytes> {
        if (r.size() > 2 && r[2] == 0x07) return fakes::frame(0x88);
        return std::nullopt;
    };
    dlg.timer();
}
void nothing(Rig&, ScriptedDialog&) {}

// Cancel aborts both motions before it pushes the old count, while a failed step pushes the count
// straight after the status poll that failed.
const UnfinishedCase unfinishedCases[] = {
    {"cancel in the first homing", 0, cancel, false, 0, {abortAz, abortShutter, setTicks1000}},
    {"cancel in the move", 1, cancel, false, 0, {abortAz, abortShutter, setTicks1000}},
    {"cancel in the second homing", 2, cancel, false, 0, {abortAz, abortShutter, setTicks1000}},
    {"first homing fails", 0, homingFails, false, 0, {status, setTicks1000}},
    {"move fails", 1, statusFails, false, 0, {status, setTicks1000}},
    {"second homing fails", 2, homingFails, false, 0, {status, setTicks1000}},
    // The run ends without the finish: the count goes back as it ends.
    {"dialog left without Cancel's event", 1, nothing, false, 0, {}},
    {"dialog closed with OK in the second homing", 2, nothing, true, 0, {}},
    {"dialog run fails in the second homing", 2, nothing, false, 3, {}},
};

class UnfinishedCalibration : public ::testing::TestWithParam<UnfinishedCase> {};

// Breaks a calibration off at a chosen step, then checks the old count in each place it matters:
// the driver, the frames sent, a later goto, a later find-home and a new link.
TEST_P(UnfinishedCalibration, TheCountFromBeforeTheButtonComesBack) {
    const auto& c = GetParam();
    Rig rig;
    rig.ini->set("NbTicksPerRev", "1000");
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.dialog.pressOK = c.ok;
    rig.dialog.execResult = c.execResult;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.setCheckedState("hasShutterCtrl", true);
        // Status 2 keeps a homing unfinished. The blocks below switch to the status that completes
        // a step just for the timer event that should see it, then back to 2.
        rig.controller.azimuth = 2;  // the first homing runs
        dlg.click("pushButton");
        if (c.stepsDone > 0) {
            rig.controller.azimuth = 4;
            dlg.timer();  // first homing done, the move starts
            rig.controller.azimuth = 2;
        }
        if (c.stepsDone > 1) {
            rig.controller.azimuth = 1;
            dlg.timer();  // move done, second homing started
            rig.controller.azimuth = 2;
            dlg.timer();  // second homing running
            // The second homing must really be counting here, otherwise the later check that the
            // flag is cleared would prove nothing.
            ASSERT_TRUE(d.rotunda().isCalibrating());
        }
        // The calibrate button has replaced the stored 1000, so finding 1000 again later means
        // that it was put back, not that it never changed.
        ASSERT_EQ(d.rotunda().getNbTicksPerRev(), 32767);
        rig.forgetTraffic();
        c.end(rig, dlg);
        EXPECT_EQ(rig.frames(), c.endFrames);
        // Clears what the ending sent, so that the frames read after the run are those sent once
        // the script had returned.
        rig.forgetTraffic();
    };
    EXPECT_EQ(d.execModalSettingsDialog(), c.execResult);
    if (c.endFrames.empty()) {
        // Pushed as the run ended (and by OK, from the field it filled).
        const std::vector<std::string> sent = rig.frames();
        // Stops the test before front() is called on an empty vector.
        ASSERT_FALSE(sent.empty());
        // Only the first frame is fixed, because a run closed with OK may push more settings after
        // it.
        EXPECT_EQ(sent.front(), setTicks1000);
    }
    // Removes the responder left by a failing status poll; otherwise the polls below would be
    // given its wrong reply too.
    rig.respond = nullptr;
    EXPECT_FALSE(d.rotunda().isCalibrating());
    EXPECT_EQ(step(d), None);
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 1000);

    // A goto to 90 degrees is tick 250 of 1000, not 8192 of 32767.
    rig.controller.azimuth = 1;
    // From position 0 the goto to 90 degrees carries 00 FA, 250 ticks, with the same leading 01 as
    // the ten-tick move of the calibration.
    rig.controller.position = 0;
    bool complete = false;
    ASSERT_EQ(d.dapiIsGotoComplete(&complete), 0);
    rig.forgetTraffic();
    EXPECT_EQ(d.dapiGotoAzEl(90.0, 0.0), 0);
    EXPECT_EQ(rig.frames(), std::vector<std::string>{request(0x05, {0x01, 0x00, 0xFA})});

    // The host homes the dome; the controller reports some count.
    rig.controller.azimuth = 4;
    // One off the real count, so that taking it over by mistake would show in the check below.
    rig.controller.homeTicks = 999;
    rig.forgetTraffic();
    EXPECT_EQ(d.dapiFindHome(), 0);
    EXPECT_EQ(d.dapiIsFindHomeComplete(&complete), 0);
    EXPECT_TRUE(complete);
    // No set-ticks frame follows the poll: this homing is not treated as the end of the
    // calibration given up before.
    EXPECT_EQ(rig.frames(), (std::vector<std::string>{findHome, status}));
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 1000);

    // A re-link pushes the same count.
    EXPECT_EQ(d.terminateLink(), 0);
    rig.forgetTraffic();
    ASSERT_EQ(d.establishLink(), 0);
    const std::vector<std::string> linkFrames = rig.frames();
    // Guards the index below: the count is the second frame of a link.
    ASSERT_GE(linkFrames.size(), 2u);
    EXPECT_EQ(linkFrames[1], setTicks1000);
}

INSTANTIATE_TEST_SUITE_P(Calibration, UnfinishedCalibration, ::testing::ValuesIn(unfinishedCases),
                         [](const auto& info) { return fakes::caseName(info); });

// A count measured to its end stays, even when the dialog is then left
// with Cancel: it is what the controller counted.
TEST(Calibration, AFinishedCountIsKeptOnCancel) {
    Rig rig;
    rig.ini->set("NbTicksPerRev", "1000");
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.controller.homeTicks = 720;
    rig.dialog.pressOK = false;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.setCheckedState("hasShutterCtrl", true);
        dlg.click("pushButton");
        dlg.timer(3);  // both homings and the move done at once
        ASSERT_EQ(step(d), None);
        rig.forgetTraffic();
        dlg.click("pushButtonCancel");
        EXPECT_EQ(rig.frames(), (std::vector<std::string>{abortAz, abortShutter}));
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 720);
    // The new count lives on in the driver only; leaving with Cancel writes nothing to the store.
    EXPECT_TRUE(rig.ini->writes.empty());
}

// Opens the dialog twice on the same driver. The first run is left in the middle of a homing, and
// the second must start with no step, so that its first timer event sends nothing.
TEST(Calibration, ReopeningTheDialogClearsTheStepFlags) {
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.controller.azimuth = 2;  // the homing never ends
    rig.dialog.pressOK = false;
    // Read inside the run, because the flags are already cleared when it returns. It starts as
    // None, and atStart below as Homing, so that a script that never ran would fail the checks.
    Step inRun = None;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.click("pushButton");
        inRun = step(d);
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_EQ(inRun, Homing);
    // The run's end abandoned it.
    EXPECT_EQ(step(d), None);
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 360);

    Step atStart = Homing;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        atStart = step(d);
        rig.forgetTraffic();
        dlg.timer();
        EXPECT_TRUE(rig.frames().empty());
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_EQ(atStart, None);
}

// --- timer, buttons and other events ---------------------------------------------

struct TimerCase {
    const char* name;
    bool linked;
    bool checked;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const TimerCase& c, std::ostream* out) { *out << c.name; }

class Timer : public ::testing::TestWithParam<TimerCase> {};

// An idle timer event only carries the check box over to the other shutter controls and into the
// driver. It does so linked or not, and without a frame to the controller.
TEST_P(Timer, FollowsTheShutterCheckBoxWithoutControllerCalls) {
    const auto& c = GetParam();
    Rig rig;
    rig.ini->set("ShutterCtrl", c.checked ? "0" : "1");  // start from the other state
    HxDome& d = rig.make();
    if (c.linked) {
        ASSERT_EQ(rig.link(), 0);
    }
    rig.dialog.pressOK = false;
    std::vector<std::string> calls;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.setCheckedState("hasShutterCtrl", c.checked);
        // The parked-charging control is not one of those that follow the check box, so its state
        // has to be the same before and after the event.
        const bool chargingEnabled = dlg.enabledState("ParkedCharging");
        const std::size_t mark = dlg.calls.size();
        dlg.timer();
        calls = dlg.callsSince(mark);
        EXPECT_EQ(dlg.enabledState("ParkedCharging"), chargingEnabled);
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    const std::string on = c.checked ? "1" : "0";
    const std::vector<std::string> expected{"isChecked hasShutterCtrl", "setEnabled openUpperShutterOnly " + on,
                                            "setEnabled isRoolOffRoof " + on, "setEnabled groupBoxShutter " + on,
                                            "setEnabled radioButtonShutterAnyAz " + on};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(rig.frames().empty());
    // Kept even though the dialog was cancelled.
    EXPECT_EQ(d.shutterControl(), c.checked);
    EXPECT_TRUE(rig.ini->writes.empty());
}

INSTANTIATE_TEST_SUITE_P(Events, Timer,
                         ::testing::Values(TimerCase{"linked, checked", true, true},
                                           TimerCase{"linked, unchecked", true, false},
                                           TimerCase{"not linked, checked", false, true},
                                           TimerCase{"not linked, unchecked", false, false}),
                         [](const auto& info) { return fakes::caseName(info); });

// Cuts the link in the middle of the first homing. Timer events then neither poll nor advance nor
// drop the step, which stays Homing for the rest of the script.
TEST(Events, TimerWhileNotLinkedDoesNoCalibrationStep) {
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.dialog.pressOK = false;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.click("pushButton");
        ASSERT_EQ(step(d), Homing);
        d.terminateLink();
        rig.forgetTraffic();
        dlg.timer(3);
        EXPECT_TRUE(rig.frames().empty());
        EXPECT_EQ(step(d), Homing);
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
}

// Without a link the calibrate and debounce buttons return before they touch the dialog or send a
// frame. Cancel is the exception, since its aborts go out regardless.
TEST(Events, ButtonsDoNothingWhileNotLinkedAndCancelStillAborts) {
    Rig rig;
    HxDome& d = rig.make();
    rig.dialog.pressOK = false;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        const std::size_t mark = dlg.calls.size();
        dlg.click("pushButton");
        dlg.click("pushButton_2");
        EXPECT_TRUE(dlg.callsSince(mark).empty());
        EXPECT_TRUE(rig.frames().empty());
        EXPECT_EQ(step(d), None);
        dlg.click("pushButtonCancel");
        EXPECT_EQ(rig.frames(), (std::vector<std::string>{abortAz, abortShutter}));
        // Still measured from the first mark, so this covers all three buttons: Cancel makes no
        // dialog call either.
        EXPECT_TRUE(dlg.callsSince(mark).empty());
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 360);
    EXPECT_TRUE(rig.ini->writes.empty());
}

// Event names must match exactly: another case, a trailing space or a missing suffix is enough to
// be ignored. The OK button's own event is ignored too, so what OK stores depends on how the run
// ends.
TEST(Events, UnknownEventsAreIgnored) {
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.dialog.pressOK = false;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        const std::size_t mark = dlg.calls.size();
        for (const char* e : {"ON_TIMER", "on_timer ", "on_pushButton_3_clicked", "on_pushButtonOK_clicked",
                              "on_pushButton", "", "on_pushbutton_clicked"})
            dlg.send(e);
        // Called directly to pass a null event name, then a null dialog with a valid name; both
        // must return without effect.
        d.uiEvent(&dlg, nullptr);
        d.uiEvent(nullptr, "on_timer");
        EXPECT_TRUE(dlg.callsSince(mark).empty());
        EXPECT_TRUE(rig.frames().empty());
        EXPECT_EQ(step(d), None);
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
}

// --- debounce button ----------------------------------------------------------------

struct DebounceCase {
    const char* name;
    int firmware;
    // The request carries the index plus 2, in units of 10 ms: index 5 sends 07 for 70 ms, and
    // index 10 sends 0C for 120 ms.
    int index;
    // Returning nullopt leaves the request to the scripted controller, while an empty byte vector
    // is an answer of no bytes, which the driver sees as silence.
    std::function<std::optional<fakes::Bytes>(const fakes::Bytes&)> reply;  // for the 0x0C request
    std::optional<fakes::ScriptedSerialPort::WriteFault> writeFault;
    std::vector<std::string> frames;
    // Without a value nothing may be written, so a refused or failed change leaves the store as it
    // was.
    std::optional<std::string> stored;
    // 120 is also the time the driver starts with, so in the 120 ms case it is the frame and the
    // stored value that show the change.
    int debounceAfter;
    std::optional<std::string> message;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const DebounceCase& c, std::ostream* out) { *out << c.name; }

std::optional<fakes::Bytes> healthy(const fakes::Bytes&) { return std::nullopt; }

// Firmware 3 is refused before anything is sent. The other failures send the request once and end
// the message with the result code. The bad-checksum reply ends in 00, where 02 + 8C would need 72
// to reach 0x100.
const DebounceCase debounceCases[] = {
    {"accepted 70 ms", 5, 5, healthy, {}, {request(0x0C, {0x07})}, "70", 70, {}},
    {"index 0 is 20 ms", 4, 0, healthy, {}, {request(0x0C, {0x02})}, "20", 20, {}},
    {"index 10 is 120 ms", 5, 10, healthy, {}, {"01 03 0C 0C E5"}, "120", 120, {}},
    {"firmware 3 refuses", 3, 5, healthy, {}, {}, {}, 120, "This is not supported by this version of the firmware"},
    {"wrong reply", 5, 5, [](const fakes::Bytes&) -> std::optional<fakes::Bytes> { return fakes::ack(0x0B); }, {},
     {request(0x0C, {0x07})}, {}, 120, "Error setting the new debounce time : 2"},
    {"bad checksum", 5, 5,
     [](const fakes::Bytes&) -> std::optional<fakes::Bytes> { return fakes::Bytes{0x01, 0x02, 0x8C, 0x00}; }, {},
     {request(0x0C, {0x07})}, {}, 120, "Error setting the new debounce time : -4"},
    {"silence", 5, 5, [](const fakes::Bytes&) -> std::optional<fakes::Bytes> { return fakes::Bytes{}; }, {},
     {request(0x0C, {0x07})}, {}, 120, "Error setting the new debounce time : 1"},
    {"write fails", 5, 5, healthy, fakes::ScriptedSerialPort::WriteFault{1, 0, false},
     {request(0x0C, {0x07})}, {}, 120, "Error setting the new debounce time : 206"},
};

class Debounce : public ::testing::TestWithParam<DebounceCase> {};

// Sends one debounce change through the button. The driver's value and the store may change only
// when the controller accepts it; otherwise a single message tells why.
TEST_P(Debounce, SendsStoresOrReports) {
    const auto& c = GetParam();
    Rig rig;
    rig.controller.firmware = c.firmware;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.dialog.pressOK = false;  // what is accepted is stored even on Cancel
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.setIndex("comboBox", c.index);
        // Installed once the link is up and limited to command 0x0C, so that a row's reply touches
        // only the exchange under test.
        rig.respond = [&](const fakes::Bytes& r) -> std::optional<fakes::Bytes> {
            if (r.size() > 2 && r[2] == 0x0C) return c.reply(r);
            return std::nullopt;
        };
        // Queued right before the click, so that the fault is met by the debounce request and not
        // by the writes of the link.
        if (c.writeFault) rig.port->writeFaults.push_back(*c.writeFault);
        dlg.click("pushButton_2");
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_EQ(rig.frames(), c.frames);
    EXPECT_EQ(rig.ini->get("DebounceTime"), c.stored);
    EXPECT_EQ(rig.ini->writes.size(), c.stored ? 1u : 0u);
    EXPECT_EQ(d.rotunda().getDebounceTime(), c.debounceAfter);
    if (c.message) {
        ASSERT_EQ(rig.dialog.messages.size(), 1u);
        EXPECT_EQ(rig.dialog.messages[0].title, "Rotunda II debounce time change");
        EXPECT_EQ(rig.dialog.messages[0].text, *c.message);
    } else {
        EXPECT_TRUE(rig.dialog.messages.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Events, Debounce, ::testing::ValuesIn(debounceCases),
                         [](const auto& info) { return fakes::caseName(info); });

// Index 3 is 50 ms. With no store to write to, the accepted time still takes effect in the driver,
// and the user gets no message.
TEST(Debounce, AcceptedWithoutAStoreWritesNothing) {
    Rig rig;
    Rig::Absent absent;
    absent.ini = true;
    HxDome& d = rig.make(absent);
    ASSERT_EQ(rig.link(), 0);
    rig.dialog.pressOK = false;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        dlg.setIndex("comboBox", 3);
        dlg.click("pushButton_2");
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_EQ(d.rotunda().getDebounceTime(), 50);
    EXPECT_TRUE(rig.dialog.messages.empty());
}

}  // namespace
