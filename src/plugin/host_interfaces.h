// host_interfaces.h - the contract between a dome-driver plug-in and its host.
//
// This header is the only thing the plug-in and a host share. It declares:
//   * the services a host hands to a driver (serial port, settings store,
//     mutex, string, facade, sleeper, logger, tick count),
//   * the host's dialog object and its control-exchange interface,
//   * the interfaces a dome driver implements,
//   * the two exported entry points of a plug-in library.
//
// Every interface begins with a virtual destructor and its operations stand
// in a fixed order: a host built against this header and a plug-in built
// against it agree on the layout of every interface. Operations a driver
// never calls are still part of the layout and must keep their place.
#pragma once

#include <cstdint>
#include <memory>

// ---------------------------------------------------------------------------
// Identifiers and constants
// ---------------------------------------------------------------------------

// Identifier strings of the optional interfaces a host asks for with
// DriverRootInterface::queryAbstraction. They are compared as whole,
// case-sensitive strings.
#define HX_LOGGER_INTERFACE_ID "org.domehost.Host.Components.LoggerInterface/1.0"
#define HX_MODAL_SETTINGS_DIALOG_INTERFACE_ID "org.domehost.Host.ModalSettingsDialogInterface/1.0"
#define HX_GUI_EVENT_INTERFACE_ID "org.domehost.Host.HxGUIEventInterface/1.0"
#define HX_SERIAL_PORT_PARAMS2_INTERFACE_ID "org.domehost.Host.SerialPortParams2Interface/1.0"

namespace hx {
// DriverRootInterface::deviceType of a dome driver.
constexpr int DeviceTypeDome = 5;
// Facade commands (HostFacadeForDriversInterface::doCommand).
constexpr int FacadeCreateModalDialog = 101;   // in: HxGUIEventInterface*, out: DialogUiInterface*
constexpr int FacadeReleaseModalDialog = 102;  // in: null, out: the place holding the dialog
}  // namespace hx

class BasicStringInterface;
class HxGUIExchangeInterface;

// ---------------------------------------------------------------------------
// Host services
// ---------------------------------------------------------------------------

// A serial port. All counts are 64-bit; every operation that can fail
// returns 0 on success.
class SerialPortInterface {
public:
    enum Parity { ParityNone = 0, ParityOdd = 1, ParityEven = 2, ParityMark = 3, ParitySpace = 4 };

    virtual ~SerialPortInterface() {}
    // Opens the named port. `reserved` is always null.
    virtual int open(const char* portName, const std::uint64_t& baudRate, const Parity& parity,
                     void* reserved) = 0;
    virtual int close() = 0;
    // True while a port is open.
    virtual bool isOpen() const = 0;
    // Waits until everything written has left.
    virtual int flush() = 0;
    // Discards whatever is queued in both directions.
    virtual int purge() = 0;
    // Number of bytes that can be read without waiting.
    virtual int bytesWaitingToBeRead(std::uint64_t& count) = 0;
    // Reads exactly `count` bytes or fails. `bytesRead` receives what was
    // read; `timeoutMs` bounds the whole read.
    virtual int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
                     const std::uint64_t& timeoutMs) = 0;
    // Writes all `count` bytes or fails; `bytesWritten` receives what left.
    virtual int write(const void* source, const std::uint64_t& count,
                      std::uint64_t& bytesWritten) = 0;
};

// The host's settings store, addressed by section and key.
class BasicIniUtilInterface {
public:
    virtual ~BasicIniUtilInterface() {}
    // The stored value, or `defaultValue` when the key is not stored.
    virtual int readIntFromIniFile(const char* section, const char* key, const int& defaultValue) = 0;
    virtual int writeIntToIniFile(const char* section, const char* key, const int& value) = 0;
    virtual double readDoubleFromIniFile(const char* section, const char* key,
                                         const double& defaultValue) = 0;
    virtual int writeDoubleToIniFile(const char* section, const char* key, const double& value) = 0;
    // Leaves the stored text (or `defaultValue` when none is stored) in
    // `destination` as a NUL-terminated text within `size` bytes.
    // `defaultValue` and `destination` may be the same buffer.
    virtual int readStringFromIniFile(const char* section, const char* key, const char* defaultValue,
                                      char* destination, int size) = 0;
    virtual int writeStringToIniFile(const char* section, const char* key, const char* value) = 0;
};

class MutexInterface {
public:
    virtual ~MutexInterface() {}
    virtual int lock() = 0;
    virtual int unlock() = 0;
};

// A text out-parameter owned by the caller.
class BasicStringInterface {
public:
    virtual ~BasicStringInterface() {}
    // Replaces the content with a copy of the NUL-terminated text.
    virtual BasicStringInterface& assign(const char* text) = 0;
};

// The host's dialog object, made by facade command 101.
class DialogUiInterface {
public:
    virtual ~DialogUiInterface() {}
    // Loads a UI description file (found beside the plug-in).
    virtual int loadUserInterface(const char* fileName, const int& deviceType, const int& instanceIndex) = 0;
    // The control-exchange interface of the loaded dialog, or null.
    virtual HxGUIExchangeInterface* exchangeInterface() = 0;
    // Runs the dialog modally; `pressedOK` tells how the user left it.
    virtual int exec(bool& pressedOK) = 0;
};

// Access to the controls of a loaded dialog, by control name.
class HxGUIExchangeInterface {
public:
    virtual ~HxGUIExchangeInterface() {}
    virtual int setText(const char* controlName, const char* text) = 0;
    virtual int text(const char* controlName, BasicStringInterface& text) = 0;
    virtual int setEnabled(const char* controlName, const bool& enabled) = 0;
    virtual bool isEnabled(const char* controlName) = 0;
    virtual int setCurrentIndex(const char* controlName, const int& index) = 0;
    virtual int currentIndex(const char* controlName) = 0;
    virtual int setChecked(const char* controlName, const int& checked) = 0;
    virtual int isChecked(const char* controlName) = 0;
    virtual int messageBox(const char* title, const char* message) = 0;
    virtual int setPropertyInt(const char* controlName, const char* propertyName, const int& value) = 0;
    virtual int propertyInt(const char* controlName, const char* propertyName, int& value) = 0;
    virtual int setPropertyDouble(const char* controlName, const char* propertyName, const double& value) = 0;
    virtual int propertyDouble(const char* controlName, const char* propertyName, double& value) = 0;
    virtual int setPropertyString(const char* controlName, const char* propertyName, const char* value) = 0;
    virtual int propertyString(const char* controlName, const char* propertyName,
                               BasicStringInterface& value) = 0;
};

// The host's facade. A driver calls only doCommand.
class HostFacadeForDriversInterface {
public:
    virtual ~HostFacadeForDriversInterface() {}
    virtual int version() const = 0;
    virtual int hostName(BasicStringInterface& name) const = 0;
    virtual int pathToWriteConfigFiles(BasicStringInterface& path) const = 0;
    virtual int messageBox(const char* title, const char* message) = 0;
    // The host's generic command; see hx::Facade* for the codes.
    virtual int doCommand(const int& command, void* input, void** output) = 0;
};

class SleeperInterface {
public:
    virtual ~SleeperInterface() {}
    virtual int sleep(const int& milliseconds) = 0;
};

class LoggerInterface {
public:
    virtual ~LoggerInterface() {}
    virtual int out(const char* text) = 0;
    virtual void packetsRetriesFailuresChanged(const int& packets, const int& retries,
                                               const int& failures) = 0;
};

class TickCountInterface {
public:
    virtual ~TickCountInterface() {}
    // Milliseconds since an arbitrary start.
    virtual int elapsed() = 0;
};

// The seven services a host hands to a driver, owned: whoever holds the
// bundle deletes them (the driver, once it is made). Any may be null.
struct HostServices {
    std::unique_ptr<SerialPortInterface> serial;
    std::unique_ptr<HostFacadeForDriversInterface> facade;
    std::unique_ptr<SleeperInterface> sleeper;
    std::unique_ptr<BasicIniUtilInterface> ini;
    std::unique_ptr<LoggerInterface> logger;
    std::unique_ptr<MutexInterface> mutex;
    std::unique_ptr<TickCountInterface> tickCount;
};

// ---------------------------------------------------------------------------
// Interfaces a dome driver implements
// ---------------------------------------------------------------------------

class DriverRootInterface {
public:
    virtual ~DriverRootInterface() {}
    virtual int deviceType() = 0;
    // Sets *out to the interface named by `identifier`, or null; returns 0.
    virtual int queryAbstraction(const char* identifier, void** out) = 0;
};

class LinkInterface {
public:
    virtual ~LinkInterface() {}
    virtual int establishLink() = 0;
    virtual int terminateLink() = 0;
    virtual bool isLinked() const = 0;
    virtual bool isEstablishLinkAbortable() const { return false; }
};

class HardwareInfoInterface {
public:
    virtual ~HardwareInfoInterface() {}
    virtual void deviceInfoNameShort(BasicStringInterface& text) const = 0;
    virtual void deviceInfoNameLong(BasicStringInterface& text) const = 0;
    virtual void deviceInfoDetailedDescription(BasicStringInterface& text) const = 0;
    virtual void deviceInfoFirmwareVersion(BasicStringInterface& text) = 0;
    virtual void deviceInfoModel(BasicStringInterface& text) = 0;
};

class DriverInfoInterface {
public:
    virtual ~DriverInfoInterface() {}
    virtual double driverInfoVersion() const = 0;
    virtual void driverInfoDetailedInfo(BasicStringInterface& text) const = 0;
};

// The driver object a host gets from the factory. It re-declares the
// operations of its bases so that they also stand, in this order, in its
// own table of operations.
class DomeDriverInterface : public DriverRootInterface,
                            public LinkInterface,
                            public HardwareInfoInterface,
                            public DriverInfoInterface {
public:
    ~DomeDriverInterface() override {}

    int establishLink() override = 0;
    int terminateLink() override = 0;
    bool isLinked() const override = 0;

    void deviceInfoNameShort(BasicStringInterface& text) const override = 0;
    void deviceInfoNameLong(BasicStringInterface& text) const override = 0;
    void deviceInfoDetailedDescription(BasicStringInterface& text) const override = 0;
    void deviceInfoFirmwareVersion(BasicStringInterface& text) override = 0;
    void deviceInfoModel(BasicStringInterface& text) override = 0;

    void driverInfoDetailedInfo(BasicStringInterface& text) const override = 0;
    double driverInfoVersion() const override = 0;

    // Azimuth in degrees; the elevation is always reported as 0.
    virtual int dapiGetAzEl(double* azimuth, double* elevation) = 0;
    virtual int dapiGotoAzEl(double azimuth, double elevation) = 0;
    virtual int dapiAbort() = 0;
    virtual int dapiOpen() = 0;
    virtual int dapiClose() = 0;
    virtual int dapiPark() = 0;
    virtual int dapiUnpark() = 0;
    virtual int dapiFindHome() = 0;
    virtual int dapiIsGotoComplete(bool* complete) = 0;
    virtual int dapiIsOpenComplete(bool* complete) = 0;
    virtual int dapiIsCloseComplete(bool* complete) = 0;
    virtual int dapiIsParkComplete(bool* complete) = 0;
    virtual int dapiIsUnparkComplete(bool* complete) = 0;
    virtual int dapiIsFindHomeComplete(bool* complete) = 0;
    virtual int dapiSync(double azimuth, double elevation) = 0;
};

// Serial line settings a host shows in its port chooser. The last nine
// operations have fixed answers of their own.
class SerialPortParams2Interface {
public:
    virtual ~SerialPortParams2Interface() {}
    virtual void portName(BasicStringInterface& name) const = 0;
    virtual void setPortName(const char* name) = 0;
    virtual unsigned int baudRate() const = 0;
    virtual void setBaudRate(unsigned int baudRate) = 0;
    virtual bool isBaudRateFixed() const = 0;
    virtual SerialPortInterface::Parity parity() const = 0;
    virtual void setParity(const SerialPortInterface::Parity& parity) = 0;
    virtual bool isParityFixed() const = 0;
    virtual int dataBits() const { return 8; }
    virtual void setDataBits(const int&) {}
    virtual bool isDataBitsFixed() { return true; }
    virtual int stopBits() const { return 1; }
    virtual void setStopBits(const int&) {}
    virtual bool isStopBitsFixed() { return true; }
    virtual int flowControl() const { return 0; }
    virtual void setFlowControl(const int&) {}
    virtual bool isFlowControlFixed() { return true; }
};

class ModalSettingsDialogInterface {
public:
    virtual ~ModalSettingsDialogInterface() {}
    virtual int initModalSettingsDialog() = 0;
    virtual int execModalSettingsDialog() = 0;
};

// Receives the events of a running dialog ("on_timer",
// "on_<control>_clicked", ...).
class HxGUIEventInterface {
public:
    virtual ~HxGUIEventInterface() {}
    virtual void uiEvent(HxGUIExchangeInterface* exchange, const char* eventName) = 0;
};

// ---------------------------------------------------------------------------
// Entry points exported by a plug-in library (C linkage)
// ---------------------------------------------------------------------------

#define HX_PLUGIN_NAME_SYMBOL "hxPlugInName2"
#define HX_PLUGIN_FACTORY_SYMBOL "hxPlugInFactory2"

// Assigns the plug-in's name; returns 0.
using HxPlugInName2Fn = int (*)(BasicStringInterface& name);
// Creates one driver; *driverOut receives it as a DomeDriverInterface*, or
// null when none could be made. The driver owns every service given to it.
using HxPlugInFactory2Fn = int (*)(const char* selection, const int& instanceIndex,
                                   SerialPortInterface* serial, HostFacadeForDriversInterface* facade,
                                   SleeperInterface* sleeper, BasicIniUtilInterface* ini,
                                   LoggerInterface* logger, MutexInterface* mutex,
                                   TickCountInterface* tickCount, void** driverOut);
