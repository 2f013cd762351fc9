// favicon.h - the server's icon, drawn by the program itself: no file
// beside the binary, no outside resource.
#pragma once

#include <string>

namespace rotunda::pages {

// A 32 x 32 Windows icon (one 32-bit image with alpha) of an observatory
// dome with its shutter slit, the bytes of /favicon.ico. Made once.
const std::string& faviconIco();

// Its media type.
inline constexpr const char* kFaviconType = "image/x-icon";

}  // namespace rotunda::pages
