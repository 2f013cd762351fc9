// hxdome.cpp - HxDome: construction and stored settings, link and identity,
// the dome operations, the settings dialog and its events.
#include "plugin/hxdome.h"

#include <cmath>
#include <utility>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {


using namespace rotunda::profile;
using hxdome::FirmwareBufferSize;
using hxdome::IniSection;
using hxdome::MessageBufferSize;
using hxdome::PortNameBufferSize;

// Holds the host's mutex for one scope; without a mutex service nothing is
// locked. The unlock runs on every way out, also during stack unwinding.
class HostLock {
public:
    // The mutex is borrowed. The driver owns it through mutexService, and a HostLock lives no
    // longer than the member function that declares it.
    explicit HostLock(MutexInterface* m) : mutex(m) {
        if (mutex) mutex->lock();
    }
    ~HostLock() {
        if (mutex) mutex->unlock();
    }
    // Copying is ruled out because a second holder of the same pointer would unlock the mutex
    // twice for a single lock.
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    MutexInterface* mutex;
};

// Runs `action` when the scope ends, also during stack unwinding.
template <class Action>
class AtScopeEnd {
public:
    explicit AtScopeEnd(Action a) : action(std::move(a)) {}
    ~AtScopeEnd() {
        try {
            action();
        } catch (...) {
            // Nothing may leave a destructor.
        }
    }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    Action action;
};

// The host's result is dropped, so a control that cannot be updated does not keep the rest of the
// dialog from being set up.
void setEnabled(HxGUIExchangeInterface& x, const char* control, bool enabled) {
    x.setEnabled(control, enabled);
}

// The host's interface takes a check state as an int by reference, so the bool is turned into 1 or
// 0 first.
void setChecked(HxGUIExchangeInterface& x, const char* control, bool checked) {
    const int value = checked ? 1 : 0;
    x.setChecked(control, value);
}

// Inverse of debounceMilliseconds for times that lie exactly on a step: the base plus three steps
// gives index 3. A time between two steps falls back to the step nearer the base, so the base plus
// two and a half steps gives index 2, and a time less than one step below the base still gives 0.
int debounceIndex(int milliseconds) {
    // Computed wide so that no stored value can overflow; the quotient
    // always fits an int. Division truncates toward zero.
    return static_cast<int>((static_cast<long long>(milliseconds) - DebounceBaseMs) / DebounceStepMs);
}

// The product is formed in long long, so a large index cannot overflow it, and the clamp comes
// before the cast so that the narrowing never changes the value.
int debounceMilliseconds(int index) {
    long long ms = static_cast<long long>(index) * DebounceStepMs + DebounceBaseMs;
    if (ms > INT_MAX) ms = INT_MAX;
    if (ms < INT_MIN) ms = INT_MIN;
    return static_cast<int>(ms);
}

void assignText(BasicStringInterface& text, const char* value) { text.assign(value); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

HxDome::HxDome(const char* selection, const int& instance, SerialPortInterface* serial,
               HostFacadeForDriversInterface* facade, SleeperInterface* sleeper,
               BasicIniUtilInterface* ini, LoggerInterface* logger, MutexInterface* mutex,
               TickCountInterface* tickCount)
    : HxDome(selection, instance,
             Services{std::unique_ptr<SerialPortInterface>(serial), std::unique_ptr<HostFacadeForDriversInterface>(facade),
                      std::unique_ptr<SleeperInterface>(sleeper), std::unique_ptr<BasicIniUtilInterface>(ini),
                      std::unique_ptr<LoggerInterface>(logger), std::unique_ptr<MutexInterface>(mutex),
                      std::unique_ptr<TickCountInterface>(tickCount)}) {}

// Takes over services that are already held by unique_ptr: if anything throws from here on, such
// as a settings read, the services moved into members are still freed. The selection text is not
// used.
HxDome::HxDome(const char* /*selection*/, const int& instance, Services&& services)
    : serialService(std::move(services.serial)),
      facadeService(std::move(services.facade)),
      sleeperService(std::move(services.sleeper)),
      iniService(std::move(services.ini)),
      loggerService(std::move(services.logger)),
      mutexService(std::move(services.mutex)),
      tickCountService(std::move(services.tickCount)),
      instanceIndex(instance),
      linked(0) {
    // The controller gets a plain pointer while serialService keeps ownership. The destructor
    // therefore has to take the pointer back before it frees the port.
    controller.setSerial(serialService.get());
    loadSettings();
}

HxDome::~HxDome() {
    // The controller only borrows the serial service; it must not reach it
    // once it is gone. The services go in the order the host gave them,
    // before the controller.
    controller.setSerial(nullptr);
    // The explicit resets fix the order of release. Left to the implicit member destruction, the
    // order would be the reverse of the declarations in the class and would change whenever those
    // are rearranged.
    serialService.reset();
    facadeService.reset();
    sleeperService.reset();
    iniService.reset();
    loggerService.reset();
    mutexService.reset();
    tickCountService.reset();
}

// Reads the nine settings in a fixed order and applies each before the next
// is read. The controller is not connected yet, so its setters only store.
void HxDome::loadSettings() {
    // Without a settings store the three flags kept in the driver get fixed values, while the
    // controller keeps the values it was constructed with.
    if (!iniService) {
        hasShutterControl = true;
        openUpperShutterOnly = false;
        isRollOffRoof = false;
        return;
    }
    BasicIniUtilInterface& ini = *iniService;

    const int defTicks = DefaultTicksPerRev;
    controller.setNbTicksPerRev(static_cast<unsigned int>(ini.readIntFromIniFile(IniSection, KeyTicksPerRev, defTicks)));

    const double defHome = DefaultHomeAzimuth;
    controller.setHomeAz(ini.readDoubleFromIniFile(IniSection, KeyHomeAzimuth, defHome));

    const int defUpper = DefaultUpperOnly;
    openUpperShutterOnly = ini.readIntFromIniFile(IniSection, KeyUpperOnly, defUpper) != 0;

    const double defPark = DefaultParkAzimuth;
    const double park = ini.readDoubleFromIniFile(IniSection, KeyParkAzimuth, defPark);
    // setParkAz takes the shutter mode together with the azimuth. The controller's present mode is
    // handed back to it, so this step is about the azimuth alone; the stored mode follows further
    // down with KeyOperAnyAz.
    controller.setParkAz(controller.getCloseShutterBeforePark() ? 1u : 0u, park);

    const int defShutter = DefaultShutterCtrl;
    hasShutterControl = ini.readIntFromIniFile(IniSection, KeyShutterCtrl, defShutter) != 0;

    const int defRoof = DefaultRollOffRoof;
    isRollOffRoof = ini.readIntFromIniFile(IniSection, KeyRollOffRoof, defRoof) != 0;

    // The stored value says "any azimuth"; the controller keeps the inverse.
    const int defAnyAz = DefaultOperAnyAz;
    // A stored 1 (any azimuth) passes false to the controller, a stored 0 passes true.
    // readBackAndStore applies the same inversion when it hands the dialog's choice to setParkAz.
    controller.setParkBeforeCloseShutter(ini.readIntFromIniFile(IniSection, KeyOperAnyAz, defAnyAz) == 0);

    const int defDebounce = DefaultDebounceMs;
    // The result, which onDebounce examines, is not looked at here, since without a connection the
    // setter merely stores the value.
    controller.setDebounceTime(ini.readIntFromIniFile(IniSection, KeyDebounceTime, defDebounce));

    const int defCharging = DefaultParkedCharging;
    controller.setParkedCharging(ini.readIntFromIniFile(IniSection, KeyParkedCharging, defCharging) != 0);
}

// ---------------------------------------------------------------------------
// DriverRootInterface
// ---------------------------------------------------------------------------

int HxDome::deviceType() { return hx::DeviceTypeDome; }

// An unknown identifier is not an error: the call returns 0 with *out null, so a caller has to
// test the pointer and not the result. The casts matter because the object has several base
// classes, each possibly at its own address. Through a void* the host can only get back the exact
// interface pointer that was put in, so a plain `this` would give it the wrong table of
// operations. The logger answer is null when no logger was supplied.
int HxDome::queryAbstraction(const char* identifier, void** out) {
    if (!out) return 0;
    *out = nullptr;
    // strcmp must not be given a null pointer; *out is already null at this point.
    if (!identifier) return 0;
    if (std::strcmp(identifier, HX_LOGGER_INTERFACE_ID) == 0) {
        *out = loggerService.get();
    } else if (std::strcmp(identifier, HX_MODAL_SETTINGS_DIALOG_INTERFACE_ID) == 0) {
        *out = static_cast<ModalSettingsDialogInterface*>(this);
    } else if (std::strcmp(identifier, HX_GUI_EVENT_INTERFACE_ID) == 0) {
        *out = static_cast<HxGUIEventInterface*>(this);
    } else if (std::strcmp(identifier, HX_SERIAL_PORT_PARAMS2_INTERFACE_ID) == 0) {
        *out = static_cast<SerialPortParams2Interface*>(this);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Link and identity
// ---------------------------------------------------------------------------

int HxDome::establishLink() {
    // The lock covers both the connection attempt and the change of the linked flag, so another
    // locked operation cannot run between them. The controller's own code goes back to the host
    // here, not the reduced one from mapResult.
    HostLock lock(mutexService.get());
    char name[PortNameBufferSize];
    portNameOnToCharPtr(name, PortNameBufferSize);
    const int result = controller.Connect(name);
    if (result == 0) linked = 1;
    return result;
}

// Reports success in every case and also works when no link is up. Once linked is 0, the dapi
// operations answer ResultNotLinked without reaching the controller.
int HxDome::terminateLink() {
    HostLock lock(mutexService.get());
    controller.Disconnect();
    linked = 0;
    return 0;
}

// Answers from the driver's own flag: neither the port nor the controller is asked, and the mutex
// is not taken.
bool HxDome::isLinked() const { return linked != 0; }

void HxDome::deviceInfoNameShort(BasicStringInterface& text) const { assignText(text, "Rotunda II"); }

void HxDome::deviceInfoNameLong(BasicStringInterface& text) const {
    assignText(text, "Rotunda II Dome Control System");
}

void HxDome::deviceInfoDetailedDescription(BasicStringInterface& text) const {
    assignText(text, "Rotunda II Dome Control System by Quillfen");
}

// The text is assigned on both paths, so the caller's string never keeps an old value.
void HxDome::deviceInfoFirmwareVersion(BasicStringInterface& text) {
    if (linked == 0) {
        assignText(text, "Not available.");
        return;
    }
    // Zero-filled first, so that a query that writes nothing yields an empty text and not stray
    // bytes.
    char firmware[FirmwareBufferSize] = {};
    controller.getFirmwareVersion(firmware, FirmwareBufferSize);
    // Keeps the text terminated even if the version fills the whole buffer.
    firmware[FirmwareBufferSize - 1] = '\0';
    assignText(text, firmware);
}

void HxDome::deviceInfoModel(BasicStringInterface& text) { assignText(text, "Rotunda II"); }

void HxDome::driverInfoDetailedInfo(BasicStringInterface& text) const { assignText(text, "Rotunda II plugin"); }

double HxDome::driverInfoVersion() const { return DriverVersion; }

// Writes the default name first and then passes the same buffer as both default and destination,
// which the store's interface allows. The default therefore survives when no port name is stored
// or no store exists. A null buffer or a size below 1 is left untouched, because there would be no
// room even for the terminator.
void HxDome::portNameOnToCharPtr(char* destination, const int& size) const {
    if (!destination || size <= 0) return;
    std::snprintf(destination, static_cast<std::size_t>(size), "%s", DefaultPortName);
    if (iniService) {
        iniService->readStringFromIniFile(IniSection, KeyPortName, destination, destination, size);
        // Whatever the store did, the text ends inside the buffer.
        destination[size - 1] = '\0';
    }
}

void HxDome::portName(BasicStringInterface& name) const {
    char buffer[PortNameBufferSize];
    portNameOnToCharPtr(buffer, PortNameBufferSize);
    name.assign(buffer);
}

// The name is written to the store alone. An open link keeps its port; the new name is used by the
// next establishLink, which reads it afresh. Without a store the call has no effect.
void HxDome::setPortName(const char* name) {
    if (iniService) iniService->writeStringToIniFile(IniSection, KeyPortName, name);
}

// The host is shown the fixed line settings; the controller itself always
// opens the port at its own rate.
unsigned int HxDome::baudRate() const { return 9600; }
// Ignored on purpose: isBaudRateFixed tells the host that the rate cannot be chosen. Parity is
// handled the same way.
void HxDome::setBaudRate(unsigned int) {}
bool HxDome::isBaudRateFixed() const { return true; }
SerialPortInterface::Parity HxDome::parity() const { return SerialPortInterface::ParityNone; }
void HxDome::setParity(const SerialPortInterface::Parity&) {}
bool HxDome::isParityFixed() const { return true; }

// ---------------------------------------------------------------------------
// Dome operations
// ---------------------------------------------------------------------------

int HxDome::mapResult(int controllerResult) const {
    // Folds the controller's various error codes into a single one, so callers of the dapi
    // operations cannot tell them apart. Code that needs the exact code, such as the calibration
    // and debounce handlers, uses the controller's result directly.
    return controllerResult == 0 ? 0 : ResultControllerFailed;
}

// A dome is asked for its status and the tick position is converted to degrees. For a roll-off
// roof the answer is the azimuth held by the controller, which dapiGotoAzEl records. Either output
// pointer may be null. On a failure the elevation is already 0, but *azimuth keeps the caller's
// value.
int HxDome::dapiGetAzEl(double* azimuth, double* elevation) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (isRollOffRoof) {
        if (azimuth) *azimuth = controller.getCurrentAz();
        if (elevation) *elevation = 0.0;
        return 0;
    }
    if (elevation) *elevation = 0.0;
    // The status call fills all four values together; only the position is used here.
    SH_Status shutter{};
    AZ_Status motor{};
    int position = 0;
    int homeTicks = 0;
    int result = controller.Status_RotundaII(shutter, motor, position, homeTicks);
    if (result == 0) {
        double az = 0.0;
        result = controller.TicksToAz(position, az);
        // Reached with 0 only when both the status and the conversion succeeded, so a
        // half-finished result is never handed out.
        if (result == 0 && azimuth) *azimuth = az;
    }
    return mapResult(result);
}

int HxDome::dapiGotoAzEl(double azimuth, double /*elevation*/) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (isRollOffRoof) {
        // A roof has no azimuth motion: the goto only records where the
        // host wants the dome, kept within one turn like any reported
        // azimuth. A value that is no azimuth at all is refused.
        if (!std::isfinite(azimuth)) return ResultControllerFailed;
        // fmod keeps the sign of its first argument and gives a value strictly between -360 and
        // 360: 725 becomes 5, while -90 stays -90 and the next step turns it into 270.
        double a = std::fmod(azimuth, 360.0);
        if (a < 0.0) a += 360.0;
        // Needed for tiny negative values: -1e-20 plus 360 rounds to exactly 360.0, which has to
        // become 0 to stay below a full turn.
        if (a >= 360.0) a -= 360.0;
        controller.setCurrentAz(a);
        return 0;
    }
    return mapResult(controller.Goto_Azimuth_RotundaII(azimuth));
}

// Both motions are told to stop whatever the roof and shutter settings say, and the second command
// is sent whatever the first one returned.
int HxDome::dapiAbort() {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    controller.Abort_Azimuth_RotundaII();
    controller.Abort_Shutter_RotundaII();
    return 0;
}

// Without shutter control the request succeeds without a command, and dapiIsOpenComplete then
// answers true at once, so a host that opens and then polls does not wait forever. dapiClose and
// dapiIsCloseComplete pair up in the same way.
int HxDome::dapiOpen() {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (!hasShutterControl) return 0;
    return mapResult(openUpperShutterOnly ? controller.Open_Upper_Shutter_Only_RotundaII()
                                          : controller.Open_Shutter_RotundaII());
}

int HxDome::dapiClose() {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (!hasShutterControl) return 0;
    return mapResult(controller.Close_Shutter_RotundaII());
}

int HxDome::dapiPark() {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    // A roll-off roof has no azimuth to park at: parking closes the roof.
    if (isRollOffRoof) return mapResult(controller.Close_Shutter_RotundaII());
    return mapResult(controller.Park_RotundaII());
}

// There is no special case for a roof here: the controller gets the unpark request for both kinds
// of building.
int HxDome::dapiUnpark() {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    return mapResult(controller.Unpark());
}

// A roof has no home position to look for, so the request succeeds without a command and
// dapiIsFindHomeComplete reports it as done.
int HxDome::dapiFindHome() {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (isRollOffRoof) return 0;
    return mapResult(controller.Home_Azimuth_RotundaII());
}

namespace {

// Runs a completion test against the host's flag, which the controller
// writes only on success. A null flag from the host is tolerated.
template <typename Test>
int completionTest(bool* complete, Test test) {
    // The test works on a copy that starts with the host's value. If it fails, or succeeds without
    // touching the flag, the host's value stays as it was. The callers hold the mutex while the
    // test runs, since it is called directly and not kept for later.
    bool local = complete ? *complete : false;
    const int result = test(local);
    if (result == 0 && complete) *complete = local;
    return result;
}

}  // namespace

// For a roof a goto has merely recorded an azimuth, so there is no motion to wait for. For a dome
// a return of 0 means the question was answered, not that the dome has arrived; that is in
// *complete.
int HxDome::dapiIsGotoComplete(bool* complete) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (isRollOffRoof) {
        if (complete) *complete = true;
        return 0;
    }
    return mapResult(completionTest(complete, [this](bool& c) { return controller.IsGoToComplete(c); }));
}

// The shortcut depends on shutter control and not on the roof setting, because a roof is opened
// and closed with the shutter commands too. It has to match the condition in dapiOpen.
int HxDome::dapiIsOpenComplete(bool* complete) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (!hasShutterControl) {
        if (complete) *complete = true;
        return 0;
    }
    return mapResult(completionTest(complete, [this](bool& c) { return controller.IsOpenComplete(c); }));
}

int HxDome::dapiIsCloseComplete(bool* complete) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (!hasShutterControl) {
        if (complete) *complete = true;
        return 0;
    }
    return mapResult(completionTest(complete, [this](bool& c) { return controller.IsCloseComplete(c); }));
}

int HxDome::dapiIsParkComplete(bool* complete) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    // Parking a roof closes it (with or without shutter control): it is
    // parked once the controller reads it closed, not when asked to close.
    if (isRollOffRoof)
        return mapResult(completionTest(complete, [this](bool& c) { return controller.IsCloseComplete(c); }));
    return mapResult(completionTest(complete, [this](bool& c) { return controller.IsParkComplete(c); }));
}

int HxDome::dapiIsUnparkComplete(bool* complete) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (isRollOffRoof) {
        if (complete) *complete = true;
        return 0;
    }
    return mapResult(completionTest(complete, [this](bool& c) { return controller.IsUnparkComplete(c); }));
}

int HxDome::dapiIsFindHomeComplete(bool* complete) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (isRollOffRoof) {
        if (complete) *complete = true;
        return 0;
    }
    return mapResult(completionTest(complete, [this](bool& c) { return controller.IsFindHomeComplete(c); }));
}

// For a roof the request is accepted without effect; the azimuth recorded by the last goto stays
// as it is.
int HxDome::dapiSync(double azimuth, double /*elevation*/) {
    HostLock lock(mutexService.get());
    if (linked == 0) return ResultNotLinked;
    if (isRollOffRoof) return 0;
    return mapResult(controller.Sync_Dome(azimuth));
}

// ---------------------------------------------------------------------------
// Settings dialog
// ---------------------------------------------------------------------------

HxModalUIUtil::HxModalUIUtil(HxDome& driver, HostFacadeForDriversInterface* f) : facade(f) {
    void* found = nullptr;
    // Asking through queryAbstraction yields a pointer of exactly the type HxGUIEventInterface.
    // That type is what the host expects behind the void* of the create command, so the address
    // must not be that of another base.
    driver.queryAbstraction(HX_GUI_EVENT_INTERFACE_ID, &found);
    events = static_cast<HxGUIEventInterface*>(found);
}

HxModalUIUtil::~HxModalUIUtil() {
    // Also a dialog the facade handed out with a refusal: it is the host's
    // object all the same, and only command 102 gives it back.
    if (!facade || !dialog) return;
    try {
        const int command = hx::FacadeReleaseModalDialog;
        // The release command takes the address of a place that holds the dialog. A local copy is
        // offered, so whatever the host writes there does not reach the member.
        void* place = dialog;
        facade->doCommand(command, nullptr, &place);
    } catch (...) {
        // Giving the dialog back must never throw out of a destructor.
    }
    dialog = nullptr;
}

DialogUiInterface* HxModalUIUtil::HxUI() {
    if (refused) return nullptr;
    if (dialog) return dialog;
    if (!facade) return nullptr;
    const int command = hx::FacadeCreateModalDialog;
    void* made = nullptr;
    const int result = facade->doCommand(command, static_cast<void*>(events), &made);
    // Held whatever the answer, so that the destructor gives it back.
    dialog = static_cast<DialogUiInterface*>(made);
    if (result != 0) {
        refused = true;
        return nullptr;
    }
    return dialog;
}

int HxDome::initModalSettingsDialog() { return 0; }

void HxDome::fillDialog(HxGUIExchangeInterface& x) {
    // Without shutter control the options are disabled, but they still
    // show what is stored: a roll-off roof without shutter control is a
    // roof, and checking the box again shows the options as they are.
    const bool shutter = hasShutterControl;
    setChecked(x, CtlHasShutterCtrl, shutter);
    setEnabled(x, CtlAnyAz, shutter);
    setEnabled(x, CtlRollOffRoof, shutter);
    setEnabled(x, CtlUpperOnly, shutter);
    setEnabled(x, CtlGroupShutter, shutter);
    setChecked(x, CtlUpperOnly, openUpperShutterOnly);
    setChecked(x, CtlParkOnly, controller.getCloseShutterBeforePark());
    setChecked(x, CtlRollOffRoof, isRollOffRoof);
    setEnabled(x, CtlParkedCharging, shutter);
    setChecked(x, CtlParkedCharging, controller.getParkedCharging());

    const bool online = linked != 0;
    setEnabled(x, CtlCalibrate, online);
    setEnabled(x, CtlDebounceList, online);
    setEnabled(x, CtlDebounceSet, online);

    const int index = debounceIndex(controller.getDebounceTime());
    x.setCurrentIndex(CtlDebounceList, index);
    const int ticks = controller.getNbTicksPerRev();
    x.setPropertyInt(CtlTicksPerRev, PropValue, ticks);
    const double home = controller.getHomeAz();
    x.setPropertyDouble(CtlHomePosition, PropValue, home);
    const double park = controller.getParkAz();
    x.setPropertyDouble(CtlParkPosition, PropValue, park);
}

int HxDome::readBackAndStore(HxGUIExchangeInterface& x, const ShutterSettings& before) {
    // Start from the current values, so a control the host cannot read
    // leaves its setting as it was.
    double home = controller.getHomeAz();
    x.propertyDouble(CtlHomePosition, PropValue, home);
    double park = controller.getParkAz();
    x.propertyDouble(CtlParkPosition, PropValue, park);
    int ticks = controller.getNbTicksPerRev();
    x.propertyInt(CtlTicksPerRev, PropValue, ticks);

    // Without shutter control the shutter options are disabled: each keeps
    // what it was, so that OK with nothing changed changes nothing (a
    // roll-off roof without shutter control stays a roof).
    hasShutterControl = x.isChecked(CtlHasShutterCtrl) != 0;
    bool anyAz = !before.parkBeforeClose;
    bool parkedCharging = before.parkedCharging;
    int chargingResult = 0;
    if (hasShutterControl) {
        anyAz = x.isChecked(CtlAnyAz) != 0;
        openUpperShutterOnly = x.isChecked(CtlUpperOnly) != 0;
        isRollOffRoof = x.isChecked(CtlRollOffRoof) != 0;
        parkedCharging = x.isChecked(CtlParkedCharging) != 0;
        chargingResult = controller.setParkedCharging(parkedCharging);
    } else {
        openUpperShutterOnly = before.upperOnly;
        isRollOffRoof = before.rollOffRoof;
    }

    controller.setHomeAz(home);
    // 1: the shutter is operated only at the park position.
    const int parkResult = controller.setParkAz(anyAz ? 0u : 1u, park);
    const int ticksResult = controller.setNbTicksPerRev(static_cast<unsigned int>(ticks));

    int result = 0;
    if (iniService) {
        BasicIniUtilInterface& ini = *iniService;
        const int shutterCtrl = hasShutterControl ? 1 : 0;
        const int upperOnly = openUpperShutterOnly ? 1 : 0;
        const int rollOff = isRollOffRoof ? 1 : 0;
        const int operAnyAz = anyAz ? 1 : 0;
        const int charging = parkedCharging ? 1 : 0;
        result |= ini.writeIntToIniFile(IniSection, KeyTicksPerRev, ticks);
        result |= ini.writeDoubleToIniFile(IniSection, KeyHomeAzimuth, home);
        result |= ini.writeDoubleToIniFile(IniSection, KeyParkAzimuth, park);
        result |= ini.writeIntToIniFile(IniSection, KeyShutterCtrl, shutterCtrl);
        result |= ini.writeIntToIniFile(IniSection, KeyUpperOnly, upperOnly);
        result |= ini.writeIntToIniFile(IniSection, KeyRollOffRoof, rollOff);
        result |= ini.writeIntToIniFile(IniSection, KeyOperAnyAz, operAnyAz);
        result |= ini.writeIntToIniFile(IniSection, KeyParkedCharging, charging);
    }

    // What the controller did not take is said, not stored in silence.
    // Parked charging off on a firmware without it is no refusal: the
    // controller cannot charge while parked, so off is what it does.
    bool refused = false;
    bool onlyTheFirmware = true;
    auto tell = [&](const char* format, int r) {
        refused = true;
        onlyTheFirmware = false;
        char message[MessageBufferSize];
        std::snprintf(message, sizeof message, format, r);
        x.messageBox(SettingsTitle, message);
    };
    if (chargingResult == ResultFirmwareTooOld) {
        if (parkedCharging) {
            refused = true;
            x.messageBox(SettingsTitle, ChargingNotSupported);
        }
    } else if (chargingResult != 0) {
        tell(ChargingNotTaken, chargingResult);
    }
    // A value the driver itself refuses (a count above 16 bits, a park
    // azimuth that is not finite) is never sent: it keeps what it had, as
    // when it loads, and the stored text is marked by the front ends.
    if (parkResult != 0 && parkResult != rotunda::ResultInvalidArgument) tell(ParkNotTaken, parkResult);
    if (ticksResult != 0 && ticksResult != rotunda::ResultInvalidArgument) tell(TicksNotTaken, ticksResult);

    // A failed store is the news first: nothing a front end reads from
    // the file can be trusted then.
    if (result != 0 || !refused) return result;
    return onlyTheFirmware ? ResultFirmwareTooOld : ResultControllerFailed;
}

int HxDome::execModalSettingsDialog() {
    HxModalUIUtil ui(*this, facadeService.get());
    DialogUiInterface* dialog = ui.HxUI();
    if (!dialog) return ResultNoDialog;

    const int type = deviceType();
    const int loaded = dialog->loadUserInterface(UiFileName, type, instanceIndex);
    if (loaded != 0) return loaded;

    HxGUIExchangeInterface* exchange = dialog->exchangeInterface();
    if (!exchange) return ResultNoDialog;

    // What the disabled shutter options keep on OK.
    ShutterSettings before;
    before.upperOnly = openUpperShutterOnly;
    before.rollOffRoof = isRollOffRoof;
    before.parkBeforeClose = controller.getCloseShutterBeforePark();
    before.parkedCharging = controller.getParkedCharging();
    fillDialog(*exchange);

    HostLock lock(mutexService.get());
    calHoming = false;
    calMoving = false;
    calRehoming = false;
    calTicksBefore = 0;
    controller.setCalibrating(false);

    bool pressedOK = false;
    int result = 0;
    {
        // A calibration still running when the run ends, whichever way it
        // ends, is abandoned: the count from before it comes back, and a
        // later ordinary find-home cannot "finish" it.
        AtScopeEnd abandon([this] {
            abandonCalibration();
            controller.setCalibrating(false);
        });
        result = dialog->exec(pressedOK);
    }
    if (result != 0) return result;
    if (!pressedOK) return 0;
    return readBackAndStore(*exchange, before);
}

// ---------------------------------------------------------------------------
// Dialog events
// ---------------------------------------------------------------------------

void HxDome::uiEvent(HxGUIExchangeInterface* exchange, const char* eventName) {
    if (!eventName) return;
    if (std::strcmp(eventName, EvCancel) == 0) {
        controller.Abort_Azimuth_RotundaII();
        controller.Abort_Shutter_RotundaII();
        // Cancel during a calibration ends it, with the count from before.
        if (calTicksBefore != 0 && exchange) {
            setEnabled(*exchange, CtlCalibrate, true);
            setEnabled(*exchange, CtlOK, true);
        }
        abandonCalibration();
    } else if (std::strcmp(eventName, EvTimer) == 0) {
        if (exchange) onTimer(*exchange);
    } else if (std::strcmp(eventName, EvCalibrate) == 0) {
        if (exchange) onCalibrate(*exchange);
    } else if (std::strcmp(eventName, EvDebounce) == 0) {
        if (exchange) onDebounce(*exchange);
    }
}

void HxDome::onTimer(HxGUIExchangeInterface& x) {
    // The check box is polled on each timer event; its own click event is not handled, so the
    // dependent controls follow with the next tick.
    const bool shutter = x.isChecked(CtlHasShutterCtrl) != 0;
    setEnabled(x, CtlUpperOnly, shutter);
    setEnabled(x, CtlRollOffRoof, shutter);
    setEnabled(x, CtlGroupShutter, shutter);
    setEnabled(x, CtlAnyAz, shutter);
    hasShutterControl = shutter;
    // The controls above are kept up to date without a link as well; the calibration steps need
    // one.
    if (linked == 0) return;
    advanceCalibration(x);
}

// One step of the calibration at most per timer event: first homing, a move
// to a fixed tick position, a second homing whose end makes the controller
// take over the counted ticks per revolution.
void HxDome::advanceCalibration(HxGUIExchangeInterface& x) {
    bool complete = false;
    if (calHoming) {
        const int r = controller.IsFindHomeComplete(complete);
        if (r != 0) {
            calibrationFailed(x, CalHomingFailed, r);
        } else if (complete) {
            calHoming = false;
            calMoving = true;
            calRehoming = false;
            controller.SyncMode_RotundaII();
            controller.SetPark_RotundaII_Ticks(controller.getCloseShutterBeforePark() ? 1u : 0u,
                                               CalibrationTicks);
            controller.Goto_Azimuth_RotundaII(CalMoveDirection, CalMoveTicks);
        }
    } else if (calMoving) {
        const int r = controller.IsGoToComplete(complete);
        if (r != 0) {
            calibrationFailed(x, CalMovingFailed, r);
        } else if (complete) {
            calRehoming = true;
            controller.setCalibrating(true);
            calMoving = false;
            controller.Home_Azimuth_RotundaII();
        }
    } else if (calRehoming) {
        const int r = controller.IsFindHomeComplete(complete);
        if (r != 0) {
            calibrationFailed(x, CalRehomingFailed, r);
        } else if (complete) {
            calHoming = false;
            calRehoming = false;
            controller.setCalibrating(false);
            calMoving = false;
            calTicksBefore = 0;  // the measured count stays
            setEnabled(x, CtlCalibrate, true);
            setEnabled(x, CtlOK, true);
            const int ticks = controller.getNbTicksPerRev();
            x.setPropertyInt(CtlTicksPerRev, PropValue, ticks);
            double home = controller.getHomeAz();
            x.propertyDouble(CtlHomePosition, PropValue, home);
            controller.Sync_Dome(home);
        }
    } else {
        calHoming = false;
        calMoving = false;
        calRehoming = false;
    }
}

void HxDome::calibrationFailed(HxGUIExchangeInterface& x, const char* format, int result) {
    setEnabled(x, CtlCalibrate, true);
    setEnabled(x, CtlOK, true);
    char message[MessageBufferSize];
    std::snprintf(message, sizeof message, format, result);
    x.messageBox(CalibrateTitle, message);
    // A failed second homing must not leave the controller waiting to
    // finish a calibration at the next ordinary find-home.
    controller.setCalibrating(false);
    abandonCalibration();
}

void HxDome::abandonCalibration() {
    calHoming = false;
    calMoving = false;
    calRehoming = false;
    if (calTicksBefore == 0) return;
    controller.setCalibrating(false);
    // Pushed again: the controller counts at the calibration's working
    // count until told otherwise, and so would every goto and re-link.
    controller.setNbTicksPerRev(static_cast<unsigned int>(calTicksBefore));
    calTicksBefore = 0;
}

void HxDome::onCalibrate(HxGUIExchangeInterface& x) {
    if (linked == 0) return;
    setEnabled(x, CtlCalibrate, false);
    setEnabled(x, CtlOK, false);
    // Kept to be put back should the calibration not finish; a click while
    // one runs keeps the count from before the first.
    if (calTicksBefore == 0) calTicksBefore = controller.getNbTicksPerRev();
    controller.setNbTicksPerRev(static_cast<unsigned int>(CalibrationTicks));
    controller.Home_Azimuth_RotundaII();
    calHoming = true;
}

void HxDome::onDebounce(HxGUIExchangeInterface& x) {
    if (linked == 0) return;
    const int milliseconds = debounceMilliseconds(x.currentIndex(CtlDebounceList));
    // The controller is asked first and the value is stored only if it accepts, so a refused time
    // is not loaded again at the next start.
    const int r = controller.setDebounceTime(milliseconds);
    if (r == 0) {
        if (iniService) iniService->writeIntToIniFile(IniSection, KeyDebounceTime, milliseconds);
    } else if (r == ResultFirmwareTooOld) {
        x.messageBox(DebounceTitle, DebounceNotSupported);
    } else {
        char message[MessageBufferSize];
        std::snprintf(message, sizeof message, DebounceFailed, r);
        x.messageBox(DebounceTitle, message);
    }
}
