// The dialog commands with the real plug-in and its real dialog, the
// controller played by a scripted serial port: calibrate follows the
// driver's sequence to its end, a failure or a time limit leaves the
// stored geometry as it was, and debounce reports an old firmware's
// refusal by its result code.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "domectl/commands.h"
#include "host/dialog_object.h"
#include "host/driver_settings.h"
#include "host/host_services.h"
#include "host/ini_settings_store.h"
#include "host/plugin_loader.h"
#include "support/fakes.h"
#include "support/pty_pair.h"
#include "support/temp_folder.h"

using namespace rotunda::host;
using namespace rotunda::domectl;

namespace {

// A controller whose dome takes a few status polls for every azimuth
// motion, and reports `homeTicks` as its count of one revolution.
struct MovingController {
    int firmware = 5;
    int pollsPerMotion = 3;
    int homeTicks = 1234;
    bool failHoming = false;   // report an azimuth error while homing
    bool endless = false;      // motions never finish
    int answerParks = -1;      // park positions answered before the controller stops answering them; -1: all
    int moving = 0;
    fakes::Bytes operator()(const fakes::Bytes& request) {
        if (request.size() < 3) return {};
        const std::uint8_t cmd = request[2];
        if (cmd == 0x0A) return fakes::initReply(firmware);
        if (cmd == 0x04 || cmd == 0x05) moving = endless ? 1 << 30 : pollsPerMotion;
        if (cmd == 0x07) {
            int az = 1;
            if (moving > 0) {
                --moving;
                az = failHoming ? 5 : 2;
            }
            return fakes::statusReply(0, az, 10, homeTicks);
        }
        if (cmd == 0x0C && firmware < 4) return {};  // old firmware: no answer
        if (cmd == 0x0B && answerParks >= 0) {
            if (answerParks == 0) return {};
            --answerParks;
        }
        return fakes::ack(cmd);
    }
};

class DialogCommands : public ::testing::Test {
protected:
    void start(MovingController controller, std::optional<double> timeout = std::nullopt) {
        rotunda::test::writeFile(settingsPath, "[RotundaII]\nNbTicksPerRev = 500\nPortName = /dev/scripted\n");
        env->uiFolder = std::filesystem::path(ROTUNDA_PLUGIN_FILE).parent_path().string();
        env->wait = [](std::chrono::milliseconds) {};
        env->messages = [this](const std::string& t, const std::string& m) { shown.push_back(t + ": " + m); };

        HostServices services;
        auto port = std::make_unique<fakes::ScriptedSerialPort>();
        port->responder = controller;
        serial = port.get();
        auto store = std::make_unique<IniSettingsStore>(settingsPath);
        settings = store.get();
        services.serial = std::move(port);
        services.ini = std::move(store);
        services.facade = std::make_unique<HostFacade>(env, dir.path());
        services.mutex = std::make_unique<HostMutex>();
        std::string error;
        plugin = LoadedPlugin::load(ROTUNDA_PLUGIN_FILE, std::move(services), error);
        ASSERT_TRUE(plugin) << error;

        CommandOptions options;
        options.timeoutSeconds = timeout;
        session = std::make_unique<CommandSession>(
            DriverHandles{&plugin->driver(), plugin->portParams(), plugin->settingsDialog(), plugin->name()}, env,
            options, out, err);
        session->settings = settings;
        session->wait = [](std::chrono::milliseconds) {};
    }

    // The value of the last ticks-per-revolution command sent, or -1.
    int lastTicksSent() const {
        int ticks = -1;
        for (const fakes::Bytes& w : serial->writes) {
            if (w.size() >= 6 && w[2] == 0x09) ticks = w[3] << 8 | w[4];
        }
        return ticks;
    }
    std::string stored() const { return rotunda::test::readFile(settingsPath); }
    // How many requests of one command were sent.
    int sent(std::uint8_t command) const {
        int n = 0;
        for (const fakes::Bytes& w : serial->writes) n += w.size() > 2 && w[2] == command;
        return n;
    }

    rotunda::test::TempFolder dir;
    std::string settingsPath = dir.file("settings.ini");
    std::shared_ptr<DialogEnvironment> env = rotunda::host::driver::dialogEnvironment();
    std::vector<std::string> shown;
    fakes::ScriptedSerialPort* serial = nullptr;
    IniSettingsStore* settings = nullptr;
    std::unique_ptr<LoadedPlugin> plugin;
    std::ostringstream out, err;
    std::unique_ptr<CommandSession> session;
};

// OK over a link pushes the values to the controller; one it does not take
// is stored all the same, and configure says what was stored and what the
// controller refused, with the driver's message, not a bare result code.
TEST_F(DialogCommands, AfterOkWhatTheControllerRefusedIsToldBesideWhatWasStored) {
    MovingController refusing;
    refusing.answerParks = 1;  // the link's, not OK's
    start(refusing);
    session->setKeepLink(true);
    ASSERT_EQ(session->link(), ExitOk) << err.str();
    out.str("");
    EXPECT_EQ(session->configure({{"parkPosition", "20"}, {"homePosition", "5"}}), ExitFailure);
    EXPECT_NE(out.str().find("parkPosition: 20\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("homePosition: 5\n"), std::string::npos) << out.str();
    EXPECT_NE(err.str().find("error: stored in the settings file, but the controller did not take: the park position "
                             "(error "),
              std::string::npos)
        << err.str();
    EXPECT_EQ(err.str().find("error 206: a controller command or status poll failed"), std::string::npos) << err.str();
    // The driver's message box, shown as ever.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("Rotunda II settings: The controller did not take the park position : Error ", 0), 0u)
        << shown[0];
    EXPECT_NE(stored().find("ParkAzimuth = 20\n"), std::string::npos) << stored();
    EXPECT_NE(stored().find("HomeAzimuth = 5\n"), std::string::npos) << stored();

    // A controller that takes everything: no refusal, exit 0.
    shown.clear();
    start(MovingController{});
    session->setKeepLink(true);
    ASSERT_EQ(session->link(), ExitOk);
    out.str("");
    err.str("");
    EXPECT_EQ(session->configure({{"parkPosition", "30"}}), ExitOk) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(shown.empty());
}

TEST_F(DialogCommands, CalibrateRunsToTheEndAndStoresTheNewCount) {
    start(MovingController{});
    ASSERT_EQ(session->calibrate(), ExitOk) << err.str();
    EXPECT_EQ(out.str(), "calibrate: complete, 1234 ticks per revolution stored\n");
    EXPECT_NE(stored().find("NbTicksPerRev = 1234\n"), std::string::npos) << stored();
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(plugin->driver().isLinked());
}

TEST_F(DialogCommands, ACalibrationThatFailsOrIsCutShortKeepsTheStoredCount) {
    struct Case {
        const char* name;
        MovingController controller;
        std::optional<double> timeout;
        int exitCode;
        const char* error;
        int attempts;
        const char* stop;
    };
    MovingController failing;
    failing.failHoming = true;
    MovingController endless;
    endless.endless = true;
    const Case cases[] = {
        // Tried three times in all, then stopped.
        {"homing fails", failing, std::nullopt, ExitFailure,
         "error 206: a controller command or status poll failed (the calibration failed 3 times: Error homing dome", 3,
         "; abort sent, the dome stopped at "},
        // This controller ignores the abort: said so.
        {"time limit", endless, 0.05, ExitTimedOut, "error: timed out after", 1,
         "the calibration was cancelled; abort sent, but the dome was still moving at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.controller, c.timeout);
        EXPECT_EQ(session->calibrate(), c.exitCode);
        EXPECT_EQ(err.str().rfind(c.error, 0), 0u) << err.str();
        EXPECT_NE(err.str().find(c.stop), std::string::npos) << err.str();
        EXPECT_EQ(sent(0x04), c.attempts) << "homings started";
        EXPECT_GE(sent(0x03), 1) << "the abort";
        EXPECT_EQ(shown.size(), static_cast<std::size_t>(c.controller.failHoming ? c.attempts : 0));
        EXPECT_NE(stored().find("NbTicksPerRev = 500\n"), std::string::npos) << stored();
        // The controller got its count from before the calibration back.
        EXPECT_EQ(lastTicksSent(), 500);
        err.str("");
        shown.clear();
    }
}

TEST_F(DialogCommands, DebounceSendsTheChosenTimeOrReportsTheFirmwaresRefusal) {
    struct Case {
        int firmware;
        int milliseconds;
        int exitCode;
        const char* stored;  // expected line, or null when nothing is stored
    };
    for (const Case c : {Case{5, 60, ExitOk, "DebounceTime = 60"}, Case{5, 250, ExitOk, "DebounceTime = 250"},
                         Case{3, 60, ExitFailure, nullptr}, Case{5, 990, ExitUsage, nullptr}}) {
        SCOPED_TRACE(std::to_string(c.firmware) + " / " + std::to_string(c.milliseconds));
        MovingController controller;
        controller.firmware = c.firmware;
        start(controller);
        err.str("");
        EXPECT_EQ(session->debounce(c.milliseconds), c.exitCode) << err.str();
        if (c.stored) {
            EXPECT_NE(stored().find(std::string(c.stored) + "\n"), std::string::npos) << stored();
        } else {
            EXPECT_EQ(stored().find("DebounceTime"), std::string::npos) << stored();
        }
        if (c.firmware < 4) {
            EXPECT_EQ(err.str().rfind("error 3017: ", 0), 0u) << err.str();
            EXPECT_EQ(shown, std::vector<std::string>{
                                 "Rotunda II debounce time change: This is not supported by this version of the firmware"});
        }
        shown.clear();
    }
}

// debounce chooses the list entry that says its time; a time between the
// entries is no entry of the list and is refused, nothing sent or stored
// (it must not become the entry below it).
TEST_F(DialogCommands, DebounceChoosesTheEntryThatSaysItsTime) {
    struct Case {
        int milliseconds;
        int exitCode;
        int sent;  // the debounce byte the dialog sent, -1 for none
    };
    for (const Case c : {Case{20, ExitOk, 2}, Case{130, ExitOk, 13}, Case{25, ExitUsage, -1}, Case{55, ExitUsage, -1},
                         Case{255, ExitUsage, -1}, Case{0, ExitUsage, -1}}) {
        SCOPED_TRACE(c.milliseconds);
        start(MovingController{});
        err.str("");
        EXPECT_EQ(session->debounce(c.milliseconds), c.exitCode) << err.str();
        // The link sends the stored time (120 ms) first; the dialog's own comes after it.
        std::vector<int> sent;
        for (const fakes::Bytes& w : serial->writes) {
            if (w.size() >= 5 && w[2] == 0x0C) sent.push_back(w[3]);
        }
        std::vector<int> expected{12};
        if (c.sent >= 0) expected.push_back(c.sent);
        EXPECT_EQ(sent, expected);
        if (c.exitCode == ExitUsage) {
            EXPECT_EQ(err.str(), "error: the settings dialog's debounce list has no entry of " +
                                     std::to_string(c.milliseconds) + " ms (it offers 20 to 250 ms in steps of 10)\n");
            EXPECT_EQ(stored().find("DebounceTime"), std::string::npos) << stored();
        } else {
            EXPECT_NE(stored().find("DebounceTime = " + std::to_string(c.milliseconds) + "\n"), std::string::npos)
                << stored();
        }
    }
}

}  // namespace
