// settings_dialog.cpp - the driver's settings dialog, run from a gate job.
#include "dome/settings_dialog.h"

#include "plugin/driver_profile.h"

namespace rotunda::dome {

int runSettingsDialog(const host::DriverHandles& driver, host::DialogEnvironment& dialogs,
                      const host::DriverGate* gate, host::DialogRunner& runner) {
    if (gate && !gate->onGateThread()) return profile::ResultNoDialog;
    if (!driver.dialog) return profile::ResultNoDialog;
    dialogs.runner = &runner;
    dialogs.lastError.clear();
    const int rc = driver.dialog->execModalSettingsDialog();
    dialogs.runner = nullptr;
    // The dialog's writes are committed as one when it ends: a commit that
    // failed means nothing it stored reached the file, also after an OK
    // whose values the controller did not all take.
    const bool stored = rc == 0 || rc == profile::ResultControllerFailed || rc == profile::ResultFirmwareTooOld;
    if (stored && !dialogs.settingsError.empty()) {
        dialogs.lastError = dialogs.settingsError;
        return host::DialogObject::NotStored;
    }
    return rc;
}

}  // namespace rotunda::dome
