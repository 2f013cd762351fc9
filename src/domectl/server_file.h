// server_file.h - how the other domectl commands find a running `domectl
// serve`: a small JSON file beside the settings file, "<settings>.server.json",
// that serve writes once it listens and removes when it stops:
//
//   {"pid":1234,"url":"http://127.0.0.1:11111","address":"127.0.0.1:11111",
//    "serialPort":"/dev/rotunda","started":"2024-05-01 21:14:03 UTC"}
//
// The pid says whether it still runs: a file left by a server that was
// killed outright names a process that is gone, and counts for nothing.
// A second serve on the same settings finds the first one's file and
// refuses, naming its pid; two that start at once are told apart by the
// file's creation, which only one of them can make.
#pragma once

#include <optional>
#include <string>

namespace rotunda::domectl {

struct ServerRecord {
    int pid = 0;
    std::string url;         // "http://127.0.0.1:11111", where a client on this machine reaches it
    std::string address;     // "127.0.0.1:11111", as messages name it
    std::string serialPort;  // the port it links through
    std::string started;     // when it began to serve, in words
};

// The file beside a settings file.
std::string serverFilePath(const std::string& settingsPath);

// The record in a server file; nothing (with `problem`, unless the file is
// simply not there) when it cannot be read as one.
std::optional<ServerRecord> readServerFile(const std::string& path, std::string* problem = nullptr);

// True while a process of that id runs (one of another user's counts too).
bool processAlive(int pid);

// The server serving these settings: a record whose process runs and is
// not this one.
std::optional<ServerRecord> runningServer(const std::string& settingsPath);

// Writes the record as the file, unless a running server's record is there
// already: then false with that record in `holder` and nothing written. A
// file of a process that is gone is replaced. False with `error` (and
// `holder` left without a pid) when the file cannot be written.
bool claimServerFile(const std::string& path, const ServerRecord& record, ServerRecord& holder, std::string& error);

// Removes the file if it is still this process's.
void releaseServerFile(const std::string& path);

// The URL of a server that listens on `address` and `port`, for a client on
// this machine: a wildcard address is reached through loopback.
std::string localServerUrl(const std::string& address, int port);

// What `--server` names, as an Alpaca device address text ("HOST:PORT"):
// "http://HOST:PORT", "HOST:PORT" or "HOST" (port 11111), a trailing path
// ignored. Nothing, with `error`, when it is no such thing.
std::optional<std::string> serverAddressText(const std::string& given, std::string& error);

}  // namespace rotunda::domectl
