// sim_folders.cpp - naming the simulator's folders by their process, and
// removing those of processes that are gone.
#include "domectl/sim_folders.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rotunda::domectl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "domectl-sim-";

// The pid in "domectl-sim-<pid>-XXXXXX"; 0 when the name is not one.
long folderPid(const std::string& name) {
    if (name.rfind(kPrefix, 0) != 0) return 0;
    const std::string rest = name.substr(std::string(kPrefix).size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 10 || rest.size() - dash - 1 != 6) return 0;
    long pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return 0;
        pid = pid * 10 + (rest[i] - '0');
    }
    return pid;
}

// When the process started, in seconds since the epoch; 0 when unknown.
long long processStart(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: count from its end.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long startTicks = 0;
    // Field 3 (state) is the first after the name; starttime is field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) startTicks = std::strtoull(field.c_str(), nullptr, 10);
    }
    std::ifstream boot("/proc/stat");
    long long bootTime = 0;
    for (std::string line; std::getline(boot, line);) {
        if (line.rfind("btime ", 0) == 0) bootTime = std::atoll(line.c_str() + 6);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (bootTime == 0 || ticks <= 0) return 0;
    return bootTime + static_cast<long long>(startTicks / static_cast<unsigned long long>(ticks));
}

// True when the folder's process still runs.
bool ownerRuns(long pid, const struct stat& folder) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A pid the system gave again to a process that started after the
    // folder was last changed cannot be the one that made it.
    const long long started = processStart(pid);
    return started == 0 || started <= static_cast<long long>(folder.st_mtime) + 1;
}

}  // namespace

std::string simFolderRoot() {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const char* v = std::getenv(name);
        if (v && *v == '/') return v;
    }
    return "/tmp";
}

std::string simFolderPattern(const std::string& root) {
    return root + "/" + kPrefix + std::to_string(static_cast<long>(::getpid())) + "-XXXXXX";
}

std::vector<std::string> removeOrphanedSimFolders(const std::string& root) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string path = entry.path().string();
        const long pid = folderPid(entry.path().filename().string());
        struct stat st {};
        if (pid <= 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (ownerRuns(pid, st)) continue;
        // The simulator's link (and a link or file it was about to rename
        // over it); nothing is followed.
        std::error_code inner;
        for (const auto& item : fs::directory_iterator(path, inner)) {
            struct stat is {};
            if (::lstat(item.path().c_str(), &is) == 0 && (S_ISLNK(is.st_mode) || S_ISREG(is.st_mode)))
                ::unlink(item.path().c_str());
        }
        if (::rmdir(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

}  // namespace rotunda::domectl
