// port_finder.cpp - serial ports from sysfs and /dev/serial, who uses them,
// and the probe for the controller.
#include "domectl/port_finder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "host/line_monitor.h"
#include "host/posix_serial_port.h"
#include "host/wire_frames.h"

namespace rotunda::domectl {

using host::PosixSerialPort;
namespace frames = host::frames;

namespace fs = std::filesystem;

namespace {

// Collects serial ports with their adapter data and present user, and asks a port whether the
// controller is behind it. A listing starts from the sysfs ttys or from a given folder, takes the
// adapter fields from the device tree and then has portUser look for a holder of each port. A
// probe runs portUser again and opens the port only when nobody is seen on it. Devices are
// compared by their resolved paths, and a path that cannot be resolved becomes an empty string,
// which matches nothing.
std::string canonical(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::canonical(path, ec);
    return ec ? std::string{} : p.string();
}

// A file that cannot be read gives the same empty string as an empty one, so a missing sysfs
// attribute just leaves its field empty.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The last part of the path a link leads to ("ftdi_sio" for a driver link).
std::string linkName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string{} : target.filename().string();
}

bool isCharDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// What sysfs says of the tty `base` (e.g. "ttyUSB0"). False when it is no
// port on hardware: a virtual terminal, or a placeholder for a legacy port
// that is not there.
bool readSysfs(const std::string& base, SerialPortInfo& info) {
    const fs::path tty = fs::path("/sys/class/tty") / base;
    std::error_code ec;
    if (base.empty() || !fs::exists(tty / "device", ec)) return false;
    // The link is resolved first so that parent_path climbs the real hardware tree instead of
    // /sys/class/tty.
    fs::path device = fs::canonical(tty / "device", ec);
    if (ec) return false;
    // Newer kernels put a port device of their own (bus serial-base)
    // between the tty and the hardware: the adapter is above it.
    while (linkName(device / "subsystem") == "serial-base" && device.has_parent_path() &&
           device.parent_path() != device.root_path())
        device = device.parent_path();
    info.driver = linkName(device / "driver");
    info.subsystem = linkName(device / "subsystem");
    // The USB device is the first folder above with a vendor id.
    fs::path dir = device;
    // Tries the device itself and then the folders above it, five at most. For
    // .../1-1/1-1:1.0/ttyUSB0 the third one tried, 1-1, holds idVendor. Without such a folder the
    // USB fields stay empty.
    for (int up = 0; !ec && up < 5 && !dir.empty() && dir != dir.root_path(); ++up, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        info.vendorId = firstLine(dir / "idVendor");
        info.productId = firstLine(dir / "idProduct");
        info.vendor = firstLine(dir / "manufacturer");
        info.product = firstLine(dir / "product");
        info.serialNumber = firstLine(dir / "serial");
        break;
    }
    // serial8250 makes platform devices for absent legacy ports; a port
    // whose UART was never found reads type 0.
    return info.subsystem != "platform" && firstLine(tty / "type") != "0";
}

// Stable names from /dev/serial, by the device they lead to.
std::map<std::string, std::vector<std::string>> stableNames() {
    std::map<std::string, std::vector<std::string>> names;
    // by-id comes first, so its links stand ahead of the by-path ones for the same device;
    // listSerialPorts takes the front entry as the port's name.
    for (const char* folder : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
        std::error_code ec;
        std::vector<std::string> links;
        for (const auto& e : fs::directory_iterator(folder, ec)) links.push_back(e.path().string());
        // Directory order is not fixed; sorting gives the same name on each run when several links
        // lead to one device.
        std::sort(links.begin(), links.end());
        for (const std::string& l : links) {
            const std::string device = canonical(l);
            if (!device.empty()) names[device].push_back(l);
        }
    }
    return names;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but belongs
// to another user. Pids of zero or below are ruled out first, since kill would take them as
// process groups.
bool processAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::string processName(long pid) {
    const std::string comm = firstLine("/proc/" + std::to_string(pid) + "/comm");
    return comm.empty() ? "pid " + std::to_string(pid) : "pid " + std::to_string(pid) + " (" + comm + ")";
}

}  // namespace

// The first process found holding the device wins, and lock files are consulted only when no
// process does. A path that does not resolve also gives nothing, so an empty result does not prove
// that the port exists.
std::optional<std::string> portUser(const std::string& device) {
    const std::string target = canonical(device);
    if (target.empty()) return std::nullopt;
    // A pseudo-terminal's slave is also held by the program that provides
    // it (a simulator, a network bridge) along with its master: that
    // program is the far end of the line, not another user of it.
    std::string ptyIndex;
    // The prefix is 9 characters long, so "/dev/pts/7" leaves "7". For other devices the index
    // stays empty and the master check below is skipped.
    if (target.rfind("/dev/pts/", 0) == 0) ptyIndex = target.substr(9);
    const long self = static_cast<long>(::getpid());
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pidText = proc.path().filename().string();
        if (pidText.empty() || !std::all_of(pidText.begin(), pidText.end(), ::isdigit)) continue;
        bool holds = false, provides = false;
        std::error_code fdEc;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
            std::error_code linkEc;
            const fs::path to = fs::read_symlink(fd.path(), linkEc);
            if (linkEc) continue;
            if (to == target) holds = true;
            // The link of an open master names only ptmx, whichever slave it serves. The number is
            // in fdinfo: a line "tty-index:" followed by a tab and 7 belongs to /dev/pts/7. The
            // search for the value starts at 10, the length of that label.
            if (!ptyIndex.empty() && (to == "/dev/ptmx" || to == "/dev/pts/ptmx")) {
                std::ifstream info(proc.path() / "fdinfo" / fd.path().filename());
                for (std::string line; std::getline(info, line);) {
                    if (line.rfind("tty-index:", 0) != 0) continue;
                    const auto at = line.find_first_not_of(" \t", 10);
                    if (at != std::string::npos && line.substr(at) == ptyIndex) provides = true;
                }
            }
        }
        // Decided after all descriptors of the process have been read, because the slave may turn
        // up before the master that excuses it.
        if (holds && !provides) {
            const long pid = std::stol(pidText);
            return processName(pid) + (pid == self ? ", this program" : "");
        }
    }
    // UUCP lock files: the pid as text (or as a binary int in old ones).
    const std::string base = fs::path(target).filename().string();
    for (const char* dir : {"/var/lock", "/run/lock"}) {
        const fs::path lock = fs::path(dir) / ("LCK.." + base);
        std::ifstream in(lock, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        long pid = 0;
        // stol skips leading blanks and stops at the newline, so "      4242\n" gives 4242. If it
        // throws, a file of exactly four bytes is read as an int in this machine's byte order;
        // otherwise pid stays 0, which processAlive rejects.
        try {
            pid = std::stol(text);
        } catch (const std::exception&) {
            if (text.size() == 4) {
                std::int32_t binary = 0;
                std::memcpy(&binary, text.data(), 4);
                pid = binary;
            }
        }
        // A lock left behind by a process that has ended does not count, and the next folder is
        // tried.
        if (processAlive(pid)) return processName(pid) + ", lock file " + lock.string();
    }
    return std::nullopt;
}

// Equal names match even when the device is gone, as with an unplugged adapter. Differing names
// must both resolve; the test for empty keeps two missing paths from passing as one port.
bool samePort(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string ca = canonical(a), cb = canonical(b);
    return !ca.empty() && ca == cb;
}

std::vector<SerialPortInfo> listSerialPorts(const std::string& folder) {
    std::vector<SerialPortInfo> ports;
    std::error_code ec;
    if (!folder.empty()) {
        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(folder, ec)) entries.push_back(e.path().string());
        std::sort(entries.begin(), entries.end());
        for (const std::string& path : entries) {
            const std::string device = canonical(path);
            if (device.empty() || !isCharDevice(device)) continue;
            SerialPortInfo info;
            info.name = path;
            info.device = device;
            // The result is ignored on purpose of this branch: an entry from a given folder is
            // listed even if sysfs knows no hardware for it, as with a pseudo-terminal. Two links
            // to one device give two entries here.
            readSysfs(fs::path(device).filename().string(), info);
            ports.push_back(std::move(info));
        }
    } else {
        const auto stable = stableNames();
        std::vector<std::string> ttys;
        for (const auto& e : fs::directory_iterator("/sys/class/tty", ec)) ttys.push_back(e.path().filename().string());
        std::sort(ttys.begin(), ttys.end());
        for (const std::string& base : ttys) {
            SerialPortInfo info;
            if (!readSysfs(base, info)) continue;
            info.device = "/dev/" + base;
            if (!isCharDevice(info.device)) continue;
            info.name = info.device;
            // With one by-id and one by-path link, the by-id link becomes the name, and otherNames
            // holds the by-path link followed by the /dev node.
            if (const auto s = stable.find(canonical(info.device)); s != stable.end() && !s->second.empty()) {
                info.name = s->second.front();
                info.otherNames.assign(s->second.begin() + 1, s->second.end());
                info.otherNames.push_back(info.device);
            }
            ports.push_back(std::move(info));
        }
    }
    // This is a snapshot; a port can be taken after it, which is why probePort asks again.
    for (SerialPortInfo& p : ports) p.inUseBy = portUser(p.device);
    return ports;
}

// A gap is added only between two parts that have text, so missing fields leave no stray
// separators: driver "cdc_acm" with nothing but the ids 1234:5678 gives "cdc_acm; (1234:5678)".
std::string describeAdapter(const SerialPortInfo& p) {
    // Appended piece by piece: "driver; vendor product (vid:pid, serial S)".
    const auto join = [](std::string& into, const char* gap, const std::string& more) {
        if (more.empty()) return;
        if (!into.empty()) into.append(gap);
        into.append(more);
    };
    std::string ids;
    if (!p.vendorId.empty()) ids.append(p.vendorId).append(":").append(p.productId);
    if (!p.serialNumber.empty()) join(ids, ", ", std::string("serial ").append(p.serialNumber));
    std::string what = p.vendor;
    join(what, " ", p.product);
    if (!ids.empty()) join(what, " ", std::string("(").append(ids).append(")"));
    std::string s = p.driver;
    join(s, "; ", what);
    return s.empty() ? "no adapter information" : s;
}

// Sends one request and judges at most one frame. A user seen beforehand or a busy open gives
// InUse, other open and write errors give Failed, and after that the bytes received decide. Once
// the open has succeeded, each way out closes the port.
ProbeResult probePort(const std::string& port, int waitMs) {
    ProbeResult r;
    if (const auto user = portUser(port)) {
        r.outcome = ProbeResult::InUse;
        r.detail = "in use by " + *user;
        return r;
    }
    PosixSerialPort serial;
    const std::uint64_t baud = 19200;
    const SerialPortInterface::Parity parity = SerialPortInterface::ParityNone;
    const int rc = serial.open(port.c_str(), baud, parity, nullptr);
    if (rc != 0) {
        r.outcome = rc == PosixSerialPort::Busy ? ProbeResult::InUse : ProbeResult::Failed;
        r.detail = serial.lastError();
        return r;
    }
    serial.purge();
    const std::vector<std::uint8_t> init = frames::build(protocol::code(protocol::Command::Init));
    std::uint64_t written = 0;
    if (serial.write(init.data(), init.size(), written) != 0) {
        r.outcome = ProbeResult::Failed;
        r.detail = serial.lastError();
        serial.close();
        return r;
    }
    serial.flush();

    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole reply, not each byte: with waitMs at 1000 and 300 ms gone, the
    // next read may wait 700 ms at most.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<std::uint8_t> seen;
    auto readOne = [&](std::uint8_t& byte) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        std::uint64_t got = 0;
        const std::uint64_t timeout = static_cast<std::uint64_t>(left);
        if (serial.read(&byte, 1, got, timeout) != 0 || got != 1) return false;
        // Noise is kept as well, so that an answer that does not fit can be shown in the detail
        // text.
        seen.push_back(byte);
        return true;
    };
    // The reply as the driver reads it: hunt for the start byte, then the
    // length, then the rest; a few bytes of noise before it are allowed.
    std::uint8_t b = 0;
    bool answered = false;
    // Only bytes ahead of the first start byte are skipped. After that byte the loop ends whether
    // or not the frame fits, and there is no hunt for a second one.
    while (!answered && seen.size() < 64 && readOne(b)) {
        if (b != protocol::StartByte) continue;
        const std::size_t start = seen.size() - 1;
        std::uint8_t length = 0;
        // The length comes from the line, so it is held to the protocol's range before it decides
        // how many bytes to read.
        if (!readOne(length) || length < protocol::MinLength || length > protocol::MaxLength) break;
        bool whole = true;
        for (int i = 0; whole && i < length; ++i) whole = readOne(b);
        if (!whole) break;
        // Taken only after the last read, since push_back may move the buffer; until then the
        // frame is remembered by its index.
        const std::uint8_t* f = seen.data() + start;
        // The length byte does not count itself or the start byte. The request 01 02 0A F4 has
        // length 2 and is 4 bytes long.
        const std::size_t size = static_cast<std::size_t>(length) + 2;
        // The firmware byte f[3] needs a length of at least 3; at length 2 that place holds the
        // frame's last byte, the checksum.
        if (frames::checksumHolds(f, size) && f[2] == protocol::replyCode(protocol::Command::Init) && length >= 3) {
            r.outcome = ProbeResult::Controller;
            r.firmware = frames::firmwareText(f[3]);
            r.detail = frames::hex(f, size);
            answered = true;
        }
        break;
    }
    serial.close();
    if (answered) return r;
    // Only complete silence is NoAnswer. A broken frame or mere noise is OtherAnswer, shown with
    // its first 16 bytes.
    if (seen.empty()) {
        r.outcome = ProbeResult::NoAnswer;
        r.detail = "no answer within " + std::to_string(waitMs) + " ms";
    } else {
        r.outcome = ProbeResult::OtherAnswer;
        r.detail = "answered, but not as this controller does: " + frames::hex(seen.data(), std::min<std::size_t>(seen.size(), 16)) +
                   (seen.size() > 16 ? " ..." : "");
    }
    return r;
}

}  // namespace rotunda::domectl
