// output.cpp - results, failures and the progress line of domectl's
// commands.
#include "domectl/output.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "domectl/commands.h"
#include "host/driver_settings.h"

namespace rotunda::domectl {

using Json = nlohmann::ordered_json;

int reportUsageError(std::ostream& out, std::ostream& err, bool json, const std::string& command,
                     const std::string& message) {
    err << "error: " << message << '\n';
    if (json) {
        Json j{{"command", command.empty() ? Json(nullptr) : Json(command)}, {"ok", false}};
        j["error"] = Json{{"code", static_cast<int>(ExitUsage)}, {"message", message}};
        out << j.dump() << '\n' << std::flush;
    }
    return ExitUsage;
}

namespace {

// What the JSON error of a failed motion adds about its stop.
void addStop(Json& error, const StopReport* stop) {
    if (!stop) return;
    Json j{{"text", stop->text}, {"confirmed", stop->confirmed}, {"stopped", stop->atRest}};
    if (!std::isnan(stop->azimuth)) j["azimuth"] = stop->azimuth;
    error["stop"] = j;
}

}  // namespace

CommandOutput::CommandOutput(std::ostream& out, std::ostream& err, const CommandOptions& options)
    : out_(out), err_(err), options_(options) {}

int CommandOutput::fail(const char* command, int code, const std::string& detail, const StopReport* stop) {
    clearProgress();
    std::string line = "error " + std::to_string(code) + ": " + host::resultMeaning(code);
    if (!detail.empty()) line += " (" + detail + ")";
    if (stop) line += "; " + stop->text;
    err_ << line << '\n';
    if (options_.json) {
        Json e{{"code", static_cast<int>(ExitFailure)}, {"result", code}, {"message", host::resultMeaning(code)}};
        if (!detail.empty()) e["detail"] = detail;
        addStop(e, stop);
        printJson(Json{{"command", command}, {"ok", false}, {"error", e}}.dump());
    }
    return ExitFailure;
}

int CommandOutput::failText(const char* command, int exitCode, const std::string& text, const StopReport* stop) {
    clearProgress();
    const std::string line = stop ? text + "; " + stop->text : text;
    err_ << "error: " << line << '\n';
    if (options_.json) {
        Json e{{"code", exitCode}, {"message", line}};
        addStop(e, stop);
        printJson(Json{{"command", command}, {"ok", false}, {"error", e}}.dump());
    }
    return exitCode;
}

void CommandOutput::printJson(const std::string& text) {
    if (jsonCapture_) {
        jsonCapture_->push_back(text);
        return;
    }
    out_ << text << '\n';
}

int CommandOutput::asOneOutcome(const std::function<int()>& body) {
    if (!options_.json || jsonCapture_) return body();
    std::vector<std::string> captured;
    jsonCapture_ = &captured;
    int rc = ExitFailure;
    try {
        rc = body();
    } catch (...) {
        jsonCapture_ = nullptr;
        for (const std::string& text : captured) out_ << text << '\n';
        throw;
    }
    jsonCapture_ = nullptr;
    if (captured.empty()) return rc;
    Json one = Json::parse(captured.front());
    if (captured.size() > 1) {
        Json then = Json::array();
        for (std::size_t i = 1; i < captured.size(); ++i) {
            Json next = Json::parse(captured[i]);
            // The whole is ok only when every part is; a later part's error
            // is the whole's when the first went well.
            if (next.value("ok", false) == false && one.value("ok", false) == true) {
                one["ok"] = false;
                if (next.contains("error")) one["error"] = next["error"];
            }
            then.push_back(std::move(next));
        }
        one["then"] = std::move(then);
    }
    out_ << one.dump() << '\n';
    return rc;
}

void CommandOutput::emit(const char* command, const std::vector<Field>& fields, const std::string& summary) {
    clearProgress();
    if (options_.json) {
        Json j{{"command", command}, {"ok", true}};
        for (const Field& f : fields) j[f.key] = f.value;
        printJson(j.dump());
        return;
    }
    if (!summary.empty()) {
        out_ << summary << '\n';
        return;
    }
    std::size_t width = 0;
    for (const Field& f : fields) width = std::max(width, f.label.size());
    for (const Field& f : fields) out_ << f.label << ':' << std::string(width - f.label.size() + 1, ' ') << f.text << '\n';
}

void CommandOutput::progressLine(const std::string& line) {
    if (!options_.progress || options_.json) return;
    out_ << '\r' << line << "\x1b[K" << std::flush;
    progressShown_ = true;
}

void CommandOutput::clearProgress() {
    if (!progressShown_) return;
    out_ << "\r\x1b[K" << std::flush;
    progressShown_ = false;
}

int CommandOutput::usageError(const std::string& command, const std::string& message) {
    clearProgress();
    return reportUsageError(out_, err_, options_.json, command, message);
}

}  // namespace rotunda::domectl
