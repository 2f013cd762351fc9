// serve_context.cpp - the served driver's settings dialog, run for a page.
#include "pages/serve_context.h"

#include "dome/settings_dialog.h"

namespace rotunda::pages {

int ServeContext::runSettingsDialog(host::DialogRunner& runner) {
    return dome::runSettingsDialog(runtime->handles(), *runtime->dialogs(), gate.get(), runner);
}

}  // namespace rotunda::pages
