// fuzz_reply.cpp - the controller's reply reader, status decoding,
// connection and completion tests against arbitrary controller bytes.
//
// Input layout:
//   byte 0   operation (low part) and azimuth choice (high part)
//   byte 1   bit 0 link first with a healthy controller, bit 1 a calibration
//            is finishing, bits 2-4 home azimuth, bits 5-7 ticks per turn
//   byte 2   bits 0-3 which read call fails (0: none), bits 4-5 a fault of
//            the first write, bit 6 the first open fails, bit 7 a park
//            azimuth is set
//   rest     the controller's bytes as pieces: [gap][n][n bytes]..., each
//            piece arriving gap x 100 ms after the one before (n taken
//            modulo 17), on the scripted port's virtual clock
//
// Every invariant is checked inside the target; a violation aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "plugin/rotundaII.h"
#include "support/fakes.h"

namespace {

using fakes::Bytes;

// The port of the running input, whose call log a violation prints.
const fakes::ScriptedSerialPort* currentPort = nullptr;

[[noreturn]] void violated(const char* what, int line) {
    std::fprintf(stderr, "fuzz_reply: invariant violated at line %d: %s\n", line, what);
    if (currentPort) {
        std::fprintf(stderr, "port calls (virtual time now %llu ms):\n",
                     static_cast<unsigned long long>(currentPort->nowMs));
        for (const std::string& call : currentPort->calls) std::fprintf(stderr, "  %s\n", call.c_str());
    }
    std::abort();
}

#define FUZZ_CHECK(condition)                                  \
    do {                                                       \
        if (!(condition)) violated(#condition, __LINE__);      \
    } while (0)

// Longest single exchange the reader may make: up to MaxNoiseBytes
// discarded bytes and the give-up byte or the start byte, then the length
// and the rest in one read each, then, after a damaged frame, up to
// MaxDrainBytes discarded while the line falls quiet.
constexpr int MaxReadsPerExchange = rotunda::MaxNoiseBytes + 1 + 2 + rotunda::MaxDrainBytes;
constexpr std::uint64_t MaxBytesPerExchange =
    rotunda::MaxNoiseBytes + 1 + 1 + rotunda::MaxLength + rotunda::MaxDrainBytes;

// The scripted port with an account of every byte: what was queued, read,
// purged, and what each exchange read.
class AccountingPort : public fakes::ScriptedSerialPort {
public:
    bool checking = false;           // off while the healthy prelude runs
    std::uint64_t baseline = 0;      // bytes pending when checking began
    std::uint64_t queued = 0, consumed = 0, purged = 0;
    int exchangeReads = 0;
    std::uint64_t exchangeBytes = 0;
    Bytes exchangeConsumed;          // bytes read since the last write

    void startChecking() {
        checking = true;
        baseline = pending();
        queued = consumed = purged = 0;
        newExchange();
    }
    void newExchange() {
        exchangeReads = 0;
        exchangeBytes = 0;
        exchangeConsumed.clear();
    }
    void queue(const Bytes& bytes, std::uint64_t atMs) {
        queueBytes(bytes, atMs);
        queued += bytes.size();
    }
    void checkAccount() const {
        if (!checking) return;
        FUZZ_CHECK(baseline + queued == pending() + consumed + purged);
    }

    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
             const std::uint64_t& timeoutMs) override {
        if (!checking) return ScriptedSerialPort::read(destination, count, bytesRead, timeoutMs);
        // Replies are read with the full timeout; only the single bytes
        // discarded after a damaged frame wait for a quiet line.
        FUZZ_CHECK(timeoutMs == rotunda::ReadTimeoutMs || (timeoutMs == rotunda::QuietLineMs && count == 1));
        FUZZ_CHECK(count >= 1 && count <= static_cast<std::uint64_t>(rotunda::MaxLength));
        const std::size_t before = pending();
        const int r = ScriptedSerialPort::read(destination, count, bytesRead, timeoutMs);
        const std::size_t taken = before - pending();
        FUZZ_CHECK(taken == bytesRead);
        FUZZ_CHECK(bytesRead <= count);
        FUZZ_CHECK(r != 0 || bytesRead == count);
        consumed += taken;
        ++exchangeReads;
        exchangeBytes += taken;
        const auto* in = static_cast<const std::uint8_t*>(destination);
        exchangeConsumed.insert(exchangeConsumed.end(), in, in + taken);
        FUZZ_CHECK(exchangeReads <= MaxReadsPerExchange);
        FUZZ_CHECK(exchangeBytes <= MaxBytesPerExchange);
        return r;
    }
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override {
        if (checking) {
            FUZZ_CHECK(count >= 4 && count <= static_cast<std::uint64_t>(rotunda::FrameBufferSize));
            newExchange();
        }
        return ScriptedSerialPort::write(source, count, bytesWritten);
    }
    int purge() override {
        const std::size_t before = pending();
        const int r = ScriptedSerialPort::purge();
        if (checking) purged += before - pending();
        return r;
    }
};

enum Op {
    OpReadResponse,
    OpStatus,
    OpGotoComplete,
    OpOpenComplete,
    OpCloseComplete,
    OpParkComplete,
    OpFindHomeComplete,
    OpInit,
    OpConnect,
    OpGoto,
    OpSync,
    OpDebounce,
    OpPolls,
    OpCount
};

const double HomeAzimuths[8] = {0.0, 10.0, 359.5, -720.25, 1e300, -1e300, 1e-300, 180.0};
const unsigned int TicksPerTurn[8] = {360, 1, 1000, 32767, 65535, 0, 2147483647u, 7};
const double Azimuths[8] = {100.0, 0.0, 359.99, -1e9, 1e300, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -0.0};

bool inSet(int value, std::initializer_list<int> allowed) {
    for (int a : allowed)
        if (a == value) return true;
    return false;
}

bool isStartByte(std::uint8_t b) { return b == rotunda::StartByte; }

// The reader's result against the bytes it consumed and the frame it left.
void checkReadResponse(int r, const unsigned char* buffer, const Bytes& consumed) {
    FUZZ_CHECK(inSet(r, {0, rotunda::ResultNotWritten, rotunda::ResultBadLength, rotunda::ResultShortReply,
                         rotunda::ResultBadChecksum}));
    // The hunt takes the first start byte: everything before it is noise.
    std::size_t start = 0;
    while (start < consumed.size() && !isStartByte(consumed[start])) ++start;
    FUZZ_CHECK(start <= static_cast<std::size_t>(rotunda::MaxNoiseBytes) + 1);
    if (r == rotunda::ResultNotWritten) {
        FUZZ_CHECK(start == consumed.size());  // no start byte was ever read
        return;
    }
    FUZZ_CHECK(start < consumed.size() && start <= static_cast<std::size_t>(rotunda::MaxNoiseBytes));
    FUZZ_CHECK(buffer[0] == rotunda::StartByte);
    if (r == rotunda::ResultBadLength) {
        const std::size_t after = consumed.size() - start;
        FUZZ_CHECK(after == 1 || (after == 2 && (consumed[start + 1] < rotunda::MinLength ||
                                                 consumed[start + 1] > rotunda::MaxLength)));
        return;
    }
    const int length = buffer[1];
    FUZZ_CHECK(length >= rotunda::MinLength && length <= rotunda::MaxLength);
    if (r == rotunda::ResultShortReply) {
        FUZZ_CHECK(consumed.size() - start < static_cast<std::size_t>(length) + 2);
        return;
    }
    // A whole frame was read: it is the tail of what was consumed.
    FUZZ_CHECK(consumed.size() - start == static_cast<std::size_t>(length) + 2);
    FUZZ_CHECK(std::memcmp(buffer, consumed.data() + start, static_cast<std::size_t>(length) + 2) == 0);
    unsigned int sum = 0;
    for (int i = 1; i <= length + 1; ++i) sum += buffer[i];
    if (r == 0) {
        FUZZ_CHECK((sum & 0xFF) == 0);
    } else {
        FUZZ_CHECK(r == rotunda::ResultBadChecksum && (sum & 0xFF) != 0);
    }
    // Bytes the frame does not reach read as 0; the 16th byte is touched
    // only by the checksum of a 14-byte length.
    for (int i = length + 2; i < 15; ++i) FUZZ_CHECK(buffer[i] == 0);
    if (length < rotunda::MaxLength) FUZZ_CHECK(buffer[15] == 0xA5);
}

// Whether the last exchange was a status request answered by a
// checksum-valid reply to another command (what followed it drained).
bool endedWithForeignReply(const AccountingPort& port) {
    static const Bytes statusRequest{0x01, 0x02, 0x07, 0xF7};
    if (port.writes.empty() || port.writes.back() != statusRequest) return false;
    const Bytes& got = port.exchangeConsumed;
    std::size_t start = 0;
    while (start < got.size() && got[start] != rotunda::StartByte) ++start;
    if (start + 4 > got.size()) return false;
    const std::size_t length = got[start + 1];
    if (length < rotunda::MinLength || length > rotunda::MaxLength || start + length + 2 > got.size()) return false;
    unsigned int sum = 0;
    for (std::size_t i = start + 1; i < start + length + 2; ++i) sum += got[i];
    return (sum & 0xFF) == 0 && got[start + 2] != (rotunda::CmdStatus | rotunda::ReplyBit);
}

// A failed status poll. A reply to another command ends it at once with
// the port open and the link up; otherwise it reconnected after each failed
// attempt, gave up, and leaves no port open behind the lost link. Returns
// whether the link may be left stale (never, now).
bool checkFailedPoll(const CRotunda& c, const AccountingPort& port) {
    if (endedWithForeignReply(port)) {
        // The controller answered on an open port: the link stands, also
        // when a reconnection of this poll had failed before.
        FUZZ_CHECK(port.isOpenNow());
        FUZZ_CHECK(c.isConnected());
        return false;
    }
    FUZZ_CHECK(!c.isConnected() && !port.isOpenNow());
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int op = data[0] % OpCount;
    const double azimuth = Azimuths[(data[0] / OpCount) % 8];
    const bool linkFirst = (data[1] & 0x01) != 0;
    const bool calibrating = (data[1] & 0x02) != 0;
    const double homeAz = HomeAzimuths[(data[1] >> 2) & 0x07];
    const unsigned int ticks = TicksPerTurn[(data[1] >> 5) & 0x07];
    const int failingRead = data[2] & 0x0F;
    const int writeFault = (data[2] >> 4) & 0x03;
    const bool firstOpenFails = (data[2] & 0x40) != 0;
    const bool parkSet = (data[2] & 0x80) != 0;

    AccountingPort port;
    currentPort = &port;
    CRotunda c;
    c.setSerial(&port);
    c.setNbTicksPerRev(ticks);
    c.setHomeAz(homeAz);
    if (parkSet) c.setParkAz(1u, 90.0);

    if (linkFirst) {
        fakes::HealthyController healthy;
        port.responder = healthy;
        if (c.Connect("/dev/fuzz") != 0) violated("a healthy controller refused the link", __LINE__);
        port.responder = nullptr;
    }
    c.setCalibrating(calibrating);

    // Faults chosen by the input, counted from the operation's first call.
    if (failingRead > 0) {
        for (int i = 1; i < failingRead; ++i) port.readFailures.push_back(0);
        port.readFailures.push_back(1);
    }
    // Write faults of an open port only: a closed port fails every write.
    if (port.isOpenNow()) {
        if (writeFault == 1) port.writeFaults.push_back({1, std::nullopt, true});
        if (writeFault == 2) port.writeFaults.push_back({0, 3, true});
        if (writeFault == 3) port.writeFaults.push_back({1, 0, false});
    }
    if (firstOpenFails) port.openResults.push_back(1);

    port.startChecking();
    std::uint64_t at = port.nowMs;
    for (std::size_t pos = 3; pos + 1 < size;) {
        const std::uint64_t gap = data[pos++];
        const std::size_t want = data[pos++] % 17;
        const std::size_t n = want < size - pos ? want : size - pos;
        at += gap * 100;
        port.queue(Bytes(data + pos, data + pos + n), at);
        pos += n;
    }

    const std::size_t writesBefore = port.writes.size();
    const bool wasConnected = c.isConnected();
    bool staleLink = false;
    SH_Status shutter{};
    AZ_Status motor{};
    int position = -1, homeTicks = -1;
    bool complete = false;
    int r = 0;

    switch (op) {
        case OpReadResponse: {
            // Exactly the 16 bytes of a frame buffer, so that any access
            // beyond it is caught by the address checker.
            auto* buffer = new unsigned char[rotunda::FrameBufferSize];
            std::memset(buffer, 0xA5, rotunda::FrameBufferSize);
            r = c.ReadResponse_RotundaII(buffer);
            checkReadResponse(r, buffer, port.exchangeConsumed);
            delete[] buffer;
            break;
        }
        case OpStatus:
        case OpPolls: {
            const int polls = op == OpStatus ? 1 : 6;
            for (int i = 0; i < polls; ++i) {
                r = c.Status_RotundaII(shutter, motor, position, homeTicks);
                FUZZ_CHECK(inSet(r, {0, 206}));
                if (r == 0) {
                    FUZZ_CHECK(position >= 0 && position <= 0xFFFF);
                    FUZZ_CHECK(homeTicks >= 0 && homeTicks <= 0xFFFF);
                    FUZZ_CHECK(port.isOpenNow());
                    if (!staleLink) FUZZ_CHECK(c.isConnected());
                } else if (checkFailedPoll(c, port)) {
                    staleLink = true;
                }
                port.checkAccount();
            }
            break;
        }
        case OpGotoComplete: r = c.IsGoToComplete(complete); break;
        case OpOpenComplete: r = c.IsOpenComplete(complete); break;
        case OpCloseComplete: r = c.IsCloseComplete(complete); break;
        case OpParkComplete: {
            r = c.IsParkComplete(complete);
            if (r == 0 && complete) FUZZ_CHECK(c.isParked());
            break;
        }
        case OpFindHomeComplete: {
            r = c.IsFindHomeComplete(complete);
            if (r == 0 && complete) {
                FUZZ_CHECK(!c.isCalibrating());
                if (calibrating) FUZZ_CHECK(c.getNbTicksPerRev() >= 1 && c.getNbTicksPerRev() <= 0xFFFF);
            }
            break;
        }
        case OpInit: {
            r = c.Init_Communication();
            FUZZ_CHECK(inSet(r, {0, 206}));
            if (r == 0) FUZZ_CHECK(c.getFirmwareIntValue() >= 0 && c.getFirmwareIntValue() <= 255);
            char text[256];
            c.getFirmwareVersion(text, sizeof text);
            FUZZ_CHECK(std::memchr(text, '\0', sizeof text) != nullptr);
            break;
        }
        case OpConnect: {
            r = c.Connect("/dev/fuzz");
            FUZZ_CHECK(inSet(r, {0, 200, 203}));
            if (r == 0) {
                FUZZ_CHECK(c.isConnected() && port.isOpenNow());
            } else {
                FUZZ_CHECK(!c.isConnected() && !port.isOpenNow());
            }
            break;
        }
        case OpGoto: {
            const bool wasParked = c.isParked();
            r = c.Goto_Azimuth_RotundaII(azimuth);
            FUZZ_CHECK(inSet(r, {0, 1, 2, -2, -3, -4, rotunda::ResultInvalidArgument}));
            if (!std::isfinite(azimuth)) FUZZ_CHECK(r == rotunda::ResultInvalidArgument);
            if (r == rotunda::ResultInvalidArgument) FUZZ_CHECK(port.writes.size() == writesBefore);
            if (r != 0) FUZZ_CHECK(c.isParked() == wasParked);
            if (r == 0) FUZZ_CHECK(!c.isParked());
            if (port.writes.size() > writesBefore) {
                const Bytes& w = port.writes[writesBefore];
                FUZZ_CHECK(w.size() == 7 && w[2] == rotunda::CmdGoto && (w[3] == 1 || w[3] == 2));
            }
            break;
        }
        case OpSync: {
            const double offsetBefore = c.getSyncOffset();
            r = c.Sync_Dome(azimuth);
            FUZZ_CHECK(inSet(r, {0, 1, 2, -2, -3, -4, rotunda::ResultInvalidArgument}));
            if (!std::isfinite(azimuth)) FUZZ_CHECK(r == rotunda::ResultInvalidArgument);
            if (r == rotunda::ResultInvalidArgument) FUZZ_CHECK(port.writes.size() == writesBefore);
            if (r != 0) FUZZ_CHECK(c.getSyncOffset() == offsetBefore || std::isnan(offsetBefore));
            break;
        }
        case OpDebounce: {
            const int before = c.getDebounceTime();
            r = c.setDebounceTime(250);
            if (!wasConnected) {
                FUZZ_CHECK(r == 0 && c.getDebounceTime() == 250);
            } else {
                FUZZ_CHECK(inSet(r, {0, 3017, 206, 1, 2, -2, -3, -4}));
                FUZZ_CHECK(c.getDebounceTime() == (r == 0 ? 250 : before));
            }
            break;
        }
        default: break;
    }

    if (op >= OpGotoComplete && op <= OpFindHomeComplete) {
        FUZZ_CHECK(inSet(r, {0, 206}));
        // A homing error comes with a good status, which keeps the link.
        if (r == 0) FUZZ_CHECK(c.isConnected() && port.isOpenNow());
        if (r != 0 && !(op == OpFindHomeComplete && c.isConnected())) checkFailedPoll(c, port);
    }

    // Invariants that hold after every operation.
    FUZZ_CHECK(c.getNbTicksPerRev() > 0);
    const double az = c.getCurrentAz();
    FUZZ_CHECK(az >= 0.0 && az < 360.0);
    const double offset = c.getSyncOffset();
    FUZZ_CHECK(offset >= 0.0 && offset < 360.0);
    port.checkAccount();
    currentPort = nullptr;
    return 0;
}
