// command_record.cpp - a client's request as an event record.
#include "alpaca/command_record.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "alpaca/alpaca_server.h"
#include "http/form.h"

namespace rotunda::alpaca {

// Builds the record from the request's text and its finished answer, without touching the dome.
// The parameters are split into the client's identity and the text of what was asked; then the
// HTTP status decides the outcome, and only for a 200 is the JSON body read for an Alpaca error.
dome::EventRecord commandRecord(const std::string& method, const std::string& member, const std::string& parameterText,
                                const std::string& address, const ApiAnswer& answer, std::chrono::milliseconds took) {
    dome::EventRecord r;
    r.kind = dome::EventKind::Command;
    r.member = member;
    r.duration = took;
    dome::EventClient client;
    client.address = address;
    // The parameters as given, ClientID and the transaction apart.
    std::string given;
    const auto params = http::ParameterList::parseForm(
        parameterText, method == "GET" ? http::ParameterList::Matching::IgnoreCase : http::ParameterList::Matching::Exact);
    // Parameters that do not parse are left out, and the record is still made.
    if (params) {
        for (const auto& [name, value] : params->items()) {
            if (http::equalsIgnoreCase(name, "ClientID")) {
                // The client chooses these texts, so each is cut to 64 bytes to bound the record's
                // length.
                client.clientId = value.substr(0, 64);
                continue;
            }
            if (http::equalsIgnoreCase(name, "ClientTransactionID")) continue;
            given += " " + name.substr(0, 64) + "=" + value.substr(0, 64);
        }
    }
    r.client = client;
    r.text = method + " " + member + given;
    if (answer.httpStatus != 200) {
        r.level = answer.httpStatus >= 500 ? dome::EventLevel::Error : dome::EventLevel::Warning;
        r.outcome = "HTTP " + std::to_string(answer.httpStatus) + ": " + answer.reason.substr(0, 200);
        return r;
    }
    // With exceptions off, a malformed body gives a value that is no object; `value()` would throw
    // on it, hence the `is_object()` checks.
    const auto body = nlohmann::json::parse(answer.json, nullptr, false);
    const int number = body.is_object() ? body.value("ErrorNumber", 0) : 0;
    if (number == 0) {
        r.outcome = "ok";
        return r;
    }
    char hex[16];
    // In hexadecimal, 1024 reads "error 0x400: ".
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(number));
    r.level = dome::EventLevel::Warning;
    r.outcome = std::string("error ") + hex + ": " + (body.is_object() ? body.value("ErrorMessage", "") : "");
    return r;
}

}  // namespace rotunda::alpaca
