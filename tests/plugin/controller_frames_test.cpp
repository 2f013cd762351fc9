// Request frames, send checks, the reply reader, checksum and hexdump of
// CRotunda, against a scripted serial port.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugin/rotundaII.h"
#include "support/fakes.h"

using fakes::Bytes;
using fakes::HealthyController;
using fakes::ScriptedSerialPort;

namespace {

// A controller on an open port, connected to a healthy controller with the
// given firmware byte; the connect traffic is forgotten.
struct Line {
    // The members are destroyed in reverse order, so `rotunda` goes first, while the port it
    // points to and the controller behind the responder still exist. Keep `port` and `controller`
    // declared ahead of it.
    ScriptedSerialPort port;
    HealthyController controller;
    CRotunda rotunda;

    // The firmware byte has to be in place before Connect, which runs inside this constructor. The
    // default 5 is the number that a later test expects getFirmwareIntValue to keep after a
    // refused init.
    explicit Line(int firmware = 5) {
        controller.firmware = firmware;
        // The lambda holds `this`, so a Line must stay where it was built: in a copy or a moved
        // object the port would still ask the old controller. Tests replace this responder to
        // script bad replies.
        port.responder = [this](const Bytes& request) { return controller(request); };
        rotunda.setSerial(&port);
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be
        // used in a constructor. A failed connect is reported, and the test body still runs.
        EXPECT_EQ(rotunda.Connect("/dev/ttyTEST"), 0);
        forget();
    }
    // Clears only the records. The responder, the queued bytes and the scripted faults stay, so a
    // test may call this between two commands and then count from zero.
    void forget() {
        port.writes.clear();
        port.calls.clear();
        port.reads = 0;
    }
    // Every read call the reader made since forget().
    std::vector<std::string> readCalls() const {
        std::vector<std::string> out;
        for (auto& c : port.calls)
            if (c.rfind("read", 0) == 0) out.push_back(c);
        return out;
    }
};

// --- request frames ---------------------------------------------------------

struct FrameCase {
    // Also becomes the test's name through the generator given to INSTANTIATE_TEST_SUITE_P, so it
    // must be unique in its table and hold only letters, digits and underscores.
    const char* name;
    // The rows give `{}` when no state is needed; an empty std::function tests false, and the test
    // then skips the step.
    std::function<void(CRotunda&)> prepare;   // state set before the command (may be empty)
    std::function<int(CRotunda&)> send;
    // The whole request as hex text: start byte 01, a length that counts the bytes after itself,
    // the command, its arguments and a checksum. The checksum brings the sum from the length byte
    // onwards to 0 modulo 256. For goto_dir1_180 that is 05 + 05 + 01 + 00 + B4 = BF, and BF + 41
    // = 100 hex.
    const char* frame;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class RequestFrame : public ::testing::TestWithParam<FrameCase> {};

// Each row builds its own Line, so stored ticks, flags and park positions cannot leak from one row
// to the next. The result 0 shows that the reply was read and accepted, the single write that the
// command took one request and no repeat.
TEST_P(RequestFrame, IsByteExactAndAcknowledged) {
    const FrameCase& c = GetParam();
    Line line;
    if (c.prepare) {
        c.prepare(line.rotunda);
        // Whatever the preparation put on the port is dropped, so that writes[0] below is the
        // frame of the command under test.
        line.forget();
    }
    EXPECT_EQ(c.send(line.rotunda), 0);
    // An ASSERT, because the next line indexes writes[0].
    ASSERT_EQ(line.port.writes.size(), 1u);
    EXPECT_EQ(fakes::hex(line.port.writes[0]), c.frame);
}

// Gives the status poll the one-argument shape the tables need. The polled values are dropped:
// callers look only at the frame sent or at the result code.
int statusPoll(CRotunda& r) {
    SH_Status sh;
    AZ_Status az;
    int pos = 0, home = 0;
    return r.Status_RotundaII(sh, az, pos, home);
}

// Makes parkTicks the given value: one turn of 2*ticks, park at 180 degrees.
void parkTicksTo(CRotunda& r, int ticks) {
    // Half of a 2*ticks turn is exactly `ticks`, so no rounding is involved: for 360 the turn is
    // 720 ticks and 180 degrees is tick 360. The ASSERTs below leave only this helper when they
    // fail, not the test that called it.
    r.setNbTicksPerRev(static_cast<unsigned>(2 * ticks));
    ASSERT_EQ(r.setParkAz(1, 180.0), 0);
    ASSERT_EQ(r.getParkTicks(), ticks);
}

// The rows fix how numbers are cut to bytes. Two-byte values go high byte first and lose what is
// above 16 bits: 360 is 01 68 and 65536 is 00 00. A count of -1 goes out as 00 FF, as division by
// 256 toward zero gives, where a shift would give FF FF. A direction keeps its low byte, 0x102
// becoming 02. Debounce times are sent in tens of milliseconds, rounded down: 120 and 125 both
// give 0C, and 2559 gives FF.
const FrameCase frameCases[] = {
    {"abort_azimuth", {}, [](CRotunda& r) { return r.Abort_Azimuth_RotundaII(); }, "01 02 03 FB"},
    {"find_home", {}, [](CRotunda& r) { return r.Home_Azimuth_RotundaII(); }, "01 02 04 FA"},
    {"status", {}, statusPoll, "01 02 07 F7"},
    {"sync_mode", {}, [](CRotunda& r) { return r.SyncMode_RotundaII(); }, "01 02 08 F6"},
    {"init", {}, [](CRotunda& r) { return r.Init_Communication(); }, "01 02 0A F4"},
    {"shutter_open", {}, [](CRotunda& r) { return r.Open_Shutter_RotundaII(); }, "01 03 06 01 F6"},
    {"shutter_open_upper", {}, [](CRotunda& r) { return r.Open_Upper_Shutter_Only_RotundaII(); }, "01 03 06 02 F5"},
    {"shutter_close", {}, [](CRotunda& r) { return r.Close_Shutter_RotundaII(); }, "01 03 06 03 F4"},
    {"shutter_exit", {}, [](CRotunda& r) { return r.Exit_Shutter_RotundaII(); }, "01 03 06 04 F3"},
    {"shutter_abort", {}, [](CRotunda& r) { return r.Abort_Shutter_RotundaII(); }, "01 03 06 07 F0"},
    {"goto_dir1_180", {}, [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(1, 180); }, "01 05 05 01 00 B4 41"},
    {"goto_dir2_1", {}, [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(2, 1); }, "01 05 05 02 00 01 F3"},
    {"goto_360", {}, [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(1, 360); }, "01 05 05 01 01 68 8C"},
    {"goto_32767", {}, [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(1, 32767); }, "01 05 05 01 7F FF 77"},
    {"goto_65536", {}, [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(1, 65536); }, "01 05 05 01 00 00 F5"},
    {"goto_minus1", {}, [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(1, -1); }, "01 05 05 01 00 FF F6"},
    {"goto_direction_low_byte", {}, [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(0x102, 10); },
     "01 05 05 02 00 0A EA"},
    {"ticks_360", {}, [](CRotunda& r) { return r.SetTicksPerCount_RotundaII(360); }, "01 04 09 01 68 8A"},
    {"ticks_32767", {}, [](CRotunda& r) { return r.SetTicksPerCount_RotundaII(32767); }, "01 04 09 7F FF 75"},
    {"ticks_65536", {}, [](CRotunda& r) { return r.SetTicksPerCount_RotundaII(65536); }, "01 04 09 00 00 F3"},
    {"ticks_minus1", {}, [](CRotunda& r) { return r.SetTicksPerCount_RotundaII(-1); }, "01 04 09 00 FF F4"},
    {"park_flag1_32767", {}, [](CRotunda& r) { return r.SetPark_RotundaII_Ticks(1, 32767); }, "01 05 0B 01 7F FF 71"},
    {"park_flag1_360", {}, [](CRotunda& r) { return r.SetPark_RotundaII_Ticks(1, 360); }, "01 05 0B 01 01 68 86"},
    {"park_flag1_65536", {}, [](CRotunda& r) { return r.SetPark_RotundaII_Ticks(1, 65536); }, "01 05 0B 01 00 00 EF"},
    {"park_flag1_minus1", {}, [](CRotunda& r) { return r.SetPark_RotundaII_Ticks(1, -1); }, "01 05 0B 01 00 FF F0"},
    {"park_flag2_90", {}, [](CRotunda& r) { return r.SetPark_RotundaII_Ticks(2, 90); }, "01 05 0B 02 00 5A 94"},
    {"park_flag0_90", {}, [](CRotunda& r) { return r.SetPark_RotundaII_Ticks(0, 90); }, "01 05 0B 00 00 5A 96"},
    {"debounce_120", {}, [](CRotunda& r) { return r.setDebounceTime(120); }, "01 03 0C 0C E5"},
    {"debounce_125", {}, [](CRotunda& r) { return r.setDebounceTime(125); }, "01 03 0C 0C E5"},
    {"debounce_250", {}, [](CRotunda& r) { return r.setDebounceTime(250); }, "01 03 0C 19 D8"},
    {"debounce_2559_longest", {}, [](CRotunda& r) { return r.setDebounceTime(2559); }, "01 03 0C FF F2"},
    {"parked_charging_off_0", {}, [](CRotunda& r) { return r.setParkedCharging(false); }, "01 05 0D 00 00 00 EE"},
    {"parked_charging_on_360", [](CRotunda& r) { parkTicksTo(r, 360); },
     [](CRotunda& r) { return r.setParkedCharging(true); }, "01 05 0D 01 01 68 84"},
    {"parked_charging_on_32767", [](CRotunda& r) { parkTicksTo(r, 32767); },
     [](CRotunda& r) { return r.setParkedCharging(true); }, "01 05 0D 01 7F FF 6F"},
    // The largest park position: a full turn of the largest count.
    {"parked_charging_off_65535",
     [](CRotunda& r) {
         // parkTicksTo cannot make this value, since it would need a turn of 131070 ticks. A park
         // azimuth of 360.0 is kept as a whole turn and not folded to tick 0, so both position
         // bytes are FF. The charging flag is off, and the position is sent all the same.
         r.setNbTicksPerRev(65535);
         ASSERT_EQ(r.setParkAz(1, 360.0), 0);
         ASSERT_EQ(r.getParkTicks(), 65535);
     },
     [](CRotunda& r) { return r.setParkedCharging(false); }, "01 05 0D 00 FF FF F0"},
};

INSTANTIATE_TEST_SUITE_P(Controller, RequestFrame, ::testing::ValuesIn(frameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- send checks ------------------------------------------------------------

struct SendCheckCase {
    const char* name;
    std::function<int(CRotunda&)> send;
    // What the port reports for the next write: first its result, 0 being good, then the number of
    // bytes it claims to have written. The count need not match the request, which is how a short
    // write is played.
    ScriptedSerialPort::WriteFault fault;
    // The command's own result. It is not the port's code passed on: the shutter row fails its
    // write with 5 and still expects 1.
    int result;
    // Whether the command went on to read after the write. When the send check refuses, it must
    // return at once and not wait for a reply.
    bool readsReply;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const SendCheckCase& c, std::ostream* out) { *out << c.name; }

class SendCheck : public ::testing::TestWithParam<SendCheckCase> {};

// Shows what each command demands of its write. The healthy controller stays behind the port, so a
// command that accepts the faulty write also gets a good reply and returns 0.
TEST_P(SendCheck, DecidesWhetherTheReplyIsRead) {
    const SendCheckCase& c = GetParam();
    Line line;
    // Added after Line has connected, because the connect exchange would otherwise use the fault
    // up.
    line.port.writeFaults.push_back(c.fault);
    EXPECT_EQ(c.send(line.rotunda), c.result);
    // The line is purged before the request goes out (nothing waiting
    // there answers it), and the write is flushed whatever it returned.
    ASSERT_GE(line.port.calls.size(), 3u);
    // Index 0 is the command's own first call only because Line forgot the connect traffic.
    EXPECT_EQ(line.port.calls[0], "purge");
    EXPECT_EQ(line.port.calls[1].substr(0, 5), "write");
    EXPECT_EQ(line.port.calls[2], "flush");
    // The read counter was zeroed at the end of Line's constructor, so a count above 0 comes from
    // this command.
    EXPECT_EQ(line.port.reads > 0, c.readsReply);
}

using WF = ScriptedSerialPort::WriteFault;
// Commands differ in what they check, and the rows hold each to its own rule. The seven-byte go-to
// passes with a failed result and count 7, but not with a good result and count 6. Find-home
// passes with a single byte reported written, and set-park even with none. A change that gives all
// commands one shared check would alter these results.
const SendCheckCase sendCheckCases[] = {
    // Stop-azimuth wants a good result and all four bytes.
    {"abort_short_count", [](CRotunda& r) { return r.Abort_Azimuth_RotundaII(); }, WF{0, 3, true}, 1, false},
    {"abort_failed_write", [](CRotunda& r) { return r.Abort_Azimuth_RotundaII(); }, WF{1, 4, true}, 1, false},
    {"abort_good", [](CRotunda& r) { return r.Abort_Azimuth_RotundaII(); }, WF{0, 4, true}, 0, true},
    // Go-to looks only at the count.
    {"goto_failed_write_full_count", [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(1, 10); }, WF{1, 7, true}, 0,
     true},
    {"goto_short_count", [](CRotunda& r) { return r.Goto_Azimuth_RotundaII(1, 10); }, WF{0, 6, true}, 1, false},
    // The others look only at the result.
    {"home_short_count", [](CRotunda& r) { return r.Home_Azimuth_RotundaII(); }, WF{0, 1, true}, 0, true},
    {"home_failed_write", [](CRotunda& r) { return r.Home_Azimuth_RotundaII(); }, WF{1, 4, true}, 1, false},
    {"shutter_failed_write", [](CRotunda& r) { return r.Close_Shutter_RotundaII(); }, WF{5, 5, true}, 1, false},
    {"sync_mode_failed_write", [](CRotunda& r) { return r.SyncMode_RotundaII(); }, WF{1, 4, true}, 1, false},
    {"ticks_failed_write", [](CRotunda& r) { return r.SetTicksPerCount_RotundaII(400); }, WF{1, 6, true}, 1, false},
    {"park_failed_write", [](CRotunda& r) { return r.SetPark_RotundaII_Ticks(1, 5); }, WF{1, 7, true}, 1, false},
    {"park_short_count", [](CRotunda& r) { return r.SetPark_RotundaII_Ticks(1, 5); }, WF{0, 0, true}, 0, true},
    // Init wants a good result and all four bytes; any failure is 206.
    {"init_short_count", [](CRotunda& r) { return r.Init_Communication(); }, WF{0, 3, true}, 206, false},
    {"init_failed_write", [](CRotunda& r) { return r.Init_Communication(); }, WF{1, 4, true}, 206, false},
    // The settings pushes report an unwritten request as 206.
    {"debounce_failed_write", [](CRotunda& r) { return r.setDebounceTime(200); }, WF{1, 5, true}, 206, false},
    {"debounce_short_count", [](CRotunda& r) { return r.setDebounceTime(200); }, WF{0, 2, true}, 0, true},
    {"parked_charging_failed_write", [](CRotunda& r) { return r.setParkedCharging(true); }, WF{1, 7, true}, 206,
     false},
};

INSTANTIATE_TEST_SUITE_P(Controller, SendCheck, ::testing::ValuesIn(sendCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- what a reply changes -----------------------------------------------------

TEST(ControllerReply, GoodGotoClearsParkedFailedOneLeavesIt) {
    Line line;
    // Parked at tick 0, as the controller reports it.
    ASSERT_EQ(line.rotunda.setParkAz(1, 0.0), 0);
    // Parked is earned here through a status poll that finds the dome at rest at tick 0. It has to
    // be true before the refused go-tos, or their checks that it stays set would prove nothing.
    bool complete = false;
    ASSERT_EQ(line.rotunda.IsParkComplete(complete), 0);
    ASSERT_TRUE(complete);
    ASSERT_TRUE(line.rotunda.isParked());
    line.port.responder = [](const Bytes&) { return fakes::ack(0x83); };  // wrong command
    EXPECT_EQ(line.rotunda.Goto_Azimuth_RotundaII(1, 10), rotunda::ResultWrongReply);
    EXPECT_TRUE(line.rotunda.isParked());
    // The checksum should be 79, since 02 + 85 + 79 = 100 hex, so 00 is refused. Both refusals
    // leave the dome counted as parked, because without an acknowledgement the go-to does not
    // count as begun.
    line.port.responder = [](const Bytes&) { return Bytes{0x01, 0x02, 0x85, 0x00}; };  // bad checksum
    EXPECT_EQ(line.rotunda.Goto_Azimuth_RotundaII(1, 10), rotunda::ResultBadChecksum);
    EXPECT_TRUE(line.rotunda.isParked());
    line.port.responder = [](const Bytes&) { return fakes::ack(0x05); };
    EXPECT_EQ(line.rotunda.Goto_Azimuth_RotundaII(1, 10), 0);
    EXPECT_FALSE(line.rotunda.isParked());
}

TEST(ControllerReply, FindHomeResetsSyncOffsetOnlyOnAcknowledgement) {
    Line line;
    // The home azimuth is still 0 here, so syncing to 100 degrees gives an offset of 100. A
    // nonzero offset is needed to see the reset later.
    ASSERT_EQ(line.rotunda.Sync_Dome(100.0), 0);
    ASSERT_DOUBLE_EQ(line.rotunda.getSyncOffset(), 100.0);
    // An empty reply plays a silent controller. The command reports ResultNotWritten although its
    // request did go out, so that code alone does not tell a caller that nothing reached the line.
    line.port.responder = [](const Bytes&) { return Bytes{}; };
    EXPECT_EQ(line.rotunda.Home_Azimuth_RotundaII(), rotunda::ResultNotWritten);
    EXPECT_DOUBLE_EQ(line.rotunda.getSyncOffset(), 100.0);
    line.port.responder = [](const Bytes&) { return fakes::ack(0x04); };
    EXPECT_EQ(line.rotunda.Home_Azimuth_RotundaII(), 0);
    EXPECT_EQ(line.rotunda.getSyncOffset(), 0.0);
}

TEST(ControllerReply, SetParkStoresItsFlagOnlyOnSuccess) {
    Line line;
    // Starts the flag at false, so that the refused command with flag 2 would show if it were
    // stored. This setter and getCloseShutterBeforePark work on the same flag, although their
    // names put the two actions in opposite order.
    line.rotunda.setParkBeforeCloseShutter(false);
    line.port.responder = [](const Bytes&) { return fakes::ack(0x8C); };
    EXPECT_EQ(line.rotunda.SetPark_RotundaII_Ticks(2, 90), rotunda::ResultWrongReply);
    EXPECT_FALSE(line.rotunda.getCloseShutterBeforePark());
    line.port.responder = [](const Bytes&) { return fakes::ack(0x0B); };
    EXPECT_EQ(line.rotunda.SetPark_RotundaII_Ticks(2, 90), 0);
    // Flag 2 reads back as true: what is kept is only whether the flag was nonzero, though the
    // frame carries the number itself.
    EXPECT_TRUE(line.rotunda.getCloseShutterBeforePark());
    EXPECT_EQ(line.rotunda.SetPark_RotundaII_Ticks(0, 90), 0);
    EXPECT_FALSE(line.rotunda.getCloseShutterBeforePark());
}

TEST(ControllerReply, SetTicksStoresTheSentCountOnlyOnSuccess) {
    Line line;
    // 02 + 89 is 8B, which needs a checksum of 75, so 01 is refused and the stored count must stay
    // at 360.
    line.port.responder = [](const Bytes&) { return Bytes{0x01, 0x02, 0x89, 0x01}; };  // bad checksum
    EXPECT_EQ(line.rotunda.SetTicksPerCount_RotundaII(1000), rotunda::ResultBadChecksum);
    EXPECT_EQ(line.rotunda.getNbTicksPerRev(), 360);
    line.port.responder = [](const Bytes&) { return fakes::ack(0x09); };
    EXPECT_EQ(line.rotunda.SetTicksPerCount_RotundaII(1000), 0);
    // The count is moved to 1000 before 0 is tried. Otherwise the 360 expected afterwards could
    // not be told from a count that was never touched.
    EXPECT_EQ(line.rotunda.getNbTicksPerRev(), 1000);
    // A count of 0 would break the geometry: it stands for 360.
    EXPECT_EQ(line.rotunda.SetTicksPerCount_RotundaII(0), 0);
    EXPECT_EQ(line.rotunda.getNbTicksPerRev(), 360);
}

// One Line serves all the commands, which works because each is refused and so must leave the
// stored values alone. The ticks stay at 360 despite the 500 sent, the debounce time at 120
// despite the 50, and the firmware number at the 5 read on connecting.
TEST(ControllerReply, WrongCommandByteIsTwoButInitAndStatusAre206) {
    Line line;
    line.port.responder = [](const Bytes&) { return fakes::ack(0x01); };
    const std::function<int(CRotunda&)> plain[] = {
        [](CRotunda& r) { return r.Abort_Azimuth_RotundaII(); },
        [](CRotunda& r) { return r.Home_Azimuth_RotundaII(); },
        [](CRotunda& r) { return r.SyncMode_RotundaII(); },
        [](CRotunda& r) { return r.Open_Shutter_RotundaII(); },
        [](CRotunda& r) { return r.SetTicksPerCount_RotundaII(500); },
        [](CRotunda& r) { return r.setDebounceTime(50); },
        [](CRotunda& r) { return r.setParkedCharging(true); },
    };
    for (auto& send : plain) EXPECT_EQ(send(line.rotunda), rotunda::ResultWrongReply);
    EXPECT_EQ(line.rotunda.getNbTicksPerRev(), 360);
    EXPECT_EQ(line.rotunda.getDebounceTime(), 120);
    EXPECT_EQ(line.rotunda.Init_Communication(), 206);
    EXPECT_EQ(line.rotunda.getFirmwareIntValue(), 5);
    EXPECT_EQ(statusPoll(line.rotunda), 206);
}

// No setSerial call is made, so the object has no port at all. The single object is shared by the
// whole list, because a refused command must leave nothing behind for the next one.
TEST(ControllerReply, WithoutSerialEveryCommandRefusesWithoutCrashing) {
    CRotunda r;
    const std::function<int(CRotunda&)> sends[] = {
        [](CRotunda& c) { return c.Abort_Azimuth_RotundaII(); },
        [](CRotunda& c) { return c.Home_Azimuth_RotundaII(); },
        [](CRotunda& c) { return c.Goto_Azimuth_RotundaII(1, 1); },
        [](CRotunda& c) { return c.Goto_Azimuth_RotundaII(10.0); },
        [](CRotunda& c) { return c.SyncMode_RotundaII(); },
        [](CRotunda& c) { return c.SetTicksPerCount_RotundaII(10); },
        [](CRotunda& c) { return c.SetPark_RotundaII_Ticks(1, 1); },
        [](CRotunda& c) { return c.Open_Shutter_RotundaII(); },
        [](CRotunda& c) { return c.Open_Upper_Shutter_Only_RotundaII(); },
        [](CRotunda& c) { return c.Close_Shutter_RotundaII(); },
        [](CRotunda& c) { return c.Exit_Shutter_RotundaII(); },
        [](CRotunda& c) { return c.Abort_Shutter_RotundaII(); },
        [](CRotunda& c) {
            // Without a park azimuth the park command is refused with ResultInvalidArgument.
            // Setting one leaves the missing port as the only reason to fail.
            c.setParkAz(1, 90.0);
            return c.Park_RotundaII();
        },
        [](CRotunda& c) { return c.Sync_Dome(10.0); },
    };
    for (auto& send : sends) EXPECT_EQ(send(r), 1);
    // Init and the status poll answer the missing port with 206, where the commands above answer
    // 1. Callers that compare codes have to know both.
    EXPECT_EQ(r.Init_Communication(), 206);
    EXPECT_EQ(statusPoll(r), 206);
    unsigned char buffer[16];
    EXPECT_EQ(r.ReadResponse_RotundaII(buffer), 1);
    // A new object counts as parked until something moves the dome. The go-tos above were refused,
    // so they must not have cleared that.
    EXPECT_TRUE(r.isParked());
}

// --- the reply reader -------------------------------------------------------

struct Arrival {
    Bytes bytes;
    // Time on the port's virtual clock, which starts at 0 with the new port and with it the
    // reader's first wait.
    std::uint64_t atMs;
};

struct ReaderCase {
    const char* name;
    std::vector<Arrival> input;
    int result;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

// Alternates 00 and FF, so no byte can be 01. A 01 in the noise would be taken for the start of a
// frame and spoil the counts.
Bytes noise(int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<std::uint8_t>(i % 2 ? 0xFF : 0x00));
    return b;
}

// Takes `a` by value, so the shared frames below can be passed in and are not changed.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Defined ahead of the table, as is status14, because objects at namespace scope in one source
// file are initialised in order and the table's initialiser copies both.
const Bytes status = fakes::statusReply(2, 1, 0x1234, 0x0168);
// The longest frame the reader accepts. Twelve data bytes, the command and the checksum make the
// length 14; with the start and length bytes the frame is 16 bytes and fills a 16-byte buffer
// exactly.
const Bytes status14 = fakes::frame(0x87, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

// The result tells how far the reader got. It returns 1 when no start byte came in time or within
// 64 bytes of noise, ResultBadLength when the length is absent or outside 2 to 14,
// ResultShortReply when the rest is incomplete, and ResultBadChecksum last. In truncated_rest the
// length 08 asks for eight bytes and two come. In bad_checksum 02 + 87 = 89 needs 77, not 78.
ReaderCase readerCases[] = {
    {"clean_reply", {{status, 0}}, 0},
    {"noise_before_start", {{concat({0x00, 0xFF, 0x7E}, status), 0}}, 0},
    {"noise_64_tolerated", {{concat(noise(64), status), 0}}, 0},
    {"noise_65_gives_up", {{concat(noise(65), status), 0}}, 1},
    {"silence", {}, 1},
    {"noise_then_silence", {{noise(5), 0}}, 1},
    {"start_only", {{{0x01}, 0}}, rotunda::ResultBadLength},
    {"length_0", {{{0x01, 0x00, 0x00}, 0}}, rotunda::ResultBadLength},
    {"length_1", {{{0x01, 0x01, 0xFF}, 0}}, rotunda::ResultBadLength},
    {"length_15", {{concat({0x01, 0x0F}, Bytes(15, 0)), 0}}, rotunda::ResultBadLength},
    {"length_255", {{{0x01, 0xFF}, 0}}, rotunda::ResultBadLength},
    {"length_2", {{fakes::ack(0x87), 0}}, 0},
    {"length_14", {{status14, 0}}, 0},
    {"length_14_bad_checksum",
     {{concat(Bytes(status14.begin(), status14.end() - 1), {static_cast<std::uint8_t>(status14.back() + 1)}), 0}},
     rotunda::ResultBadChecksum},
    {"truncated_rest", {{{0x01, 0x08, 0x87, 0x02}, 0}}, rotunda::ResultShortReply},
    {"stops_after_length", {{{0x01, 0x08}, 0}}, rotunda::ResultShortReply},
    {"bad_checksum", {{{0x01, 0x02, 0x87, 0x78}, 0}}, rotunda::ResultBadChecksum},
    // The rest is read in one call with one deadline of 5000 ms from its start.
    {"rest_split_within_deadline",
     {{Bytes(status.begin(), status.begin() + 5), 0},
      {Bytes(status.begin() + 5, status.begin() + 7), 2000},
      {Bytes(status.begin() + 7, status.end()), 4999}},
     0},
    {"rest_completes_after_deadline",
     {{Bytes(status.begin(), status.begin() + 5), 0},
      {Bytes(status.begin() + 5, status.begin() + 7), 2000},
      {Bytes(status.begin() + 7, status.end()), 5001}},
     rotunda::ResultShortReply},
    {"start_late_within_wait", {{status, 4999}}, 0},
    {"start_after_wait", {{status, 5001}}, 1},
};

class ReplyReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReplyReader, Result) {
    const ReaderCase& c = GetParam();
    ScriptedSerialPort port;
    CRotunda r;
    r.setSerial(&port);
    for (auto& a : c.input) port.queueBytes(a.bytes, a.atMs);
    unsigned char buffer[16];
    // Filled with AA so that the zeros checked after the frame must have been written by the
    // reader and cannot be there by chance.
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(r.ReadResponse_RotundaII(buffer), c.result);
    // The reader only reads: no purge, no write.
    for (auto& call : port.calls) EXPECT_EQ(call.substr(0, 4), "read");
    // The contents are checked only after success; for a failed read this test lays down nothing
    // about the buffer.
    if (c.result == 0) {
        // The length byte does not count itself or the start byte, so the frame ends at offset
        // length + 1. For a length of 2, offsets 4 to 14 must be zero; for 14 the loop below has
        // nothing to check.
        const int length = buffer[1];
        EXPECT_EQ(buffer[0], 0x01);
        // Bytes past the frame read as zero, up to offset 14.
        for (int i = length + 2; i < 15; ++i) EXPECT_EQ(buffer[i], 0) << "offset " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Controller, ReplyReader, ::testing::ValuesIn(readerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyReaderSteps, ReadsStartThenLengthThenTheRestInOneCall) {
    ScriptedSerialPort port;
    CRotunda r;
    r.setSerial(&port);
    port.queueBytes(concat({0x00, 0xFF, 0x7E}, status));
    unsigned char buffer[16];
    ASSERT_EQ(r.ReadResponse_RotundaII(buffer), 0);
    // Three noise bytes, the start byte and the length byte cost one read each. The length 08 then
    // asks for the remaining eight in a single call, which is why one deadline covers them all.
    const std::vector<std::string> expected = {"read 1", "read 1", "read 1", "read 1", "read 1", "read 8"};
    EXPECT_EQ(port.calls, expected);
    EXPECT_EQ(Bytes(buffer, buffer + status.size()), status);
}

// A damaged frame may still be arriving when the reader gives up on it: at
// line speed its rest, and a reply queued behind it, come later. The reader
// lets the line fall quiet and discards what came, so that the next request
// is answered by its own reply and not by a stale one.
TEST(ReplyReaderSteps, ADamagedFrameIsDrainedUntilTheLineIsQuiet) {
    struct Case {
        const char* name;
        Bytes damaged;
        int result;
    };
    // The stale reply says position 90 and the later genuine one 270, so the position shows which
    // of the two a poll took.
    const Bytes stale = fakes::statusReply(2, 1, 90, 0);
    const Case cases[] = {
        {"bad length", concat({0x01, 0x0F}, Bytes(15, 0x55)), rotunda::ResultBadLength},
        {"bad checksum", concat({0x01, 0x08, 0x87, 0, 1, 0, 5, 0, 0}, {0x00}), rotunda::ResultBadChecksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSerialPort port;
        CRotunda r;
        r.setSerial(&port);
        // The damaged frame, then a stale status reply, both trickling in
        // after the reader has seen enough to give up.
        port.queueBytes({c.damaged[0], c.damaged[1]}, 0);
        // With the bad length the reader has its verdict at 0 ms, before these bytes come. With
        // the bad checksum it has to wait for them: 08 + 87 + 01 + 05 = 95 needs 6B, and 00 comes.
        // The gaps to 5 ms and to 12 ms must stay shorter than the quiet window, or the drain
        // would end before the stale reply.
        port.queueBytes(Bytes(c.damaged.begin() + 2, c.damaged.end()), 5);
        port.queueBytes(stale, 12);
        unsigned char buffer[16];
        EXPECT_EQ(r.ReadResponse_RotundaII(buffer), c.result);
        EXPECT_EQ(port.pending(), 0u) << "the line was not drained";
        // The next status poll is answered by its own reply.
        port.queueBytes(fakes::statusReply(0, 1, 270, 0), port.nowMs + 1);
        port.openResult = 0;
        SH_Status sh{};
        AZ_Status az{};
        int position = -1, home = -1;
        // This port was never opened through Connect, so writes on the closed port have to be
        // allowed, or the poll would fail before it reads.
        port.writeFailsWhenClosed = false;
        EXPECT_EQ(r.Status_RotundaII(sh, az, position, home), 0);
        // The genuine reply is due 1 ms after the drain ended, so it is not yet waiting when the
        // poll purges the line ahead of its request.
        EXPECT_EQ(position, 270);
    }
}

// The drain is bounded: a line that never falls quiet costs at most
// MaxDrainBytes discarded bytes.
TEST(ReplyReaderSteps, DrainingABusyLineIsBounded) {
    ScriptedSerialPort port;
    CRotunda r;
    r.setSerial(&port);
    // The noise is all there at once, so no pause ends the drain early. It must be longer than
    // MaxDrainBytes: with less, the drain would run dry and the unsigned subtraction below would
    // wrap.
    port.queueBytes(concat({0x01, 0x0F}, noise(500)));
    unsigned char buffer[16];
    EXPECT_EQ(r.ReadResponse_RotundaII(buffer), rotunda::ResultBadLength);
    // One read for the start byte, one for the refused length, then one for each discarded byte.
    EXPECT_EQ(port.reads, 2 + rotunda::MaxDrainBytes);
    EXPECT_EQ(port.pending(), 500u - rotunda::MaxDrainBytes);
}

TEST(ReplyReaderSteps, NoiseBoundStopsReadingAtTheSixtyFifthByte) {
    ScriptedSerialPort port;
    CRotunda r;
    r.setSerial(&port);
    port.queueBytes(noise(200));
    unsigned char buffer[16];
    EXPECT_EQ(r.ReadResponse_RotundaII(buffer), 1);
    EXPECT_EQ(port.reads, 65);
    // 200 less the 65 bytes read. Giving up on noise does not drain the line, unlike giving up on
    // a damaged frame.
    EXPECT_EQ(port.pending(), 135u);
}

TEST(ReplyReaderSteps, FailedReadCallsEndEachStep) {
    struct Step {
        // One entry is used up by each read call; 0 lets that call succeed.
        std::vector<int> failures;  // per read call
        int result;
    };
    // A complete good reply is waiting, so only the failing call can cause the result. The first
    // call seeks the start byte, the second the length, the third the rest. The port's own code is
    // not passed on: the 7 still ends as ResultShortReply.
    const Step steps[] = {{{1}, 1}, {{0, 1}, rotunda::ResultBadLength}, {{0, 0, 7}, rotunda::ResultShortReply}};
    for (const Step& s : steps) {
        ScriptedSerialPort port;
        CRotunda r;
        r.setSerial(&port);
        port.queueBytes(status);
        for (int f : s.failures) port.readFailures.push_back(f);
        unsigned char buffer[16];
        EXPECT_EQ(r.ReadResponse_RotundaII(buffer), s.result);
    }
}

TEST(ReplyReaderSteps, LateReplyIsTakenByTheNextExchangeAsWrong) {
    Line line;
    line.port.responder = [](const Bytes&) { return fakes::ack(0x86); };
    // Longer than the 5000 ms the reader waits for a start byte, so the shutter command gives up
    // while its reply is still on the way.
    line.port.replyDelayMs = 6000;
    EXPECT_EQ(line.rotunda.Open_Shutter_RotundaII(), rotunda::ResultNotWritten);
    line.port.replyDelayMs = 0;
    line.port.responder = [](const Bytes&) { return fakes::ack(0x88); };
    // The second exchange meets the leftover shutter reply and refuses it by its command byte. The
    // purge before a request cannot remove a reply that has not arrived yet. The error costs one
    // exchange, and the third is back in step.
    EXPECT_EQ(line.rotunda.SyncMode_RotundaII(), rotunda::ResultWrongReply);
    EXPECT_EQ(line.rotunda.SyncMode_RotundaII(), 0);
}

// --- checksum and hexdump -----------------------------------------------------

TEST(ControllerChecksum, Table) {
    struct Case {
        Bytes frame;
        // How many bytes to take, counted from the start byte at offset 0. That byte takes up a
        // place but adds nothing: a count of 1 gives 0, and a count of 2 gives -2 for the length
        // 02 alone.
        int count;
        // The checksum comes back as a signed byte, so values from 80 hex up are negative: F7 is
        // -9 and 8A is -118.
        int expected;
    };
    // Offsets 1 to 14 add up to 0E + 87 + 4E = E3, and E3 + 1D = 100 hex. The three bytes behind
    // them add FF; if they counted, the result would be 1E.
    Bytes fifteen = {0x01, 0x0E, 0x87, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x00, 0x77, 0x88};
    const Case cases[] = {
        {{0x01, 0x02, 0x07}, 0, 0},
        {{0x01, 0x02, 0x07}, 1, 0},
        {{0x01, 0x02, 0x07}, 2, -2},                     // 0xFE
        {{0x01, 0x02, 0x07}, 3, -9},                     // 0xF7
        {{0x01, 0x05, 0x05, 0x01, 0x00, 0xB4}, 6, 0x41},
        {{0x01, 0x04, 0x09, 0x01, 0x68}, 5, -118},       // 0x8A
        {{0x01, 0x00, 0x00}, 3, 0},
        {fifteen, 15, 0x1D},
        // Offsets past 14 never count.
        {fifteen, 18, 0x1D},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRotunda::checksum_RotundaII(c.frame.data(), c.count), c.expected) << fakes::hex(c.frame) << " / " << c.count;
}

TEST(ControllerHexdump, Table) {
    struct Case {
        Bytes data;
        int count;
        // The size the function is told, not the size of the real array. Each byte takes two
        // digits and a space and is written only while a fourth character remains for the closing
        // zero: four bytes fit in 13 and only three in 12.
        int textSize;
        std::string text;
    };
    const Case cases[] = {
        {{0x01, 0x02, 0x07, 0xF7}, 4, 32, "01 02 07 F7 "},
        {{0x01, 0x02, 0x07, 0xF7}, 4, 13, "01 02 07 F7 "},
        {{0x01, 0x02, 0x07, 0xF7}, 4, 12, "01 02 07 "},   // fewer than 4 bytes left after three
        {{0x01, 0x02, 0x07, 0xF7}, 2, 32, "01 02 "},
        {{0xAB}, 1, 4, "AB "},
        {{0xAB}, 1, 3, ""},
        {{0xAB}, 0, 32, ""},
    };
    for (const Case& c : cases) {
        // Larger than the largest textSize in the table, so that text[textSize] exists and can
        // show a write past the end.
        unsigned char text[40];
        std::memset(text, 'X', sizeof text);
        CRotunda::hexdump(c.data.data(), text, c.count, c.textSize);
        // Building the string relies on a closing zero inside the stated size. Where nothing fits,
        // the text is empty but still closed.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), c.text) << c.textSize;
        // The whole buffer is cleared, nothing beyond it is touched.
        for (int i = static_cast<int>(c.text.size()); i < c.textSize; ++i) EXPECT_EQ(text[i], 0);
        EXPECT_EQ(text[c.textSize], 'X');
    }
}

}  // namespace
