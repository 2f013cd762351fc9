// form.h - form decoding: application/x-www-form-urlencoded texts (a PUT's
// or POST's body, and the query string, which has the same form) as a list
// of named parameters in the order they arrived.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rotunda::http {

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

// ASCII letters compared without regard to case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace rotunda::http
