// alpaca_params.h - parameter handling of the Alpaca device API.
//
// GET requests carry their parameters in the query string and the names are
// matched without regard to case; PUT requests carry them form-encoded in
// the body and the names are matched exactly. Values are parsed strictly: a
// value that is not wholly a number or a boolean is refused, so that a
// malformed request is answered with HTTP 400 and never reaches the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rotunda::alpaca {

// One request's parameters, in the order they arrived.
class ParameterList {
public:
    enum class Matching { IgnoreCase, Exact };

    ParameterList() = default;
    ParameterList(std::vector<std::pair<std::string, std::string>> items, Matching matching)
        : items_(std::move(items)), matching_(matching) {}

    // Parses an application/x-www-form-urlencoded text ("a=1&b=2"), which
    // is also the query-string form. Returns nothing when an escape is
    // malformed ("%G1", a lone "%").
    static std::optional<ParameterList> parseForm(std::string_view text, Matching matching);

    // How many parameters carry this name (matched as the list matches).
    std::size_t count(std::string_view name) const;
    // The value of the first parameter of this name.
    std::optional<std::string> find(std::string_view name) const;

    Matching matching() const { return matching_; }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    bool sameName(std::string_view a, std::string_view b) const;

    std::vector<std::pair<std::string, std::string>> items_;
    Matching matching_ = Matching::Exact;
};

// Decodes %XX escapes and '+' as a space. Nothing on a malformed escape.
std::optional<std::string> decodeFormComponent(std::string_view text);

// "true" or "false" in any case; anything else is refused.
std::optional<bool> parseBool(std::string_view text);

// A decimal number in the invariant form clients send ("45", "-1.5",
// "1E-05", an optional leading '+'); "NaN" and "Infinity" parse as such so
// that they can be refused as out of range rather than as malformed. Any
// other character, also surrounding blanks, is refused.
std::optional<double> parseDouble(std::string_view text);

// An unsigned 32-bit decimal number (transaction and client identifiers).
std::optional<std::uint32_t> parseUint32(std::string_view text);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace rotunda::alpaca
