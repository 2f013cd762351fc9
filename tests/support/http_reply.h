// http_reply.h - one Alpaca reply as the tests read it, from the HTTP
// client they speak with (cpp-httplib): status, body, and the JSON body's
// ErrorNumber, ErrorMessage and Value.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace rotunda::test {

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    nlohmann::json json;  // discarded (null) unless the body is JSON

    int errorNumber() const { return json.is_object() ? json.value("ErrorNumber", -1) : -1; }
    std::string errorMessage() const {
        return json.is_object() ? json.value("ErrorMessage", std::string("<none>")) : "<not json: " + body + ">";
    }
    const nlohmann::json& value() const {
        static const nlohmann::json none;
        return json.is_object() && json.contains("Value") ? json["Value"] : none;
    }
    // For failure messages.
    std::string text() const { return std::to_string(status) + " " + body; }
};

// A transport failure is status -1 with why in the body.
inline Reply toReply(const httplib::Result& result) {
    Reply r;
    if (!result) {
        r.status = -1;
        r.body = "transport error " + httplib::to_string(result.error());
        return r;
    }
    r.status = result->status;
    r.body = result->body;
    r.contentType = result->get_header_value("Content-Type");
    if (r.contentType.rfind("application/json", 0) == 0) r.json = nlohmann::json::parse(r.body, nullptr, false);
    return r;
}

}  // namespace rotunda::test
