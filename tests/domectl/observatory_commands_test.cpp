// The observatory's own settings in the built program: `settings` shows
// them after the driver's, with their states, and `set` stores them all or
// nothing on a real file.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "dome/observatory_settings.h"
#include "support/temp_folder.h"

namespace {

using rotunda::dome::ObservatoryValue;
using rotunda::dome::readObservatorySettings;
using rotunda::host::parseIni;

// rc stays outside the range of real exit codes, at -1, when the program did not end by itself,
// for example when a signal killed it.
struct ProgramRun {
    int rc = -1;
    std::string out, err;
};

class ObservatorySettingsProgram : public ::testing::Test {
protected:
    // Must come before settings, whose initialiser takes its path from this folder.
    rotunda::test::TempFolder dir{"observatory"};
    std::string settings = dir.file("settings.ini");

    // Runs the built program through the shell and collects its output from two files, which the
    // next run overwrites. The arguments and paths are not quoted: the shell splits args at
    // spaces, so no single value may hold a space or a character special to the shell. Input comes
    // from /dev/null, so the program cannot hang waiting for an answer.
    ProgramRun domectl(const std::string& args) {
        const std::string cmd = std::string(DOMECTL_FILE) + " --settings " + settings + " " + args + " </dev/null >" +
                                dir.file("out") + " 2>" + dir.file("err");
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rotunda::test::readFile(dir.file("out")),
                rotunda::test::readFile(dir.file("err"))};
    }
};

TEST_F(ObservatorySettingsProgram, SettingsShowsTheSectionsAfterTheDriversWithTheirStates) {
    // One file with every state to be shown: values that are stored, one that cannot be read, and
    // keys left out, which fall back to a default or to none.
    rotunda::test::writeFile(settings,
                             "[RotundaII]\nNbTicksPerRev = 400\n[Slaving]\nTelescope = 127.0.0.1:11111/0\n"
                             "Tolerance = wide\n[Safety]\nClientWatchdog = 300\n");
    const ProgramRun text = domectl("settings");
    ASSERT_EQ(text.rc, 0) << text.err;
    const auto driver = text.out.find("[RotundaII]"), slaving = text.out.find("\n[Slaving]\n"),
               safety = text.out.find("\n[Safety]\n"), park = text.out.find("\n[Park]\n");
    ASSERT_NE(slaving, std::string::npos) << text.out;
    EXPECT_LT(driver, slaving);
    EXPECT_LT(slaving, safety);
    EXPECT_LT(safety, park);
    // The line breaks on both sides make this a match of the whole line, so a stored value must
    // appear without any remark after it.
    EXPECT_NE(text.out.find("\nTelescope = 127.0.0.1:11111/0\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nTolerance = wide (unreadable: not a number)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nClientWatchdog = 300\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nGiveUpAfter = 10 (default)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nMonitor = (none)\n"), std::string::npos) << text.out;

    // The same file as JSON, where values keep their types: numbers for the readable ones, the raw
    // text for the unreadable tolerance, null for a device not set.
    const ProgramRun json = domectl("--json settings");
    ASSERT_EQ(json.rc, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["settings"]["NbTicksPerRev"], 400);
    EXPECT_EQ(j["observatory"]["Slaving"]["Telescope"], "127.0.0.1:11111/0");
    EXPECT_EQ(j["observatory"]["Slaving"]["Tolerance"], "wide");
    EXPECT_EQ(j["observatory"]["Safety"]["ClientWatchdog"], 300.0);
    EXPECT_EQ(j["observatory"]["Safety"]["Monitor"], nullptr);
    EXPECT_EQ(j["observatory"]["Park"]["CloseOnPark"], false);
    EXPECT_EQ(j["observatoryUnreadable"]["Slaving.Tolerance"], "Slaving.Tolerance = wide: not a number");
    const auto& defaults = j["observatoryDefaults"];
    // Only values that were not stored are listed here, by section and key, so the stored
    // ClientWatchdog must be absent.
    EXPECT_NE(std::find(defaults.begin(), defaults.end(), "Slaving.GiveUpAfter"), defaults.end());
    EXPECT_EQ(std::find(defaults.begin(), defaults.end(), "Safety.ClientWatchdog"), defaults.end());
}

TEST_F(ObservatorySettingsProgram, SetStoresAllOrNothingAndLeavesTheDriversSectionAlone) {
    const std::string before = "# my dome\n[RotundaII]\nNbTicksPerRev = 400\nPortName = /dev/ttyUSB3\n";
    rotunda::test::writeFile(settings, before);

    // The first row is the one that proves all or nothing: its tolerance is good and comes first,
    // yet it must not be stored, because the address after it is refused.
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
        // The two outputs are searched together, so the test does not fix which of them carries
        // the message.
        EXPECT_NE((run.out + run.err).find(r.says), std::string::npos) << run.out << run.err;
        EXPECT_EQ(rotunda::test::readFile(settings), before);
    }

    const ProgramRun ok = domectl("set Slaving.Telescope=127.0.0.1:11111/2 Slaving.Tolerance=1.5 Park.CloseOnPark=1");
    ASSERT_EQ(ok.rc, 0) << ok.err;
    EXPECT_NE(ok.out.find("Slaving.Tolerance = 1.5"), std::string::npos) << ok.out;
    const std::string after = rotunda::test::readFile(settings);
    // The driver's lines as they were, the comment kept, the new sections added.
    EXPECT_EQ(after.rfind(before, 0), 0u) << after;
    const auto s = readObservatorySettings(parseIni(after));
    // The number after the slash in the address, 2, is the device number.
    EXPECT_EQ(s.slaving.telescope.value->deviceNumber, 2);
    EXPECT_EQ(s.slaving.tolerance.value, 1.5);
    EXPECT_TRUE(s.park.closeOnPark.value);
    // One replace, the previous file kept as the last good copy.
    EXPECT_EQ(rotunda::test::readFile(settings + ".bak"), before);

    // An empty address removes the device.
    ASSERT_EQ(domectl("set Slaving.Telescope=").rc, 0);
    const auto cleared = readObservatorySettings(parseIni(rotunda::test::readFile(settings)));
    // An emptied address still counts as stored, only without a value, which keeps it apart from a
    // key that was never set. The tolerance next to it must survive the change.
    EXPECT_EQ(cleared.slaving.telescope.state, ObservatoryValue<int>::Stored);
    EXPECT_FALSE(cleared.slaving.telescope.value);
    EXPECT_EQ(cleared.slaving.tolerance.value, 1.5);
}

}  // namespace
