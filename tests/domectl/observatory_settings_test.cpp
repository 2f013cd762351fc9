// domectl's own settings ([Slaving], [Safety], [Park]): the reader's state
// for each kind of text, what slaving and safety refuse to start with, and
// the built program's `settings` and `set` on a real file.
#include "domectl/observatory_settings.h"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "support/temp_folder.h"

namespace {

using rotunda::host::IniDocument;
using rotunda::domectl::ObservatoryValue;
using rotunda::host::parseIni;
using rotunda::domectl::readObservatorySettings;

// Each row parses its own small settings text, reads every setting from it and checks just the one
// named by its key. The three states are kept apart: a key that is absent gives Default with the
// built-in number, a readable one gives Stored, and text that is no number or lies out of range
// gives Unreadable with a reason.
TEST(ObservatorySettingsReader, EachValueWithItsState) {
    using State = ObservatoryValue<double>::State;
    struct Case {
        const char* file;
        const char* key;  // "Section.Key"
        State state;
        // Compared only when the state is Default or Stored; the 0 in the Unreadable rows is a
        // filler that no check looks at.
        double value;       // Default / Stored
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
        // The map holds pointers into s, so both live for one pass of the loop only. A key used in
        // a row must also be listed here.
        const std::map<std::string, const ObservatoryValue<double>*> byName = {
            {"Slaving.Tolerance", &s.slaving.tolerance},
            {"Slaving.PollInterval", &s.slaving.pollInterval},
            {"Slaving.GiveUpAfter", &s.slaving.giveUpAfter},
            {"Slaving.MountNorth", &s.slaving.mountNorth},
            {"Safety.PollInterval", &s.safety.pollInterval},
            {"Safety.UnsafeAfterUnreadable", &s.safety.unsafeAfterUnreadable},
            {"Safety.ClientWatchdog", &s.safety.clientWatchdog},
        };
        // at() throws for a key that the map lacks, so a misspelt row fails the test instead of
        // checking some other setting.
        const ObservatoryValue<double>& v = *byName.at(c.key);
        EXPECT_EQ(v.state, c.state) << v.why;
        if (c.state != State::Unreadable) {
            EXPECT_DOUBLE_EQ(v.value, c.value);
        } else {
            // The row gives only a part of the reason, so "out of range" matches whatever limits
            // follow it. An Unreadable row with an empty why would match any reason.
            EXPECT_NE(v.why.find(c.why), std::string::npos) << v.why;
            EXPECT_FALSE(v.usable());
        }
    }
}

// Three documents are read in turn: an empty one, one with good values and one with bad values.
// The states are named through ObservatoryValue<int> whatever the setting holds, as only the state
// is compared there.
TEST(ObservatorySettingsReader, AddressesFlagsAndLatitude) {
    const auto none = readObservatorySettings(IniDocument{});
    EXPECT_EQ(none.slaving.telescope.state, ObservatoryValue<int>::Default);
    EXPECT_FALSE(none.slaving.telescope.value);
    EXPECT_FALSE(none.slaving.latitude.value);
    EXPECT_FALSE(none.safety.parkWhenUnsafe.value);
    EXPECT_FALSE(none.park.closeOnPark.value);
    EXPECT_FALSE(none.park.openOnUnpark.value);

    // The address scope.local:32323/1 splits into host, port 32323 and device number 1, while the
    // monitor's address has no slash part and gets device number 0. The flags are written as 1,
    // true and 0 to cover more than one spelling.
    const auto set = readObservatorySettings(parseIni(
        "[Slaving]\nTelescope = scope.local:32323/1\nLatitude = -33.5\n[Safety]\nMonitor = 127.0.0.1:11112\n"
        "ParkWhenUnsafe = 1\n[Park]\nCloseOnPark = true\nOpenOnUnpark = 0\n"));
    // An ASSERT, because the next lines dereference the value and must not run when no address was
    // read.
    ASSERT_TRUE(set.slaving.telescope.value);
    EXPECT_EQ(set.slaving.telescope.value->host, "scope.local");
    EXPECT_EQ(set.slaving.telescope.value->port, 32323);
    EXPECT_EQ(set.slaving.telescope.value->deviceNumber, 1);
    EXPECT_EQ(set.slaving.latitude.value, -33.5);
    ASSERT_TRUE(set.safety.monitor.value);
    EXPECT_EQ(set.safety.monitor.value->deviceNumber, 0);
    EXPECT_TRUE(set.safety.parkWhenUnsafe.value);
    EXPECT_TRUE(set.park.closeOnPark.value);
    // A stored 0 and an absent key both give false, so only the state shows that the user's choice
    // was read.
    EXPECT_EQ(set.park.openOnUnpark.state, ObservatoryValue<bool>::Stored);
    EXPECT_FALSE(set.park.openOnUnpark.value);

    // An empty address is "none", stored as such; a bad one is unreadable.
    const auto bad = readObservatorySettings(parseIni(
        "[Slaving]\nTelescope = scope.local\nLatitude = 91\n[Safety]\nMonitor =\n[Park]\nCloseOnPark = maybe\n"));
    // The address without a port, the latitude of 91 and the flag "maybe" are all present but not
    // usable; they must not fall back silently to Default.
    EXPECT_EQ(bad.slaving.telescope.state, ObservatoryValue<int>::Unreadable);
    EXPECT_NE(bad.slaving.telescope.why.find("port is missing"), std::string::npos) << bad.slaving.telescope.why;
    EXPECT_EQ(bad.slaving.latitude.state, ObservatoryValue<int>::Unreadable);
    EXPECT_EQ(bad.safety.monitor.state, ObservatoryValue<int>::Stored);
    EXPECT_FALSE(bad.safety.monitor.value);
    EXPECT_EQ(bad.park.closeOnPark.state, ObservatoryValue<int>::Unreadable);
    // Only CloseOnPark adds a problem. OpenOnUnpark is absent from this text, and a default is no
    // problem.
    EXPECT_EQ(bad.park.problems().size(), 1u);
}

// Each row is built to have at most one thing wrong, so that a single expected text is enough.
// With a telescope set, a mount offset needs a DomeRadius: MountEast = 0.5 alone is refused and
// passes once the radius is 2.5. MountUp = 2 and GemOffset = 0.6 would each fit in that radius,
// but together they make 2.6 and are refused.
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
        // The settings are a temporary that ends with this statement; p is a copy of the list and
        // outlives it.
        const auto p = readObservatorySettings(parseIni(c.file)).slaving.problems();
        // An empty problem text means that slaving must accept the file. p.front() in the message
        // is evaluated only when the check fails, which is when p has an element.
        if (!*c.problem) {
            EXPECT_TRUE(p.empty()) << p.front();
        } else {
            // The count is asserted first because front() on an empty list is undefined. It also
            // catches a second, unexpected problem that the text search alone would miss.
            ASSERT_EQ(p.size(), 1u);
            EXPECT_NE(p.front().find(c.problem), std::string::npos) << p.front();
        }
    }
}

struct ProgramRun {
    // Stays -1 for a program that did not exit by itself, such as one ended by a signal, so it
    // equals no real exit code.
    int rc = -1;
    std::string out, err;
};

class ObservatorySettingsProgram : public ::testing::Test {
protected:
    // Must be declared before settings, whose initializer calls dir.file(). Each test gets a
    // fixture of its own, and with it a folder of its own.
    rotunda::test::TempFolder dir{"observatory"};
    std::string settings = dir.file("settings.ini");

    // The arguments go to the shell unquoted, so "set A=1 B=2" arrives as three words. Each run
    // overwrites the files out and err of the run before; their text is therefore read into the
    // result at once. Input comes from /dev/null, so a read ends immediately instead of waiting
    // for a terminal.
    ProgramRun domectl(const std::string& args) {
        const std::string cmd = std::string(DOMECTL_FILE) + " --settings " + settings + " " + args + " </dev/null >" +
                                dir.file("out") + " 2>" + dir.file("err");
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rotunda::test::readFile(dir.file("out")),
                rotunda::test::readFile(dir.file("err"))};
    }
};

TEST_F(ObservatorySettingsProgram, SettingsShowsTheSectionsAfterTheDriversWithTheirStates) {
    rotunda::test::writeFile(settings,
                             "[RotundaII]\nNbTicksPerRev = 400\n[Slaving]\nTelescope = 127.0.0.1:11111/0\n"
                             "Tolerance = wide\n[Safety]\nClientWatchdog = 300\n");
    const ProgramRun text = domectl("settings");
    ASSERT_EQ(text.rc, 0) << text.err;
    // The newlines on both sides make each search match a whole header line, not the same word
    // inside a value.
    const auto driver = text.out.find("[RotundaII]"), slaving = text.out.find("\n[Slaving]\n"),
               safety = text.out.find("\n[Safety]\n"), park = text.out.find("\n[Park]\n");
    // npos is the largest size_t, so without this check a missing [Slaving] would still pass the
    // first comparison below.
    ASSERT_NE(slaving, std::string::npos) << text.out;
    EXPECT_LT(driver, slaving);
    EXPECT_LT(slaving, safety);
    EXPECT_LT(safety, park);
    // The newline at the end pins the whole line: a stored value carries no suffix, while a
    // default ends in "(default)" and an unreadable one in its reason.
    EXPECT_NE(text.out.find("\nTelescope = 127.0.0.1:11111/0\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nTolerance = wide (unreadable: not a number)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nClientWatchdog = 300\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nGiveUpAfter = 10 (default)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nMonitor = (none)\n"), std::string::npos) << text.out;

    const ProgramRun json = domectl("--json settings");
    ASSERT_EQ(json.rc, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    // The driver's keys stay under "settings" and domectl's own go under "observatory", by section
    // and key.
    EXPECT_EQ(j["settings"]["NbTicksPerRev"], 400);
    EXPECT_EQ(j["observatory"]["Slaving"]["Telescope"], "127.0.0.1:11111/0");
    // An unreadable value appears as the text from the file, and its reason stands apart under the
    // joined name "Slaving.Tolerance".
    EXPECT_EQ(j["observatory"]["Slaving"]["Tolerance"], "wide");
    EXPECT_EQ(j["observatory"]["Safety"]["ClientWatchdog"], 300.0);
    EXPECT_EQ(j["observatory"]["Safety"]["Monitor"], nullptr);
    EXPECT_EQ(j["observatory"]["Park"]["CloseOnPark"], false);
    EXPECT_EQ(j["observatoryUnreadable"]["Slaving.Tolerance"], "Slaving.Tolerance = wide: not a number");
    // A list of the names whose value came from no file: GiveUpAfter is in it, ClientWatchdog =
    // 300 was stored and must not be.
    const auto& defaults = j["observatoryDefaults"];
    EXPECT_NE(std::find(defaults.begin(), defaults.end(), "Slaving.GiveUpAfter"), defaults.end());
    EXPECT_EQ(std::find(defaults.begin(), defaults.end(), "Safety.ClientWatchdog"), defaults.end());
}

TEST_F(ObservatorySettingsProgram, SetStoresAllOrNothingAndLeavesTheDriversSectionAlone) {
    // Starts with a comment and ends with a key that domectl does not own, so a rewrite that
    // dropped or reordered anything would show in the byte comparisons below.
    const std::string before = "# my dome\n[RotundaII]\nNbTicksPerRev = 400\nPortName = /dev/ttyUSB3\n";
    rotunda::test::writeFile(settings, before);

    // The first row pairs a good Tolerance with a bad Telescope: if values were stored one by one,
    // the 1.5 would reach the file before the refusal. The other rows each break one rule about
    // range, owner, name or form.
    struct Refused {
        const char* args;
        const char* says;
    } refused[] = {
        {"set Slaving.Tolerance=1.5 Slaving.Telescope=nowhere", "Slaving.Telescope = nowhere"},
        {"set Slaving.Tolerance=100", "out of range"},
        {"set RotundaII.NbTicksPerRev=1", "is the driver's"},
        {"set Slaving.Colour=red", "is not one of domectl's settings"},
        {"set Tolerance=1", "is not one of domectl's settings"},
        {"set Slaving.Tolerance", "is not SECTION.KEY=VALUE"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.args);
        const ProgramRun run = domectl(r.args);
        EXPECT_EQ(run.rc, 2) << run.out << run.err;
        // Both outputs are searched together, so the test does not fix which of them carries the
        // refusal.
        EXPECT_NE((run.out + run.err).find(r.says), std::string::npos) << run.out << run.err;
        EXPECT_EQ(rotunda::test::readFile(settings), before);
    }

    const ProgramRun ok = domectl("set Slaving.Telescope=127.0.0.1:11111/2 Slaving.Tolerance=1.5 Park.CloseOnPark=1");
    ASSERT_EQ(ok.rc, 0) << ok.err;
    EXPECT_NE(ok.out.find("Slaving.Tolerance = 1.5"), std::string::npos) << ok.out;
    const std::string after = rotunda::test::readFile(settings);
    // The driver's lines as they were, the comment kept, the new sections added.
    EXPECT_EQ(after.rfind(before, 0), 0u) << after;
    // Reads the result back through the reader, so the test depends on the stored values and not
    // on how the new lines are laid out.
    const auto s = readObservatorySettings(parseIni(after));
    EXPECT_EQ(s.slaving.telescope.value->deviceNumber, 2);
    EXPECT_EQ(s.slaving.tolerance.value, 1.5);
    EXPECT_TRUE(s.park.closeOnPark.value);
    // One replace, the previous file kept as the last good copy.
    EXPECT_EQ(rotunda::test::readFile(settings + ".bak"), before);

    // An empty address removes the device.
    ASSERT_EQ(domectl("set Slaving.Telescope=").rc, 0);
    // Read anew from the file after the second set. The telescope is Stored without a value, not
    // Default, and the Tolerance from the earlier set is untouched.
    const auto cleared = readObservatorySettings(parseIni(rotunda::test::readFile(settings)));
    EXPECT_EQ(cleared.slaving.telescope.state, ObservatoryValue<int>::Stored);
    EXPECT_FALSE(cleared.slaving.telescope.value);
    EXPECT_EQ(cleared.slaving.tolerance.value, 1.5);
}

}  // namespace
