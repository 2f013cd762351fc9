// The line watch between the driver and the serial port, over a real
// pseudo-terminal whose far end the test plays: which fault it names for
// each kind of bad reply, that a good reply clears what came before it,
// the shutter byte of the status reply, and the trace lines.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/line_watch.h"
#include "host/wire_frames.h"
#include "support/pty_pair.h"

namespace {

using rotunda::host::LineWatch;
using rotunda::host::PosixSerialPort;
using rotunda::host::TraceSink;
using Bytes = std::vector<std::uint8_t>;

const Bytes kInit = {0x01, 0x02, 0x0A, 0xF4};
const Bytes kStatus = {0x01, 0x02, 0x07, 0xF7};
const Bytes kInitReply = {0x01, 0x03, 0x8A, 0x05, 0x6E};
const Bytes kStatusReply = {0x01, 0x08, 0x87, 0x02, 0x01, 0x00, 0x5A, 0x00, 0x00, 0x14};

// The watch on the slave side of a pty; the test writes the replies on
// the master side.
class Line {
public:
    Line() : trace(std::make_shared<TraceSink>(traced)), watch(std::make_unique<PosixSerialPort>(), trace) {
        const std::uint64_t baud = 19200;
        const auto parity = SerialPortInterface::ParityNone;
        opened = pty_.ok() && watch.open(pty_.slave().c_str(), baud, parity, nullptr) == 0;
        master_ = pty_.master();
    }
    ~Line() { watch.close(); }

    // One exchange as the driver makes it: the request, then a read of
    // `want` bytes of the reply with `timeoutMs`.
    void exchange(const Bytes& request, const Bytes& reply, std::size_t want, std::uint64_t timeoutMs = 200) {
        std::uint64_t written = 0;
        watch.write(request.data(), request.size(), written);
        char sink[64];
        while (::read(master_, sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
        }
        if (!reply.empty()) {
            ASSERT_EQ(::write(master_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        }
        read(want, timeoutMs);
    }
    void read(std::size_t want, std::uint64_t timeoutMs = 200) {
        std::uint8_t buffer[64];
        std::uint64_t got = 0;
        watch.read(buffer, want, got, timeoutMs);
    }

    std::ostringstream traced;
    std::shared_ptr<TraceSink> trace;
    LineWatch watch;
    bool opened = false;

private:
    rotunda::test::PtyPair pty_{rotunda::test::PtyPair::Master::AsOpened};
    int master_ = -1;
};

TEST(LineWatch, NamesTheFirstFaultOfAReply) {
    struct Case {
        const char* name;
        Bytes reply;
        std::size_t want;   // bytes the driver's read asks for
        std::string fault;  // what firstFault() says, "" for none
    };
    const Case cases[] = {
        {"a good reply", kInitReply, 5, ""},
        {"a bad checksum", {0x01, 0x03, 0x8A, 0x05, 0x29}, 5,
         "the controller's reply to init had a bad checksum: 01 03 8A 05 29"},
        {"a bad length", {0x01, 0x1F}, 2, "the controller's reply to init had a length of 31, outside 2 to 14: 01 1F"},
        {"a reply that stops", {0x01, 0x03, 0x8A}, 5, "the controller's reply to init stopped after 3 of 5 bytes: 01 03 8A"},
        {"a reply to another request", kStatusReply, 10,
         "the controller answered init with a status reply: 01 08 87 02 01 00 5A 00 00 14"},
        {"no reply", {}, 1, "the controller did not answer init within 200 ms"},
        {"only noise", {0x00, 0xFF, 0x7E}, 4, "the controller did not answer init within 200 ms, only 3 bytes outside a frame came"},
        {"noise, then the reply", {0x00, 0xFF, 0x7E, 0x01, 0x03, 0x8A, 0x05, 0x6E}, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        ASSERT_TRUE(line.opened);
        line.exchange(kInit, c.reply, c.want);
        EXPECT_EQ(line.watch.firstFault(), c.fault);
    }
}

TEST(LineWatch, AGoodReplyClearsTheFaultsBeforeItAndLaterOnesAreCounted) {
    Line line;
    ASSERT_TRUE(line.opened);
    line.exchange(kStatus, {0x01, 0x08, 0x87, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 10);
    EXPECT_NE(line.watch.firstFault().find("bad checksum"), std::string::npos);
    // A retry that works: the glitch was overcome and is no cause of anything later.
    line.exchange(kStatus, kStatusReply, 10);
    EXPECT_EQ(line.watch.firstFault(), "");
    // Two faults in a row: the first is named, the second counted.
    line.exchange(kStatus, {0x01, 0x02, 0x87, 0x00}, 4);
    line.exchange(kStatus, {}, 1);
    EXPECT_EQ(line.watch.firstFault(),
              "the controller's reply to status had a bad checksum: 01 02 87 00; 1 more fault after it");
    // A command starts: what came before it is forgotten.
    line.watch.mark();
    EXPECT_EQ(line.watch.firstFault(), "");
    // The quiet-line wait after a damaged reply is no fault of its own.
    line.exchange(kInit, {0x01, 0x03, 0x8A, 0x05, 0x29}, 5);
    line.read(1, 20);
    EXPECT_EQ(line.watch.firstFault(), "the controller's reply to init had a bad checksum: 01 03 8A 05 29");
}

TEST(LineWatch, KeepsTheShutterByteOfTheLastStatusReply) {
    Line line;
    ASSERT_TRUE(line.opened);
    EXPECT_FALSE(line.watch.shutterStatus());
    line.exchange(kStatus, kStatusReply, 10);
    EXPECT_EQ(line.watch.shutterStatus(), 2u);
    // A damaged status reply says nothing of the shutter.
    line.exchange(kStatus, {0x01, 0x08, 0x87, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 10);
    EXPECT_EQ(line.watch.shutterStatus(), 2u);
}

TEST(LineWatch, TracesEveryFrameWithItsTimeDirectionAndMeaning) {
    Line line;
    ASSERT_TRUE(line.opened);
    line.exchange(kInit, kInitReply, 5);
    line.exchange(kStatus, {0x01, 0x08, 0x87, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 10);
    std::vector<std::string> lines;
    std::istringstream in(line.traced.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 25 ? l.substr(25) : "short: " + l);
    const std::vector<std::string> expected = {
        "> 01 02 0A F4                     init",
        "< 01 03 8A 05 6E                  init reply: firmware 2.5",
        "> 01 02 07 F7                     status",
        "< 01 08 87 00 01 00 00 00 00 00   bad checksum",
        "! the controller's reply to status had a bad checksum: 01 08 87 00 01 00 00 00 00 00",
    };
    ASSERT_GE(lines.size(), expected.size() + 1) << line.traced.str();
    EXPECT_EQ(lines[0].rfind("# ", 0), 0u) << "the port's opening first: " << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(expected.size())),
              expected);
    // Every line starts with the dated form of serve's other lines,
    // 2027-01-01T22:30:00.123Z, since both go to the same stream.
    std::istringstream again(line.traced.str());
    for (std::string l; std::getline(again, l);) {
        ASSERT_GE(l.size(), 25u);
        EXPECT_TRUE(l[4] == '-' && l[7] == '-' && l[10] == 'T' && l[13] == ':' && l[16] == ':' && l[19] == '.' &&
                    l[23] == 'Z' && l[24] == ' ')
            << l;
    }
}

TEST(FrameDecoder, ReadsTheLineAsTheDriversReaderDoes) {
    using rotunda::host::frames::FrameDecoder;
    using Piece = rotunda::host::frames::Piece;
    struct Case {
        const char* name;
        Bytes bytes;
        bool cutAtEnd;
        std::vector<std::pair<Piece::Kind, std::string>> pieces;
    };
    const Case cases[] = {
        {"a frame", kInit, false, {{Piece::Frame, "01 02 0A F4"}}},
        {"two frames back to back", {0x01, 0x02, 0x0A, 0xF4, 0x01, 0x02, 0x07, 0xF7}, false,
         {{Piece::Frame, "01 02 0A F4"}, {Piece::Frame, "01 02 07 F7"}}},
        {"noise before a frame", {0x00, 0xFF, 0x01, 0x02, 0x07, 0xF7}, false,
         {{Piece::Outside, "00 FF"}, {Piece::Frame, "01 02 07 F7"}}},
        {"a bad checksum", {0x01, 0x02, 0x07, 0xF6}, false, {{Piece::BadChecksum, "01 02 07 F6"}}},
        {"a length of 1, then what follows is outside", {0x01, 0x01, 0x07, 0x01, 0x02, 0x07, 0xF7}, false,
         {{Piece::BadLength, "01 01"}, {Piece::Outside, "07"}, {Piece::Frame, "01 02 07 F7"}}},
        {"a length of 15", {0x01, 0x0F}, false, {{Piece::BadLength, "01 0F"}}},
        {"the longest frame", rotunda::host::frames::build(0x8A, Bytes(12, 0x11)), false,
         {{Piece::Frame, "01 0E 8A 11 11 11 11 11 11 11 11 11 11 11 11 9C"}}},
        {"a frame cut by a pause", {0x01, 0x08, 0x87, 0x00}, true, {{Piece::Cut, "01 08 87 00"}}},
        {"noise ended by a pause", {0x55, 0x66}, true, {{Piece::Outside, "55 66"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d;
        std::vector<std::pair<Piece::Kind, std::string>> got;
        auto keep = [&] { got.emplace_back(d.piece().kind, rotunda::host::frames::hex(d.piece().bytes.data(), d.piece().size)); };
        for (const std::uint8_t b : c.bytes) {
            if (d.push(b)) keep();
        }
        if (c.cutAtEnd && d.cut()) keep();
        EXPECT_EQ(got, c.pieces);
        EXPECT_FALSE(d.inProgress() && c.cutAtEnd);
    }
}

}  // namespace
