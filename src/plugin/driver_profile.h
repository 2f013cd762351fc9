// driver_profile.h - the Rotunda II driver's own facts, in one place: the
// section and keys of its stored settings with their types and defaults and
// the values it refuses when it loads them, the names of its settings
// dialog's controls and events with the ranges they take, its message
// texts, the result codes it gives the host and what each means, and the
// constants of its calibration.
//
// The plug-in is built from these, and every front end that must speak of
// the driver's settings, dialog or results (domectl, the network server,
// their tests) takes them from here, never from a copy. Header-only and the
// standard library only, like the plug-in itself.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rotunda::profile {

// --- identity and files --------------------------------------------------------

inline constexpr const char* PlugInName = "HxDome rotundaII";
inline constexpr const char* UiFileName = "rotundaII.ui";
inline constexpr double DriverVersion = 1.45;

// --- result codes given to the host -------------------------------------------------

inline constexpr int ResultOk = 0;
inline constexpr int ResultPortFailed = 200;        // no serial service, or the port failed to open
inline constexpr int ResultConnectFailed = 203;     // the controller did not complete the connect sequence
inline constexpr int ResultControllerFailed = 206;  // a controller command or status poll failed
inline constexpr int ResultNoDialog = 211;          // no dialog object or exchange interface
inline constexpr int ResultNotLinked = 215;
inline constexpr int ResultFirmwareTooOld = 3017;   // debounce time or parked charging on firmware below 4

struct ResultText {
    int code;
    const char* meaning;  // what the code means, in full
    const char* brief;    // the same for a host that always gives a serial service, shorter
};
inline constexpr std::array<ResultText, 7> ResultTexts = {{
    {ResultOk, "success", "success"},
    {ResultPortFailed, "no serial service, or the serial port failed to open", "the serial port could not be opened"},
    {ResultConnectFailed, "the port opened but the controller did not complete the connect sequence",
     "the controller did not complete the connect sequence"},
    {ResultControllerFailed, "a controller command or status poll failed", "a controller command or status poll failed"},
    {ResultNoDialog, "the host's dialog object or its exchange interface is not available",
     "the host's dialog object or its exchange interface is not available"},
    {ResultNotLinked, "the driver is not linked", "the driver is not linked"},
    {ResultFirmwareTooOld, "the controller's firmware does not support the debounce-time or parked-charging command",
     "the controller's firmware does not support this command"},
}};

// What one of the driver's result codes means; null for a code it never gives.
constexpr const char* resultMeaning(int code) {
    for (const ResultText& r : ResultTexts) {
        if (r.code == code) return r.meaning;
    }
    return nullptr;
}
// The same, in the shorter words of a host that always gives a serial port.
constexpr const char* resultBrief(int code) {
    for (const ResultText& r : ResultTexts) {
        if (r.code == code) return r.brief;
    }
    return nullptr;
}

// --- stored settings -----------------------------------------------------------------

inline constexpr const char* Section = "RotundaII";

inline constexpr const char* KeyTicksPerRev = "NbTicksPerRev";
inline constexpr const char* KeyHomeAzimuth = "HomeAzimuth";
inline constexpr const char* KeyUpperOnly = "ShutterOpenUpperOnly";
inline constexpr const char* KeyParkAzimuth = "ParkAzimuth";
inline constexpr const char* KeyShutterCtrl = "ShutterCtrl";
inline constexpr const char* KeyRollOffRoof = "RollOffRoof";
inline constexpr const char* KeyOperAnyAz = "ShutterOperAnyAz";
inline constexpr const char* KeyDebounceTime = "DebounceTime";
inline constexpr const char* KeyParkedCharging = "ParkedCharging";
inline constexpr const char* KeyPortName = "PortName";

inline constexpr int DefaultTicksPerRev = 360;
inline constexpr double DefaultHomeAzimuth = 0.0;
inline constexpr int DefaultUpperOnly = 0;
inline constexpr double DefaultParkAzimuth = 0.0;
inline constexpr int DefaultShutterCtrl = 1;
inline constexpr int DefaultRollOffRoof = 0;
inline constexpr int DefaultOperAnyAz = 0;
inline constexpr int DefaultDebounceMs = 120;
inline constexpr int DefaultParkedCharging = 0;
inline constexpr const char* DefaultPortName = "/dev/ttyUSB0";

// The park azimuth that means no park position is set.
inline constexpr double NoParkAzimuth = -1.0;
// What the driver refuses: the ticks per revolution travel in a 16-bit
// field (0 stands for 360), the debounce time in one byte of tens of
// milliseconds. Outside them it keeps what it had.
inline constexpr unsigned int MaxTicksPerRev = 65535;
inline constexpr int MaxDebounceMs = 2559;

// --- the settings dialog -----------------------------------------------------------

inline constexpr const char* CtlHasShutterCtrl = "hasShutterCtrl";
inline constexpr const char* CtlGroupShutter = "groupBoxShutter";
inline constexpr const char* CtlUpperOnly = "openUpperShutterOnly";
inline constexpr const char* CtlRollOffRoof = "isRoolOffRoof";  // the dialog file spells it so
inline constexpr const char* CtlAnyAz = "radioButtonShutterAnyAz";
inline constexpr const char* CtlParkOnly = "radioButtonShutterPark";
inline constexpr const char* CtlParkedCharging = "ParkedCharging";
inline constexpr const char* CtlCalibrate = "pushButton";
inline constexpr const char* CtlDebounceList = "comboBox";
inline constexpr const char* CtlDebounceSet = "pushButton_2";
inline constexpr const char* CtlTicksPerRev = "ticksPerRev";
inline constexpr const char* CtlHomePosition = "homePosition";
inline constexpr const char* CtlParkPosition = "parkPosition";
inline constexpr const char* CtlOK = "pushButtonOK";
inline constexpr const char* CtlCancel = "pushButtonCancel";
inline constexpr const char* PropValue = "value";

// Events: a button's click arrives as "on_" + its name + "_clicked".
inline constexpr const char* EvCancel = "on_pushButtonCancel_clicked";
inline constexpr const char* EvTimer = "on_timer";
inline constexpr const char* EvCalibrate = "on_pushButton_clicked";
inline constexpr const char* EvDebounce = "on_pushButton_2_clicked";

// The shutter options the timer enables while "hasShutterCtrl" is checked,
// in the order it sets them; the dialog's fill also sets the park radio
// button and "ParkedCharging" by the same box.
inline constexpr std::array<const char*, 4> TimerShutterOptions = {CtlUpperOnly, CtlRollOffRoof, CtlGroupShutter,
                                                                   CtlAnyAz};
inline constexpr std::array<const char*, 6> ShutterOptions = {CtlUpperOnly, CtlRollOffRoof,  CtlGroupShutter,
                                                              CtlAnyAz,     CtlParkOnly,     CtlParkedCharging};

// What kind of control the driver needs under each name.
enum class ControlKind { Any, Checkable, Button, List, Number };
struct RequiredControl {
    const char* name;
    ControlKind kind;
};
inline constexpr std::array<RequiredControl, 15> RequiredControls = {{
    {CtlHasShutterCtrl, ControlKind::Checkable}, {CtlGroupShutter, ControlKind::Any},
    {CtlUpperOnly, ControlKind::Checkable},      {CtlRollOffRoof, ControlKind::Checkable},
    {CtlAnyAz, ControlKind::Checkable},          {CtlParkOnly, ControlKind::Checkable},
    {CtlParkedCharging, ControlKind::Checkable}, {CtlCalibrate, ControlKind::Button},
    {CtlDebounceList, ControlKind::List},        {CtlDebounceSet, ControlKind::Button},
    {CtlTicksPerRev, ControlKind::Number},       {CtlHomePosition, ControlKind::Number},
    {CtlParkPosition, ControlKind::Number},      {CtlOK, ControlKind::Button},
    {CtlCancel, ControlKind::Button},
}};
// The two radio buttons must be one exclusive pair: the driver sets one and
// reads the other.
inline constexpr std::array<const char*, 2> ExclusivePair = {CtlAnyAz, CtlParkOnly};

// The debounce list: entry i stands for i * 10 + 20 ms.
inline constexpr int DebounceBaseMs = 20;
inline constexpr int DebounceStepMs = 10;

// Message box titles and texts. Each format carries one "%d", the result.
inline constexpr const char* CalibrateTitle = "Rotunda II Calibrate";
inline constexpr const char* DebounceTitle = "Rotunda II debounce time change";
inline constexpr const char* CalHomingFailed = "Error homing dome while calibrating : Error %d";
inline constexpr const char* CalMovingFailed = "Error moving dome while calibrating : Error %d";
inline constexpr const char* CalRehomingFailed = "Error on 2nd homing dome while calibrating : Error %d";
inline constexpr const char* DebounceNotSupported = "This is not supported by this version of the firmware";
inline constexpr const char* DebounceFailed = "Error setting the new debounce time : %d";
// After OK, while linked: one message box for each value the controller
// did not take, in the order they are sent. Every value was stored all the
// same: OK then gives ResultControllerFailed, or ResultFirmwareTooOld when
// all that was refused is parked charging on a firmware without it. A
// store that failed keeps its own result (the writes' results ORed).
inline constexpr const char* SettingsTitle = "Rotunda II settings";
inline constexpr const char* ChargingNotTaken = "The controller did not take the parked charging setting : Error %d";
inline constexpr const char* ChargingNotSupported = "Parked charging is not supported by this version of the firmware";
inline constexpr const char* ParkNotTaken = "The controller did not take the park position : Error %d";
inline constexpr const char* TicksNotTaken = "The controller did not take the ticks per revolution : Error %d";

// The result code a message of the driver carries: the number its format
// puts in place of "%d", or ResultFirmwareTooOld for the text that stands
// for it. Nothing for any other text.
inline std::optional<int> resultInMessage(std::string_view message) {
    if (message == DebounceNotSupported || message == ChargingNotSupported) return ResultFirmwareTooOld;
    for (const char* format : {CalHomingFailed, CalMovingFailed, CalRehomingFailed, DebounceFailed, ChargingNotTaken,
                               ParkNotTaken, TicksNotTaken}) {
        const std::string_view f(format);
        const std::size_t at = f.find("%d");
        const std::string_view before = f.substr(0, at), after = f.substr(at + 2);
        if (message.size() <= before.size() + after.size() || message.substr(0, before.size()) != before ||
            message.substr(message.size() - after.size()) != after)
            continue;
        const std::string_view digits = message.substr(before.size(), message.size() - before.size() - after.size());
        std::size_t i = digits.front() == '-' ? 1 : 0;
        if (i == digits.size() || digits.size() > 10) continue;
        long long value = 0;
        for (; i < digits.size(); ++i) {
            if (digits[i] < '0' || digits[i] > '9') break;
            value = value * 10 + (digits[i] - '0');
        }
        if (i != digits.size()) continue;
        return static_cast<int>(digits.front() == '-' ? -value : value);
    }
    return std::nullopt;
}

// --- the calibration -------------------------------------------------------------------

// The ticks per revolution while calibrating, and the park position in
// ticks after the first homing (0x7FFF).
inline constexpr int CalibrationTicks = 32767;
// The move of the second step: towards increasing azimuth to this tick.
inline constexpr int CalMoveDirection = 1;
inline constexpr int CalMoveTicks = 10;
// The goto that ends the sequence, once the count is taken: towards
// decreasing azimuth to this tick.
inline constexpr int CalReturnDirection = 2;
inline constexpr int CalReturnTicks = 1;

// --- the settings table --------------------------------------------------------------

// One stored setting: its key, type and default as the driver reads it, the
// dialog controls whose state OK stores under it, and the other controls
// whose use stores it.
struct Setting {
    const char* key;
    enum Type { Int, Real, Text } type;
    const char* fallback;
    std::array<const char*, 2> controls;  // unused places are null
    std::array<const char*, 2> alsoBy;
};

// The keys in the order the driver reads them, "PortName" last.
inline constexpr std::array<Setting, 10> Settings = {{
    // The calibration's button leads to a new count that OK stores.
    {KeyTicksPerRev, Setting::Int, "360", {CtlTicksPerRev, nullptr}, {CtlCalibrate, nullptr}},
    {KeyHomeAzimuth, Setting::Real, "0", {CtlHomePosition, nullptr}, {}},
    {KeyUpperOnly, Setting::Int, "0", {CtlUpperOnly, nullptr}, {}},
    {KeyParkAzimuth, Setting::Real, "0", {CtlParkPosition, nullptr}, {}},
    {KeyShutterCtrl, Setting::Int, "1", {CtlHasShutterCtrl, nullptr}, {}},
    {KeyRollOffRoof, Setting::Int, "0", {CtlRollOffRoof, nullptr}, {}},
    {KeyOperAnyAz, Setting::Int, "0", {CtlAnyAz, CtlParkOnly}, {}},
    // Stored by the debounce button once the controller took the time.
    {KeyDebounceTime, Setting::Int, "120", {}, {CtlDebounceList, CtlDebounceSet}},
    {KeyParkedCharging, Setting::Int, "0", {CtlParkedCharging, nullptr}, {}},
    {KeyPortName, Setting::Text, "/dev/ttyUSB0", {}, {}},
}};

inline const Setting* findSetting(std::string_view key) {
    for (const Setting& s : Settings) {
        if (key == s.key) return &s;
    }
    return nullptr;
}

// How the driver takes a stored value it could read.
struct Taking {
    bool refused = false;   // it keeps its default instead
    std::string why;        // for a refusal: "above 65535", ...
    std::string applied;    // what it uses instead of the stored value, when it differs; empty otherwise
    std::string note;       // a word on what the value means, when it needs one
};

inline Taking takeInt(const Setting& s, long long value) {
    Taking t;
    const std::string_view key = s.key;
    if (key == KeyTicksPerRev) {
        if (value < 0) {
            t.refused = true;
            t.why = "below 0";
        } else if (value > static_cast<long long>(MaxTicksPerRev)) {
            t.refused = true;
            t.why = "above " + std::to_string(MaxTicksPerRev);
        } else if (value == 0) {
            t.applied = std::to_string(DefaultTicksPerRev);
            t.note = "0 stands for 360";
        }
    } else if (key == KeyDebounceTime) {
        if (value < 0) {
            t.refused = true;
            t.why = "below 0 ms";
        } else if (value > MaxDebounceMs) {
            t.refused = true;
            t.why = "above " + std::to_string(MaxDebounceMs) + " ms";
        }
    }
    return t;
}

inline Taking takeReal(const Setting& s, double value) {
    Taking t;
    if (std::string_view(s.key) == KeyParkAzimuth && value == NoParkAzimuth) t.note = "no park position";
    return t;
}

// The stored "any azimuth" is the inverse of the park radio button.
inline bool storedInverted(std::string_view control) { return control == CtlParkOnly; }

// The control whose state enables `control` in the driver's dialog, or null
// when none does.
inline const char* enablingControl(std::string_view control) {
    for (const char* c : ShutterOptions) {
        if (control == c) return CtlHasShutterCtrl;
    }
    return nullptr;
}

}  // namespace rotunda::profile
