// port_check.cpp - a path is a usable serial port before its name is stored.
#include "domectl/port_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rotunda::domectl {

// Sorts out a path from the cheapest test to the dearest: an empty name, stat and the file type,
// then a real open with isatty. The first test that fails decides the answer, and notAPort
// separates a wrong path from a port that only fails now.
std::optional<PortProblem> checkSerialPortPath(const std::string& path) {
    auto problem = [&](bool notAPort, const std::string& why) {
        return std::optional<PortProblem>(PortProblem{notAPort, "the port " + path + " " + why});
    };
    if (path.empty()) return PortProblem{true, "an empty port name is no serial port"};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Kept at once, because building the message strings may change errno.
        const int e = errno;
        return problem(e == ENOENT || e == ENOTDIR, "cannot be used: " + std::string(std::strerror(e)));
    }
    if (S_ISDIR(st.st_mode)) return problem(true, "is a folder, not a terminal device");
    if (S_ISREG(st.st_mode)) return problem(true, "is a regular file, not a terminal device");
    if (!S_ISCHR(st.st_mode)) return problem(true, "is not a terminal device");
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return problem(false, "cannot be opened: " + std::string(std::strerror(errno)));
    // A character device such as /dev/null passes every check above, and only isatty turns it
    // down.
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    if (!terminal) return problem(true, "is not a terminal device");
    return std::nullopt;
}

}  // namespace rotunda::domectl
