// output.cpp - results, failures and the progress line of domectl's
// commands.
#include "domectl/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "domectl/commands.h"
#include "host/driver_settings.h"

namespace rotunda::domectl {

using Json = nlohmann::ordered_json;

// The text line goes to `err` in both modes. An empty `command` becomes null in the JSON, so the
// key is present even when no command was recognised.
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

// Counts characters by their first bytes and cuts only in front of one, so a UTF-8 character is
// never split. With 4 columns there is room for 3: "abcdef" is cut at index 3 and gives "abc".
// With a single column the room stays 1 and not 0.
std::string fitToWidth(const std::string& line, std::size_t columns) {
    if (columns == 0) return line;
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        // A continuation byte belongs to the character before it.
        if ((byte & 0xC0) == 0x80) continue;
        // Tested before the character is counted, so a line that fills the room exactly is
        // returned whole.
        if (shown == room) return line.substr(0, i);
        ++shown;
    }
    return line;
}

// The 0 of a failed call, as for a pipe or a file, is what fitToWidth takes as "do not cut".
std::size_t terminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

namespace {

// What the JSON error of a failed motion adds about its stop.
void addStop(Json& error, const StopReport* stop) {
    // Without a stop report the error object gets no "stop" key at all.
    if (!stop) return;
    Json j{{"text", stop->text}, {"confirmed", stop->confirmed}, {"stopped", stop->atRest}};
    // NaN means that the azimuth is not known. JSON has no such number, so the key is left out.
    if (!std::isnan(stop->azimuth)) j["azimuth"] = stop->azimuth;
    error["stop"] = j;
}

}  // namespace

CommandOutput::CommandOutput(std::ostream& out, std::ostream& err, const CommandOptions& options)
    : out_(out), err_(err), options_(options) {}

// `code` is the host's result code, not the exit code: for 203 the JSON has "code" 1 and "result"
// 203, and the method returns 1. In JSON the meaning, the detail and the stop are separate keys;
// the text line joins them.
int CommandOutput::fail(const char* command, int code, const std::string& detail, const StopReport* stop) {
    clearProgress();
    std::string line = "error " + std::to_string(code) + ": " + host::resultMeaning(code);
    if (!detail.empty()) line += " (" + detail + ")";
    if (stop) line += "; " + stop->text;
    err_ << line << viaNote() << '\n';
    if (options_.json) {
        Json e{{"code", static_cast<int>(ExitFailure)}, {"result", code}, {"message", host::resultMeaning(code)}};
        if (!detail.empty()) e["detail"] = detail;
        addStop(e, stop);
        Json j{{"command", command}, {"ok", false}, {"error", e}};
        if (!serverUrl_.empty()) j["server"] = serverUrl_;
        printJson(j.dump());
    }
    return ExitFailure;
}

// There is no host result code here, so the JSON carries no "result" and its "code" is the exit
// code that is returned. The words about the stop are part of "message" as well as of the "stop"
// object.
int CommandOutput::failText(const char* command, int exitCode, const std::string& text, const StopReport* stop) {
    clearProgress();
    const std::string line = stop ? text + "; " + stop->text : text;
    err_ << "error: " << line << viaNote() << '\n';
    if (options_.json) {
        Json e{{"code", exitCode}, {"message", line}};
        addStop(e, stop);
        Json j{{"command", command}, {"ok", false}, {"error", e}};
        if (!serverUrl_.empty()) j["server"] = serverUrl_;
        printJson(j.dump());
    }
    return exitCode;
}

// The two forms serve different outputs: `where` goes into text through viaNote() and the "via"
// line, `url` into the "server" key of the JSON. They are set together so that both outputs agree.
void CommandOutput::setServer(std::string where, std::string url) {
    serverWhere_ = std::move(where);
    serverUrl_ = std::move(url);
}

std::string CommandOutput::viaNote() const {
    return serverWhere_.empty() ? std::string() : " (via the server at " + serverWhere_ + ")";
}

// The width comes from a function in the options, asked at each call, so a resized terminal is
// noticed at the next line. Without that function the result is 0 and lines are not cut.
std::size_t CommandOutput::columns() const { return options_.columns ? options_.columns() : 0; }

void CommandOutput::screen(const std::vector<std::string>& lines, const std::string& json) {
    clearProgress();
    if (options_.json) {
        out_ << json << '\n' << std::flush;
        return;
    }
    // Without a live terminal no escape sequences are written: screens follow one another, and the
    // blank line comes before each one but the first.
    if (!options_.progress) {
        if (screenShown_) out_ << '\n';
        for (const std::string& line : lines) out_ << line << '\n';
        out_ << std::flush;
        screenShown_ = true;
        return;
    }
    // Back to the first line of the screen before, which is then cleared
    // to the end: the new screen takes its place.
    if (screenShown_ && screenLines_ > 0) out_ << "\r\x1b[" << screenLines_ << "A\x1b[J";
    const std::size_t width = columns();
    // Each line must take exactly one terminal row, because the next redraw moves up by the number
    // of lines. That is why the lines are cut to the width. The escape clears what is left of an
    // older text on the row.
    for (const std::string& line : lines) out_ << fitToWidth(line, width) << "\x1b[K\n";
    out_ << std::flush;
    screenLines_ = lines.size();
    screenShown_ = true;
}

// The one place where an outcome's object is either printed or, inside asOneOutcome(), held back
// to be merged.
void CommandOutput::printJson(const std::string& text) {
    if (jsonCapture_) {
        jsonCapture_->push_back(text);
        return;
    }
    out_ << text << '\n';
}

// Outside JSON the body just runs. A nested call does the same, and its objects join the capture
// of the outer call, so one object is printed at the end. If park goes well and its close fails,
// that object is park's with "ok" false, the error of the close, and the close itself under
// "then".
int CommandOutput::asOneOutcome(const std::function<int()>& body) {
    if (!options_.json || jsonCapture_) return body();
    std::vector<std::string> captured;
    // Points at a local vector, so it has to be reset on each way out, the exception included;
    // otherwise a later report would write to a vector that is gone.
    jsonCapture_ = &captured;
    int rc = ExitFailure;
    try {
        rc = body();
    } catch (...) {
        jsonCapture_ = nullptr;
        // The outcomes reported before the exception are still printed, one object each and not
        // merged, and the exception goes on to the caller.
        for (const std::string& text : captured) out_ << text << '\n';
        throw;
    }
    jsonCapture_ = nullptr;
    // The body reported nothing in JSON, so there is nothing to merge or print.
    if (captured.empty()) return rc;
    Json one = Json::parse(captured.front());
    if (captured.size() > 1) {
        Json then = Json::array();
        for (std::size_t i = 1; i < captured.size(); ++i) {
            // An outcome without "ok" counts as failed. Once the whole is set to false the
            // condition no longer holds, so the first error stays and later ones are seen only
            // under "then".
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
    // The exit code is the body's own; it is not worked out from the merged object.
    return rc;
}

// JSON comes first and ignores the summary. In text a summary stands instead of the fields, so
// they are listed only when it is empty.
void CommandOutput::emit(const char* command, const std::vector<Field>& fields, const std::string& summary) {
    clearProgress();
    if (options_.json) {
        Json j{{"command", command}, {"ok", true}};
        for (const Field& f : fields) j[f.key] = f.value;
        if (!serverUrl_.empty()) j["server"] = serverUrl_;
        printJson(j.dump());
        return;
    }
    if (!summary.empty()) {
        out_ << summary << viaNote() << '\n';
        return;
    }
    // A field without a label is for JSON only.
    std::vector<Field> shown;
    for (const Field& f : fields) {
        if (!f.label.empty()) shown.push_back(f);
    }
    if (!serverWhere_.empty()) shown.push_back({"server", "via", serverUrl_, "the server at " + serverWhere_});
    // Values line up behind the longest label. With "azimuth" (7) and "via" (3), "via:" is
    // followed by 7 - 3 + 1 = 5 spaces and "azimuth:" by one.
    std::size_t width = 0;
    for (const Field& f : shown) width = std::max(width, f.label.size());
    for (const Field& f : shown) out_ << f.label << ':' << std::string(width - f.label.size() + 1, ' ') << f.text << '\n';
}

void CommandOutput::progressLine(const std::string& line) {
    // Nothing is drawn and progressShown_ stays false, so clearProgress() writes no escape
    // sequences into piped or JSON output.
    if (!options_.progress || options_.json) return;
    // Cut to the terminal's width as it is now: a wrapped line would leave
    // a stack of lines behind it, as the carriage return goes back only to
    // the start of the last one.
    out_ << '\r' << fitToWidth(line, columns()) << "\x1b[K" << std::flush;
    progressShown_ = true;
}

// Called by each report before it writes, so that its text starts on an empty line. It may be
// called at any time: with no live line shown it does nothing.
void CommandOutput::clearProgress() {
    if (!progressShown_) return;
    out_ << "\r\x1b[K" << std::flush;
    progressShown_ = false;
}

int CommandOutput::failWithFields(const char* command, const std::vector<Field>& fields, int code,
                                  const std::string& text, const Json& extra) {
    clearProgress();
    if (options_.json) {
        Json stored = Json::object();
        for (const Field& f : fields) stored[f.key] = f.value;
        Json j{{"command", command}, {"ok", false}, {"stored", stored}};
        // The extra keys are set before "error" and "server", so these two cannot be replaced by
        // them; an extra key named like one of the earlier keys would replace that one.
        for (const auto& [key, value] : extra.items()) j[key] = value;
        j["error"] = Json{{"code", static_cast<int>(ExitFailure)}, {"result", code}, {"message", text}};
        if (!serverUrl_.empty()) j["server"] = serverUrl_;
        printJson(j.dump());
    } else {
        std::size_t width = 0;
        for (const Field& f : fields) width = std::max(width, f.label.size());
        for (const Field& f : fields)
            out_ << f.label << ':' << std::string(width - f.label.size() + 1, ' ') << f.text << '\n';
    }
    // In text the fields go to the output stream and only this line to the error stream, so what
    // was done can still be read apart from the failure.
    err_ << "error: " << text << viaNote() << '\n';
    return ExitFailure;
}

int CommandOutput::usageError(const std::string& command, const std::string& message) {
    clearProgress();
    return reportUsageError(out_, err_, options_.json, command, message);
}

}  // namespace rotunda::domectl
