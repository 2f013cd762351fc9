// settings_dialog.h - the driver's settings dialog run with a runner acting
// as its user, from inside a job of the driver's gate: the job holds the
// driver from before the dialog is filled until it has returned. The
// observatory's setpark and the setup pages run it so.
#pragma once

#include "host/dialog_object.h"
#include "host/driver_gate.h"
#include "host/plugin_loader.h"

namespace rotunda::dome {

// Runs the driver's dialog with `runner` as its user, on the calling
// thread, which must be the gate's. Returns the driver's result (0 after OK
// or Cancel), NotStored when the dialog's writes could not be committed, or
// the driver's "no dialog" result when the plug-in has none or this is not
// the gate's thread.
int runSettingsDialog(const host::DriverHandles& driver, host::DialogEnvironment& dialogs,
                      const host::DriverGate* gate, host::DialogRunner& runner);

}  // namespace rotunda::dome
