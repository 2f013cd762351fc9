// The driver object: stored settings at construction, destruction and the
// ownership of the services, queryAbstraction, the entry points, and the
// built plug-in library as a host sees it (exported symbols, dlopen).
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/hxdome.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

// Declared by hand to call the copies linked into this test. With C linkage the linker does not
// compare parameters, so a change to either signature must be repeated here.
extern "C" int hxPlugInName2(BasicStringInterface& name);
extern "C" int hxPlugInFactory2(const char* selection, const int& instanceIndex, SerialPortInterface* serial,
                                HostFacadeForDriversInterface* facade, SleeperInterface* sleeper,
                                BasicIniUtilInterface* ini, LoggerInterface* logger, MutexInterface* mutex,
                                TickCountInterface* tickCount, void** driverOut);

namespace {

using Rig = fakes::DriverRig<HxDome>;

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

struct Expected {
    // The defaults are what a driver shows with an empty store, so each row states only its
    // differences. Changing one here changes the expectation of the rows that leave it alone.
    bool shutterControl = true, upperOnly = false, rollOff = false;
    int ticks = 360;
    double homeAz = 0.0, parkAz = 0.0;
    bool parkBeforeClose = true;
    int debounce = 120;
    bool parkedCharging = false;
};

// The name also feeds the generated test name, so it must stay distinct from the others once
// converted.
struct ConstructionCase {
    const char* name;
    bool withStore;
    std::map<std::string, std::string> stored;
    Expected expected;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const ConstructionCase& c, std::ostream* out) { *out << c.name; }

// Starts from the defaults and lets the callback change single fields, which keeps a row down to
// the settings it is about.
Expected with(std::function<void(Expected&)> change) {
    Expected e;
    change(e);
    return e;
}

// ShutterOperAnyAz is stored the other way round from the flag it sets: 0 gives park-before-close
// true, while 1 and 7 both give false. Tick counts of 0 and -5 both end as 360, and a park azimuth
// is 0 with an empty store but -1 with none.
const ConstructionCase constructionCases[] = {
    {"empty store", true, {}, {}},
    {"no store keeps the controller's park azimuth unset", false, {}, with([](Expected& e) { e.parkAz = -1.0; })},
    {"any azimuth 1 clears park-before-close", true, {{"ShutterOperAnyAz", "1"}},
     with([](Expected& e) { e.parkBeforeClose = false; })},
    {"any azimuth 0 sets park-before-close", true, {{"ShutterOperAnyAz", "0"}}, {}},
    {"any azimuth 7 counts as any azimuth", true, {{"ShutterOperAnyAz", "7"}},
     with([](Expected& e) { e.parkBeforeClose = false; })},
    {"ticks 0 become 360", true, {{"NbTicksPerRev", "0"}}, {}},
    {"negative ticks are refused", true, {{"NbTicksPerRev", "-5"}}, {}},
    {"shutter control 2 counts as on", true, {{"ShutterCtrl", "2"}}, {}},
    {"shutter control 0", true, {{"ShutterCtrl", "0"}}, with([](Expected& e) { e.shutterControl = false; })},
    {"every key set",
     true,
     {{"NbTicksPerRev", "1000"},
      {"HomeAzimuth", "12.5"},
      {"ShutterOpenUpperOnly", "1"},
      {"ParkAzimuth", "180.25"},
      {"ShutterCtrl", "0"},
      {"RollOffRoof", "1"},
      {"ShutterOperAnyAz", "1"},
      {"DebounceTime", "250"},
      {"ParkedCharging", "1"}},
     with([](Expected& e) {
         e.shutterControl = false;
         e.upperOnly = true;
         e.rollOff = true;
         e.ticks = 1000;
         e.homeAz = 12.5;
         e.parkAz = 180.25;
         e.parkBeforeClose = false;
         e.debounce = 250;
         e.parkedCharging = true;
     })},
    {"park azimuth -1 stored stays unset", true, {{"ParkAzimuth", "-1"}},
     with([](Expected& e) { e.parkAz = -1.0; })},
};

class Construction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(Construction, LoadsStoredSettingsWithoutTouchingThePort) {
    const auto& c = GetParam();
    Rig rig;
    // The store is filled before the driver is made, because the constructor is what reads it.
    for (auto& [k, v] : c.stored) rig.ini->set(k, v);
    Rig::Absent absent;
    absent.ini = !c.withStore;
    HxDome& d = rig.make(absent);

    const Expected& e = c.expected;
    EXPECT_EQ(d.shutterControl(), e.shutterControl);
    EXPECT_EQ(d.upperShutterOnly(), e.upperOnly);
    EXPECT_EQ(d.rollOffRoof(), e.rollOff);
    const CRotunda& r = d.rotunda();
    EXPECT_EQ(r.getNbTicksPerRev(), e.ticks);
    EXPECT_DOUBLE_EQ(r.getHomeAz(), e.homeAz);
    EXPECT_DOUBLE_EQ(r.getParkAz(), e.parkAz);
    EXPECT_EQ(r.getCloseShutterBeforePark(), e.parkBeforeClose);
    EXPECT_EQ(r.getDebounceTime(), e.debounce);
    EXPECT_EQ(r.getParkedCharging(), e.parkedCharging);
    EXPECT_FALSE(d.isLinked());
    // No step of the calibration may be marked as running in a new driver.
    EXPECT_FALSE(d.calibrationHoming() || d.calibrationMoving() || d.calibrationRehoming());

    // Construction neither opens the port nor sends, locks or writes.
    EXPECT_EQ(rig.port->opens, 0);
    EXPECT_TRUE(rig.port->writes.empty());
    EXPECT_EQ(rig.mutex->locks, 0);
    if (c.withStore) {
        EXPECT_TRUE(rig.ini->writes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, Construction, ::testing::ValuesIn(constructionCases),
                         [](const auto& info) { return fakes::caseName(info); });

// ---------------------------------------------------------------------------
// Destruction
// ---------------------------------------------------------------------------

// A fake whose destructor appends its name to a shared log.
template <class Base>
class Logged : public Base {
public:
    // The log and the name come first; the remaining arguments go on to the fake's own
    // constructor, as the dialog pointer does for the facade.
    template <class... Args>
    Logged(std::vector<std::string>& l, std::string n, Args&&... args)
        : Base(std::forward<Args>(args)...), log(l), name(std::move(n)) {}
    // This body runs before the base destructor, so the entries appear in the order in which the
    // deletions begin. The log is held by reference and must outlive the object.
    ~Logged() override { log.push_back(name); }

private:
    std::vector<std::string>& log;
    std::string name;
};

class LoggedPort : public fakes::ScriptedSerialPort {
public:
    explicit LoggedPort(std::vector<std::string>& l) : log(l) {}
    ~LoggedPort() override {
        // What the port saw after the link was set up.
        std::ostringstream s;
        // Recorded here because the port is gone once the driver is deleted, and the test could no
        // longer read its counters.
        s << "serial closes=" << closes << " writes=" << writes.size();
        log.push_back(s.str());
    }

private:
    std::vector<std::string>& log;
};

TEST(Destruction, DeletesTheSevenServicesInOrderAndDoesNotDisconnect) {
    std::vector<std::string> log;
    auto* port = new LoggedPort(log);
    port->responder = fakes::HealthyController{};
    // Owned by the test, not by the driver. The facade holds its address, so it is declared before
    // the driver and outlives it.
    fakes::ScriptedDialog dialog;
    auto* facade = new Logged<fakes::ScriptedFacade>(log, "facade", &dialog);
    auto* ini = new Logged<fakes::MemoryIniStore>(log, "ini");
    auto* driver = new HxDome("", 0, port, facade, new Logged<fakes::CountingSleeper>(log, "sleeper"), ini,
                              new Logged<fakes::CountingLogger>(log, "logger"),
                              new Logged<fakes::CountingMutex>(log, "mutex"),
                              new Logged<fakes::CountingTickCount>(log, "tick"));
    ASSERT_EQ(driver->establishLink(), 0);
    // Clears what the link itself wrote, so the port's log entry shows only what the destructor
    // did.
    port->writes.clear();
    port->closes = 0;
    // Deleted through the interface, as a host would do, which relies on a virtual destructor.
    delete static_cast<DomeDriverInterface*>(driver);

    // The order is that of the constructor's parameters, with the port first. Zero closes and zero
    // writes mean that the destructor neither sends the exit frame nor closes the port.
    const std::vector<std::string> expected{"serial closes=0 writes=0", "facade", "sleeper", "ini",
                                            "logger", "mutex", "tick"};
    EXPECT_EQ(log, expected);
}

TEST(Destruction, ToleratesAbsentServices) {
    struct Case {
        const char* name;
        Rig::Absent absent;
    };
    Rig::Absent none, all;
    // With everything absent the driver holds seven null pointers, and its destructor must cope
    // with that.
    all.serial = all.facade = all.sleeper = all.ini = all.logger = all.mutex = all.tick = true;
    Rig::Absent noSerialNoMutex;
    noSerialNoMutex.serial = noSerialNoMutex.mutex = true;
    for (const Case& c : {Case{"none absent", none}, Case{"all absent", all},
                          Case{"serial and mutex absent", noSerialNoMutex}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.make(c.absent);
        // Destroys the driver now rather than with the rig, so that the flags can still be read.
        rig.driver.reset();
        EXPECT_EQ(rig.portGone, true);
        EXPECT_EQ(rig.facadeGone, true);
        EXPECT_EQ(rig.sleeperGone, true);
        EXPECT_EQ(rig.iniGone, true);
        EXPECT_EQ(rig.loggerGone, true);
        EXPECT_EQ(rig.mutexGone, true);
        EXPECT_EQ(rig.tickGone, true);
    }
}

// The driver holds and deletes these three services without using them. The results of the calls
// are ignored, since only the counters matter here.
TEST(Destruction, NeverCallsTheHeldOnlyServices) {
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    bool flag = false;
    double az = 0, el = 0;
    d.dapiGotoAzEl(10, 0);
    d.dapiIsGotoComplete(&flag);
    d.dapiGetAzEl(&az, &el);
    d.terminateLink();
    EXPECT_EQ(rig.sleeper->calls, 0);
    EXPECT_EQ(rig.logger->calls, 0);
    EXPECT_EQ(rig.tick->calls, 0);
}

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------

TEST(DriverRoot, DeviceTypeAndInitDialog) {
    Rig rig;
    HxDome& d = rig.make();
    EXPECT_EQ(d.deviceType(), 5);
    EXPECT_EQ(d.initModalSettingsDialog(), 0);
    EXPECT_TRUE(rig.facade->commands.empty());
}

TEST(DriverRoot, QueryAbstractionAnswersTheFourIdentifiersOnly) {
    Rig rig;
    HxDome& d = rig.make();
    // The expected addresses are made with the same casts a caller would rely on. A base class can
    // lie at its own offset within the driver, so comparing with the plain driver address would
    // not do.
    void* logger = rig.logger;
    void* dialog = static_cast<ModalSettingsDialogInterface*>(&d);
    void* events = static_cast<HxGUIEventInterface*>(&d);
    void* params = static_cast<SerialPortParams2Interface*>(&d);
    struct Case {
        std::string identifier;
        void* expected;
    };
    std::vector<Case> cases{
        {"Host.HxGUIEventInterface/1.0", nullptr},                      // the tail alone
        {"", nullptr},
        {"org.domehost.host.serialportparams2interface/1.0", nullptr},  // other case
        {"org.domehost.Host.LinkInterface/1.0", nullptr},               // not offered
    };
    // Each known identifier adds five rows: itself, two shortened forms and two lengthened ones.
    // Only the exact text may match, so a comparison that stops at the shorter string fails here.
    for (const Case& known : {Case{HX_LOGGER_INTERFACE_ID, logger}, Case{HX_MODAL_SETTINGS_DIALOG_INTERFACE_ID, dialog},
                              Case{HX_GUI_EVENT_INTERFACE_ID, events},
                              Case{HX_SERIAL_PORT_PARAMS2_INTERFACE_ID, params}}) {
        // Refers to the loop's own list and not to cases, so it stays valid while push_back moves
        // the rows.
        const std::string& id = known.identifier;
        cases.push_back(known);
        cases.push_back({id.substr(0, id.size() - 1), nullptr});  // a leading part
        cases.push_back({id.substr(0, id.size() / 2), nullptr});
        cases.push_back({id + "x", nullptr});                     // followed by more
        cases.push_back({id + "/1.0", nullptr});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        void* out = &rig;  // something that must be overwritten
        // The result is 0 for unknown identifiers too. A caller learns whether an interface is
        // offered from the pointer alone.
        EXPECT_EQ(d.queryAbstraction(c.identifier.c_str(), &out), 0);
        EXPECT_EQ(out, c.expected);
    }
    void* out = &rig;
    // A null identifier is treated as an unknown one: null comes back and nothing is read through
    // it.
    EXPECT_EQ(d.queryAbstraction(nullptr, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(DriverRoot, LoggerIdentifierWithoutLoggerGivesNull) {
    Rig rig;
    Rig::Absent absent;
    absent.logger = true;
    HxDome& d = rig.make(absent);
    void* out = &rig;
    // A known identifier whose service was not supplied gives the same answer as an unknown one.
    EXPECT_EQ(d.queryAbstraction(HX_LOGGER_INTERFACE_ID, &out), 0);
    EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------------------
// Entry points, called in-process
// ---------------------------------------------------------------------------

class ThrowingString : public BasicStringInterface {
public:
    // Stands for a host string that fails while the plug-in is writing to it.
    BasicStringInterface& assign(const char*) override { throw std::runtime_error("no room"); }
};

TEST(EntryPoints, NameIsAssignedAndNothingEscapes) {
    fakes::TestString name;
    EXPECT_EQ(hxPlugInName2(name), 0);
    EXPECT_EQ(name.value, "HxDome rotundaII");
    ThrowingString broken;
    // The exception stays inside the entry point, and the result is still 0 although no name was
    // assigned.
    EXPECT_NO_THROW(EXPECT_EQ(hxPlugInName2(broken), 0));
}

class ThrowingIni : public fakes::MemoryIniStore {
public:
    // The constructor reads integer settings, so this throws while the driver is still being
    // built.
    int readIntFromIniFile(const char*, const char*, const int&) override { throw std::runtime_error("store down"); }
};

TEST(EntryPoints, FactoryHandsOutTheDriverAsDomeDriverInterface) {
    Rig rig;
    void* out = &rig;
    const int instance = 4;
    ASSERT_EQ(hxPlugInFactory2("sel", instance, rig.port, rig.facade, rig.sleeper, rig.ini, rig.logger,
                               rig.mutex, rig.tick, &out),
              0);
    ASSERT_NE(out, nullptr);
    // The factory returns a void pointer, which must be cast to DomeDriverInterface first. Casting
    // it straight to HxDome would skip any offset between the two; the dynamic_cast below takes
    // care of that.
    auto* driver = static_cast<DomeDriverInterface*>(out);
    EXPECT_EQ(driver->deviceType(), 5);
    EXPECT_NE(dynamic_cast<HxDome*>(driver), nullptr);
    rig.adopt(dynamic_cast<HxDome*>(driver));  // the rig deletes it
    // The instance index reaches the dialog load.
    rig.dialog.pressOK = false;
    // Cancelling the dialog still returns 0; by then it has been loaded with the index given to
    // the factory.
    EXPECT_EQ(rig.driver->execModalSettingsDialog(), 0);
    EXPECT_EQ(rig.dialog.loadedInstance, instance);
}

TEST(EntryPoints, FactoryThatCannotBuildLeavesNullAndFreesTheServices) {
    bool portGone = false, iniGone = false, mutexGone = false;
    auto* port = new fakes::ScriptedSerialPort;
    port->destroyed = &portGone;
    auto* ini = new ThrowingIni;
    ini->destroyed = &iniGone;
    auto* mutex = new fakes::CountingMutex;
    mutex->destroyed = &mutexGone;
    // Starts non-null, so the null expected below must have been written by the factory.
    void* out = &portGone;
    int result = -1;
    EXPECT_NO_THROW(result = hxPlugInFactory2("", 0, port, nullptr, nullptr, ini, nullptr, mutex, nullptr, &out));
    // A failed build also returns 0, so the null pointer is the sign of failure. The services
    // passed in are deleted even then, and the caller must not use or delete them afterwards.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(portGone);
    EXPECT_TRUE(iniGone);
    EXPECT_TRUE(mutexGone);
}

// With no place to return the driver, nobody could delete it later, so the port has to be freed
// before the factory returns.
TEST(EntryPoints, FactoryWithoutOutPointerDoesNotLeak) {
    bool portGone = false;
    auto* port = new fakes::ScriptedSerialPort;
    port->destroyed = &portGone;
    EXPECT_EQ(hxPlugInFactory2("", 0, port, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(portGone);
}

// ---------------------------------------------------------------------------
// The built library
// ---------------------------------------------------------------------------

std::set<std::string> definedDynamicSymbols(const std::string& path) {
    // The quotes keep a path with spaces together. Error output is merged in, so a message from nm
    // ends up among the names and shows in the failed comparison.
    const std::string command = "nm -D --defined-only '" + path + "' 2>&1";
    std::set<std::string> names;
    FILE* pipe = popen(command.c_str(), "r");
    // The empty set differs from the expected two names, so a pipe that cannot be opened fails the
    // test and does not pass unnoticed.
    if (!pipe) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        // nm prints the address, the type and the name, so the last field is the symbol: a line
        // ending in "T hxPlugInName2" yields hxPlugInName2.
        if (!fields.empty()) names.insert(fields.back());
    }
    const int status = pclose(pipe);
    // The marker can never be an expected symbol, so a failed run cannot pass even if its output
    // looked right.
    if (status != 0) names.insert("<nm failed>");
    return names;
}

TEST(PluginLibrary, ExportsExactlyTheTwoEntryPoints) {
    // Compared as a whole set, so one extra exported symbol fails the test just as a missing entry
    // point does.
    const std::set<std::string> expected{"hxPlugInFactory2", "hxPlugInName2"};
    EXPECT_EQ(definedDynamicSymbols(ROTUNDA_PLUGIN_PATH), expected);
}

struct Library {
    // RTLD_NOW resolves the functions at load time, so a missing one fails here and not at its
    // first call. RTLD_LOCAL keeps the library's symbols out of the lookups of others.
    void* handle = dlopen(ROTUNDA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle) dlclose(handle);
    }
};

TEST(PluginLibrary, LoadsAndDrivesADomeThroughItsEntryPoints) {
    // Declared first and therefore destroyed last. The handle is closed on each way out of the
    // test, including a failed ASSERT, which returns early.
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto name = reinterpret_cast<HxPlugInName2Fn>(dlsym(lib.handle, HX_PLUGIN_NAME_SYMBOL));
    auto factory = reinterpret_cast<HxPlugInFactory2Fn>(dlsym(lib.handle, HX_PLUGIN_FACTORY_SYMBOL));
    ASSERT_NE(name, nullptr);
    ASSERT_NE(factory, nullptr);

    // The functions found are the library's own, not this test's copies.
    Dl_info info{};
    // dladdr returns 0 on failure, unlike most calls here. It is asked because this program has
    // functions of the same names, and testing those would say nothing about the built library.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(factory), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("librotundaII.so"), std::string::npos) << info.dli_fname;

    fakes::TestString text;
    EXPECT_EQ(name(text), 0);
    EXPECT_EQ(text.value, "HxDome rotundaII");

    bool portGone = false, mutexGone = false, iniGone = false;
    auto* port = new fakes::ScriptedSerialPort;
    port->destroyed = &portGone;
    port->responder = fakes::HealthyController{};
    auto* ini = new fakes::MemoryIniStore;
    ini->destroyed = &iniGone;
    ini->set("PortName", "/dev/ttyTEST");
    auto* mutex = new fakes::CountingMutex;
    mutex->destroyed = &mutexGone;
    void* out = nullptr;
    ASSERT_EQ(factory("", 0, port, nullptr, nullptr, ini, nullptr, mutex, nullptr, &out), 0);
    ASSERT_NE(out, nullptr);
    auto* driver = static_cast<DomeDriverInterface*>(out);

    EXPECT_EQ(driver->deviceType(), 5);
    void* params = nullptr;
    EXPECT_EQ(driver->queryAbstraction(HX_SERIAL_PORT_PARAMS2_INTERFACE_ID, &params), 0);
    ASSERT_NE(params, nullptr);
    fakes::TestString portName;
    static_cast<SerialPortParams2Interface*>(params)->portName(portName);
    EXPECT_EQ(portName.value, "/dev/ttyTEST");

    EXPECT_EQ(driver->establishLink(), 0);
    EXPECT_TRUE(driver->isLinked());
    EXPECT_EQ(port->calls.front(), "open /dev/ttyTEST 19200 0");
    // Drops the frames of the link, so that the list below holds the goto alone.
    port->writes.clear();
    EXPECT_EQ(driver->dapiGotoAzEl(180.0, 0.0), 0);
    // 180 degrees at 360 ticks per turn is tick 180, or 00 B4. The checksum follows from 05 + 05 +
    // 01 + 00 + B4 = BF, which needs 41 to reach zero.
    EXPECT_EQ(port->writtenFrames(), std::vector<std::string>{"01 05 05 01 00 B4 41"});
    // One lock for the link and one for the goto; the port name, the device type and the linked
    // state were read without it. Both checks must come before the delete, which frees the mutex.
    EXPECT_EQ(mutex->locks, 2);
    EXPECT_TRUE(mutex->balanced());

    // Must happen while the library is still loaded, because the destructor's code lives in it.
    // The flags are locals of this test and outlive the services that set them.
    delete driver;
    EXPECT_TRUE(portGone);
    EXPECT_TRUE(iniGone);
    EXPECT_TRUE(mutexGone);
}

}  // namespace
