// The words domectl's commands take and tell: status's states, configure's
// names for the dialog's controls.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "domectl/command_table.h"
#include "domectl/status_report.h"

namespace {

using namespace rotunda::domectl;

std::string textOf(const std::vector<Field>& fields, const std::string& key) {
    for (const Field& f : fields) {
        if (f.key == key) return f.text;
    }
    return "(none)";
}

nlohmann::ordered_json jsonOf(const std::vector<Field>& fields, const std::string& key) {
    for (const Field& f : fields) {
        if (f.key == key) return f.value;
    }
    return "(none)";
}

// The controller's shutter byte and the served ShutterStatus number read in
// the same words; a byte or number that means nothing known is not known.
TEST(StatusWords, TheShutterFromTheControllerAndFromAServerInOneVocabulary) {
    struct Case {
        unsigned byte;
        int alpaca;
        const char* word;
    };
    const Case cases[] = {
        {0, 1, "closed"},
        {1, 2, "opening"},
        {2, 0, "open"},
        {3, 3, "closing"},
        {4, 4, "neither open nor closed"},
        {9, 7, "not known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_STREQ(shutterWord(shutterFromStatusByte(c.byte)), c.word);
        EXPECT_STREQ(shutterWord(shutterFromAlpaca(c.alpaca)), c.word);
    }
}

// Each state as text and as JSON: the same word, never a completion test.
TEST(StatusWords, StatesReadTheSameAsTextAndJson) {
    struct Case {
        const char* name;
        DomeStatus status;
        const char* key;
        std::string text;
        nlohmann::ordered_json json;
    };
    DomeStatus parkedAtZero;
    parkedAtZero.azimuth = 0;
    parkedAtZero.parked = true;
    DomeStatus away;  // at 120 with the park position at 0: not parked
    away.azimuth = 120;
    DomeStatus unparked;
    unparked.azimuth = 0;
    unparked.unparkedAtPark = true;
    DomeStatus noPark;
    noPark.parkPositionSet = false;
    DomeStatus noShutter;
    noShutter.shutter = ShutterWord::None;
    DomeStatus unknownShutter;
    unknownShutter.shutter = ShutterWord::NotKnown;
    unknownShutter.shutterWhy = "the controller reports 9";
    DomeStatus opening;
    opening.shutter = ShutterWord::Opening;
    opening.moving = true;
    DomeStatus home;
    home.atHome = true;
    DomeStatus noAzimuth;
    noAzimuth.azimuth = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"parked", parkedAtZero, "parked", "yes", true},
        {"at 120, park at 0", away, "parked", "no", false},
        {"unparked where it parked", unparked, "parked", "no (unparked, at the park position)", false},
        {"no park position", noPark, "parked", "no (no park position is set)", false},
        {"no shutter control", noShutter, "shutter", "none (no shutter control)", "none"},
        {"a shutter byte of no meaning", unknownShutter, "shutter", "not known (the controller reports 9)",
         "not known"},
        {"opening", opening, "shutter", "opening", "opening"},
        {"opening moves", opening, "moving", "yes", true},
        {"at home", home, "atHome", "yes", true},
        {"at home not known", DomeStatus{}, "atHome", "not known", nullptr},
        {"azimuth not known", noAzimuth, "azimuth", "not known", nullptr},
        {"azimuth", away, "azimuth", "120.00", 120.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Field> fields = statusFields(c.status);
        EXPECT_EQ(textOf(fields, c.key), c.text);
        EXPECT_EQ(jsonOf(fields, c.key), c.json);
        for (const Field& f : fields) {
            EXPECT_EQ(f.text.find("complete"), std::string::npos) << f.key << ": " << f.text;
        }
    }
}

// configure takes a control by its name or its readable name, and a name
// the dialog does not have is refused with the nearest one and the list.
TEST(ConfigureNames, ReadableNamesAndTheNearestOneOnATypo) {
    const CommandContext context(dialogFileBeside(ROTUNDA_PLUGIN_FILE));
    ASSERT_EQ(context.dialog().problem, "");
    struct Case {
        const char* given;
        const char* control;  // the control it names; null: refused
        const char* says;     // in the refusal
    };
    const Case cases[] = {
        {"home-position=10", "homePosition", nullptr},
        {"homePosition=10", "homePosition", nullptr},
        {"park-position=0", "parkPosition", nullptr},
        {"shutter-control=0", "hasShutterCtrl", nullptr},
        {"roll-off-roof=1", "isRoolOffRoof", nullptr},
        {"parked-charging=1", "ParkedCharging", nullptr},
        {"ticks-per-rev=500", "ticksPerRev", nullptr},
        {"homePositon=10", nullptr, "did you mean home-position (homePosition)?"},
        {"home-postion=10", nullptr, "did you mean home-position (homePosition)?"},
        {"parkposition=3", nullptr, "did you mean park-position (parkPosition)?"},
        {"flux-capacitor=1", nullptr, "The controls are: ticks-per-rev (ticksPerRev), home-position (homePosition)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const ParsedCommand p = parseCommand({"configure", c.given}, context, false);
        if (c.control) {
            EXPECT_EQ(p.error, "");
            ASSERT_EQ(p.args.assignments.size(), 1u);
            EXPECT_EQ(p.args.assignments[0].first, c.control);
        } else {
            EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
            EXPECT_NE(p.error.find("the dialog has no control"), std::string::npos) << p.error;
        }
    }
    // Far from every name: no guess.
    EXPECT_EQ(parseCommand({"configure", "flux-capacitor=1"}, context, false).error.find("did you mean"),
              std::string::npos);
    // The help lists both names.
    EXPECT_NE(commandHelp(*findCommand("configure", false), context, false).find("homePosition, home-position"),
              std::string::npos);
}

}  // namespace
