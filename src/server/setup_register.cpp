// setup_register.cpp - puts the browser setup pages into `domectl serve`.
//
// Linked into domectl itself (not through a library, so the linker keeps
// it): at start-up it hands serve the hook that adds the pages to every
// server serve builds. Without this file serve keeps its placeholder pages.
#include "serve_command.h"
#include "setup_pages.h"

namespace {

const bool kSetupPagesRegistered = [] {
    rotunda::host::setSetupPagesHook(&rotunda::setup::installSetupPages);
    return true;
}();

}  // namespace
