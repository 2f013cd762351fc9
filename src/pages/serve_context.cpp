// serve_context.cpp - the served driver's settings dialog, run for a page.
#include "pages/serve_context.h"

#include <iostream>
#include <utility>

#include "dome/settings_dialog.h"

namespace rotunda::pages {

int ServeContext::runSettingsDialog(host::DialogRunner& runner, host::MessageSink alsoTell) {
    host::DialogEnvironment& env = *runtime->dialogs();
    const host::MessageSink before = env.messages;
    if (alsoTell) {
        // On the gate's thread, as the dialog: nothing else reads it now.
        env.messages = [before, alsoTell = std::move(alsoTell)](const std::string& title, const std::string& text) {
            alsoTell(title, text);
            if (before)
                before(title, text);
            else
                std::cerr << title << ": " << text << '\n';
        };
    }
    const int rc = dome::runSettingsDialog(runtime->handles(), env, gate.get(), runner);
    env.messages = before;
    return rc;
}

}  // namespace rotunda::pages
