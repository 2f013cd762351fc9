// edit_line.h - the shell's input on a terminal: line editing, history and
// completion of command names with libedit (the BSD editline library).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "domectl/commands.h"

namespace rotunda::domectl {

// A reader for a terminal on `in` and `out`. `historyFile` keeps the
// history between runs (empty: this run only); `words` are what Tab
// completes at the start of a line. Ctrl-C at the prompt gives
// LineReader::Interrupted and a fresh prompt.
std::unique_ptr<LineReader> makeTerminalReader(std::FILE* in, std::FILE* out, const std::string& prompt,
                                               const std::string& historyFile, std::vector<std::string> words);

// $XDG_STATE_HOME/rotunda/domectl-history, else ~/.local/state/rotunda/
// domectl-history; empty when there is no home folder.
std::string defaultHistoryFile();

}  // namespace rotunda::domectl
