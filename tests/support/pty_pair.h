// pty_pair.h - a pseudo-terminal pair: the program under test opens the
// slave's path as its serial port (or terminal), the test plays the other
// end on the master.
//
// The master is raw by default, so that bytes pass unchanged in both
// directions. ok() is false when the system has no pseudo-terminal to give.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rotunda::test {

class PtyPair {
public:
    enum class Master { Raw, AsOpened };

    explicit PtyPair(Master mode = Master::Raw) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        if (const char* name = ::ptsname(master_)) slave_ = name;
        if (mode == Master::Raw) {
            termios tio{};
            if (::tcgetattr(master_, &tio) == 0) {
                ::cfmakeraw(&tio);
                ::tcsetattr(master_, TCSANOW, &tio);
            }
        }
    }
    ~PtyPair() { closeMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const std::string& slave() const { return slave_; }
    // The slave's path, as a program opens it.
    const std::string& path() const { return slave_; }
    int master() const { return master_; }

    // Opens the slave side (O_NOCTTY and O_CLOEXEC are added); -1 when it
    // cannot be opened.
    int openSlave(int flags = O_RDWR) const {
        return slave_.empty() ? -1 : ::open(slave_.c_str(), flags | O_NOCTTY | O_CLOEXEC);
    }

    // Writes the bytes on the master side; true when all of them went.
    [[nodiscard]] bool send(const void* bytes, std::size_t count) const {
        return master_ >= 0 && ::write(master_, bytes, count) == static_cast<ssize_t>(count);
    }
    [[nodiscard]] bool send(const std::string& bytes) const { return send(bytes.data(), bytes.size()); }
    [[nodiscard]] bool send(const std::vector<std::uint8_t>& bytes) const { return send(bytes.data(), bytes.size()); }

    // Reads up to `count` bytes from the master side, waiting at most
    // `quiet` for each next piece; fewer when the line stays quiet.
    std::string receive(std::size_t count, std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) const {
        std::string out(count, '\0');
        std::size_t got = 0;
        while (got < count && master_ >= 0) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            const ssize_t n = ::read(master_, out.data() + got, count - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }
    std::vector<std::uint8_t> receiveBytes(std::size_t count,
                                           std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) const {
        const std::string s = receive(count, quiet);
        return std::vector<std::uint8_t>(s.begin(), s.end());
    }

    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string slave_;
};

}  // namespace rotunda::test
