// fake_dome_plugin.cpp - a stand-in dome plug-in for the host's tests.
//
// It exports both entry points and makes a driver that moves a pretend
// dome: a motion completes after a number of completion tests, the
// azimuth creeping towards the target on each. Its behaviour comes from
// the settings store it is given, section "FakeDome":
//   LinkResult  what establishLink returns (0)
//   Steps       completion tests until a motion completes (3)
//   FailOp      the name of one operation that fails with 206
//   FailTimes   how many calls of FailOp fail before it works again (0:
//               every call)
//   Firmware    the firmware text while linked
//   Log         a file to which every call is appended as one line
//   LogLine     a text the driver gives the host's logger when it links
// It offers the serial-parameter interface (port name in "RotundaII" /
// "PortName", as the real driver keeps it) and the logger, no dialog.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "plugin/host_interfaces.h"

namespace {

// Plays a dome driver whose pretend hardware is a few counters and an azimuth, with no clock
// behind them. The constructor reads the script from the settings once; establishLink() must then
// succeed before dome operations are accepted. Each dapi call passes through enter(), which logs
// it and decides whether it is refused. Starting a motion loads that motion's counter, and the
// matching completion test counts it down, so the dome moves only when somebody asks whether it
// has finished. The serial-parameter methods work without a link and go to the settings store each
// time.
class FakeDome : public DomeDriverInterface, public SerialPortParams2Interface {
public:
    FakeDome(SerialPortInterface* serial, HostFacadeForDriversInterface* facade, SleeperInterface* sleeper,
             BasicIniUtilInterface* ini, LoggerInterface* logger, MutexInterface* mutex, TickCountInterface* tick)
        : serial_(serial), facade_(facade), sleeper_(sleeper), ini_(ini), logger_(logger), mutex_(mutex),
          tick_(tick) {
        // Without a settings store the member defaults stand: the link succeeds, motions take
        // three tests, nothing fails on demand and nothing is logged. text() uses ini_ unchecked,
        // so it may be called only inside this block.
        if (ini_) {
            linkResult_ = ini_->readIntFromIniFile("FakeDome", "LinkResult", 0);
            steps_ = ini_->readIntFromIniFile("FakeDome", "Steps", 3);
            failOp_ = text("FailOp", "");
            failTimes_ = ini_->readIntFromIniFile("FakeDome", "FailTimes", 0);
            firmware_ = text("Firmware", "2.5");
            log_ = text("Log", "");
            logLine_ = text("LogLine", "");
        }
        // Has to follow the reading of Log, since record() drops lines while log_ is empty.
        record(std::string("created serial=") + (serial_ ? "yes" : "no") + " facade=" + (facade_ ? "yes" : "no") +
               " mutex=" + (mutex_ ? "yes" : "no"));
    }
    // The driver owns the seven interfaces it was constructed with and deletes them here, so the
    // host must not delete them as well. Null ones do no harm to delete.
    ~FakeDome() override {
        record("destroyed");
        delete serial_;
        delete facade_;
        delete sleeper_;
        delete ini_;
        delete logger_;
        delete mutex_;
        delete tick_;
    }

    int deviceType() override { return hx::DeviceTypeDome; }
    // Returns 0 for an unknown id too; the caller tells by the null pointer that the interface is
    // not offered. A missing logger looks the same.
    int queryAbstraction(const char* id, void** out) override {
        *out = nullptr;
        // The cast matters: with two base classes, the serial-parameter part lies at another
        // address than the object itself, and a void pointer cannot be adjusted later.
        if (std::strcmp(id, HX_SERIAL_PORT_PARAMS2_INTERFACE_ID) == 0)
            *out = static_cast<SerialPortParams2Interface*>(this);
        if (std::strcmp(id, HX_LOGGER_INTERFACE_ID) == 0) *out = logger_;
        return 0;
    }

    int establishLink() override {
        char port[1000] = "/dev/ttyUSB0";
        // The same buffer is the default and the destination.
        if (ini_) ini_->readStringFromIniFile("RotundaII", "PortName", port, port, sizeof port);
        record(std::string("establishLink ") + port);
        // Given to the logger before the result is looked at, so a link scripted to fail still
        // delivers its LogLine.
        if (logger_ && !logLine_.empty()) logger_->out(logLine_.c_str());
        if (linkResult_ == 0) linked_ = true;
        return linkResult_;
    }
    int terminateLink() override {
        record("terminateLink");
        // Only the flag changes. Azimuth and motion counters survive, so they are still there
        // after a new link.
        linked_ = false;
        return 0;
    }
    bool isLinked() const override { return linked_; }

    void deviceInfoNameShort(BasicStringInterface& s) const override { s.assign("Fake"); }
    void deviceInfoNameLong(BasicStringInterface& s) const override { s.assign("Fake Dome"); }
    void deviceInfoDetailedDescription(BasicStringInterface& s) const override { s.assign("A fake dome for tests"); }
    void deviceInfoFirmwareVersion(BasicStringInterface& s) override {
        s.assign(linked_ ? firmware_.c_str() : "Not available.");
    }
    void deviceInfoModel(BasicStringInterface& s) override { s.assign("Fake model"); }
    void driverInfoDetailedInfo(BasicStringInterface& s) const override { s.assign("Fake plugin"); }
    double driverInfoVersion() const override { return 9.5; }

    int dapiGetAzEl(double* az, double* el) override {
        if (int rc = enter("dapiGetAzEl")) return rc;
        *az = azimuth_;
        *el = 0;
        return 0;
    }
    int dapiGotoAzEl(double az, double) override {
        // The azimuth becomes part of the logged text, as in "dapiGotoAzEl 180". A refused call
        // returns here, leaving the target and the counter alone.
        if (int rc = enter("dapiGotoAzEl " + number(az))) return rc;
        target_ = az;
        start(goto_);
        return 0;
    }
    // Every motion stops where it is.
    int dapiAbort() override {
        if (int rc = enter("dapiAbort")) return rc;
        // Zero means no motion under way, so the next completion test of any kind reports
        // complete. The azimuth stays wherever the last test left it.
        goto_ = open_ = close_ = park_ = unpark_ = home_ = 0;
        return 0;
    }
    int dapiOpen() override { return startMotion("dapiOpen", open_); }
    int dapiClose() override { return startMotion("dapiClose", close_); }
    int dapiPark() override {
        // The pretend park position is azimuth 180, and home is 0; both share target_ with the
        // goto.
        target_ = 180;
        return startMotion("dapiPark", park_);
    }
    int dapiUnpark() override { return startMotion("dapiUnpark", unpark_); }
    int dapiFindHome() override {
        target_ = 0;
        return startMotion("dapiFindHome", home_);
    }
    int dapiIsGotoComplete(bool* c) override { return test("dapiIsGotoComplete", goto_, c); }
    int dapiIsOpenComplete(bool* c) override { return test("dapiIsOpenComplete", open_, c); }
    int dapiIsCloseComplete(bool* c) override { return test("dapiIsCloseComplete", close_, c); }
    int dapiIsParkComplete(bool* c) override { return test("dapiIsParkComplete", park_, c); }
    int dapiIsUnparkComplete(bool* c) override { return test("dapiIsUnparkComplete", unpark_, c); }
    int dapiIsFindHomeComplete(bool* c) override { return test("dapiIsFindHomeComplete", home_, c); }
    int dapiSync(double az, double) override {
        if (int rc = enter("dapiSync " + number(az))) return rc;
        // Sets the azimuth at once, without a motion or a completion test.
        azimuth_ = az;
        return 0;
    }

    void portName(BasicStringInterface& s) const override {
        char port[1000] = "/dev/ttyUSB0";
        if (ini_) ini_->readStringFromIniFile("RotundaII", "PortName", port, port, sizeof port);
        s.assign(port);
    }
    void setPortName(const char* name) override {
        record(std::string("setPortName ") + name);
        if (ini_) ini_->writeStringToIniFile("RotundaII", "PortName", name);
    }
    unsigned int baudRate() const override { return 9600; }
    // Ignored, in keeping with isBaudRateFixed(); parity is treated likewise.
    void setBaudRate(unsigned int) override {}
    bool isBaudRateFixed() const override { return true; }
    SerialPortInterface::Parity parity() const override { return SerialPortInterface::ParityNone; }
    void setParity(const SerialPortInterface::Parity&) override {}
    bool isParityFixed() const override { return true; }

private:
    std::string text(const char* key, const char* fallback) {
        char buffer[1000];
        std::strncpy(buffer, fallback, sizeof buffer - 1);
        // strncpy writes no terminator when the fallback fills the space, so the last byte is set
        // by hand.
        buffer[sizeof buffer - 1] = '\0';
        ini_->readStringFromIniFile("FakeDome", key, buffer, buffer, sizeof buffer);
        return buffer;
    }
    // %g gives six significant digits and no trailing zeros: 180.0 is logged as "180", 123.456789
    // as "123.457".
    static std::string number(double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }
    void record(const std::string& line) const {
        if (log_.empty()) return;
        // Opened and closed for each line, so a test can read the line as soon as the call has
        // returned.
        std::ofstream out(log_, std::ios::app);
        out << line << '\n';
    }
    // The frame of every dome operation: log, refuse when unlinked, fail on demand.
    int enter(const std::string& call) {
        // Logged before the checks, so refused calls appear in the log as well.
        record(call);
        if (!linked_) return 215;
        // FailOp is compared as a prefix, because some calls carry an argument: "dapiGotoAzEl"
        // matches "dapiGotoAzEl 180". failed_ goes up only on a linked, matching call with
        // FailTimes set; with FailTimes 2 the first two such calls return 206 and the third goes
        // through.
        if (!failOp_.empty() && call.rfind(failOp_, 0) == 0 && (failTimes_ == 0 || failed_++ < failTimes_)) return 206;
        return 0;
    }
    void start(int& remaining) { remaining = steps_; }
    int startMotion(const std::string& call, int& remaining) {
        if (int rc = enter(call)) return rc;
        start(remaining);
        return 0;
    }
    int test(const std::string& call, int& remaining, bool* complete) {
        if (int rc = enter(call)) return rc;
        if (remaining > 0) {
            // The counter's address tells which motion is tested; shutter motions and unpark count
            // down without turning the dome.
            if (&remaining == &goto_ || &remaining == &park_ || &remaining == &home_)
                azimuth_ += (target_ - azimuth_) / remaining;
            --remaining;
        }
        *complete = remaining == 0;
        return 0;
    }

    SerialPortInterface* serial_;
    HostFacadeForDriversInterface* facade_;
    SleeperInterface* sleeper_;
    BasicIniUtilInterface* ini_;
    LoggerInterface* logger_;
    MutexInterface* mutex_;
    TickCountInterface* tick_;
    int linkResult_ = 0, steps_ = 3, failTimes_ = 0, failed_ = 0;
    std::string failOp_, firmware_ = "2.5", log_, logLine_;
    bool linked_ = false;
    double azimuth_ = 0, target_ = 0;
    // Completion tests left for each motion; 0 when it is finished, aborted or never begun.
    int goto_ = 0, open_ = 0, close_ = 0, park_ = 0, unpark_ = 0, home_ = 0;
};

}  // namespace

// extern "C" keeps the name unmangled and the visibility attribute exports it even from a build
// that hides symbols, so that it can be looked up by name.
extern "C" __attribute__((visibility("default"))) int hxPlugInName2(BasicStringInterface& name) {
    name.assign("Fake dome plug-in");
    return 0;
}

extern "C" __attribute__((visibility("default"))) int hxPlugInFactory2(
    const char*, const int&, SerialPortInterface* serial, HostFacadeForDriversInterface* facade,
    SleeperInterface* sleeper, BasicIniUtilInterface* ini, LoggerInterface* logger, MutexInterface* mutex,
    TickCountInterface* tick, void** driverOut) {
    *driverOut = nullptr;
    // Converted to the interface type before it becomes a void pointer, so that the address handed
    // out is that of the DomeDriverInterface part.
    DomeDriverInterface* dome = new FakeDome(serial, facade, sleeper, ini, logger, mutex, tick);
    *driverOut = dome;
    return 0;
}
