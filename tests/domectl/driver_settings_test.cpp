// What the host knows of the driver's stored settings, held against the
// real plug-in: for each stored text, the value the host says applies is
// the one the driver shows in its dialog and pushes to the controller. And
// the settings dialog as the host runs it: one OK is one write, a stored
// text the driver could not use survives an OK that did not touch it, and
// a user's own entry replaces it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// Records the fields the driver filled in, then leaves with Cancel.
class FieldReader : public DialogRunner {
public:
    void started(DialogSession& d) override {
        ticks = d.control("ticksPerRev")->value;
        home = d.control("homePosition")->value;
        park = d.control("parkPosition")->value;
        shutter = d.control("hasShutterCtrl")->checked;
        d.finish(false);
    }
    void afterTimer(DialogSession& d) override { d.finish(false); }
    double ticks = 0, home = 0, park = 0;
    bool shutter = false;
};

// The real plug-in over a settings file, its controller played by a
// scripted port.
class RealDriver {
public:
    explicit RealDriver(const std::string& settingsText) {
        rotunda::test::writeFile(path, settingsText);
        env->uiFolder = std::filesystem::path(ROTUNDA_PLUGIN_FILE).parent_path().string();
        env->wait = [](std::chrono::milliseconds) {};
        env->messages = [](const std::string&, const std::string&) {};
        HostServices services;
        auto port = std::make_unique<fakes::ScriptedSerialPort>();
        port->responder = fakes::HealthyController{};
        serial = port.get();
        auto store = std::make_unique<IniSettingsStore>(path);
        settings = store.get();
        services.serial = std::move(port);
        services.facade = std::make_unique<HostFacade>(env, dir.path(), settings);
        services.ini = std::move(store);
        services.mutex = std::make_unique<HostMutex>();
        std::string error;
        plugin = LoadedPlugin::load(ROTUNDA_PLUGIN_FILE, std::move(services), error);
        EXPECT_TRUE(plugin) << error;
    }

    FieldReader fields() {
        FieldReader reader;
        env->runner = &reader;
        EXPECT_EQ(plugin->settingsDialog()->execModalSettingsDialog(), 0) << env->lastError;
        env->runner = nullptr;
        return reader;
    }
    // The 16-bit value (or the byte) of the last request of a command sent.
    std::optional<int> lastSent(std::uint8_t command) const {
        std::optional<int> v;
        for (const fakes::Bytes& w : serial->writes) {
            if (w.size() < 5 || w[2] != command) continue;
            v = command == 0x0C ? w[3] : (w[3] << 8 | w[4]);
        }
        return v;
    }
    std::unique_ptr<CommandSession> session(std::ostream& out, std::ostream& err) {
        auto s = std::make_unique<CommandSession>(
            DriverHandles{&plugin->driver(), plugin->portParams(), plugin->settingsDialog(), plugin->name()}, env,
            CommandOptions{}, out, err);
        s->settings = settings;
        s->wait = [](std::chrono::milliseconds) {};
        return s;
    }

    rotunda::test::TempFolder dir;
    std::string path = dir.file("settings.ini");
    std::shared_ptr<DialogEnvironment> env = rotunda::host::driver::dialogEnvironment();
    fakes::ScriptedSerialPort* serial = nullptr;
    IniSettingsStore* settings = nullptr;
    std::unique_ptr<LoadedPlugin> plugin;
};

struct StoredText {
    const char* key;
    const char* text;
    driver::LoadedSetting::State state;
};
// Shown by its key and text in test listings.
void PrintTo(const StoredText& s, std::ostream* out) { *out << s.key << " = " << s.text; }

const StoredText kStoredTexts[] = {
    {"NbTicksPerRev", "1000", driver::LoadedSetting::Taken},
    {"NbTicksPerRev", "65535", driver::LoadedSetting::Taken},
    {"NbTicksPerRev", "0", driver::LoadedSetting::Taken},
    {"NbTicksPerRev", "65536", driver::LoadedSetting::Refused},
    {"NbTicksPerRev", "70000", driver::LoadedSetting::Refused},
    {"NbTicksPerRev", "-5", driver::LoadedSetting::Refused},
    {"NbTicksPerRev", "1000x", driver::LoadedSetting::Unreadable},
    {"DebounceTime", "2559", driver::LoadedSetting::Taken},
    {"DebounceTime", "0", driver::LoadedSetting::Taken},
    {"DebounceTime", "2560", driver::LoadedSetting::Refused},
    {"DebounceTime", "-10", driver::LoadedSetting::Refused},
    {"DebounceTime", "fast", driver::LoadedSetting::Unreadable},
    {"HomeAzimuth", "12.345", driver::LoadedSetting::Taken},
    {"HomeAzimuth", "-5", driver::LoadedSetting::Taken},
    {"HomeAzimuth", "400", driver::LoadedSetting::Taken},
    {"HomeAzimuth", "nan", driver::LoadedSetting::Unreadable},
    {"HomeAzimuth", "inf", driver::LoadedSetting::Unreadable},
    {"HomeAzimuth", "1e999", driver::LoadedSetting::Unreadable},
    {"ParkAzimuth", "-1", driver::LoadedSetting::Taken},
    {"ParkAzimuth", "0.1", driver::LoadedSetting::Taken},
    {"ParkAzimuth", "-nan", driver::LoadedSetting::Unreadable},
    {"ShutterCtrl", "0", driver::LoadedSetting::Taken},
    {"ShutterCtrl", "2", driver::LoadedSetting::Taken},
    {"ShutterCtrl", "yes", driver::LoadedSetting::Unreadable},
};

class WhatApplies : public ::testing::TestWithParam<StoredText> {};

TEST_P(WhatApplies, IsWhatTheDriverUses) {
    const StoredText& row = GetParam();
    RealDriver d(std::string("[RotundaII]\n") + row.key + " = " + row.text + "\n");
    ASSERT_TRUE(d.plugin);
    const driver::LoadedSetting said = driver::loadSetting(*driver::findSettingKey(row.key), d.settings->load());
    EXPECT_EQ(said.state, row.state) << said.note;
    const FieldReader shown = d.fields();
    ASSERT_EQ(d.plugin->driver().establishLink(), 0);
    const std::string key = row.key;
    if (key == "NbTicksPerRev") {
        EXPECT_EQ(std::to_string(static_cast<long long>(shown.ticks)), said.applied);
        EXPECT_EQ(d.lastSent(0x09), std::stoi(said.applied)) << "the count pushed at the link";
    } else if (key == "DebounceTime") {
        EXPECT_EQ(d.lastSent(0x0C), std::stoi(said.applied) / 10) << "the time pushed at the link";
    } else if (key == "HomeAzimuth" || key == "ParkAzimuth") {
        const double applied = *parseIniDouble(said.applied);
        const double field = key == "HomeAzimuth" ? shown.home : shown.park;
        EXPECT_EQ(std::memcmp(&field, &applied, sizeof field), 0) << field << " shown, " << said.applied << " said";
        // No park position: none pushed at the link.
        if (key == "ParkAzimuth") {
            EXPECT_EQ(d.lastSent(0x0B).has_value(), applied != -1.0);
        }
    } else if (key == "ShutterCtrl") {
        EXPECT_EQ(shown.shutter, std::stoi(said.applied) != 0);
    }
    d.plugin->driver().terminateLink();
    // Telling it cost nothing: the file is as it was.
    EXPECT_EQ(rotunda::test::readFile(d.path), std::string("[RotundaII]\n") + row.key + " = " + row.text + "\n");
}

INSTANTIATE_TEST_SUITE_P(StoredTexts, WhatApplies, ::testing::ValuesIn(kStoredTexts), [](const auto& info) {
    std::string n = std::string(info.param.key) + "_" + info.param.text;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n + "_" + std::to_string(info.index);
});

// An OK that did not touch a stored text the driver could not use keeps the
// text; a user's own entry replaces it. Either way one OK is one replace.
TEST(SettingsDialog, OneOkIsOneWriteAndKeepsWhatNobodyTouched) {
    const std::string text =
        "[RotundaII]\nNbTicksPerRev = 70000\nHomeAzimuth = nan\nShutterCtrl = yes\n"
        "ParkAzimuth = 7.0\nPortName = /dev/ttyUSB7\n";
    RealDriver d(text);
    ASSERT_TRUE(d.plugin);
    std::ostringstream out, err;
    auto session = d.session(out, err);

    ASSERT_EQ(session->configure({{"parkPosition", "8"}}), ExitOk) << err.str();
    EXPECT_EQ(out.str(), "parkPosition: 8\n");
    const std::string after = rotunda::test::readFile(d.path);
    for (const char* kept : {"NbTicksPerRev = 70000\n", "HomeAzimuth = nan\n", "ShutterCtrl = yes\n",
                             "PortName = /dev/ttyUSB7\n", "ParkAzimuth = 8\n"})
        EXPECT_NE(after.find(kept), std::string::npos) << kept << " in\n" << after;
    EXPECT_EQ(rotunda::test::readFile(d.settings->backupPath()), text) << "one replace: the copy is the file before OK";

    out.str("");
    ASSERT_EQ(session->configure({{"ticksPerRev", "360"}, {"homePosition", "0"}}), ExitOk) << err.str();
    EXPECT_EQ(out.str(), "ticksPerRev:  360\nhomePosition: 0\n");
    const std::string mended = rotunda::test::readFile(d.path);
    EXPECT_NE(mended.find("NbTicksPerRev = 360\n"), std::string::npos) << mended;
    EXPECT_NE(mended.find("HomeAzimuth = 0\n"), std::string::npos) << mended;
    EXPECT_NE(mended.find("ShutterCtrl = yes\n"), std::string::npos) << mended;
    EXPECT_EQ(rotunda::test::readFile(d.settings->backupPath()), after);

    // A stored value out of a field's range goes back as it was; a value
    // written in another form is not rewritten.
    RealDriver wide("[RotundaII]\nHomeAzimuth = -5\nParkAzimuth = 12.345\nNbTicksPerRev = 01000\n");
    ASSERT_TRUE(wide.plugin);
    auto s2 = wide.session(out, err);
    ASSERT_EQ(s2->configure({{"hasShutterCtrl", "1"}}), ExitOk) << err.str();
    const std::string kept = rotunda::test::readFile(wide.path);
    for (const char* line : {"HomeAzimuth = -5\n", "ParkAzimuth = 12.345\n", "NbTicksPerRev = 01000\n"})
        EXPECT_NE(kept.find(line), std::string::npos) << line << " in\n" << kept;
}

}  // namespace
