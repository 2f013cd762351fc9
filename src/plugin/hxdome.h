// hxdome.h - HxDome, the host-facing dome driver object.
//
// HxDome is what the host's factory call produces. It owns the host's seven
// service objects, embeds the one CRotunda controller for its whole life and
// turns the host's calls into controller operations:
//   * link and identity (LinkInterface, HardwareInfoInterface,
//     DriverInfoInterface) and the serial-port parameters the host shows,
//   * the fifteen dome operations (lock, linked check, roll-off roof and
//     shutter options, result mapping),
//   * the modal settings dialog and its events, including the three-step
//     calibration of the ticks per revolution driven by the dialog's timer.
//
// Result codes returned to the host: 0 success, 206 a controller operation
// failed, 211 no dialog, 215 not linked; the link passes the controller's
// connection code (200, 203) through unchanged. The dialog's OK while
// linked gives 206 (or 3017, parked charging refused by the firmware) when
// the controller did not take a value it stored, with a message box each.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/driver_profile.h"
#include "plugin/host_interfaces.h"
#include "plugin/rotundaII.h"

namespace hxdome {

// The driver's facts (settings, dialog, result codes) are in driver_profile.h;
// these are their names inside the driver.
constexpr int ResultControllerFailed = rotunda::profile::ResultControllerFailed;
constexpr int ResultNoDialog = rotunda::profile::ResultNoDialog;
constexpr int ResultNotLinked = rotunda::profile::ResultNotLinked;
constexpr int ResultFirmwareTooOld = rotunda::profile::ResultFirmwareTooOld;

constexpr const char* IniSection = rotunda::profile::Section;
constexpr const char* DefaultPortName = rotunda::profile::DefaultPortName;
constexpr const char* UiFileName = rotunda::profile::UiFileName;
constexpr const char* PlugInName = rotunda::profile::PlugInName;
constexpr double DriverVersion = rotunda::profile::DriverVersion;

// Sizes of the fixed text buffers.
constexpr int PortNameBufferSize = 1000;
constexpr int FirmwareBufferSize = 256;
constexpr int MessageBufferSize = 256;

}  // namespace hxdome

class HxDome : public DomeDriverInterface,
               public SerialPortParams2Interface,
               public ModalSettingsDialogInterface,
               public HxGUIEventInterface {
public:
    // The host's seven services (host_interfaces.h), owned.
    using Services = HostServices;

    // Takes ownership of every non-null service. The selection text is
    // accepted and not used. Loads the stored settings; sends nothing.
    HxDome(const char* selection, const int& instanceIndex, SerialPortInterface* serial,
           HostFacadeForDriversInterface* facade, SleeperInterface* sleeper,
           BasicIniUtilInterface* ini, LoggerInterface* logger, MutexInterface* mutex,
           TickCountInterface* tickCount);
    // The same with the services already owned: the factory hands them over
    // so that none is lost when the driver cannot be made.
    HxDome(const char* selection, const int& instanceIndex, Services&& services);
    // Deletes the services; does not terminate the link.
    ~HxDome() override;
    HxDome(const HxDome&) = delete;
    HxDome& operator=(const HxDome&) = delete;

    // --- DriverRootInterface -------------------------------------------------
    int deviceType() override;
    int queryAbstraction(const char* identifier, void** out) override;

    // --- LinkInterface -------------------------------------------------------
    int establishLink() override;
    int terminateLink() override;
    bool isLinked() const override;

    // --- HardwareInfoInterface -----------------------------------------------
    void deviceInfoNameShort(BasicStringInterface& text) const override;
    void deviceInfoNameLong(BasicStringInterface& text) const override;
    void deviceInfoDetailedDescription(BasicStringInterface& text) const override;
    void deviceInfoFirmwareVersion(BasicStringInterface& text) override;
    void deviceInfoModel(BasicStringInterface& text) override;

    // --- DriverInfoInterface -------------------------------------------------
    void driverInfoDetailedInfo(BasicStringInterface& text) const override;
    double driverInfoVersion() const override;

    // --- DomeDriverInterface -------------------------------------------------
    int dapiGetAzEl(double* azimuth, double* elevation) override;
    int dapiGotoAzEl(double azimuth, double elevation) override;
    int dapiAbort() override;
    int dapiOpen() override;
    int dapiClose() override;
    int dapiPark() override;
    int dapiUnpark() override;
    int dapiFindHome() override;
    int dapiIsGotoComplete(bool* complete) override;
    int dapiIsOpenComplete(bool* complete) override;
    int dapiIsCloseComplete(bool* complete) override;
    int dapiIsParkComplete(bool* complete) override;
    int dapiIsUnparkComplete(bool* complete) override;
    int dapiIsFindHomeComplete(bool* complete) override;
    int dapiSync(double azimuth, double elevation) override;

    // --- ModalSettingsDialogInterface, SerialPortParams2Interface,
    //     HxGUIEventInterface -----------------------------------------------
    int initModalSettingsDialog() override;
    int execModalSettingsDialog() override;
    void portName(BasicStringInterface& name) const override;
    void setPortName(const char* name) override;
    unsigned int baudRate() const override;
    void setBaudRate(unsigned int baudRate) override;
    bool isBaudRateFixed() const override;
    SerialPortInterface::Parity parity() const override;
    void setParity(const SerialPortInterface::Parity& parity) override;
    bool isParityFixed() const override;
    void uiEvent(HxGUIExchangeInterface* exchange, const char* eventName) override;

    // Fills `destination` with the port name: the stored "PortName", or the
    // default when none is stored. Always NUL-terminated within `size`.
    void portNameOnToCharPtr(char* destination, const int& size) const;

    // --- read-only views for diagnostics and tests ---------------------------
    const CRotunda& rotunda() const { return controller; }
    bool shutterControl() const { return hasShutterControl; }
    bool upperShutterOnly() const { return openUpperShutterOnly; }
    bool rollOffRoof() const { return isRollOffRoof; }
    bool calibrationHoming() const { return calHoming; }
    bool calibrationMoving() const { return calMoving; }
    bool calibrationRehoming() const { return calRehoming; }

private:
    void loadSettings();
    int mapResult(int controllerResult) const;
    void onTimer(HxGUIExchangeInterface& exchange);
    void advanceCalibration(HxGUIExchangeInterface& exchange);
    void calibrationFailed(HxGUIExchangeInterface& exchange, const char* format, int result);
    // Ends a calibration that did not finish: the step flags cleared, and
    // the count from before the calibrate button back in the driver and,
    // while connected, in the controller. Nothing when none is running.
    void abandonCalibration();
    void onCalibrate(HxGUIExchangeInterface& exchange);
    void onDebounce(HxGUIExchangeInterface& exchange);
    void fillDialog(HxGUIExchangeInterface& exchange);
    // The shutter options as they were before the dialog: what a disabled
    // control keeps on OK.
    struct ShutterSettings {
        bool upperOnly = false;
        bool rollOffRoof = false;
        bool parkBeforeClose = true;
        bool parkedCharging = false;
    };
    int readBackAndStore(HxGUIExchangeInterface& exchange, const ShutterSettings& before);

    std::unique_ptr<SerialPortInterface> serialService;
    std::unique_ptr<HostFacadeForDriversInterface> facadeService;
    std::unique_ptr<SleeperInterface> sleeperService;
    std::unique_ptr<BasicIniUtilInterface> iniService;
    std::unique_ptr<LoggerInterface> loggerService;
    std::unique_ptr<MutexInterface> mutexService;
    std::unique_ptr<TickCountInterface> tickCountService;
    int instanceIndex = 0;
    std::int32_t linked = 0;
    CRotunda controller;
    bool hasShutterControl = true;
    bool openUpperShutterOnly = false;
    bool isRollOffRoof = false;
    bool calHoming = false;
    bool calMoving = false;
    bool calRehoming = false;
    // The ticks per revolution from before the calibrate button while a
    // calibration runs; 0 when none does (a count is never 0).
    int calTicksBefore = 0;
};

// Lives for one run of the settings dialog: asks the host's facade for the
// dialog object and gives it back when it goes out of scope.
class HxModalUIUtil {
public:
    HxModalUIUtil(HxDome& driver, HostFacadeForDriversInterface* facade);
    // Releases the dialog object with facade command 102 when one is held.
    ~HxModalUIUtil();
    HxModalUIUtil(const HxModalUIUtil&) = delete;
    HxModalUIUtil& operator=(const HxModalUIUtil&) = delete;

    // The dialog object, created with facade command 101 on first use;
    // null when there is no facade or the facade refuses.
    DialogUiInterface* HxUI();

private:
    HostFacadeForDriversInterface* facade;
    // Whatever the facade handed out, refused or not: given back in any case.
    DialogUiInterface* dialog = nullptr;
    bool refused = false;  // the facade answered command 101 with non-zero
    HxGUIEventInterface* events = nullptr;
};
