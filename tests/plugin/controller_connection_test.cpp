// Connection layer of CRotunda: connect sequences, the status poll with its
// reconnections, reConnect, Disconnect, the firmware gate of the settings
// pushes and the firmware text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "plugin/rotundaII.h"
#include "support/fakes.h"

using fakes::Bytes;
using fakes::ScriptedSerialPort;

namespace {

// Drives a CRotunda over a scripted serial port and checks its result codes, the exact frames it
// writes and the port calls it makes. Rig ties the three parts together: a frame written by the
// CRotunda reaches the port, whose responder asks Controller for the reply. Most tests connect
// first, which also wipes the recorded traffic, then set a fault by command code and run one
// operation. Faults set before the connect would hit the handshake instead, as the connect table
// does on purpose.
const char* const kPort = "/dev/ttyS9";
// Frames are written as hex text: 01, a length, the command code, the payload and a checksum. The
// length counts the bytes after itself, and everything after the leading 01 sums to zero modulo
// 256, here 02 + 0A + F4 = 0x100. A changed payload therefore needs a new last byte.
const std::string kInit = "01 02 0A F4";
// The tick count travels high byte first: 360 is 0x0168, hence 01 68.
const std::string kTicks360 = "01 04 09 01 68 8A";
// The debounce time is sent divided by ten: 120 becomes 12, the second 0C; the first 0C is the
// command code.
const std::string kDebounce120 = "01 03 0C 0C E5";
const std::string kStatus = "01 02 07 F7";
// The payload is the on/off switch followed by the park position in ticks, high byte first. Both
// are zero here because a fresh rig has no park position set.
const std::string kChargingOff0 = "01 05 0D 00 00 00 EE";
const std::string kExit = "01 03 06 04 F3";

// How the scripted controller answers one command.
enum class Answer { Good, Silent, WrongCommand, BadChecksum, Truncated };

// A controller whose answer can be set per command code, either for every
// request (`answer`) or for the next few (`next`, taken first).
struct Controller {
    // Reported by the init reply. The debounce and parked-charging pushes need at least 4, so the
    // default of 5 lets both through.
    int firmware = 5;
    int shutter = 0, azimuth = 1, position = 0, homeTicks = 0;
    // Lasting answers; a command code without an entry here or in next gets Good.
    std::map<std::uint8_t, Answer> answer;
    // One entry is used up per request of that command. Once the list is empty, the lasting answer
    // applies again, so {Silent} means fail once and then recover.
    std::map<std::uint8_t, std::vector<Answer>> next;

    // Builds the correct reply first and then spoils it as the chosen Answer says, so a bad reply
    // differs from a good one only in the fault under test.
    Bytes operator()(const Bytes& request) {
        // A request too short to hold a command code gets no reply; reading request[2] needs three
        // bytes.
        if (request.size() < 3) return {};
        const std::uint8_t cmd = request[2];
        Answer a = Answer::Good;
        auto n = next.find(cmd);
        if (n != next.end() && !n->second.empty()) {
            a = n->second.front();
            // Removing the entry is what moves the script on to the next request.
            n->second.erase(n->second.begin());
        } else if (auto it = answer.find(cmd); it != answer.end()) {
            a = it->second;
        }
        // Only init and status carry data back; any other command code gets a plain
        // acknowledgement.
        Bytes good = cmd == 0x0A   ? fakes::initReply(firmware)
                     : cmd == 0x07 ? fakes::statusReply(shutter, azimuth, position, homeTicks)
                                   : fakes::ack(cmd);
        switch (a) {
            case Answer::Good: return good;
            case Answer::Silent: return {};
            // Flipping one bit ensures the code differs from the requested one, for example 0x0A
            // becomes 0x4A, while the reply is still a complete frame.
            case Answer::WrongCommand: return fakes::ack(static_cast<std::uint8_t>(cmd ^ 0x40));
            // Adding one makes the checksum wrong whatever it was; FF wraps to 00.
            case Answer::BadChecksum: good.back() = static_cast<std::uint8_t>(good.back() + 1); return good;
            // Keeps the start byte, length and command code, so the reader is promised more bytes
            // than arrive.
            case Answer::Truncated: return Bytes(good.begin(), good.begin() + 3);
        }
        return {};
    }
};

// One CRotunda wired to its own port and controller. The responder captures this and the CRotunda
// is given the address of port, so a Rig must stay where it was built and not be copied. The
// CRotunda is declared last, so it is destroyed while the port still exists.
struct Rig {
    ScriptedSerialPort port;
    Controller controller;
    CRotunda rotunda;
    Rig() {
        port.responder = [this](const Bytes& request) { return controller(request); };
        rotunda.setSerial(&port);
    }
    // Brings the rig to a connected state with empty records, so later checks on frames and opens
    // see only what the test itself causes. It returns void because ASSERT_EQ needs that.
    void connect() {
        ASSERT_EQ(rotunda.Connect(kPort), 0);
        forget();
    }
    // Clears only what was recorded. The port stays open or closed as it was, and the scripted
    // answers remain.
    void forget() {
        port.writes.clear();
        port.calls.clear();
        port.opens = port.closes = port.purges = 0;
    }
    std::vector<std::string> frames() const { return port.writtenFrames(); }
    // Polls once and returns the result code. The outputs start from values the controller is not
    // scripted to send, so a failed poll that wrote to one of them would show. It uses EXPECT
    // rather than ASSERT because the function returns a value.
    int status() {
        SH_Status sh = static_cast<SH_Status>(0x55);
        AZ_Status az = static_cast<AZ_Status>(0x55);
        int pos = -7, home = -7;
        int r = rotunda.Status_RotundaII(sh, az, pos, home);
        if (r != 0) {
            // A failed poll writes none of its outputs.
            EXPECT_EQ(sh, 0x55);
            EXPECT_EQ(az, 0x55);
            EXPECT_EQ(pos, -7);
            EXPECT_EQ(home, -7);
        }
        return r;
    }
};

// --- Connect ----------------------------------------------------------------

struct ConnectCase {
    // Becomes part of the generated test name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    // Runs before Connect, so it can change settings offline as well as script faults. It may be
    // left empty.
    std::function<void(Rig&)> setup;
    int result;
    // The complete traffic in order; an extra or missing frame fails the case.
    std::vector<std::string> frames;
    bool connected;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class ConnectSequence : public ::testing::TestWithParam<ConnectCase> {};

// Runs one Connect on a new rig. The port must end up open exactly when the connection is up, so a
// connect that fails after opening has to close the port again.
TEST_P(ConnectSequence, FramesResultAndState) {
    const ConnectCase& c = GetParam();
    Rig rig;
    if (c.setup) c.setup(rig);
    EXPECT_EQ(rig.rotunda.Connect(kPort), c.result);
    EXPECT_EQ(rig.frames(), c.frames);
    EXPECT_EQ(rig.rotunda.isConnected(), c.connected);
    EXPECT_EQ(rig.port.isOpenNow(), c.connected);
    // The port is opened at 19200 baud, parity 0, and purged at once.
    ASSERT_GE(rig.port.calls.size(), 2u);
    EXPECT_EQ(rig.port.calls[0], std::string("open ") + kPort + " 19200 0");
    EXPECT_EQ(rig.port.calls[1], "purge");
    EXPECT_EQ(rig.rotunda.getPortName(), kPort);
}

// The expected order is init, ticks per revolution, park azimuth if one was set, debounce if the
// firmware is 4 or later, and a first status poll. A failure in any step but debounce ends the
// connect with 203. In the last row the poll uses up its three tries, each followed by a
// reconnection, before that 203 is returned.
const ConnectCase connectCases[] = {
    {"defaults", {}, 0, {kInit, kTicks360, kDebounce120, kStatus}, true},
    {"park_azimuth_set", [](Rig& r) { r.rotunda.setParkAz(1, 90.0); }, 0,
     {kInit, kTicks360, "01 05 0B 01 00 5A 95", kDebounce120, kStatus}, true},
    // The flag given offline is not kept: the push uses the stored flag.
    {"park_azimuth_set_flag_off",
     [](Rig& r) {
         // The offline setParkAz below passes flag 1, yet the expected frame carries 00, the value
         // stored by this call.
         r.rotunda.setParkBeforeCloseShutter(false);
         r.rotunda.setParkAz(1, 90.0);
     },
     0, {kInit, kTicks360, "01 05 0B 00 00 5A 96", kDebounce120, kStatus}, true},
    {"ticks_zero_stands_for_360", [](Rig& r) { r.rotunda.setNbTicksPerRev(0); }, 0,
     {kInit, kTicks360, kDebounce120, kStatus}, true},
    {"ticks_1000", [](Rig& r) { r.rotunda.setNbTicksPerRev(1000); }, 0,
     {kInit, "01 04 09 03 E8 08", kDebounce120, kStatus}, true},
    {"debounce_200", [](Rig& r) { r.rotunda.setDebounceTime(200); }, 0,
     {kInit, kTicks360, "01 03 0C 14 DD", kStatus}, true},
    {"firmware_3_skips_debounce", [](Rig& r) { r.controller.firmware = 3; }, 0, {kInit, kTicks360, kStatus}, true},
    {"failed_debounce_does_not_fail", [](Rig& r) { r.controller.answer[0x0C] = Answer::Silent; }, 0,
     {kInit, kTicks360, kDebounce120, kStatus}, true},
    {"silent_controller", [](Rig& r) { r.controller.answer[0x0A] = Answer::Silent; }, 203, {kInit}, false},
    {"init_wrong_reply", [](Rig& r) { r.controller.answer[0x0A] = Answer::WrongCommand; }, 203, {kInit}, false},
    {"init_bad_checksum", [](Rig& r) { r.controller.answer[0x0A] = Answer::BadChecksum; }, 203, {kInit}, false},
    {"ticks_push_fails", [](Rig& r) { r.controller.answer[0x09] = Answer::Silent; }, 203, {kInit, kTicks360}, false},
    {"park_push_fails",
     [](Rig& r) {
         // Without a park azimuth Connect sends no 0B frame, so the scripted fault would have
         // nothing to act on.
         r.rotunda.setParkAz(1, 90.0);
         r.controller.answer[0x0B] = Answer::WrongCommand;
     },
     203, {kInit, kTicks360, "01 05 0B 01 00 5A 95"}, false},
    // A park azimuth that is not a number has no tick position: refused,
    // nothing sent for it.
    {"park_azimuth_nan",
     [](Rig& r) { r.rotunda.setParkAz(1, std::numeric_limits<double>::quiet_NaN()); }, 203,
     {kInit, kTicks360}, false},
    // The first poll retries with reconnections before the connect gives up.
    {"status_never_answers", [](Rig& r) { r.controller.answer[0x07] = Answer::Silent; }, 203,
     {kInit, kTicks360, kDebounce120, kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0, kStatus, kInit,
      kChargingOff0},
     false},
};

// The generator names each test after its row, so one case can be picked with a filter such as
// Controller/ConnectSequence.ticks_1000.
INSTANTIATE_TEST_SUITE_P(Controller, ConnectSequence, ::testing::ValuesIn(connectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A park azimuth set offline has its tick position after the connect: 90 degrees at 360 ticks per
// revolution is tick 90. Firmware 3 gets no debounce push, but the stored 120 is still reported.
TEST(Connect, FirmwareTextAndParkTicksAfterAGoodConnect) {
    Rig rig;
    rig.controller.firmware = 3;
    rig.rotunda.setParkAz(0, 90.0);
    ASSERT_EQ(rig.rotunda.Connect(kPort), 0);
    EXPECT_EQ(rig.rotunda.getFirmwareIntValue(), 3);
    char text[16];
    rig.rotunda.getFirmwareVersion(text, sizeof text);
    EXPECT_STREQ(text, "2.3");
    EXPECT_EQ(rig.rotunda.getParkTicks(), 90);
    EXPECT_EQ(rig.rotunda.getDebounceTime(), 120);
}

// The missing port is noticed before anything changes: the earlier connection and port name
// survive, and the old port sees no call.
TEST(Connect, WithoutSerialRefusesAndKeepsTheState) {
    Rig rig;
    rig.connect();
    rig.rotunda.setSerial(nullptr);
    EXPECT_EQ(rig.rotunda.Connect("/dev/other"), 200);
    EXPECT_TRUE(rig.rotunda.isConnected());
    EXPECT_EQ(rig.rotunda.getPortName(), kPort);
    EXPECT_TRUE(rig.port.calls.empty());
}

// Connect reports 200, not the port's own code 5. The call list also shows that a failed open is
// not followed by a purge or a close.
TEST(Connect, FailedOpenClearsThePortName) {
    Rig rig;
    rig.connect();
    rig.port.openResult = 5;
    EXPECT_EQ(rig.rotunda.Connect("/dev/missing"), 200);
    EXPECT_FALSE(rig.rotunda.isConnected());
    EXPECT_TRUE(rig.rotunda.getPortName().empty());
    EXPECT_TRUE(rig.port.writes.empty());
    const std::vector<std::string> calls = {"open /dev/missing 19200 0"};
    EXPECT_EQ(rig.port.calls, calls);
}

// Called directly, Init_Communication reports the cut-off reply as 206, whereas Connect turns init
// failures into 203. The values from the earlier good init must survive.
TEST(Connect, FailedInitKeepsFirmwareValues) {
    Rig rig;
    rig.connect();
    rig.controller.answer[0x0A] = Answer::Truncated;
    EXPECT_EQ(rig.rotunda.Init_Communication(), 206);
    EXPECT_EQ(rig.rotunda.getFirmwareIntValue(), 5);
    char text[8];
    rig.rotunda.getFirmwareVersion(text, sizeof text);
    EXPECT_STREQ(text, "2.5");
}

// The text is "2." followed by the firmware byte in plain decimal, so 12 gives "2.12" and 255
// gives "2.255". Filling the buffer with X first means the comparison passes only if a terminator
// was written.
TEST(Connect, FirmwareTextTable) {
    struct Case {
        int firmware;
        const char* text;
    };
    const Case cases[] = {{0, "2.0"}, {4, "2.4"}, {5, "2.5"}, {12, "2.12"}, {99, "2.99"}, {100, "2.100"}, {255, "2.255"}};
    for (const Case& c : cases) {
        Rig rig;
        rig.controller.firmware = c.firmware;
        ASSERT_EQ(rig.rotunda.Connect(kPort), 0);
        char text[256];
        std::memset(text, 'X', sizeof text);
        rig.rotunda.getFirmwareVersion(text, sizeof text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(rig.rotunda.getFirmwareIntValue(), c.firmware);
    }
}

// The copy follows strncpy rules: it writes exactly size bytes, padding with zeros or cutting
// without a terminator. A caller needs at least four bytes to get "2.5" as a complete string.
TEST(Connect, FirmwareVersionIsABoundedCopy) {
    struct Case {
        int size;
        std::vector<char> expected;   // the first size + 1 bytes afterwards
    };
    const Case cases[] = {
        {0, {'X'}},
        {2, {'2', '.', 'X'}},               // cut, no terminator
        {3, {'2', '.', '5', 'X'}},
        {4, {'2', '.', '5', '\0', 'X'}},
        {6, {'2', '.', '5', '\0', '\0', '\0', 'X'}},  // padded
    };
    Rig rig;
    rig.connect();
    for (const Case& c : cases) {
        char text[16];
        std::memset(text, 'X', sizeof text);
        rig.rotunda.getFirmwareVersion(text, c.size);
        // Looks one byte past the given size; that byte must still be X, which shows the copy
        // stopped in time. Sizes in the table must stay below 16 for this read to fit in the
        // buffer.
        EXPECT_EQ(std::vector<char>(text, text + c.size + 1), c.expected) << c.size;
    }
}

// --- status poll ----------------------------------------------------------------

TEST(StatusPoll, ReadsTheFieldsAndRefreshesTheAzimuth) {
    Rig rig;
    rig.connect();
    rig.rotunda.setHomeAz(10.0);
    struct Case {
        int shutter, azimuth, position, homeTicks;
        double currentAz;
    };
    // With 360 ticks per revolution the azimuth is the position plus the home azimuth of 10,
    // wrapped at 360. Position 0x1234 is 4660, so 4670 wraps to 350; 65535 gives 25, and 350 lands
    // exactly on 0. The 255 and 0xFFFF row shows that raw values come back unsigned and
    // unfiltered.
    const Case cases[] = {{2, 4, 90, 360, 100.0}, {0, 1, 0x1234, 0x0168, std::fmod(0x1234 + 10.0, 360.0)},
                          {255, 255, 0xFFFF, 0xFFFF, std::fmod(65535 + 10.0, 360.0)}, {3, 5, 350, 0, 0.0}};
    for (const Case& c : cases) {
        rig.controller.shutter = c.shutter;
        rig.controller.azimuth = c.azimuth;
        rig.controller.position = c.position;
        rig.controller.homeTicks = c.homeTicks;
        SH_Status sh;
        AZ_Status az;
        int pos = -1, home = -1;
        ASSERT_EQ(rig.rotunda.Status_RotundaII(sh, az, pos, home), 0);
        EXPECT_EQ(sh, c.shutter);
        EXPECT_EQ(az, c.azimuth);
        EXPECT_EQ(pos, c.position);
        EXPECT_EQ(home, c.homeTicks);
        EXPECT_NEAR(rig.rotunda.getCurrentAz(), c.currentAz, 1e-9);
    }
    // No reopening took place, so every poll was answered at the first try.
    EXPECT_EQ(rig.port.opens, 0);
}

TEST(StatusPoll, AShortReplyReadsMissingFieldsAsZero) {
    Rig rig;
    rig.connect();
    rig.rotunda.setCurrentAz(123.0);
    // Length 5: the checksum falls on offset 6, inside the position field;
    // the second count lies past the frame.
    const Bytes reply = fakes::frame(0x87, {2, 4, 0x01});
    // Replaces the rig's usual responder, so the Controller settings no longer matter in this
    // test.
    rig.port.responder = [&reply](const Bytes&) { return reply; };
    SH_Status sh;
    AZ_Status az;
    int pos = -1, home = -1;
    ASSERT_EQ(rig.rotunda.Status_RotundaII(sh, az, pos, home), 0);
    EXPECT_EQ(sh, 2);
    EXPECT_EQ(az, 4);
    // The high byte is the last payload byte, 01, and the low byte is whatever the checksum
    // happens to be.
    EXPECT_EQ(pos, 0x0100 | reply.back());
    EXPECT_EQ(home, 0);
}

// A home azimuth that is not a number makes the tick-to-degree result unusable. The poll itself
// still succeeds, and the earlier 42.0 is kept instead of being overwritten.
TEST(StatusPoll, AGeometryThatCannotPlaceTheTicksKeepsTheLastAzimuth) {
    Rig rig;
    rig.connect();
    rig.rotunda.setCurrentAz(42.0);
    rig.rotunda.setHomeAz(std::numeric_limits<double>::quiet_NaN());
    rig.controller.position = 90;
    EXPECT_EQ(rig.status(), 0);
    EXPECT_EQ(rig.rotunda.getCurrentAz(), 42.0);
}

// A well-formed reply to another command proves the link is alive, so the poll fails at once with
// 206 and keeps the connection. Silence or a bad checksum, by contrast, leads to the reconnections
// tested below.
TEST(StatusPoll, WrongCommandByteFailsWithoutReconnecting) {
    Rig rig;
    rig.connect();
    rig.controller.answer[0x07] = Answer::WrongCommand;
    EXPECT_EQ(rig.status(), 206);
    EXPECT_EQ(rig.frames(), std::vector<std::string>{kStatus});
    EXPECT_EQ(rig.port.opens, 0);
    EXPECT_TRUE(rig.rotunda.isConnected());
}

struct PollCase {
    const char* name;
    // Runs after the rig has connected and must not be empty, because the test calls it unchecked.
    std::function<void(Rig&)> setup;
    int result;
    bool connected;
    bool portOpen;
    // Counts attempts to open, including those that fail.
    int opens;
    std::vector<std::string> frames;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const PollCase& c, std::ostream* out) { *out << c.name; }

class StatusPollRecovery : public ::testing::TestWithParam<PollCase> {};

TEST_P(StatusPollRecovery, Outcome) {
    const PollCase& c = GetParam();
    Rig rig;
    rig.connect();
    c.setup(rig);
    EXPECT_EQ(rig.status(), c.result);
    EXPECT_EQ(rig.rotunda.isConnected(), c.connected);
    EXPECT_EQ(rig.port.isOpenNow(), c.portOpen);
    EXPECT_EQ(rig.port.opens, c.opens);
    EXPECT_EQ(rig.frames(), c.frames);
    // Every open of the poll reopens the connected port at 19200 baud.
    for (auto& call : rig.port.calls) {
        // rfind with position 0 matches only at the start of the text, so this picks out the open
        // calls.
        if (call.rfind("open", 0) == 0) {
            EXPECT_EQ(call, std::string("open ") + kPort + " 19200 0");
        }
    }
}

// A poll sends at most three status requests, and each failed one is followed by a reconnection:
// reopen, init and, if the connection was still up, parked charging. This holds after the third as
// well, so a poll that gives up has tried three opens. With Truncated then Silent queued, the
// third request is answered and two opens are enough.
const PollCase pollCases[] = {
    {"never_answers_anything", [](Rig& r) { r.controller.answer[0x07] = r.controller.answer[0x0A] = Answer::Silent; },
     206, false, false, 3, {kStatus, kInit, kStatus, kInit, kStatus, kInit}},
    // Every reconnection succeeds but status never comes: the poll gives up
    // and closes the port the last reconnection opened.
    {"answers_init_not_status", [](Rig& r) { r.controller.answer[0x07] = Answer::Silent; }, 206, false, false, 3,
     {kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0}},
    {"bad_checksums", [](Rig& r) { r.controller.answer[0x07] = Answer::BadChecksum; }, 206, false, false, 3,
     {kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0}},
    {"failed_writes",
     [](Rig& r) {
         // Each round writes status, init and parked charging, so failing writes 0, 3 and 6 hits
         // just the status requests. Failed writes still appear among the expected frames.
         for (int i = 0; i < 9; ++i) r.port.writeFaults.push_back({i % 3 == 0 ? 1 : 0, std::nullopt, true});
     },
     206, false, false, 3, {kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0}},
    {"second_attempt_answers", [](Rig& r) { r.controller.next[0x07] = {Answer::Silent}; }, 0, true, true, 1,
     {kStatus, kInit, kChargingOff0, kStatus}},
    {"third_attempt_answers", [](Rig& r) { r.controller.next[0x07] = {Answer::Truncated, Answer::Silent}; }, 0, true,
     true, 2, {kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0, kStatus}},
    // A reconnection fails (port closed, connection down), a later one
    // succeeds and the controller answers: the connection is up again.
    {"recovers_after_failed_reconnection",
     [](Rig& r) {
         // Only the first status request is silenced. The second fails because the first reopening
         // returned 7 and left the port closed; the second reopening succeeds, and the third
         // request is answered.
         r.controller.next[0x07] = {Answer::Silent};
         r.port.openResults = {7, 0};
     },
     // The reconnection that succeeds runs while the connection counts as
     // down, so it does not push parked charging.
     0, true, true, 2, {kStatus, kStatus, kInit, kStatus}},
    {"reconnection_init_fails_then_recovers",
     [](Rig& r) {
         r.controller.next[0x07] = {Answer::Silent};
         // The failed init closes the port, so the next status request fails too. The following
         // reconnection finds the connection down and therefore sends no parked charging.
         r.controller.next[0x0A] = {Answer::Silent};
     },
     0, true, true, 2, {kStatus, kInit, kStatus, kInit, kStatus}},
    {"last_reconnection_fails",
     [](Rig& r) {
         r.controller.answer[0x07] = Answer::Silent;
         // The third open fails, so nothing can be sent after the third status request.
         r.port.openResults = {0, 0, 9};
     },
     206, false, false, 3, {kStatus, kInit, kChargingOff0, kStatus, kInit, kChargingOff0, kStatus}},
};

INSTANTIATE_TEST_SUITE_P(Controller, StatusPollRecovery, ::testing::ValuesIn(pollCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Giving up is not final. The next poll first fails on the closed port, then reconnects and
// succeeds at its second request, which raises the connection again. No parked charging is sent
// because the connection counted as down during the reconnection.
TEST(StatusPoll, AfterGivingUpALaterPollCanBringTheConnectionBack) {
    Rig rig;
    rig.connect();
    rig.controller.answer[0x07] = Answer::Silent;
    ASSERT_EQ(rig.status(), 206);
    ASSERT_FALSE(rig.port.isOpenNow());
    rig.controller.answer.clear();
    rig.forget();
    EXPECT_EQ(rig.status(), 0);
    EXPECT_TRUE(rig.rotunda.isConnected());
    const std::vector<std::string> frames = {kStatus, kInit, kStatus};
    EXPECT_EQ(rig.frames(), frames);
    // Connected again, so Disconnect closes the port.
    rig.rotunda.Disconnect();
    EXPECT_FALSE(rig.port.isOpenNow());
}

// No port was ever set; the poll must report its usual 206.
TEST(StatusPoll, WithoutSerialFails) {
    CRotunda r;
    SH_Status sh;
    AZ_Status az;
    int pos = 0, home = 0;
    EXPECT_EQ(r.Status_RotundaII(sh, az, pos, home), 206);
    EXPECT_FALSE(r.isConnected());
}

// --- reConnect --------------------------------------------------------------------

struct ReconnectCase {
    const char* name;
    std::function<void(Rig&)> setup;
    int result;
    std::vector<std::string> frames;
    bool portOpen;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const ReconnectCase& c, std::ostream* out) { *out << c.name; }

class Reconnect : public ::testing::TestWithParam<ReconnectCase> {};

// Setup may send frames of its own, so the records are wiped after it and before reConnect. The
// old port must be purged and closed before the new open, whatever the outcome.
TEST_P(Reconnect, Outcome) {
    const ReconnectCase& c = GetParam();
    Rig rig;
    rig.connect();
    c.setup(rig);
    rig.forget();
    EXPECT_EQ(rig.rotunda.reConnect(), c.result);
    EXPECT_EQ(rig.frames(), c.frames);
    EXPECT_EQ(rig.port.isOpenNow(), c.portOpen);
    ASSERT_GE(rig.port.calls.size(), 3u);
    EXPECT_EQ(rig.port.calls[0], "purge");
    EXPECT_EQ(rig.port.calls[1], "close");
    EXPECT_EQ(rig.port.calls[2], std::string("open ") + kPort + " 19200 0");
    // reConnect never raises the connection, it only drops it on failure.
    EXPECT_EQ(rig.rotunda.isConnected(), c.result == 0);
}

// Unlike the status poll, reConnect tells its failures apart: 200 for the open and 203 for init.
// Parked charging comes last, and its failure does not count.
const ReconnectCase reconnectCases[] = {
    {"open_fails", [](Rig& r) { r.port.openResult = 3; }, 200, {}, false},
    {"init_fails", [](Rig& r) { r.controller.answer[0x0A] = Answer::Silent; }, 203, {kInit}, false},
    {"good_pushes_parked_charging", [](Rig&) {}, 0, {kInit, kChargingOff0}, true},
    {"good_parked_charging_on",
     [](Rig& r) {
         // Gives the parked-charging frame a position to carry: tick 90, the 00 5A in the expected
         // frame.
         ASSERT_EQ(r.rotunda.setParkAz(1, 90.0), 0);
         r.rotunda.setParkedCharging(true);
     },
     0, {kInit, "01 05 0D 01 00 5A 93"}, true},
    {"firmware_3_no_parked_charging",
     [](Rig& r) {
         // The rig connected with firmware 5, so the init below makes the CRotunda read the new
         // value before reConnect runs.
         r.controller.firmware = 3;
         ASSERT_EQ(r.rotunda.Init_Communication(), 0);
     },
     0, {kInit}, true},
    {"parked_charging_failure_ignored", [](Rig& r) { r.controller.answer[0x0D] = Answer::Silent; }, 0,
     {kInit, kChargingOff0}, true},
};

INSTANTIATE_TEST_SUITE_P(Controller, Reconnect, ::testing::ValuesIn(reconnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Disconnect -----------------------------------------------------------------------

TEST(Disconnect, NotConnectedTouchesNothing) {
    Rig rig;
    rig.rotunda.Disconnect();
    EXPECT_TRUE(rig.port.calls.empty());
    EXPECT_FALSE(rig.rotunda.isConnected());
    // Second half: a good connection is lost through a failed Connect, which already closed the
    // port. Disconnect must then send no exit command and make no second close.
    rig.connect();
    rig.controller.answer[0x0A] = Answer::Silent;
    ASSERT_EQ(rig.rotunda.Connect(kPort), 203);
    rig.forget();
    rig.rotunda.Disconnect();
    EXPECT_TRUE(rig.port.calls.empty());
}

// The exit command is sent once, and its answer has no influence: even with a silent controller
// the port is purged, then closed, and the connection is down.
TEST(Disconnect, ConnectedSendsExitThenPurgesAndCloses) {
    const Answer answers[] = {Answer::Good, Answer::Silent, Answer::WrongCommand};
    for (Answer a : answers) {
        Rig rig;
        rig.connect();
        rig.controller.answer[0x06] = a;
        rig.rotunda.Disconnect();
        EXPECT_EQ(rig.frames(), std::vector<std::string>{kExit});
        ASSERT_GE(rig.port.calls.size(), 2u);
        EXPECT_EQ(rig.port.calls[rig.port.calls.size() - 2], "purge");
        EXPECT_EQ(rig.port.calls.back(), "close");
        EXPECT_FALSE(rig.rotunda.isConnected());
        EXPECT_FALSE(rig.port.isOpenNow());
    }
}

// --- settings pushes while connected ---------------------------------------------------

struct PushCase {
    const char* name;
    int firmware;
    std::function<void(Rig&)> fault;
    int result;
    // The time expected afterwards: the new 200 if the controller took it, otherwise the old 120.
    int storedDebounce;
    std::vector<std::string> frames;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const PushCase& c, std::ostream* out) { *out << c.name; }

class DebouncePush : public ::testing::TestWithParam<PushCase> {};

TEST_P(DebouncePush, Outcome) {
    const PushCase& c = GetParam();
    Rig rig;
    // Must be set before connecting, because the firmware check uses the value read by init.
    rig.controller.firmware = c.firmware;
    rig.connect();
    if (c.fault) c.fault(rig);
    EXPECT_EQ(rig.rotunda.setDebounceTime(200), c.result);
    EXPECT_EQ(rig.rotunda.getDebounceTime(), c.storedDebounce);
    EXPECT_EQ(rig.frames(), c.frames);
}

const std::string kDebounce200 = "01 03 0C 14 DD";
// The push hands back the cause of the failure: 3017 for firmware below 4, with nothing sent, 206
// for a failed write, 1 for silence, -3 for a cut reply, -4 for a bad checksum and 2 for a reply
// to another command. The stored time changes only on 0.
const PushCase debounceCases[] = {
    {"firmware_3_refused", 3, {}, 3017, 120, {}},
    {"firmware_4_accepted", 4, {}, 0, 200, {kDebounce200}},
    {"firmware_5_accepted", 5, {}, 0, 200, {kDebounce200}},
    {"write_fails", 5, [](Rig& r) { r.port.writeFaults.push_back({1, 0, false}); }, 206, 120, {kDebounce200}},
    {"silent", 5, [](Rig& r) { r.controller.answer[0x0C] = Answer::Silent; }, 1, 120, {kDebounce200}},
    {"truncated", 5, [](Rig& r) { r.controller.answer[0x0C] = Answer::Truncated; }, -3, 120, {kDebounce200}},
    {"bad_checksum", 5, [](Rig& r) { r.controller.answer[0x0C] = Answer::BadChecksum; }, -4, 120, {kDebounce200}},
    {"wrong_reply", 5, [](Rig& r) { r.controller.answer[0x0C] = Answer::WrongCommand; }, 2, 120, {kDebounce200}},
};

INSTANTIATE_TEST_SUITE_P(Controller, DebouncePush, ::testing::ValuesIn(debounceCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChargingCase {
    const char* name;
    int firmware;
    std::function<void(Rig&)> fault;
    int result;
    std::vector<std::string> frames;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const ChargingCase& c, std::ostream* out) { *out << c.name; }

class ParkedChargingPush : public ::testing::TestWithParam<ChargingCase> {};

// The opposite rule to the debounce time: the switch is stored even when the push is refused or
// fails, so getParkedCharging tells what was asked for, not what the controller confirmed.
TEST_P(ParkedChargingPush, StoresTheSwitchWhateverTheOutcome) {
    const ChargingCase& c = GetParam();
    Rig rig;
    rig.controller.firmware = c.firmware;
    // Set before connecting, so its own frame falls into the handshake and is wiped with it.
    rig.rotunda.setParkAz(1, 90.0);
    rig.connect();
    if (c.fault) c.fault(rig);
    EXPECT_EQ(rig.rotunda.setParkedCharging(true), c.result);
    EXPECT_TRUE(rig.rotunda.getParkedCharging());
    EXPECT_EQ(rig.frames(), c.frames);
}

const std::string kChargingOn90 = "01 05 0D 01 00 5A 93";
const ChargingCase chargingCases[] = {
    {"firmware_3_refused", 3, {}, 3017, {}},
    {"firmware_4_sent", 4, {}, 0, {kChargingOn90}},
    {"write_fails", 5, [](Rig& r) { r.port.writeFaults.push_back({1, 0, false}); }, 206, {kChargingOn90}},
    {"silent", 5, [](Rig& r) { r.controller.answer[0x0D] = Answer::Silent; }, 1, {kChargingOn90}},
    {"wrong_reply", 5, [](Rig& r) { r.controller.answer[0x0D] = Answer::WrongCommand; }, 2, {kChargingOn90}},
};

INSTANTIATE_TEST_SUITE_P(Controller, ParkedChargingPush, ::testing::ValuesIn(chargingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsPush, ParkAzimuthWhileConnected) {
    struct Case {
        unsigned int flag;
        double azimuth;
        Answer answer;
        int result;
        bool storedFlag;
        int parkTicks;
        std::vector<std::string> frames;
    };
    // Any flag other than zero counts as set and is sent as 01, as the row with 2 shows. An
    // azimuth of -1.5 wraps to 358.5 and is sent as tick 359, or 0x0167; exactly -1 is the special
    // value.
    const Case cases[] = {
        {0, 90.0, Answer::Good, 0, false, 90, {"01 05 0B 00 00 5A 96"}},
        {2, 90.0, Answer::Good, 0, true, 90, {"01 05 0B 01 00 5A 95"}},
        {1, 180.0, Answer::Good, 0, true, 180, {"01 05 0B 01 00 B4 3B"}},
        // A failed push still leaves the azimuth, the flag and the ticks.
        {0, 90.0, Answer::Silent, 1, false, 90, {"01 05 0B 00 00 5A 96"}},
        {1, 90.0, Answer::WrongCommand, 2, true, 90, {"01 05 0B 01 00 5A 95"}},
        // -1 is "no park position": stored with its flag, not sent as tick
        // 359, and the park ticks stay as they were.
        {1, -1.0, Answer::Good, 0, true, 0, {}},
        {0, -1.0, Answer::Good, 0, false, 0, {}},
        {1, -1.5, Answer::Good, 0, true, 359, {"01 05 0B 01 01 67 87"}},  // an azimuth like any other
    };
    for (const Case& c : cases) {
        // A new rig per case starts with park ticks at 0, which is the value the -1 rows expect to
        // find unchanged.
        Rig rig;
        rig.connect();
        rig.controller.answer[0x0B] = c.answer;
        EXPECT_EQ(rig.rotunda.setParkAz(c.flag, c.azimuth), c.result);
        EXPECT_EQ(rig.rotunda.getParkAz(), c.azimuth);
        EXPECT_EQ(rig.rotunda.getCloseShutterBeforePark(), c.storedFlag);
        EXPECT_EQ(rig.rotunda.getParkTicks(), c.parkTicks);
        EXPECT_EQ(rig.frames(), c.frames);
    }
}

// After "no park position" the parked-charging command carries the park
// position it had, not the tick of -1 degree.
TEST(SettingsPush, NoParkPositionKeepsTheParkTicks) {
    Rig rig;
    rig.connect();
    ASSERT_EQ(rig.rotunda.setParkAz(1, 90.0), 0);
    rig.forget();
    EXPECT_EQ(rig.rotunda.setParkAz(1, -1.0), 0);
    EXPECT_EQ(rig.rotunda.getParkAz(), -1.0);
    EXPECT_EQ(rig.rotunda.getParkTicks(), 90);
    EXPECT_EQ(rig.rotunda.setParkedCharging(true), 0);
    // One frame in all: the -1 call sent nothing, and the charging command still carries 00 5A,
    // tick 90.
    EXPECT_EQ(rig.frames(), std::vector<std::string>{"01 05 0D 01 00 5A 93"});
}

// While connected, the bad azimuth is refused at once and the earlier tick 90 stays. Set offline,
// the same kind of value shows up only later, when Connect fails with 203.
TEST(SettingsPush, ParkAzimuthNotFiniteSendsNothing) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (double az : bad) {
        Rig rig;
        rig.connect();
        ASSERT_EQ(rig.rotunda.setParkAz(1, 90.0), 0);
        rig.forget();
        EXPECT_EQ(rig.rotunda.setParkAz(0, az), rotunda::ResultInvalidArgument);
        EXPECT_EQ(rig.rotunda.getParkTicks(), 90);
        EXPECT_TRUE(rig.frames().empty());
    }
}

TEST(SettingsPush, TicksPerRevolutionWhileConnected) {
    struct Case {
        unsigned int count;
        Answer answer;
        int result;
        int stored;
        std::vector<std::string> frames;
    };
    // A count of 0 is stored and sent as 360. 0x80000000 is one more than a 32-bit int can hold,
    // so it is refused and the old 360 remains.
    const Case cases[] = {
        {1000, Answer::Good, 0, 1000, {"01 04 09 03 E8 08"}},
        {0, Answer::Good, 0, 360, {kTicks360}},
        // The count stays even when the controller does not take it; the
        // caller learns that it did not.
        {1000, Answer::Silent, 1, 1000, {"01 04 09 03 E8 08"}},
        {1000, Answer::WrongCommand, 2, 1000, {"01 04 09 03 E8 08"}},
        // Refused before anything is sent.
        {0x80000000u, Answer::Good, rotunda::ResultInvalidArgument, 360, {}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.connect();
        // Set after connecting, because the handshake pushes the tick count with the same command
        // and would fail on these answers.
        rig.controller.answer[0x09] = c.answer;
        EXPECT_EQ(rig.rotunda.setNbTicksPerRev(c.count), c.result);
        EXPECT_EQ(rig.rotunda.getNbTicksPerRev(), c.stored);
        EXPECT_EQ(rig.frames(), c.frames);
    }
}

}  // namespace
