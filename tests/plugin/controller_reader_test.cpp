// The reply reader never takes another request's reply. A reply that comes
// after its exchange gave up, or a good frame that answers another
// request, must not be read as the answer to a later request: left there,
// every request after it would read the reply to the one before. Played on
// the scripted port's virtual clock, each request's reply tagged with the
// request's number so that a test can see whose reply was taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/rotundaII.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

using fakes::Bytes;
using fakes::ScriptedSerialPort;

namespace {

enum class Request { Status, Goto, Open, Debounce, ParkedCharging };
enum class Reply {
    OnTime,
    Late,          // a second after the read gave up
    WrongCommand,  // a good frame answering another request, its own 5 ms behind
    Silent,
};

struct Step {
    Request request;
    Reply reply;
    std::uint64_t idleAfterMs;  // how long the line rests before the next request
    int result;
};

struct OwnReplyCase {
    const char* name;
    std::vector<Step> steps;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const OwnReplyCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint64_t kLateMs = rotunda::ReadTimeoutMs + 1000;

std::uint8_t command(Request r) {
    switch (r) {
        case Request::Status: return rotunda::CmdStatus;
        case Request::Goto: return rotunda::CmdGoto;
        case Request::Open: return rotunda::CmdShutter;
        case Request::Debounce: return rotunda::CmdSetDebounce;
        case Request::ParkedCharging: return rotunda::CmdSetParkedCharging;
    }
    return 0;
}

// A controller that answers every request in order, each status with the
// number of the step it belongs to as its position; the first request of a
// step is answered as the step says.
struct TaggingController {
    ScriptedSerialPort& port;
    int step = 0;
    bool answered = true;  // the step's own request has had its answer
    Reply reply = Reply::OnTime;
    std::uint8_t expected = 0;

    Bytes healthy(std::uint8_t cmd) const {
        if (cmd == rotunda::CmdInit) return fakes::initReply(5);
        if (cmd == rotunda::CmdStatus) return fakes::statusReply(0, 1, step, 0);
        return fakes::ack(cmd);
    }
    Bytes operator()(const Bytes& request) {
        const std::uint8_t cmd = request.size() > 2 ? request[2] : 0;
        const Bytes own = healthy(cmd);
        if (answered || cmd != expected) {
            port.queueBytes(own, port.nowMs);
            return {};
        }
        answered = true;
        switch (reply) {
            case Reply::OnTime: port.queueBytes(own, port.nowMs); break;
            case Reply::Late: port.queueBytes(own, port.nowMs + kLateMs); break;
            case Reply::WrongCommand:
                port.queueBytes(fakes::ack(cmd == rotunda::CmdSetPark ? rotunda::CmdGoto : rotunda::CmdSetPark),
                                port.nowMs);
                port.queueBytes(own, port.nowMs + 5);
                break;
            case Reply::Silent: break;
        }
        return {};
    }
};

int send(CRotunda& dome, Request r, int& position) {
    switch (r) {
        case Request::Status: {
            SH_Status shutter{};
            AZ_Status azimuth{};
            int homeTicks = 0;
            return dome.Status_RotundaII(shutter, azimuth, position, homeTicks);
        }
        case Request::Goto: return dome.Goto_Azimuth_RotundaII(1, 10);
        case Request::Open: return dome.Open_Shutter_RotundaII();
        case Request::Debounce: return dome.setDebounceTime(50);
        case Request::ParkedCharging: return dome.setParkedCharging(true);
    }
    return -100;
}

class OwnReply : public ::testing::TestWithParam<OwnReplyCase> {};

TEST_P(OwnReply, EveryLaterReplyIsMatchedToItsOwnRequest) {
    const OwnReplyCase& c = GetParam();
    ScriptedSerialPort port;
    TaggingController controller{port};
    port.responder = [&](const Bytes& request) { return controller(request); };
    CRotunda dome;
    dome.setSerial(&port);
    ASSERT_EQ(dome.Connect("/dev/virtual"), 0);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        controller.step = static_cast<int>(i + 1);
        controller.answered = false;
        controller.reply = s.reply;
        controller.expected = command(s.request);
        const int opensBefore = port.opens;
        const int purgesBefore = port.purges;
        const int debounceBefore = dome.getDebounceTime();
        int position = -1;
        EXPECT_EQ(send(dome, s.request, position), s.result);
        if (s.result == 0 && s.request == Request::Status) {
            EXPECT_EQ(position, controller.step) << "the status reply of step " << position << " was taken";
        }
        if (s.reply == Reply::OnTime) {
            // A clean exchange costs one purge and nothing else.
            EXPECT_EQ(port.opens, opensBefore);
            EXPECT_EQ(port.purges, purgesBefore + 1);
        }
        if (s.request == Request::Debounce) {
            EXPECT_EQ(dome.getDebounceTime(), s.result == 0 ? 50 : debounceBefore);
        }
        if (s.request == Request::Status && s.reply == Reply::WrongCommand) {
            EXPECT_EQ(port.opens, opensBefore) << "another request's reply is no reason to reconnect";
        }
        port.nowMs += s.idleAfterMs;
    }
    EXPECT_TRUE(dome.isConnected());
}

// Result codes: 0, 1 nothing (or no start byte) came in time, 2 another
// request's reply (206 for a status poll, which also gives up at once).
const OwnReplyCase ownReplyCases[] = {
    {"late goto ack, the line at rest before the next request",
     {{Request::Goto, Reply::Late, 2000, 1},
      {Request::Status, Reply::OnTime, 100, 0},
      {Request::Open, Reply::OnTime, 100, 0},
      {Request::Status, Reply::OnTime, 0, 0}}},
    {"late goto ack arriving during the next request",
     {{Request::Goto, Reply::Late, 0, 1},
      {Request::Open, Reply::OnTime, 0, rotunda::ResultWrongReply},
      {Request::Status, Reply::OnTime, 0, 0},
      {Request::Goto, Reply::OnTime, 0, 0},
      {Request::Status, Reply::OnTime, 0, 0}}},
    // The poll's retry reconnects; the late reply meets the init and is
    // drained with it, the later attempt reads its own reply.
    {"late status reply within a poll",
     {{Request::Status, Reply::Late, 0, 0},
      {Request::Goto, Reply::OnTime, 0, 0},
      {Request::Status, Reply::OnTime, 0, 0}}},
    // Each late reply spoils the one request it meets, no more.
    {"late replies one after another",
     {{Request::Goto, Reply::Late, 0, 1},
      {Request::Open, Reply::Late, 0, rotunda::ResultWrongReply},
      {Request::Debounce, Reply::Late, 0, rotunda::ResultWrongReply},
      {Request::Status, Reply::OnTime, 0, 206},
      {Request::Open, Reply::OnTime, 0, 0},
      {Request::Debounce, Reply::OnTime, 0, 0},
      {Request::Status, Reply::OnTime, 0, 0}}},
    {"wrong command byte with a valid checksum",
     {{Request::Goto, Reply::WrongCommand, 0, rotunda::ResultWrongReply},
      {Request::Status, Reply::OnTime, 0, 0},
      {Request::Goto, Reply::OnTime, 0, 0}}},
    {"status answered by another request's reply",
     {{Request::Status, Reply::WrongCommand, 0, 206},
      {Request::Status, Reply::OnTime, 0, 0},
      {Request::Open, Reply::OnTime, 0, 0}}},
    {"settings pushes answered by another request's reply",
     {{Request::Debounce, Reply::WrongCommand, 0, rotunda::ResultWrongReply},
      {Request::ParkedCharging, Reply::OnTime, 0, 0},
      {Request::ParkedCharging, Reply::WrongCommand, 0, rotunda::ResultWrongReply},
      {Request::Debounce, Reply::OnTime, 0, 0},
      {Request::Status, Reply::OnTime, 0, 0}}},
    {"a silent request, then its reply never comes",
     {{Request::Open, Reply::Silent, 0, 1},
      {Request::Status, Reply::OnTime, 0, 0},
      {Request::Goto, Reply::OnTime, 0, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Controller, OwnReply, ::testing::ValuesIn(ownReplyCases),
                         [](const auto& info) { return fakes::caseName(info); });

}  // namespace
