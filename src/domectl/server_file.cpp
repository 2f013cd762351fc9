// server_file.cpp - the file that tells where a running serve is.
#include "domectl/server_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "dome/device_address.h"

namespace rotunda::domectl {

using Json = nlohmann::json;

// Keeps a one-line JSON record beside a settings file, by which one process learns that another
// already serves the same settings. Claiming writes the record and yields only to a live process
// other than the caller; looking up and releasing read it back through the same parser, and the
// pid in it decides whether it counts and who may delete it. Two further functions turn a
// listening address or a user's text into what a client connects to, without touching the record.
std::string serverFilePath(const std::string& settingsPath) { return settingsPath + ".server.json"; }

std::optional<ServerRecord> readServerFile(const std::string& path, std::string* problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // An empty problem stands for a file that is not there, so a caller can tell that apart
        // from one it could not open.
        if (problem) *problem = errno == ENOENT ? "" : path + " cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so the next test turns it away.
    const Json j = Json::parse(text.str(), nullptr, false);
    if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer() || !j.contains("url") ||
        !j["url"].is_string()) {
        if (problem) *problem = path + " is not a server's record";
        return std::nullopt;
    }
    ServerRecord r;
    r.pid = j["pid"].get<int>();
    r.url = j["url"].get<std::string>();
    // Only pid and url are required; a record without an address is named by its url.
    r.address = j.value("address", r.url);
    r.serialPort = j.value("serialPort", "");
    r.started = j.value("started", "");
    return r;
}

bool processAlive(int pid) {
    // kill takes zero and negative ids as process groups, so they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks the target; EPERM means the process exists but may
    // not be signalled by this user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<ServerRecord> runningServer(const std::string& settingsPath) {
    const auto record = readServerFile(serverFilePath(settingsPath));
    if (!record || record->pid == ::getpid() || !processAlive(record->pid)) return std::nullopt;
    return record;
}

namespace {

std::string recordText(const ServerRecord& r) {
    Json j;
    j["pid"] = r.pid;
    j["url"] = r.url;
    j["address"] = r.address;
    j["serialPort"] = r.serialPort;
    j["started"] = r.started;
    return j.dump() + "\n";
}

}  // namespace

bool claimServerFile(const std::string& path, const ServerRecord& record, ServerRecord& holder, std::string& error) {
    holder = ServerRecord{};
    // The record is written in full under a name with this pid first, so the link or rename below
    // puts a finished file at path.
    const std::string temporary = path + ".new." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << recordText(record);
        // Closing flushes the buffer, so a late write failure such as a full disk shows in the
        // test that follows.
        out.close();
        if (!out) {
            error = temporary + " cannot be written: " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    // The link is made only where no file is: of two servers that start at
    // once, one makes it.
    if (::link(temporary.c_str(), path.c_str()) == 0) {
        std::remove(temporary.c_str());
        return true;
    }
    // Saved at once, because reading the present record below can overwrite errno.
    const int linkError = errno;
    if (linkError != EEXIST) {
        // A file system without hard links: the record replaces what is
        // there once no running server is named in it.
        if (const auto there = readServerFile(path); there && there->pid != ::getpid() && processAlive(there->pid)) {
            holder = *there;
            std::remove(temporary.c_str());
            return false;
        }
    } else if (const auto there = readServerFile(path);
               there && there->pid != ::getpid() && processAlive(there->pid)) {
        holder = *there;
        std::remove(temporary.c_str());
        return false;
    }
    // What is there is a gone server's, or no record at all.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + " cannot be written: " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    // The rename used up the temporary name, so unlike after the link there is nothing left to
    // remove.
    return true;
}

void releaseServerFile(const std::string& path) {
    const auto record = readServerFile(path);
    // A record that another serve has put there since carries a different pid and stays.
    if (record && record->pid == ::getpid()) std::remove(path.c_str());
}

std::string localServerUrl(const std::string& address, int port) {
    std::string host = address;
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port);
}

std::optional<std::string> serverAddressText(const std::string& given, std::string& error) {
    std::string text = given;
    for (const char* scheme : {"http://", "HTTP://"}) {
        if (text.rfind(scheme, 0) == 0) text = text.substr(std::strlen(scheme));
    }
    if (text.rfind("https://", 0) == 0) {
        error = "--server " + given + ": the server speaks plain HTTP, not HTTPS";
        return std::nullopt;
    }
    if (const auto slash = text.find('/'); slash != std::string::npos) text = text.substr(0, slash);
    // No port: the usual one of the server.
    const bool bracketed = !text.empty() && text.front() == '[';
    // "[::1]" has colons but ends in its bracket, so it still gets the port; "dome:80" keeps its
    // own.
    const auto colon = text.rfind(':');
    if (!text.empty() && (colon == std::string::npos || (bracketed && text.back() == ']'))) text += ":11111";
    const dome::AddressParse parsed = dome::parseDeviceAddress(text);
    if (!parsed.address) {
        error = "--server " + given + ": " + parsed.error + " (give http://HOST:PORT, e.g. http://127.0.0.1:11111)";
        return std::nullopt;
    }
    return text;
}

}  // namespace rotunda::domectl
