// fake_dialog.h - a scripted host dialog for driver tests.
//
//  * ScriptedDialog: the host's dialog object (DialogUiInterface) and the
//    control exchange of the loaded dialog (HxGUIExchangeInterface) in one.
//    It keeps every control's state by name, records every exchange call in
//    order as "op control[.property] value", and during exec() runs a
//    test-supplied script that can press buttons, deliver timer events and
//    edit controls through the driver's event interface, then returns OK or
//    Cancel as chosen.
//  * ScriptedFacade: the host facade; command 101 hands out the dialog and
//    remembers the event interface it was given, command 102 takes it back.
//  * CountingSleeper, CountingLogger, CountingTickCount: the services a
//    driver holds but should never call; they count calls.
//  * DriverRig<Driver>: every fake wired together, a scripted controller on
//    the serial port, and the driver built from them on demand.
//
// The facade is owned by the driver (it deletes its services); the dialog
// belongs to the test and must outlive the driver.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin/host_interfaces.h"
#include "support/fakes.h"

namespace fakes {

// A request frame as hex text: requests share the reply's layout.
inline std::string request(std::uint8_t command, const Bytes& payload = {}) {
    return hex(frame(command, payload));
}

// A test name from a parameter's `name` text, for parameterised tests:
// INSTANTIATE_TEST_SUITE_P(..., fakes::caseName<...>) or as a lambda.
template <class Info>
std::string caseName(const Info& info) {
    std::string n = info.param.name;
    for (auto& ch : n)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
    return n;
}

class ScriptedDialog : public DialogUiInterface, public HxGUIExchangeInterface {
public:
    struct Control {
        bool enabled = true;
        int checked = 0;
        int index = 0;
        std::map<std::string, int> ints;
        std::map<std::string, double> doubles;
        std::string text;
    };
    struct Message {
        std::string title, text;
    };

    // --- behaviour chosen by the test ---
    int loadResult = 0;
    bool provideExchange = true;
    int execResult = 0;
    bool pressOK = true;
    // Run inside exec(), after the event interface is known.
    std::function<void(ScriptedDialog&)> script;
    // Radio buttons that exclude each other: checking one unchecks the rest.
    std::vector<std::set<std::string>> exclusiveGroups{{"radioButtonShutterAnyAz", "radioButtonShutterPark"}};

    // --- what happened ---
    std::map<std::string, Control> controls;
    std::vector<std::string> calls;      // every exchange call, in order
    std::vector<Message> messages;       // every message box, in order
    std::string loadedFile;
    int loadedDeviceType = -1, loadedInstance = -1;
    int loads = 0, exchangeRequests = 0, execs = 0;
    HxGUIEventInterface* events = nullptr;  // set by the facade's command 101

    // --- helpers for tests and scripts ---
    Control& control(const std::string& name) { return controls[name]; }
    void setValueInt(const std::string& name, int v) { controls[name].ints["value"] = v; }
    void setValueDouble(const std::string& name, double v) { controls[name].doubles["value"] = v; }
    void setCheckedState(const std::string& name, bool v) { controls[name].checked = v ? 1 : 0; }
    void setIndex(const std::string& name, int i) { controls[name].index = i; }
    int valueInt(const std::string& name) { return controls[name].ints["value"]; }
    double valueDouble(const std::string& name) { return controls[name].doubles["value"]; }
    bool checkedState(const std::string& name) { return controls[name].checked != 0; }
    bool enabledState(const std::string& name) { return controls[name].enabled; }

    // Deliver an event to the driver as the host would while exec runs.
    void send(const std::string& event) {
        if (events) events->uiEvent(this, event.c_str());
    }
    void click(const std::string& control) { send("on_" + control + "_clicked"); }
    void timer(int times = 1) {
        for (int i = 0; i < times; ++i) send("on_timer");
    }

    // The calls recorded since `mark` (an index into calls).
    std::vector<std::string> callsSince(std::size_t mark) const {
        return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end());
    }
    // Every control name the driver touched.
    std::set<std::string> touchedControls() const { return touched; }

    // --- DialogUiInterface ---
    int loadUserInterface(const char* fileName, const int& deviceType, const int& instanceIndex) override {
        ++loads;
        loadedFile = fileName ? fileName : "(null)";
        loadedDeviceType = deviceType;
        loadedInstance = instanceIndex;
        return loadResult;
    }
    HxGUIExchangeInterface* exchangeInterface() override {
        ++exchangeRequests;
        return provideExchange ? this : nullptr;
    }
    int exec(bool& pressedOK) override {
        ++execs;
        if (script) script(*this);
        if (execResult != 0) return execResult;
        pressedOK = pressOK;
        return 0;
    }

    // --- HxGUIExchangeInterface ---
    int setText(const char* name, const char* value) override {
        record("setText", name, value ? value : "");
        controls[n(name)].text = value ? value : "";
        return 0;
    }
    int text(const char* name, BasicStringInterface& value) override {
        record("text", name, "");
        value.assign(controls[n(name)].text.c_str());
        return 0;
    }
    int setEnabled(const char* name, const bool& enabled) override {
        record("setEnabled", name, enabled ? "1" : "0");
        controls[n(name)].enabled = enabled;
        return 0;
    }
    bool isEnabled(const char* name) override {
        record("isEnabled", name, "");
        return controls[n(name)].enabled;
    }
    int setCurrentIndex(const char* name, const int& index) override {
        record("setCurrentIndex", name, std::to_string(index));
        controls[n(name)].index = index;
        return 0;
    }
    int currentIndex(const char* name) override {
        record("currentIndex", name, "");
        return controls[n(name)].index;
    }
    int setChecked(const char* name, const int& checked) override {
        record("setChecked", name, std::to_string(checked));
        const std::string key = n(name);
        if (checked != 0) {
            for (auto& group : exclusiveGroups)
                if (group.count(key))
                    for (auto& other : group) controls[other].checked = 0;
        }
        controls[key].checked = checked != 0 ? 1 : 0;
        return 0;
    }
    int isChecked(const char* name) override {
        record("isChecked", name, "");
        return controls[n(name)].checked;
    }
    int messageBox(const char* title, const char* message) override {
        record("messageBox", title, message ? message : "");
        messages.push_back({title ? title : "", message ? message : ""});
        return 0;
    }
    int setPropertyInt(const char* name, const char* property, const int& value) override {
        record("setPropertyInt", prop(name, property), std::to_string(value));
        controls[n(name)].ints[n(property)] = value;
        return 0;
    }
    int propertyInt(const char* name, const char* property, int& value) override {
        record("propertyInt", prop(name, property), "");
        auto& ints = controls[n(name)].ints;
        auto it = ints.find(n(property));
        if (it == ints.end()) return 1;
        value = it->second;
        return 0;
    }
    int setPropertyDouble(const char* name, const char* property, const double& value) override {
        record("setPropertyDouble", prop(name, property), num(value));
        controls[n(name)].doubles[n(property)] = value;
        return 0;
    }
    int propertyDouble(const char* name, const char* property, double& value) override {
        record("propertyDouble", prop(name, property), "");
        auto& doubles = controls[n(name)].doubles;
        auto it = doubles.find(n(property));
        if (it == doubles.end()) return 1;
        value = it->second;
        return 0;
    }
    int setPropertyString(const char* name, const char* property, const char* value) override {
        record("setPropertyString", prop(name, property), value ? value : "");
        return 0;
    }
    int propertyString(const char* name, const char* property, BasicStringInterface& value) override {
        record("propertyString", prop(name, property), "");
        value.assign("");
        return 0;
    }

    static std::string num(double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }

private:
    static std::string n(const char* s) { return s ? s : "(null)"; }
    static std::string prop(const char* name, const char* property) { return n(name) + "." + n(property); }
    void record(const char* op, const std::string& target, const std::string& value) {
        std::string line = std::string(op) + " " + target;
        if (!value.empty()) line += " " + value;
        calls.push_back(line);
        if (std::string(op) != "messageBox") touched.insert(target.substr(0, target.find('.')));
    }
    void record(const char* op, const char* target, const std::string& value) { record(op, n(target), value); }

    std::set<std::string> touched;
};

class ScriptedFacade : public HostFacadeForDriversInterface {
public:
    explicit ScriptedFacade(ScriptedDialog* d) : dialog(d) {}
    ~ScriptedFacade() override {
        if (destroyed) *destroyed = true;
    }

    ScriptedDialog* dialog;       // not owned
    int createResult = 0;         // result of command 101
    bool handOutDialog = true;    // whether 101 fills its output
    bool* destroyed = nullptr;

    std::vector<int> commands;    // every doCommand code, in order
    int creates = 0, releases = 0;
    bool releasedTheDialog = false;  // 102 got the place of the dialog handed out
    // Called on every doCommand, e.g. to look at the lock state.
    std::function<void(int)> onCommand;

    int version() const override { return 1; }
    int hostName(BasicStringInterface& name) const override {
        name.assign("test host");
        return 0;
    }
    int pathToWriteConfigFiles(BasicStringInterface& path) const override {
        path.assign("/tmp");
        return 0;
    }
    int messageBox(const char*, const char*) override { return 0; }
    int doCommand(const int& command, void* input, void** output) override {
        commands.push_back(command);
        if (onCommand) onCommand(command);
        if (command == hx::FacadeCreateModalDialog) {
            ++creates;
            if (dialog) dialog->events = static_cast<HxGUIEventInterface*>(input);
            if (output && handOutDialog) *output = static_cast<DialogUiInterface*>(dialog);
            return createResult;
        }
        if (command == hx::FacadeReleaseModalDialog) {
            ++releases;
            releasedTheDialog = output && *output == static_cast<DialogUiInterface*>(dialog);
            if (output) *output = nullptr;
            return 0;
        }
        return 1;
    }
};

class CountingSleeper : public SleeperInterface {
public:
    int calls = 0;
    bool* destroyed = nullptr;
    ~CountingSleeper() override {
        if (destroyed) *destroyed = true;
    }
    int sleep(const int&) override {
        ++calls;
        return 0;
    }
};

class CountingLogger : public LoggerInterface {
public:
    int calls = 0;
    bool* destroyed = nullptr;
    ~CountingLogger() override {
        if (destroyed) *destroyed = true;
    }
    int out(const char*) override {
        ++calls;
        return 0;
    }
    void packetsRetriesFailuresChanged(const int&, const int&, const int&) override { ++calls; }
};

class CountingTickCount : public TickCountInterface {
public:
    int calls = 0;
    bool* destroyed = nullptr;
    ~CountingTickCount() override {
        if (destroyed) *destroyed = true;
    }
    int elapsed() override {
        ++calls;
        return 0;
    }
};

// Builds a driver of class `Driver` (constructed like the factory does)
// from a full set of fakes. Before make() the test may shape the fakes
// (stored settings, which services are absent); afterwards the driver owns
// them and the rig's pointers stay valid until the driver is destroyed.
// The serial port plays `controller`, a healthy Rotunda II, unless
// `respond` returns a reply of its own for a request.
template <class Driver>
class DriverRig {
public:
    struct Absent {
        bool serial = false, facade = false, sleeper = false, ini = false, logger = false, mutex = false,
             tick = false;
    };

    ScriptedDialog dialog;  // declared first: outlives the driver
    HealthyController controller;
    std::function<std::optional<Bytes>(const Bytes&)> respond;

    ScriptedSerialPort* port = new ScriptedSerialPort;
    ScriptedFacade* facade = new ScriptedFacade(&dialog);
    CountingSleeper* sleeper = new CountingSleeper;
    MemoryIniStore* ini = new MemoryIniStore;
    CountingLogger* logger = new CountingLogger;
    CountingMutex* mutex = new CountingMutex;
    CountingTickCount* tick = new CountingTickCount;

    // Set by the fakes' destructors.
    bool portGone = false, facadeGone = false, sleeperGone = false, iniGone = false, loggerGone = false,
         mutexGone = false, tickGone = false;

    std::unique_ptr<Driver> driver;

    DriverRig() {
        port->destroyed = &portGone;
        facade->destroyed = &facadeGone;
        sleeper->destroyed = &sleeperGone;
        ini->destroyed = &iniGone;
        logger->destroyed = &loggerGone;
        mutex->destroyed = &mutexGone;
        tick->destroyed = &tickGone;
        port->responder = [this](const Bytes& request) -> Bytes {
            if (respond) {
                if (auto reply = respond(request)) return *reply;
            }
            return controller(request);
        };
    }
    ~DriverRig() {
        driver.reset();
        if (!handedOver) deleteAll();
    }
    DriverRig(const DriverRig&) = delete;
    DriverRig& operator=(const DriverRig&) = delete;

    // Builds the driver; the services marked absent are deleted and passed
    // as null.
    Driver& make(Absent absent = {}, int instance = 0) {
        if (absent.serial) drop(port);
        if (absent.facade) drop(facade);
        if (absent.sleeper) drop(sleeper);
        if (absent.ini) drop(ini);
        if (absent.logger) drop(logger);
        if (absent.mutex) drop(mutex);
        if (absent.tick) drop(tick);
        handedOver = true;
        driver = std::make_unique<Driver>("", instance, port, facade, sleeper, ini, logger, mutex, tick);
        return *driver;
    }

    // Takes a driver made elsewhere (by the factory) from these fakes.
    Driver& adopt(Driver* made) {
        handedOver = true;
        driver.reset(made);
        return *driver;
    }

    // Links the driver and forgets the traffic of the connect sequence.
    int link() {
        int r = driver->establishLink();
        forgetTraffic();
        return r;
    }
    void forgetTraffic() {
        port->writes.clear();
        port->calls.clear();
    }
    std::vector<std::string> frames() const { return port->writtenFrames(); }

private:
    template <class T>
    static void drop(T*& p) {
        delete p;
        p = nullptr;
    }
    void deleteAll() {
        drop(port);
        drop(facade);
        drop(sleeper);
        drop(ini);
        drop(logger);
        drop(mutex);
        drop(tick);
    }
    bool handedOver = false;
};

}  // namespace fakes
