// output.h - what domectl's commands report, for the command line and the
// shell alike.
//
// A result goes to the output stream as text (a summary line, or the fields
// one a line, "label: value") or, with --json, as one JSON object. Every
// failure writes one line to the error stream naming the host result code
// and its meaning, e.g.
//   error 203: the controller did not complete the connect sequence
// or the reason ("error: ..."), and with JSON also one object on the output
// stream:
//   {"command":"info","ok":false,"error":{"code":1,"result":203,"message":...}}
// where "code" is the exit code (2 for a usage error) and "result" the host
// result code, when the driver gave one. A stopped motion adds what its stop
// saw. On a terminal a live progress line is shown meanwhile, cleared
// before anything else is written. A command whose motion is followed by
// another (park and its close) reports, with JSON, one object: the first
// outcome, with those after it under "then".
//
// A command that went through a running server says so: its summary ends
// "(via the server at 127.0.0.1:11111)", a field list has a "via" line, and
// its JSON objects, failures included, carry "server" with the URL.
//
// The live line is cut to the terminal's width, so that it never wraps into
// a stack of lines; the status screen of `status --watch` is redrawn in
// place, each of its lines cut the same way.
#pragma once

#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rotunda::domectl {

struct CommandOptions;

// `line` cut to `columns` terminal columns (a UTF-8 character counts as
// one), so that it does not wrap: at most columns - 1 of them, the last
// column being left free. 0 columns: not cut.
std::string fitToWidth(const std::string& line, std::size_t columns);

// The width of the terminal on `fd` (TIOCGWINSZ), 0 when it is none or
// does not say.
std::size_t terminalColumns(int fd);

// Exit codes of the commands.
enum ExitCode { ExitOk = 0, ExitFailure = 1, ExitUsage = 2, ExitTimedOut = 3, ExitInterrupted = 4 };

// Why the wait for a motion ended early, if it did: "interrupted" (Ctrl-C)
// or "timed out" (--timeout), with the exit code the command ends with; no
// reason and ExitOk when neither.
struct WaitCut {
    const char* reason = nullptr;
    int exitCode = ExitOk;
};
inline WaitCut waitCutOf(bool interrupted, double elapsedSeconds, const std::optional<double>& timeoutSeconds) {
    if (interrupted) return {"interrupted", ExitInterrupted};
    if (timeoutSeconds && elapsedSeconds >= *timeoutSeconds) return {"timed out", ExitTimedOut};
    return {};
}

// Reports a usage error: "error: MESSAGE" on `err`, and with `json` the
// error object on `out`. `command` may be empty (none was recognised).
// Returns ExitUsage.
int reportUsageError(std::ostream& out, std::ostream& err, bool json, const std::string& command,
                     const std::string& message);

// What became of a motion that was stopped: whether the controller
// answered after the abort and whether it showed the dome (or shutter) at
// rest, in words for the error line.
struct StopReport {
    bool confirmed = false;
    bool atRest = false;
    double azimuth = std::numeric_limits<double>::quiet_NaN();
    std::string text;
};

// One field of a result.
struct Field {
    std::string key;    // JSON key
    std::string label;  // text label; empty: in JSON only
    nlohmann::ordered_json value;
    std::string text;   // how the value reads in text
};

class CommandOutput {
public:
    // `options` (--json, a terminal for the progress line) is read at each
    // report; it and the streams must outlive this output.
    CommandOutput(std::ostream& out, std::ostream& err, const CommandOptions& options);

    // A result: with JSON its fields; otherwise `summary`, or the fields.
    void emit(const char* command, const std::vector<Field>& fields, const std::string& summary = {});
    // A failure with a host result code; `detail` in brackets. ExitFailure.
    int fail(const char* command, int code, const std::string& detail = {}, const StopReport* stop = nullptr);
    // A failure in words; returns `exitCode`.
    int failText(const char* command, int exitCode, const std::string& text, const StopReport* stop = nullptr);
    int usageError(const std::string& command, const std::string& message);
    // Done in part: the fields of what was done (as emit lists them, or
    // under "stored" in JSON), then the failure with its host result code
    // and `text`; `extra` joins the JSON object. ExitFailure.
    int failWithFields(const char* command, const std::vector<Field>& fields, int code, const std::string& text,
                       const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

    // The live progress line (on a terminal, without JSON).
    void progressLine(const std::string& line);
    void clearProgress();

    // Runs `body`, a command whose outcome may be followed by another's;
    // with JSON, its outcomes print as one object.
    int asOneOutcome(const std::function<int()>& body);

    // The server the commands go through ("127.0.0.1:11111", and its URL);
    // empty: they go to the driver directly.
    void setServer(std::string where, std::string url);
    const std::string& server() const { return serverWhere_; }

    // One screen of `status --watch`: on a terminal (without JSON) it
    // replaces the screen drawn before it, line for line; elsewhere each
    // screen follows the last after a blank line. With JSON, one object per
    // screen (`json`).
    void screen(const std::vector<std::string>& lines, const std::string& json);

private:
    void printJson(const std::string& text);
    std::string viaNote() const;
    std::size_t columns() const;

    std::ostream& out_;
    std::ostream& err_;
    const CommandOptions& options_;
    bool progressShown_ = false;
    std::size_t screenLines_ = 0;
    bool screenShown_ = false;
    std::string serverWhere_, serverUrl_;
    // While set, the JSON objects of the outcomes go here instead of out_.
    std::vector<std::string>* jsonCapture_ = nullptr;
};

}  // namespace rotunda::domectl
