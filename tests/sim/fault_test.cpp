// Every fault kind as the client sees it, with a fixed seed; rates and
// triggers are deterministic.
#include <unistd.h>

#include <functional>

#include "sim_fixture.h"

namespace simtest {
namespace {

// These tests boot a simulator with one or more fault rules set, send it raw requests over a pty
// and compare the bytes and counters that come back. A rule gives a rate, a number of chances to
// let through and a number of strikes; all but one of the tests set the rate to 0 and use the
// trigger alone. The fixture's sim and client are shared state, so boot must run before either is
// used. Damaged replies are read as raw bytes, and the simulator's own fault counter is then
// compared with what the client saw.
constexpr std::size_t kStatusSize = 10;

// The size is checked first, so a short or empty buffer gives false and the iterators never pass
// its end. The length byte 0x08 counts what follows it, so 2 + 8 makes the ten bytes of a whole
// reply.
bool isCleanStatus(const Bytes& b, std::size_t at) {
    if (b.size() < at + kStatusSize) return false;
    const Bytes f(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + kStatusSize));
    return f[0] == 0x01 && f[1] == 0x08 && f[2] == 0x87 && sumsToZero(f);
}

class FaultFixture : public SimFixture {
protected:
    // Waits (polling the counts) until the simulator has taken `frames`
    // requests and finished `replies` replies, then reads every byte it wrote.
    Bytes drain(std::uint64_t frames, std::uint64_t replies) {
        const auto deadline = Clock::now() + 5000ms;
        Stats st = sim->stats();
        // Both counts are needed: a request can be taken long before its reply is finished, as
        // with a late one, and a silenced request never adds a reply. After five seconds the loop
        // gives up and the checks below report the shortfall.
        while ((st.framesIn < frames || st.repliesDone < replies) && Clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            st = sim->stats();
        }
        EXPECT_EQ(st.framesIn, frames);
        EXPECT_EQ(st.repliesDone, replies);
        // The byte count comes from the simulator, so the caller need not know how long a damaged
        // reply is.
        const Bytes got = client->read(st.bytesOut);
        EXPECT_EQ(got.size(), st.bytesOut);
        return got;
    }

    std::uint64_t faultsTotal() const {
        std::uint64_t n = 0;
        for (std::uint64_t f : sim->stats().faults) n += f;
        return n;
    }
};

// ------------------------------------------------------ one reply, each kind

struct FaultCase {
    const char* name;
    FaultKind kind;
    std::uint64_t replies;  // replies that reach the line out of two requests
    // Gets every byte that came before the final ten, which is nothing at all for a silenced
    // reply.
    std::function<void(const Bytes& first)> check;
};

const FaultCase kFaultCases[] = {
    {"Noise", FaultKind::Noise, 2,
     [](const Bytes& f) {
         // A failed ASSERT leaves only this lambda; the test that called it goes on to its counter
         // checks.
         ASSERT_EQ(f.size(), 3 + kStatusSize);
         for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(f[i], 0x01) << "noise byte " << i << " is a start byte";
         EXPECT_TRUE(isCleanStatus(f, 3)) << "the reply after the noise is intact";
     }},
    {"BadChecksum", FaultKind::BadChecksum, 2,
     [](const Bytes& f) {
         ASSERT_EQ(f.size(), kStatusSize);
         EXPECT_EQ(f[1], 0x08);
         EXPECT_EQ(f[2], 0x87);
         EXPECT_FALSE(sumsToZero(f));
     }},
    {"WrongCommand", FaultKind::WrongCommand, 2,
     [](const Bytes& f) {
         ASSERT_EQ(f.size(), kStatusSize);
         EXPECT_TRUE(sumsToZero(f)) << "a wrong command byte is sealed with a valid checksum";
         EXPECT_NE(f[2], 0x87);
         // The altered command stays within the range 0x83 to 0x8D, so with its valid checksum
         // only a comparison with the request gives it away.
         EXPECT_GE(f[2], 0x83);
         EXPECT_LE(f[2], 0x8D);
     }},
    {"BadLength", FaultKind::BadLength, 2,
     [](const Bytes& f) {
         ASSERT_EQ(f.size(), kStatusSize);
         EXPECT_EQ(f[0], 0x01);
         // Only the announced length is out of range; ten bytes still arrive.
         EXPECT_TRUE(f[1] < 2 || f[1] > 14) << "length " << int(f[1]);
         EXPECT_EQ(f[2], 0x87);
     }},
    {"Truncated", FaultKind::Truncated, 2,
     [](const Bytes& f) {
         ASSERT_GE(f.size(), 2u);
         ASSERT_LT(f.size(), kStatusSize);
         EXPECT_EQ(f[0], 0x01);
         EXPECT_EQ(f[1], 0x08) << "the length byte still announces the whole reply";
     }},
    {"Silence", FaultKind::Silence, 1, [](const Bytes& f) { EXPECT_TRUE(f.empty()); }},
    {"Late", FaultKind::Late, 2, [](const Bytes& f) { EXPECT_TRUE(isCleanStatus(f, 0)); }},
};

class FaultKindTest : public FaultFixture, public ::testing::WithParamInterface<FaultCase> {};

// Both requests go out before anything is read, and the split is made from the end: the last ten
// bytes must be the clean second reply, and whatever precedes them belongs to the first. With
// three noise bytes, 23 bytes arrive and the first part is 13.
TEST_P(FaultKindTest, NextReplyOnlyIsDamaged) {
    const FaultCase& c = GetParam();
    Options o = fastOptions();
    o.seed = 42;
    o.lateMs = 300;
    // Rate 0 rules out chance; the trigger lets none through and strikes once, so only the first
    // reply is hit.
    o.faults[static_cast<std::size_t>(c.kind)] = FaultRule{0.0, 0, 1};
    boot(o);

    const auto t0 = Clock::now();
    ASSERT_TRUE(client->send(frame(0x07)));
    ASSERT_TRUE(client->send(frame(0x07)));
    const Bytes all = drain(2, c.replies);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // Guards the unsigned subtraction below, which would wrap round if fewer than ten bytes had
    // come.
    ASSERT_GE(all.size(), kStatusSize);
    const std::size_t firstSize = all.size() - kStatusSize;
    EXPECT_TRUE(isCleanStatus(all, firstSize)) << "the reply after the fault is clean";
    c.check(Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(firstSize)));
    EXPECT_EQ(sim->stats().fault(c.kind), 1u);
    // The total over all kinds shows that no other fault struck as well.
    EXPECT_EQ(faultsTotal(), 1u);
    if (c.kind == FaultKind::Late) {
        // Matches the 300 ms set in lateMs. Only a lower bound is checked, since a loaded machine
        // can make the exchange longer.
        EXPECT_GE(took, 0.3);
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultKindTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A long burst, so that a start byte among the noise could not hide.
TEST_F(FaultFixture, NoiseNeverHoldsAStartByte) {
    Options o = fastOptions();
    // If the noise were drawn evenly from all 256 values, 2000 bytes would miss 0x01 only about
    // once in 2500 runs.
    o.noiseBytes = 2000;
    o.faults[static_cast<std::size_t>(FaultKind::Noise)] = FaultRule{0.0, 0, 1};
    boot(o);
    ASSERT_TRUE(client->send(frame(0x07)));
    const Bytes r = client->read(2000 + kStatusSize);
    ASSERT_EQ(r.size(), 2000 + kStatusSize);
    EXPECT_EQ(std::count(r.begin(), r.begin() + 2000, std::uint8_t{0x01}), 0);
    EXPECT_TRUE(isCleanStatus(r, 2000));
}

// ------------------------------------------------------- rates and triggers

// Which of `n` status replies came with a bad checksum.
std::vector<bool> checksumPattern(PtyClient& client, int n) {
    std::vector<bool> bad;
    for (int i = 0; i < n; ++i) {
        if (!client.send(frame(0x07))) break;
        // Each reply is read before the next request is sent, so entry i belongs to request i. A
        // failed send ends the loop and leaves the pattern shorter than n.
        const Bytes r = client.read(kStatusSize);
        EXPECT_EQ(r.size(), kStatusSize);
        bad.push_back(!sumsToZero(r));
    }
    return bad;
}

class FaultRateTest : public FaultFixture {
protected:
    // Each call starts a new simulator, so the random sequence and the trigger counts begin afresh
    // and two runs can be compared.
    std::vector<bool> run(std::uint32_t seed, const FaultRule& rule, int n) {
        client.reset();
        sim.reset();
        Options o = fastOptions();
        o.seed = seed;
        o.faults[static_cast<std::size_t>(FaultKind::BadChecksum)] = rule;
        boot(o);
        std::vector<bool> bad = checksumPattern(*client, n);
        std::uint64_t count = 0;
        for (bool b : bad) count += b;
        // Ties the two views together: the strikes the simulator counted must equal the bad
        // checksums the client received.
        EXPECT_EQ(sim->stats().fault(FaultKind::BadChecksum), count);
        return bad;
    }
};

TEST_F(FaultRateTest, SameSeedSameReplies) {
    const FaultRule rule{0.3, 0, 0};
    const std::vector<bool> a = run(7, rule, 40);
    const std::vector<bool> b = run(7, rule, 40);
    const std::vector<bool> other = run(8, rule, 40);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other) << "another seed strikes other replies";
    const auto hits = std::count(a.begin(), a.end(), true);
    // With no hits, or nothing but hits, equal patterns would say little about the seed.
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, 40);
}

TEST_F(FaultRateTest, TriggerAfterFramesStrikesTheNextCount) {
    // Three replies pass, the fourth and fifth are struck, and the rule is then spent.
    const std::vector<bool> bad = run(1, FaultRule{0.0, 3, 2}, 7);
    EXPECT_EQ(bad, (std::vector<bool>{false, false, false, true, true, false, false}));
}

TEST_F(FaultFixture, FaultSetAtRunTimeCountsFromThen) {
    boot(fastOptions());
    Status s;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->status(s));
    // Five replies have already gone out. Were they counted, the one reply to let through would be
    // used up and the very next request would be struck.
    sim->setFault(FaultKind::Noise, FaultRule{0.0, 1, 1});
    ASSERT_TRUE(client->status(s)) << "the first request after the change is let through";
    ASSERT_TRUE(client->send(frame(0x07)));
    const Bytes r = client->read(3 + kStatusSize);
    ASSERT_EQ(r.size(), 3 + kStatusSize);
    EXPECT_TRUE(isCleanStatus(r, 3));
    ASSERT_TRUE(client->status(s));
    EXPECT_EQ(sim->stats().fault(FaultKind::Noise), 1u);
}

// ------------------------------------------------------------ homing error

TEST_F(FaultFixture, HomingErrorStopsHalfWayWithStatusFive) {
    Options o = fastOptions();
    o.startRaw = 400;
    o.faults[static_cast<std::size_t>(FaultKind::HomeError)] = FaultRule{0.0, 0, 1};
    boot(o);
    Status s;
    // The rule lets nothing through, yet these replies do not use it up; it waits for a homing.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->status(s)) << "other replies are not touched";
        EXPECT_EQ(s.az, 1);
    }
    ack({0x01, 0x02, 0x04, 0xFA});
    s = waitAtRest();
    EXPECT_EQ(s.az, 5);
    EXPECT_EQ(s.position, 300u) << "stopped half way, counter not zeroed";
    // The dome ran 300 ticks from its start at 400, so the raw position is 700 while the counter
    // reads 300.
    EXPECT_EQ(sim->state().rawPosition, 700u);
    EXPECT_EQ(sim->stats().fault(FaultKind::HomeError), 1u);

    // The single strike is spent, so the same command now runs to the sensor and zeroes the
    // counter.
    ack({0x01, 0x02, 0x04, 0xFA});
    s = waitAtRest();
    EXPECT_EQ(s.az, 4) << "the next homing succeeds";
    EXPECT_EQ(s.position, 0u);
    EXPECT_EQ(sim->state().rawPosition, 0u);
}

// ----------------------------------------------------------------- hang-up

TEST_F(FaultFixture, HangUpComesBackAtTheSameLink) {
    TempDir dir;
    Options o = fastOptions();
    o.link = dir.file("dome");
    o.hangupMs = 200;
    // The first request is answered, and the second brings the hang-up.
    o.faults[static_cast<std::size_t>(FaultKind::HangUp)] = FaultRule{0.0, 1, 1};
    boot(o);
    EXPECT_EQ(sim->slavePath(), o.link);
    Status s;
    ASSERT_TRUE(client->status(s));
    ASSERT_TRUE(client->send(frame(0x07)));
    EXPECT_TRUE(client->waitHangUp()) << "the client's side must see the hang-up";
    EXPECT_EQ(sim->stats().fault(FaultKind::HangUp), 1u);
    // While the port is away the link is gone (its old pts name may be handed
    // to another program's pty); the link is looked at before the state, so a
    // link seen with the port still down is a fault.
    const bool linkSeen = std::filesystem::is_symlink(o.link);
    // If the port came back between the two looks, portUp is already true and the check passes.
    EXPECT_FALSE(linkSeen && !sim->state().portUp) << "the link outlived the port";
    client.reset();

    // Reopen the same path until the port is back.
    bool back = false;
    const auto deadline = Clock::now() + 5000ms;
    while (!back && Clock::now() < deadline) {
        // Each attempt opens the path anew, because the link may be absent or point to a different
        // pty by then. A full status exchange, not just a successful open, proves that the port is
        // served.
        auto again = std::make_unique<PtyClient>(o.link);
        if (again->ok() && again->status(s)) {
            back = true;
            client = std::move(again);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(back) << "the link never worked again";
    const State st = sim->state();
    EXPECT_TRUE(st.portUp);
    // One opening at boot and one after the hang-up.
    EXPECT_EQ(sim->stats().portsOpened, 2u);
    char target[256] = {};
    // readlink adds no terminator; the zeroed array and the byte held back provide it.
    ASSERT_GT(::readlink(o.link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), st.slavePath);
    EXPECT_EQ(s.az, 1);
}

}  // namespace
}  // namespace simtest
