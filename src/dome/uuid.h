// uuid.h - the device's UniqueID: random version 4 UUIDs, and the check
// that a stored one is a UUID at all.
#pragma once

#include <string>

namespace rotunda::dome {

// A random (version 4) UUID in lower-case 8-4-4-4-12 form, from
// /dev/urandom (the system's random device when that cannot be read).
std::string makeUuid();
// True for a UUID in 8-4-4-4-12 hexadecimal form (either case).
bool isUuid(const std::string& text);

}  // namespace rotunda::dome
