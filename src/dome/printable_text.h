// printable_text.h - a text from a peer (a device's reply, an error message
// it sent) made fit for a reason: one line of valid UTF-8 without control
// characters, so that it can be written into JSON, a log line or a state
// file as it is. A reason is read by people; the bytes that cannot be shown
// are written as \xNN, so that what the peer sent can still be told.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rotunda::dome {

// `text` with every byte that is not part of a valid UTF-8 character, and
// every control character (C0, DEL, C1), written as \xNN (tab, line feed
// and carriage return as a space), leading and trailing spaces trimmed.
// When the result would be longer than `maxBytes`, it is cut at a whole
// character and "..." is added. A text that is printable already (and
// short enough) comes back as it is.
std::string printableText(std::string_view text, std::size_t maxBytes = 200);

}  // namespace rotunda::dome
