// The line and the lifecycle: wire pacing, descriptors and thread on stop,
// the link, the frame log, option checks and the rotunda-sim front end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim_fixture.h"

extern char** environ;

namespace simtest {
namespace {

// ------------------------------------------------------------------ pacing

// At 19200 baud a byte takes 10 bits = 520.83 us; a request counts only when
// its last byte would have arrived, and each reply byte leaves one byte time
// after the one before. An exchange therefore takes at least
// (request + reply bytes) byte times. Only the lower bound is checked.
struct PacingCase {
    const char* name;
    Bytes request;
    std::size_t replySize;
};

const PacingCase kPacingCases[] = {
    {"Status", {0x01, 0x02, 0x07, 0xF7}, 10},
    {"Init", {0x01, 0x02, 0x0A, 0xF4}, 5},
    {"Goto", {0x01, 0x05, 0x05, 0x01, 0x00, 0xB4, 0x41}, 4},
};

class PacingTest : public SimFixture, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(PacingTest, ExchangeTakesItsWireTime) {
    const PacingCase& c = GetParam();
    Options o;  // pacing on by default
    boot(o);
    const double byteSeconds = 10.0 / 19200.0;
    const double wire = static_cast<double>(c.request.size() + c.replySize) * byteSeconds;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        ASSERT_TRUE(client->send(c.request));
        const Bytes r = client->read(c.replySize);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        ASSERT_EQ(r.size(), c.replySize);
        EXPECT_GE(took, wire) << "took " << took * 1000 << " ms, the wire needs " << wire * 1000 << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, PacingTest, ::testing::ValuesIn(kPacingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------- adapter

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The adapter's latency timer holds the reply back: nothing reaches the
// client until the latency has passed since the first held byte, and then
// everything held comes as one packet. Latencies are long here, so that
// the bounds hold on a loaded machine.
TEST(SimulatorAdapter, TheLatencyTimerHoldsTheReplyAndHandsItOnWhole) {
    struct Case {
        const char* name;
        bool pacing;
        unsigned latencyMs;
    };
    for (const Case c : {Case{"paced", true, 120}, Case{"unpaced", false, 80}}) {
        SCOPED_TRACE(c.name);
        Options o = fastOptions();
        o.pacing = c.pacing;
        o.adapterLatencyMs = c.latencyMs;
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        PtyClient client(sim.slavePath());
        for (int i = 0; i < 2; ++i) {
            const auto sent = Clock::now();
            ASSERT_TRUE(client.send(frame(0x07)));
            const auto pieces = client.readPieces(10);
            ASSERT_EQ(pieces.size(), 1u) << "the reply is one packet";
            EXPECT_EQ(pieces[0].bytes, 10u);
            // The first byte leaves the wire after the request and itself.
            const double wireMs = c.pacing ? 5 * 10.0 / 19200 * 1e3 : 0.0;
            EXPECT_GE(msBetween(sent, pieces[0].at), c.latencyMs + wireMs - 0.5);
        }
    }
}

// A packet holds the bytes that came off the wire within the latency of
// its first one, however late the simulator's thread gets to sending it:
// with 40 paced bytes and a 13 ms timer, the 25th leaves the wire 12.5 ms
// after the first and the 26th 13.02 ms after it, 21 us after the timer.
TEST(SimulatorAdapter, APacketHoldsWhatCameWithinTheLatency) {
    Options o = fastOptions();
    o.pacing = true;
    o.adapterLatencyMs = 13;
    o.noiseBytes = 30;
    o.faults[static_cast<std::size_t>(FaultKind::Noise)] = FaultRule{0.0, 0, 1};
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    PtyClient client(sim.slavePath());
    ASSERT_TRUE(client.send(frame(0x07)));
    const auto pieces = client.readPieces(40, 3000ms);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].bytes, 25u);
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.bytes;
    EXPECT_EQ(total, 40u);
}

// A full buffer goes on at once; what follows waits for the next timer.
TEST(SimulatorAdapter, AFullBufferGoesAtOnce) {
    Options o = fastOptions();
    o.adapterLatencyMs = 250;
    o.adapterBufferBytes = 62;
    o.noiseBytes = 60;
    o.faults[static_cast<std::size_t>(FaultKind::Noise)] = FaultRule{0.0, 0, 1};
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    PtyClient client(sim.slavePath());
    const auto sent = Clock::now();
    ASSERT_TRUE(client.send(frame(0x07)));
    const auto pieces = client.readPieces(70, 3000ms);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].bytes, 62u);
    EXPECT_EQ(pieces[1].bytes, 8u);
    EXPECT_LT(msBetween(sent, pieces[0].at), 200.0) << "a full buffer does not wait for the timer";
    // Measured from the send, which no late wake-up of this reader can
    // shorten: the rest waits for the timer started by its first byte.
    EXPECT_GE(msBetween(sent, pieces[1].at), 250.0 - 0.5) << "the rest waits for the next timer";
}

// --------------------------------------------------------------- lifecycle

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(SimulatorLifecycle, StopJoinsAndLeavesNoDescriptor) {
    TempDir dir;
    const std::size_t before = openDescriptors();
    {
        Options o = fastOptions();
        o.link = dir.file("dome");
        o.logPath = dir.file("frames.log");
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        EXPECT_TRUE(sim.running());
        {
            PtyClient client(sim.slavePath());
            Status s;
            ASSERT_TRUE(client.status(s));
            // A motion still under way when the simulator stops.
            ASSERT_TRUE(client.send(frame(0x05, {0x01, 0x01, 0x00})));
        }
        sim.stop();
        EXPECT_FALSE(sim.running());
        EXPECT_FALSE(std::filesystem::is_symlink(o.link)) << "the link is removed on stop";
        sim.stop();  // a second stop does nothing
        EXPECT_EQ(openDescriptors(), before);

        // And it starts again on a fresh pty.
        ASSERT_TRUE(sim.start());
        PtyClient client(sim.slavePath());
        Status s;
        EXPECT_TRUE(client.status(s));
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SimulatorLifecycle, NeverStartedIsHarmless) {
    Simulator sim;
    EXPECT_FALSE(sim.running());
    EXPECT_EQ(sim.slavePath(), "");
    EXPECT_EQ(sim.stats().framesIn, 0u);
    sim.stop();
}

TEST(SimulatorLifecycle, LinkPointsAtTheSlave) {
    TempDir dir;
    Options o = fastOptions();
    o.link = dir.file("dome");
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    EXPECT_EQ(sim.slavePath(), o.link);
    ASSERT_TRUE(std::filesystem::is_symlink(o.link));
    const std::string target = std::filesystem::read_symlink(o.link).string();
    EXPECT_EQ(target, sim.state().slavePath);
    EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;
    PtyClient client(o.link);
    Status s;
    EXPECT_TRUE(client.status(s));
}

TEST(SimulatorLifecycle, RefusesToReplaceARegularFile) {
    TempDir dir;
    Options o = fastOptions();
    o.link = dir.file("dome");
    std::ofstream(o.link) << "keep me";
    Simulator sim(o);
    std::string error;
    EXPECT_FALSE(sim.start(&error));
    EXPECT_NE(error.find("not a symlink"), std::string::npos) << error;
    std::ifstream in(o.link);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

struct BadOption {
    const char* name;
    void (*change)(Options&);
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const BadOption& c, std::ostream* out) { *out << c.name; }

const BadOption kBadOptions[] = {
    {"NoEncoderTicks", [](Options& o) { o.encoderTicks = 0; }},
    {"EncoderTooFine", [](Options& o) { o.encoderTicks = 65536; }},
    {"NoTicksPerRev", [](Options& o) { o.ticksPerRev = 0; }},
    {"SensorOffTheEncoder", [](Options& o) { o.homeRaw = o.encoderTicks; }},
    {"StartOffTheEncoder", [](Options& o) { o.startRaw = o.encoderTicks; }},
    {"StandingStill", [](Options& o) { o.degreesPerSecond = 0.0; }},
    {"NegativeShutterTime", [](Options& o) { o.shutterSeconds = -1.0; }},
    {"FirmwareBeyondAByte", [](Options& o) { o.firmware = 256; }},
    {"RateAboveOne", [](Options& o) { o.faults[0].rate = 1.5; }},
    {"NoBaud", [](Options& o) { o.baud = 0; }},
    {"AdapterLatencyBeyondItsTimer", [](Options& o) { o.adapterLatencyMs = 256; }},
    {"AdapterWithoutBuffer", [](Options& o) { o.adapterBufferBytes = 0; }},
};

class BadOptionTest : public ::testing::TestWithParam<BadOption> {};

TEST_P(BadOptionTest, StartRefuses) {
    Options o = fastOptions();
    GetParam().change(o);
    const std::size_t before = openDescriptors();
    Simulator sim(o);
    std::string error;
    EXPECT_FALSE(sim.start(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(sim.running());
    EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Options, BadOptionTest, ::testing::ValuesIn(kBadOptions),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------------------- log

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SimulatorLog, EveryFrameInHexWithDirectionAndTime) {
    TempDir dir;
    Options o = fastOptions();
    o.logPath = dir.file("frames.log");
    o.faults[static_cast<std::size_t>(FaultKind::Noise)] = FaultRule{0.0, 1, 1};
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    {
        PtyClient client(sim.slavePath());
        Status s;
        ASSERT_TRUE(client.status(s));
        ASSERT_TRUE(client.send(frame(0x07)));
        EXPECT_EQ(client.read(13).size(), 13u);
    }
    sim.stop();
    const std::string log = slurp(o.logPath);
    EXPECT_NE(log.find("> 01 02 07 F7\n"), std::string::npos) << log;
    EXPECT_NE(log.find("< 01 08 87 00 01 00 00 00 00 70\n"), std::string::npos) << log;
    EXPECT_NE(log.find("01 08 87 00 01 00 00 00 00 70 ; noise 3\n"), std::string::npos) << log;
    // Each frame line starts with seconds since start.
    std::istringstream lines(log);
    std::string line;
    int frames = 0;
    while (std::getline(lines, line)) {
        double t = -1;
        char dir = 0;
        std::istringstream fields(line);
        fields >> t >> dir;
        EXPECT_GE(t, 0.0) << line;
        if (dir == '>' || dir == '<') ++frames;
    }
    EXPECT_EQ(frames, 4);
}

// Late replies within and past a reader's timeout, mixed: every third late
// reply is the longer one, and the log says which delay each got.
TEST(SimulatorLog, EveryNthLateReplyIsTheLongerOne) {
    TempDir dir;
    Options o = fastOptions();
    o.logPath = dir.file("frames.log");
    o.lateMs = 5;
    o.lateLongMs = 40;
    o.lateLongEvery = 3;
    o.faults[static_cast<std::size_t>(FaultKind::Late)] = FaultRule{1.0, 0, 0};
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    {
        PtyClient client(sim.slavePath());
        for (int i = 0; i < 6; ++i) {
            Status s;
            ASSERT_TRUE(client.status(s)) << i;
        }
    }
    sim.stop();
    std::istringstream lines(slurp(o.logPath));
    std::string line;
    std::string delays;
    while (std::getline(lines, line)) {
        if (line.find(" < ") == std::string::npos) continue;
        delays += line.find("; late 40 ms") != std::string::npos  ? "L"
                  : line.find("; late 5 ms") != std::string::npos ? "s"
                                                                  : "?";
    }
    EXPECT_EQ(delays, "ssLssL");
}

// ------------------------------------------------------------ command line

struct Spawned {
    pid_t pid = -1;
    int out = -1;
};

Spawned spawnSim(const std::vector<std::string>& args) {
    Spawned s;
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
    std::vector<std::string> all{ROTUNDA_SIM_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&s.pid, ROTUNDA_SIM_BIN, &actions, nullptr, argv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFd[1]);
    s.out = pipeFd[0];
    return s;
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SimulatorCommandLine, PrintsTheLinkServesAndStopsOnSigterm) {
    TempDir dir;
    const std::string link = dir.file("dome");
    Spawned p = spawnSim({"--no-pacing", "--firmware", "7", "--link", link, "--fault", "checksum:after=1,count=1"});
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(readLine(p.out), link) << "the path is printed once the port is served";
    {
        PtyClient client(link);
        ASSERT_TRUE(client.ok());
        const Bytes init = client.exchange({0x01, 0x02, 0x0A, 0xF4});
        ASSERT_EQ(init.size(), 5u);
        EXPECT_EQ(init[3], 7);
        ASSERT_TRUE(client.send(frame(0x07)));
        const Bytes bad = client.read(10);
        ASSERT_EQ(bad.size(), 10u);
        EXPECT_FALSE(sumsToZero(bad)) << "the --fault trigger strikes the second reply";
    }
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(p.pid), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    ::close(p.out);
}

TEST(SimulatorCommandLine, TakesTheAdapterLatency) {
    TempDir dir;
    const std::string link = dir.file("dome");
    Spawned p = spawnSim({"--no-pacing", "--adapter-latency-ms", "150", "--link", link});
    ASSERT_GT(p.pid, 0);
    ASSERT_EQ(readLine(p.out), link);
    {
        PtyClient client(link);
        ASSERT_TRUE(client.ok());
        const auto sent = Clock::now();
        ASSERT_TRUE(client.send({0x01, 0x02, 0x0A, 0xF4}));
        const auto pieces = client.readPieces(5);
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_GE(msBetween(sent, pieces[0].at), 150.0 - 0.5);
    }
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(p.pid), 0);
    ::close(p.out);
}

TEST(SimulatorCommandLine, RejectsAnUnknownFault) {
    Spawned p = spawnSim({"--fault", "gremlins:rate=0.5"});
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(readLine(p.out), "");
    EXPECT_EQ(waitExit(p.pid), 2);
    ::close(p.out);
}

}  // namespace
}  // namespace simtest
