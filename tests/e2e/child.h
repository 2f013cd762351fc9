// child.h - the built programs as child processes, for the end-to-end
// tests: every wait bounded by a deadline, so that a hung program fails its
// test instead of the run. The process, folder and file helpers are the
// shared ones of support/.
#pragma once

#include <chrono>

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

}  // namespace e2e
