// sim_folders.h - the private folders of `domectl --sim`, and tidying up
// the ones a killed domectl left behind.
//
// Each folder is named domectl-sim-<pid>-XXXXXX after the process that
// made it. A domectl that is killed outright (kill -9) cannot remove its
// folder; the next `--sim` run removes every such folder of this user
// whose process is gone (or whose pid now belongs to a process started
// after the folder was made). Only the links and files the simulator puts
// there are removed, never anything a link points to; a folder with
// anything else in it stays.
#pragma once

#include <string>
#include <vector>

namespace rotunda::domectl {

// Where the folders go: $TMPDIR, else $XDG_RUNTIME_DIR, else /tmp.
std::string simFolderRoot();

// The mkdtemp pattern of a new folder under `root` for this process.
std::string simFolderPattern(const std::string& root);

// Removes the folders under `root` whose process is gone; returns the
// folders removed.
std::vector<std::string> removeOrphanedSimFolders(const std::string& root);

}  // namespace rotunda::domectl
