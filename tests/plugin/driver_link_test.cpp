// Link, identity and serial-port parameters of the driver.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/hxdome.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

namespace {

using Rig = fakes::DriverRig<HxDome>;

// Reads the texts through a table of function pointers; the lambdas capture nothing and so convert
// to them. No link is made, which is why the firmware row expects the placeholder.
TEST(Identity, FixedTexts) {
    Rig rig;
    HxDome& d = rig.make();
    struct Case {
        const char* what;
        void (*get)(HxDome&, BasicStringInterface&);
        const char* text;
    };
    const Case cases[] = {
        {"name short", [](HxDome& x, BasicStringInterface& s) { x.deviceInfoNameShort(s); }, "Rotunda II"},
        {"name long", [](HxDome& x, BasicStringInterface& s) { x.deviceInfoNameLong(s); },
         "Rotunda II Dome Control System"},
        {"description", [](HxDome& x, BasicStringInterface& s) { x.deviceInfoDetailedDescription(s); },
         "Rotunda II Dome Control System by Quillfen"},
        {"model", [](HxDome& x, BasicStringInterface& s) { x.deviceInfoModel(s); }, "Rotunda II"},
        {"driver info", [](HxDome& x, BasicStringInterface& s) { x.driverInfoDetailedInfo(s); },
         "Rotunda II plugin"},
        {"firmware before a link", [](HxDome& x, BasicStringInterface& s) { x.deviceInfoFirmwareVersion(s); },
         "Not available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::TestString s;
        // The old content shows that the text is replaced, not appended to, and the count below
        // that it is assigned exactly once.
        s.value = "old";
        c.get(d, s);
        EXPECT_EQ(s.value, c.text);
        EXPECT_EQ(s.assigns, 1);
    }
    EXPECT_DOUBLE_EQ(d.driverInfoVersion(), 1.45);
    EXPECT_EQ(rig.mutex->locks, 0);  // identity takes no lock
}

// The text is "2." followed by the reported number as it stands: 12 gives "2.12", with no carry
// into the first part. It lasts only as long as the link.
TEST(Identity, FirmwareTextFollowsTheLink) {
    struct Case {
        int firmware;
        const char* linked;
    };
    for (const Case& c : {Case{5, "2.5"}, Case{12, "2.12"}, Case{3, "2.3"}}) {
        SCOPED_TRACE(c.firmware);
        Rig rig;
        rig.controller.firmware = c.firmware;
        HxDome& d = rig.make();
        ASSERT_EQ(rig.link(), 0);
        fakes::TestString s;
        d.deviceInfoFirmwareVersion(s);
        EXPECT_EQ(s.value, c.linked);
        // Reading the text takes no lock and sends nothing.
        EXPECT_EQ(rig.mutex->locks, 1);
        EXPECT_TRUE(rig.port->writes.empty());

        // Must come after the lock check above, because ending the link takes the lock a second
        // time.
        EXPECT_EQ(d.terminateLink(), 0);
        d.deviceInfoFirmwareVersion(s);
        EXPECT_EQ(s.value, "Not available.");
    }
}

TEST(PortParameters, FixedLineSettings) {
    Rig rig;
    HxDome& d = rig.make();
    void* p = nullptr;
    d.queryAbstraction(HX_SERIAL_PORT_PARAMS2_INTERFACE_ID, &p);
    ASSERT_NE(p, nullptr);
    // The void pointer has to be cast to exactly the interface that was asked for. The driver has
    // several base classes, and a cast to another one would use the wrong address.
    auto& params = *static_cast<SerialPortParams2Interface*>(p);
    // The setters are accepted but change nothing. Each value differs from the fixed one, so a
    // setter that did store it would fail the checks below.
    params.setBaudRate(19200);
    params.setParity(SerialPortInterface::ParityEven);
    params.setDataBits(7);
    EXPECT_EQ(params.baudRate(), 9600u);
    EXPECT_TRUE(params.isBaudRateFixed());
    EXPECT_EQ(params.parity(), SerialPortInterface::ParityNone);
    EXPECT_TRUE(params.isParityFixed());
    EXPECT_EQ(params.dataBits(), 8);
    EXPECT_EQ(params.stopBits(), 1);
    EXPECT_EQ(params.flowControl(), 0);
    // The controller still opens at its own rate whatever is reported.
    ASSERT_EQ(d.establishLink(), 0);
    EXPECT_EQ(rig.port->calls.front(), "open /dev/ttyUSB0 19200 0");
}

// One way for a port name to reach the driver: the default, the store or setPortName. The two
// pointers may be null, which skips that step and differs from passing an empty string.
struct PortNameCase {
    const char* name;
    bool withStore;
    const char* stored;   // null: none stored
    const char* setTo;    // null: setPortName not called
    // Checked twice, as the name read back and as the name given to the port, so the two cannot
    // drift apart.
    std::string expected;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const PortNameCase& c, std::ostream* out) { *out << c.name; }

// 1205 characters, well past the limit of 999. It must be defined before the table below, which is
// initialized after it and keeps a pointer into this string.
const std::string longName = "/dev/" + std::string(1200, 'x');

const PortNameCase portNameCases[] = {
    {"default without a store", false, nullptr, nullptr, "/dev/ttyUSB0"},
    {"setPortName without a store changes nothing", false, nullptr, "/dev/ttyS1", "/dev/ttyUSB0"},
    {"default with an empty store", true, nullptr, nullptr, "/dev/ttyUSB0"},
    {"stored name", true, "/dev/ttyACM0", nullptr, "/dev/ttyACM0"},
    {"round trip through the store", true, nullptr, "/dev/ttyS3", "/dev/ttyS3"},
    {"new name replaces the stored one", true, "/dev/ttyACM0", "/dev/rotunda", "/dev/rotunda"},
    {"long name cut to 999 characters", true, nullptr, longName.c_str(), longName.substr(0, 999)},
};

class PortName : public ::testing::TestWithParam<PortNameCase> {};

TEST_P(PortName, ReadBackAndOpened) {
    const auto& c = GetParam();
    Rig rig;
    if (c.stored) rig.ini->set("PortName", c.stored);
    Rig::Absent absent;
    // Without a store setPortName has nowhere to keep the name, so those rows expect the default
    // again.
    absent.ini = !c.withStore;
    HxDome& d = rig.make(absent);
    if (c.setTo) d.setPortName(c.setTo);
    fakes::TestString s;
    d.portName(s);
    EXPECT_EQ(s.value, c.expected);
    EXPECT_EQ(rig.mutex->locks, 0);  // port parameters take no lock

    ASSERT_EQ(d.establishLink(), 0);
    EXPECT_EQ(rig.port->openedName, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Link, PortName, ::testing::ValuesIn(portNameCases),
                         [](const auto& info) { return fakes::caseName(info); });

// A new name neither reopens the port nor drops the link. Calling establishLink again while linked
// does open the port anew, and that is when the name is used.
TEST(PortName, SetWhileLinkedTakesEffectAtTheNextLink) {
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(d.establishLink(), 0);
    d.setPortName("/dev/ttyS9");
    EXPECT_EQ(rig.port->opens, 1);
    EXPECT_TRUE(d.isLinked());
    ASSERT_EQ(d.establishLink(), 0);
    EXPECT_EQ(rig.port->openedName, "/dev/ttyS9");
}

// --- establishLink / terminateLink -------------------------------------------

struct LinkCase {
    const char* name;
    bool serial;      // the host gave a serial service
    int openResult;   // what the port's open returns
    bool silent;      // the controller does not answer
    // What the host sees. The port's own code is not passed on: an open that returns 5 gives 200,
    // the same as having no serial service, while a silent controller gives 203.
    int result;
    bool linked;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

const LinkCase linkCases[] = {
    {"healthy controller", true, 0, false, 0, true},
    {"no serial service", false, 0, false, 200, false},
    {"port fails to open", true, 5, false, 200, false},
    {"controller does not answer", true, 0, true, 203, false},
};

class Link : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Link, ResultAndLinkedStateWithTheLockBalanced) {
    const auto& c = GetParam();
    Rig rig;
    // The port is scripted only in rows where the driver receives it.
    if (c.serial) {
        rig.port->openResult = c.openResult;
        if (c.silent) rig.respond = [](const fakes::Bytes&) { return fakes::Bytes{}; };
    }
    Rig::Absent absent;
    absent.serial = !c.serial;
    HxDome& d = rig.make(absent);

    EXPECT_EQ(d.establishLink(), c.result);
    EXPECT_EQ(d.isLinked(), c.linked);
    // One lock per establishLink, also on the paths that fail. A return that skipped the unlock
    // would show in the balance check.
    EXPECT_EQ(rig.mutex->locks, 1);
    EXPECT_EQ(rig.mutex->maxDepth, 1);
    EXPECT_TRUE(rig.mutex->balanced());

    // Ending a link that never came up also succeeds, and takes the lock once more, hence the
    // total of 2.
    EXPECT_EQ(d.terminateLink(), 0);
    EXPECT_FALSE(d.isLinked());
    EXPECT_EQ(rig.mutex->locks, 2);
    EXPECT_TRUE(rig.mutex->balanced());
}

INSTANTIATE_TEST_SUITE_P(Link, Link, ::testing::ValuesIn(linkCases),
                         [](const auto& info) { return fakes::caseName(info); });

// The failure is reported by the result alone; isLinked still answers true from the first link. A
// host that looks only at isLinked would miss the failed attempt.
TEST(Link, FailedRelinkKeepsTheLinkedState) {
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(d.establishLink(), 0);
    rig.port->openResult = 1;
    EXPECT_EQ(d.establishLink(), 200);
    EXPECT_TRUE(d.isLinked());
}

TEST(Link, TerminateSendsTheExitCommandOnlyWhenConnected) {
    Rig rig;
    HxDome& d = rig.make();
    // The first call runs before a link exists: it reports success without writing to the port or
    // closing it.
    EXPECT_EQ(d.terminateLink(), 0);
    EXPECT_TRUE(rig.port->writes.empty());
    EXPECT_EQ(rig.port->closes, 0);

    ASSERT_EQ(rig.link(), 0);
    EXPECT_EQ(d.terminateLink(), 0);
    // The exit frame follows the usual checksum rule: 03 + 06 + 04 = 0D, so F3. The port is closed
    // as well.
    EXPECT_EQ(rig.frames(), std::vector<std::string>{"01 03 06 04 F3"});
    EXPECT_FALSE(rig.port->isOpenNow());
    EXPECT_TRUE(rig.mutex->balanced());
}

TEST(Link, WithoutAMutexNothingIsLocked) {
    Rig rig;
    Rig::Absent absent;
    absent.mutex = true;
    HxDome& d = rig.make(absent);
    EXPECT_EQ(d.establishLink(), 0);
    EXPECT_TRUE(d.isLinked());
    EXPECT_EQ(d.terminateLink(), 0);
}

// A mutex whose unlock is checked while an exception passes through.
class ThrowingPort : public fakes::ScriptedSerialPort {
public:
    // Throws from inside establishLink, at a point where the driver already holds the lock.
    int open(const char*, const std::uint64_t&, const Parity&, void*) override { throw std::runtime_error("gone"); }
};

TEST(Link, LockIsReleasedWhenAnExceptionPassesThrough) {
    auto* port = new ThrowingPort;
    auto* mutex = new fakes::CountingMutex;
    // Built without the rig so that the port can be the throwing one. The driver owns both
    // services and deletes them at the end of the scope, so the checks below can still use the
    // mutex.
    HxDome d("", 0, port, nullptr, nullptr, nullptr, nullptr, mutex, nullptr);
    EXPECT_THROW(d.establishLink(), std::runtime_error);
    EXPECT_EQ(mutex->locks, 1);
    EXPECT_TRUE(mutex->balanced());
    EXPECT_FALSE(d.isLinked());
}

}  // namespace
