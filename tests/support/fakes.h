// fakes.h - test doubles of the host services for driver tests.
//
//  * ScriptedSerialPort: records every call and every byte written and plays
//    back replies on a virtual clock, with faults on demand (failed or short
//    writes, failed opens, silence, short reads, bytes arriving in pieces).
//  * MemoryIniStore: an in-memory settings store that records its writes.
//  * CountingMutex: counts lock and unlock calls.
//  * TestString: a BasicStringInterface holding a std::string.
//
// Replies come either from a queue filled by the test (queueBytes,
// queueReply) or from a responder called on each write, which lets a test
// play a whole controller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/host_interfaces.h"

namespace fakes {

using Bytes = std::vector<std::uint8_t>;

// A reply frame with a correct checksum: 01 len cmd payload... sum.
inline Bytes frame(std::uint8_t command, const Bytes& payload = {}) {
    Bytes f;
    f.reserve(payload.size() + 4);
    f.push_back(0x01);
    f.push_back(static_cast<std::uint8_t>(payload.size() + 2));
    f.push_back(command);
    // Byte by byte: g++ 12 warns falsely (-Warray-bounds) on a range insert here.
    for (std::uint8_t b : payload) f.push_back(b);
    unsigned sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
    f.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    return f;
}

// The status reply 0x87 with its four fields.
inline Bytes statusReply(int shutter, int azimuth, int position, int homeTicks) {
    return frame(0x87, {static_cast<std::uint8_t>(shutter), static_cast<std::uint8_t>(azimuth),
                        static_cast<std::uint8_t>((position >> 8) & 0xFF),
                        static_cast<std::uint8_t>(position & 0xFF),
                        static_cast<std::uint8_t>((homeTicks >> 8) & 0xFF),
                        static_cast<std::uint8_t>(homeTicks & 0xFF)});
}

// The init reply 0x8A carrying the firmware byte.
inline Bytes initReply(int firmware) { return frame(0x8A, {static_cast<std::uint8_t>(firmware)}); }

// The plain acknowledgement of a command: its code with bit 7 set.
inline Bytes ack(std::uint8_t command) { return frame(static_cast<std::uint8_t>(command | 0x80)); }

inline std::string hex(const Bytes& bytes) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

class ScriptedSerialPort : public SerialPortInterface {
public:
    struct WriteFault {
        int result = 0;                           // what write returns
        std::optional<std::uint64_t> reported;    // bytes-written reported (default: all)
        bool deliver = true;                      // whether the responder sees the bytes
    };

    // Called with each written frame; returns the bytes the "controller"
    // sends back (empty: silence). Replies arrive `replyDelayMs` later.
    std::function<Bytes(const Bytes&)> responder;
    std::uint64_t replyDelayMs = 0;

    // --- what happened ---
    std::vector<std::string> calls;   // "open NAME BAUD PARITY", "close", "purge", "flush", "write ..", "read N"
    std::vector<Bytes> writes;        // every write call's bytes
    std::uint64_t nowMs = 0;          // virtual clock, advanced by reads that wait
    int opens = 0, closes = 0, purges = 0, flushes = 0, reads = 0;
    bool* destroyed = nullptr;        // set true by the destructor when given

    // --- behaviour ---
    int openResult = 0;
    std::deque<int> openResults;          // per open call, before openResult
    std::deque<WriteFault> writeFaults;   // per write call
    std::deque<int> readFailures;         // per read call: non-zero forces that result, nothing consumed
    bool writeFailsWhenClosed = true;

    ~ScriptedSerialPort() override {
        if (destroyed) *destroyed = true;
    }

    // Bytes that arrive at virtual time `atMs` (default: now).
    void queueBytes(const Bytes& bytes, std::optional<std::uint64_t> atMs = std::nullopt) {
        std::uint64_t t = atMs ? *atMs : nowMs;
        for (auto b : bytes) input.push_back({t, b});
    }
    void queueReply(const Bytes& bytes) { queueBytes(bytes); }
    // Bytes already arrived but not yet read.
    std::size_t pending() const { return input.size(); }
    bool isOpenNow() const { return open_; }

    // Every byte written, in order.
    Bytes allWritten() const {
        Bytes all;
        for (auto& w : writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }
    // Every write as hex text, in order.
    std::vector<std::string> writtenFrames() const {
        std::vector<std::string> out;
        for (auto& w : writes) out.push_back(hex(w));
        return out;
    }

    int open(const char* portName, const std::uint64_t& baudRate, const Parity& parity,
             void* reserved) override {
        ++opens;
        calls.push_back(std::string("open ") + (portName ? portName : "(null)") + " " +
                        std::to_string(baudRate) + " " + std::to_string(static_cast<int>(parity)) +
                        (reserved ? " reserved" : ""));
        int r = openResult;
        if (!openResults.empty()) {
            r = openResults.front();
            openResults.pop_front();
        }
        open_ = (r == 0);
        if (open_) openedName = portName ? portName : "";
        return r;
    }
    int close() override {
        ++closes;
        calls.push_back("close");
        open_ = false;
        return 0;
    }
    bool isOpen() const override { return open_; }
    int flush() override {
        ++flushes;
        calls.push_back("flush");
        return 0;
    }
    int purge() override {
        ++purges;
        calls.push_back("purge");
        while (!input.empty() && input.front().first <= nowMs) input.pop_front();
        return 0;
    }
    int bytesWaitingToBeRead(std::uint64_t& count) override {
        count = 0;
        for (auto& e : input)
            if (e.first <= nowMs) ++count;
        return 0;
    }
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
             const std::uint64_t& timeoutMs) override {
        ++reads;
        calls.push_back("read " + std::to_string(count));
        bytesRead = 0;
        if (!readFailures.empty()) {
            int r = readFailures.front();
            readFailures.pop_front();
            if (r != 0) return r;
        }
        auto* out = static_cast<std::uint8_t*>(destination);
        std::uint64_t deadline = nowMs + timeoutMs;
        while (bytesRead < count && !input.empty() && input.front().first <= deadline) {
            if (input.front().first > nowMs) nowMs = input.front().first;
            out[bytesRead++] = input.front().second;
            input.pop_front();
        }
        if (bytesRead < count) {
            nowMs = deadline;
            return 1;
        }
        return 0;
    }
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override {
        const auto* in = static_cast<const std::uint8_t*>(source);
        Bytes bytes(in, in + count);
        writes.push_back(bytes);
        calls.push_back("write " + hex(bytes));
        WriteFault fault;
        if (!writeFaults.empty()) {
            fault = writeFaults.front();
            writeFaults.pop_front();
        } else if (!open_ && writeFailsWhenClosed) {
            fault.result = 1;
            fault.reported = 0;
            fault.deliver = false;
        }
        bytesWritten = fault.reported ? *fault.reported : count;
        if (fault.deliver && responder) {
            Bytes reply = responder(bytes);
            queueBytes(reply, nowMs + replyDelayMs);
        }
        return fault.result;
    }

    std::string openedName;

private:
    std::deque<std::pair<std::uint64_t, std::uint8_t>> input;
    bool open_ = false;
};

// A responder that plays a healthy controller: it acknowledges every
// command, answers init with `firmware` and status with the fields held in
// the struct (which a test may change between calls).
struct HealthyController {
    int firmware = 5;
    int shutter = 0, azimuth = 1, position = 0, homeTicks = 0;
    Bytes operator()(const Bytes& request) const {
        if (request.size() < 3) return {};
        std::uint8_t cmd = request[2];
        if (cmd == 0x0A) return initReply(firmware);
        if (cmd == 0x07) return statusReply(shutter, azimuth, position, homeTicks);
        return ack(cmd);
    }
};

class MemoryIniStore : public BasicIniUtilInterface {
public:
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::vector<std::string> writes;   // "KEY=VALUE" in order
    std::map<std::string, int> writeResults;  // key -> forced result of its writes
    bool* destroyed = nullptr;

    ~MemoryIniStore() override {
        if (destroyed) *destroyed = true;
    }

    void set(const std::string& key, const std::string& value, const std::string& section = "RotundaII") {
        values[{section, key}] = value;
    }
    std::optional<std::string> get(const std::string& key, const std::string& section = "RotundaII") const {
        auto it = values.find({section, key});
        if (it == values.end()) return std::nullopt;
        return it->second;
    }

    int readIntFromIniFile(const char* section, const char* key, const int& defaultValue) override {
        auto v = lookup(section, key);
        if (!v) return defaultValue;
        char* end = nullptr;
        long n = std::strtol(v->c_str(), &end, 10);
        if (end == v->c_str() || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return defaultValue;
        return static_cast<int>(n);
    }
    int writeIntToIniFile(const char* section, const char* key, const int& value) override {
        return store(section, key, std::to_string(value));
    }
    double readDoubleFromIniFile(const char* section, const char* key, const double& defaultValue) override {
        auto v = lookup(section, key);
        if (!v) return defaultValue;
        char* end = nullptr;
        double d = std::strtod(v->c_str(), &end);
        if (end == v->c_str() || *end != '\0') return defaultValue;
        return d;
    }
    int writeDoubleToIniFile(const char* section, const char* key, const double& value) override {
        char b[64];
        std::snprintf(b, sizeof b, "%.17g", value);
        return store(section, key, b);
    }
    int readStringFromIniFile(const char* section, const char* key, const char* defaultValue,
                              char* destination, int size) override {
        if (!destination || size <= 0) return 1;
        auto v = lookup(section, key);
        std::string text = v ? *v : std::string(defaultValue ? defaultValue : "");
        std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
        std::memmove(destination, text.data(), n);
        destination[n] = '\0';
        return 0;
    }
    int writeStringToIniFile(const char* section, const char* key, const char* value) override {
        return store(section, key, value ? value : "");
    }

private:
    std::optional<std::string> lookup(const char* section, const char* key) const {
        auto it = values.find({section ? section : "", key ? key : ""});
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    int store(const char* section, const char* key, const std::string& value) {
        std::string k = key ? key : "";
        writes.push_back(k + "=" + value);
        auto forced = writeResults.find(k);
        if (forced != writeResults.end() && forced->second != 0) return forced->second;
        values[{section ? section : "", k}] = value;
        return 0;
    }
};

class CountingMutex : public MutexInterface {
public:
    int locks = 0, unlocks = 0, depth = 0, maxDepth = 0;
    bool* destroyed = nullptr;
    ~CountingMutex() override {
        if (destroyed) *destroyed = true;
    }
    int lock() override {
        ++locks;
        ++depth;
        if (depth > maxDepth) maxDepth = depth;
        return 0;
    }
    int unlock() override {
        ++unlocks;
        --depth;
        return 0;
    }
    bool balanced() const { return locks == unlocks && depth == 0; }
};

class TestString : public BasicStringInterface {
public:
    std::string value;
    int assigns = 0;
    BasicStringInterface& assign(const char* text) override {
        ++assigns;
        value = text ? text : "";
        return *this;
    }
};

}  // namespace fakes
