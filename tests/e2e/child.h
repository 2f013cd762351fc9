// child.h - the built programs as child processes, for the end-to-end
// tests: every wait bounded by a deadline, so that a hung program fails its
// test instead of the run. The process, folder and file helpers are the
// shared ones of support/.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace e2e {

using Clock = std::chrono::steady_clock;
using Setup = rotunda::test::ChildSetup;
using Outcome = rotunda::test::ChildOutcome;
using Child = rotunda::test::ChildProcess;
using rotunda::test::lines;
using rotunda::test::readFile;
using rotunda::test::writeFile;

// A folder of the test's own, removed with everything in it.
class TempDir : public rotunda::test::TempFolder {
public:
    TempDir() : rotunda::test::TempFolder("e2e") {}
};

// Runs a program to its end.
inline Outcome run(const Setup& setup, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    Child c(setup);
    return c.finish(deadline);
}

// The [RotundaII] values of a settings file's text, the last of a key winning.
inline std::map<std::string, std::string> storedValues(const std::string& text) {
    std::map<std::string, std::string> values;
    bool inSection = false;
    for (std::string line : lines(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inSection = line == "[RotundaII]";
            continue;
        }
        const auto eq = line.find('=');
        if (!inSection || eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t") + 1);
            return s;
        };
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

// The value of `key` in section [RotundaII] of a settings file.
inline std::optional<std::string> storedValue(const std::string& path, const std::string& key) {
    const auto values = storedValues(readFile(path));
    const auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace e2e
