// cli11_conventions.h - a CLI11 command line that keeps the conventions of
// this project's programs: --version from the project version, ranges in
// plain numbers ("--speed must be a positive number of degrees per
// second, not '-1'"), and exit code 2 for every usage error.
//
// Header only, so that the tools library itself needs no CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "cli/plain_number.h"
#include "cli/rotunda_version.h"

namespace rotunda::cli {

inline constexpr int kUsageExit = 2;

// Checks an option's text by `rule` before CLI11 converts it.
inline CLI::Validator plainNumberCheck(const NumberRule& rule) {
    return CLI::Validator(
        [rule](std::string& text) {
            double value = 0;
            // CLI11 puts "NAME: " in front; the rest reads "must be ...".
            const std::string e = readNumber("", text, rule, value);
            return e.empty() ? e : e.substr(1);
        },
        describe(rule));
}

// Adds --version, printing "<program> <version>".
inline void addVersionFlag(CLI::App& app, const std::string& program) {
    app.set_version_flag("--version", program + " " + kVersion, "print the version and exit");
}

// Parses the command line. Returns the exit code when the program should
// end now: 0 after --help or --version, 2 after a usage error, which is
// one line on standard error naming the program. Nothing when it goes on.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, const std::string& program) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return 0;
        }
        std::string message = e.what();
        // "--speed: must be ..." from a plain-number check reads better
        // without the colon.
        if (const auto at = message.find(": must be "); at != std::string::npos) message.erase(at, 1);
        std::cerr << program << ": " << message << " (see " << program << " --help)\n";
        return kUsageExit;
    }
}

}  // namespace rotunda::cli
