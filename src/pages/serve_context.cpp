// serve_context.cpp - the served driver's settings dialog, run for a page.
#include "pages/serve_context.h"

#include "plugin/driver_profile.h"

namespace rotunda::pages {

int ServeContext::runSettingsDialog(host::DialogRunner& runner) {
    if (gate && !gate->onGateThread()) return profile::ResultNoDialog;
    const host::DriverHandles driver = runtime->handles();
    if (!driver.dialog) return profile::ResultNoDialog;
    const auto& env = runtime->dialogs();
    env->runner = &runner;
    env->lastError.clear();
    const int rc = driver.dialog->execModalSettingsDialog();
    env->runner = nullptr;
    // The dialog's writes are committed as one when it ends: a commit that
    // failed means nothing it stored reached the file.
    if (rc == 0 && !env->settingsError.empty()) {
        env->lastError = env->settingsError;
        return host::DialogObject::NotStored;
    }
    return rc;
}

}  // namespace rotunda::pages
