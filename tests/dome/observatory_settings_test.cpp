// The observatory's own settings ([Slaving], [Safety], [Park]): the
// reader's state for each kind of text, and what slaving and safety refuse
// to start with.
#include "dome/observatory_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using rotunda::host::IniDocument;
using rotunda::dome::ObservatoryValue;
using rotunda::host::parseIni;
using rotunda::dome::readObservatorySettings;

// Each row parses one small settings text, picks one number out of the result by its name and
// checks the state first, since the state decides whether the value or the reason is compared.
TEST(ObservatorySettingsReader, EachValueWithItsState) {
    using State = ObservatoryValue<double>::State;
    struct Case {
        const char* file;
        // Has to be one of the names in the map below; a row with another name makes at() throw,
        // which fails the test.
        const char* key;  // "Section.Key"
        State state;
        // Not compared for an Unreadable row, so the 0 written there is only a filler.
        double value;       // Default / Stored
        // Matched as a substring, so a row may give just the telling part, such as "out of range".
        // An empty text here would match every reason and check nothing in an Unreadable row.
        const char* why;    // Unreadable: part of the reason
    } cases[] = {
        {"", "Slaving.Tolerance", State::Default, 2, ""},
        {"", "Slaving.PollInterval", State::Default, 1, ""},
        {"", "Slaving.GiveUpAfter", State::Default, 10, ""},
        {"", "Safety.PollInterval", State::Default, 5, ""},
        {"", "Safety.UnsafeAfterUnreadable", State::Default, 60, ""},
        {"", "Safety.ClientWatchdog", State::Default, 0, ""},
        {"[Slaving]\nTolerance = 1.5\n", "Slaving.Tolerance", State::Stored, 1.5, ""},
        {"[Slaving]\nMountNorth = -0.4\n", "Slaving.MountNorth", State::Stored, -0.4, ""},
        {"[Safety]\nClientWatchdog = 600\n", "Safety.ClientWatchdog", State::Stored, 600, ""},
        {"[Slaving]\nTolerance = abc\n", "Slaving.Tolerance", State::Unreadable, 0, "Slaving.Tolerance = abc: not a number"},
        {"[Slaving]\nTolerance = 0\n", "Slaving.Tolerance", State::Unreadable, 0, "out of range: 0.1 to 45 degrees"},
        {"[Slaving]\nTolerance = nan\n", "Slaving.Tolerance", State::Unreadable, 0, "not a number"},
        {"[Slaving]\nTolerance =\n", "Slaving.Tolerance", State::Unreadable, 0, "not a number"},
        {"[Safety]\nPollInterval = 0.1\n", "Safety.PollInterval", State::Unreadable, 0, "out of range"},
        {"[Safety]\nClientWatchdog = -5\n", "Safety.ClientWatchdog", State::Unreadable, 0, "out of range"},
        // The driver's section and another section's key of the same name
        // are not read as these.
        {"[RotundaII]\nTolerance = 9\n[Safety]\nPollInterval = 7\n", "Slaving.PollInterval", State::Default, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in \"" + c.file + "\"");
        const auto s = readObservatorySettings(parseIni(c.file));
        // The map holds pointers into s, so s has to outlive it; both are made anew for each row.
        // A further setting needs its entry here before a row can name it.
        const std::map<std::string, const ObservatoryValue<double>*> byName = {
            {"Slaving.Tolerance", &s.slaving.tolerance},
            {"Slaving.PollInterval", &s.slaving.pollInterval},
            {"Slaving.GiveUpAfter", &s.slaving.giveUpAfter},
            {"Slaving.MountNorth", &s.slaving.mountNorth},
            {"Safety.PollInterval", &s.safety.pollInterval},
            {"Safety.UnsafeAfterUnreadable", &s.safety.unsafeAfterUnreadable},
            {"Safety.ClientWatchdog", &s.safety.clientWatchdog},
        };
        const ObservatoryValue<double>& v = *byName.at(c.key);
        EXPECT_EQ(v.state, c.state) << v.why;
        // Default and Stored both carry a value to use: with no Tolerance line the value is 2,
        // with "Tolerance = 1.5" it is 1.5.
        if (c.state != State::Unreadable) {
            EXPECT_DOUBLE_EQ(v.value, c.value);
        } else {
            EXPECT_NE(v.why.find(c.why), std::string::npos) << v.why;
            EXPECT_FALSE(v.usable());
        }
    }
}

TEST(ObservatorySettingsReader, AddressesFlagsAndLatitude) {
    // An empty document leaves the addresses and the latitude without a value and the flags off.
    const auto none = readObservatorySettings(IniDocument{});
    // The int only serves to name the state; the setting itself holds an address.
    EXPECT_EQ(none.slaving.telescope.state, ObservatoryValue<int>::Default);
    EXPECT_FALSE(none.slaving.telescope.value);
    EXPECT_FALSE(none.slaving.latitude.value);
    EXPECT_FALSE(none.safety.parkWhenUnsafe.value);
    EXPECT_FALSE(none.park.closeOnPark.value);
    EXPECT_FALSE(none.park.openOnUnpark.value);

    const auto set = readObservatorySettings(parseIni(
        "[Slaving]\nTelescope = scope.local:32323/1\nLatitude = -33.5\n[Safety]\nMonitor = 127.0.0.1:11112\n"
        "ParkWhenUnsafe = 1\n[Park]\nCloseOnPark = true\nOpenOnUnpark = 0\n"));
    // An ASSERT, because the lines after it reach through the value and must not run when there is
    // none.
    ASSERT_TRUE(set.slaving.telescope.value);
    EXPECT_EQ(set.slaving.telescope.value->host, "scope.local");
    EXPECT_EQ(set.slaving.telescope.value->port, 32323);
    EXPECT_EQ(set.slaving.telescope.value->deviceNumber, 1);
    EXPECT_EQ(set.slaving.latitude.value, -33.5);
    ASSERT_TRUE(set.safety.monitor.value);
    // The monitor's address has no "/n" at its end, so the device number falls to 0, while "/1" on
    // the telescope gave 1.
    EXPECT_EQ(set.safety.monitor.value->deviceNumber, 0);
    EXPECT_TRUE(set.safety.parkWhenUnsafe.value);
    EXPECT_TRUE(set.park.closeOnPark.value);
    // A stored 0 and a missing key both give false; only the state tells them apart.
    EXPECT_EQ(set.park.openOnUnpark.state, ObservatoryValue<bool>::Stored);
    EXPECT_FALSE(set.park.openOnUnpark.value);

    // An empty address is "none", stored as such; a bad one is unreadable.
    const auto bad = readObservatorySettings(parseIni(
        "[Slaving]\nTelescope = scope.local\nLatitude = 91\n[Safety]\nMonitor =\n[Park]\nCloseOnPark = maybe\n"));
    EXPECT_EQ(bad.slaving.telescope.state, ObservatoryValue<int>::Unreadable);
    EXPECT_NE(bad.slaving.telescope.why.find("port is missing"), std::string::npos) << bad.slaving.telescope.why;
    // 91 reads well as a number, so it is the range of a latitude that refuses it.
    EXPECT_EQ(bad.slaving.latitude.state, ObservatoryValue<int>::Unreadable);
    EXPECT_EQ(bad.safety.monitor.state, ObservatoryValue<int>::Stored);
    EXPECT_FALSE(bad.safety.monitor.value);
    EXPECT_EQ(bad.park.closeOnPark.state, ObservatoryValue<int>::Unreadable);
    // Only "maybe" counts: OpenOnUnpark is missing here, and a default is no problem.
    EXPECT_EQ(bad.park.problems().size(), 1u);
}

// Asks the slaving section alone for its problems. A telescope is always needed, the dome's radius
// only once a mount offset is given. In the row with MountUp 2 and GemOffset 0.6, each is below
// the radius of 2.5, but together they reach 2.6. A bad address yields one problem, not a second
// one for a telescope that is not set.
TEST(ObservatorySettingsReader, WhatSlavingRefusesToStartWith) {
    struct Case {
        const char* file;
        const char* problem;  // part of the one expected problem; "" for none
    } cases[] = {
        {"", "no telescope is set"},
        {"[Slaving]\nTelescope = s:1/0\n", ""},
        {"[Slaving]\nTelescope = s:1/0\nTolerance = x\n", "Slaving.Tolerance = x: not a number"},
        {"[Slaving]\nTelescope = s:1/0\nMountEast = 0.5\n", "Slaving.DomeRadius is not"},
        {"[Slaving]\nTelescope = s:1/0\nMountEast = 0.5\nDomeRadius = 2.5\n", ""},
        {"[Slaving]\nTelescope = s:1/0\nMountUp = 2\nGemOffset = 0.6\nDomeRadius = 2.5\n", "outside the dome"},
        {"[Slaving]\nTelescope = s\n", "not a device address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto p = readObservatorySettings(parseIni(c.file)).slaving.problems();
        if (!*c.problem) {
            // The message is built only when the check fails, so front() is not called on an empty
            // list.
            EXPECT_TRUE(p.empty()) << p.front();
        } else {
            // Exactly one, so that a fault is not reported twice; the ASSERT also keeps front()
            // off an empty list, and ends the whole test, later rows included.
            ASSERT_EQ(p.size(), 1u);
            EXPECT_NE(p.front().find(c.problem), std::string::npos) << p.front();
        }
    }
}

}  // namespace
