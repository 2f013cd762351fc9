// Loader tests: the built plug-in loads and gets its services; files that
// are not plug-ins are refused with a message saying what they are.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/dialog_object.h"
#include "host/driver_settings.h"
#include "host/host_services.h"
#include "host/ini_settings_store.h"
#include "host/plugin_loader.h"
#include "host/posix_serial_port.h"
#include "support/pty_pair.h"
#include "support/temp_folder.h"

using namespace rotunda::host;

namespace {

// Services that tell when they are deleted.
struct Deletions {
    // One counter shared by the three tracked services, so destroying one full set adds exactly 3.
    int count = 0;
};
// Counts in its destructor, which runs whether the loader or the driver does the deleting. It
// holds a reference to the counter, so the Deletions object must outlive it.
class TrackedSleeper : public HostSleeper {
public:
    explicit TrackedSleeper(Deletions& d) : d_(d) {}
    ~TrackedSleeper() override { ++d_.count; }

private:
    Deletions& d_;
};
class TrackedTick : public HostTickCount {
public:
    explicit TrackedTick(Deletions& d) : d_(d) {}
    ~TrackedTick() override { ++d_.count; }

private:
    Deletions& d_;
};
class TrackedLogger : public HostLogger {
public:
    explicit TrackedLogger(Deletions& d) : d_(d) {}
    ~TrackedLogger() override { ++d_.count; }

private:
    Deletions& d_;
};

// Declare it before the plug-in in a test: locals are destroyed in reverse order, so the plug-in
// and its services go while the counter and the folder still exist.
struct Fixture {
    rotunda::test::TempFolder dir;
    Deletions deletions;
    // Not owned. It is set by services() and dangles once the logger is deleted, so compare it
    // only while the plug-in is loaded.
    LoggerInterface* logger = nullptr;

    // Builds a fresh set on each call and gives up ownership with the return. Only the sleeper,
    // the logger and the tick count are tracked, hence the 3 the tests expect out of seven
    // services.
    HostServices services() {
        HostServices s;
        s.serial = std::make_unique<PosixSerialPort>();
        s.facade = std::make_unique<HostFacade>(rotunda::host::driver::dialogEnvironment(), dir.path());
        s.sleeper = std::make_unique<TrackedSleeper>(deletions);
        s.ini = std::make_unique<IniSettingsStore>(dir.file("settings.ini"));
        auto l = std::make_unique<TrackedLogger>(deletions);
        // The raw pointer must be taken before the move below, which leaves l null.
        logger = l.get();
        s.logger = std::move(l);
        s.mutex = std::make_unique<HostMutex>();
        s.tickCount = std::make_unique<TrackedTick>(deletions);
        return s;
    }
};

// Asks the dynamic linker where it found libm, since the folder differs between systems. Returns
// an empty string on failure, which the caller has to check.
std::string libmPath() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process; otherwise the next
    // line really loads it.
    void* h = ::dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!h) h = ::dlopen("libm.so.6", RTLD_NOW);
    if (!h) return {};
    link_map* map = nullptr;
    std::string path;
    // Copies the name while the handle is still open, because the link map belongs to the linker
    // and may go with dlclose.
    if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    ::dlclose(h);
    return path;
}

TEST(PluginLoader, LoadsTheBuiltPlugInAndHandsItTheServices) {
    Fixture f;
    std::string error;
    auto plugin = LoadedPlugin::load(ROTUNDA_PLUGIN_FILE, f.services(), error);
    ASSERT_TRUE(plugin) << error;
    EXPECT_EQ(plugin->name(), "HxDome rotundaII");
    EXPECT_EQ(plugin->driver().deviceType(), hx::DeviceTypeDome);
    EXPECT_NE(plugin->portParams(), nullptr);
    EXPECT_NE(plugin->settingsDialog(), nullptr);
    EXPECT_NE(plugin->events(), nullptr);
    EXPECT_EQ(plugin->logger(), f.logger);  // the driver hands back the logger it was given
    EXPECT_FALSE(plugin->driver().isLinked());
    HostString firmware;
    plugin->driver().deviceInfoFirmwareVersion(firmware);
    EXPECT_EQ(firmware.str(), "Not available.");
    EXPECT_EQ(plugin->folder(), std::filesystem::path(ROTUNDA_PLUGIN_FILE).parent_path().string());
    // The port name goes through the driver into our settings file.
    plugin->portParams()->setPortName("/dev/ttyACM3");
    EXPECT_NE(rotunda::test::readFile(f.dir.file("settings.ini")).find("PortName = /dev/ttyACM3"), std::string::npos);
    // Still 0 here, so the 3 after the reset comes from the unloading and not from the load.
    EXPECT_EQ(f.deletions.count, 0);
    plugin.reset();
    EXPECT_EQ(f.deletions.count, 3) << "the driver deletes the services it owns";
}

TEST(PluginLoader, TheFakePlugInSeesEveryService) {
    Fixture f;
    // Written before the load, so the log path is in place when the plug-in is created.
    rotunda::test::writeFile(f.dir.file("settings.ini"), "[FakeDome]\nLog = " + f.dir.file("calls.log") + "\n");
    std::string error;
    auto plugin = LoadedPlugin::load(ROTUNDA_FAKE_PLUGIN_FILE, f.services(), error);
    ASSERT_TRUE(plugin) << error;
    EXPECT_EQ(plugin->name(), "Fake dome plug-in");
    EXPECT_EQ(plugin->settingsDialog(), nullptr);  // it offers none
    plugin.reset();
    EXPECT_EQ(f.deletions.count, 3);
    // Read after the reset, since the "destroyed" line can only be there once the plug-in has
    // gone.
    EXPECT_EQ(rotunda::test::readFile(f.dir.file("calls.log")), "created serial=yes facade=yes mutex=yes\ndestroyed\n");
}

TEST(PluginLoader, SaysWhatIsWrongWithAFileThatIsNotAPlugIn) {
    rotunda::test::TempFolder dir;
    // The name ends in .so on purpose: the refusal has to come from the content.
    rotunda::test::writeFile(dir.file("notes.so"), "just some text\n");
    struct Case {
        const char* name;
        std::string path;
        const char* expected;
    };
    const Case cases[] = {
        {"missing file", dir.file("absent.so"), "No such file"},
        {"no path", "", "no plug-in named"},
        {"a folder", dir.path(), "not a regular file"},
        {"a text file", dir.file("notes.so"), "is not a loadable shared library"},
        {"a shared library without entry points", libmPath(),
         "is not a dome plug-in: it does not export hxPlugInName2 and hxPlugInFactory2"},
        {"a library with one entry point", ROTUNDA_HALF_PLUGIN_FILE,
         "is not a dome plug-in: it does not export hxPlugInFactory2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path is meant only for "no path"; in another case it means libmPath() found
        // nothing, which would otherwise test the wrong refusal.
        if (c.path.empty() && std::string(c.name) != "no path") {
            ADD_FAILURE() << "no library found for this case";
            continue;
        }
        // A new fixture for each case starts the count at 0, so the 3 below belongs to this load
        // alone.
        Fixture f;
        std::string error;
        auto plugin = LoadedPlugin::load(c.path, f.services(), error);
        EXPECT_FALSE(plugin);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(f.deletions.count, 3) << "services that were never handed over are deleted";
    }
}

}  // namespace
