// alpaca_params.h - parameter handling of the Alpaca device API.
//
// GET requests carry their parameters in the query string and the names are
// matched without regard to case; PUT requests carry them form-encoded in
// the body and the names are matched exactly (http/form.h decodes both).
// Values are parsed strictly: a value that is not wholly a number or a
// boolean is refused, so that a malformed request is answered with HTTP 400
// and never reaches the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rotunda::alpaca {

// "true" or "false" in any case; anything else is refused.
std::optional<bool> parseBool(std::string_view text);

// A decimal number in the invariant form clients send ("45", "-1.5",
// "1E-05", an optional leading '+'); "NaN" and "Infinity" parse as such so
// that they can be refused as out of range rather than as malformed. Any
// other character, also surrounding blanks, is refused.
std::optional<double> parseDouble(std::string_view text);

// An unsigned 32-bit decimal number (transaction and client identifiers).
std::optional<std::uint32_t> parseUint32(std::string_view text);

}  // namespace rotunda::alpaca
