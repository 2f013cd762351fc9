// setup_assets.h - the files of the setup page, embedded in the program at
// build time from src/pages/web (see web/embed.cmake), so the page needs
// no folder beside the binary and no network.
#pragma once

#include <string>
#include <string_view>

namespace rotunda::pages {

struct WebAsset {
    std::string name;         // "index.html", "home.html", "setup.js", "setup.css"
    std::string contentType;  // with its charset
    std::string body;
};

// The embedded file of that name, or null.
const WebAsset* findWebAsset(std::string_view name);

}  // namespace rotunda::pages
