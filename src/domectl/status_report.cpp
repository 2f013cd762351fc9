// status_report.cpp - the words of `status`.
#include "domectl/status_report.h"

#include <cmath>
#include <cstdio>

namespace rotunda::domectl {

using Json = nlohmann::ordered_json;

// Gives the bare word that statusFields stores as the shutter's JSON value and that
// shutterLiveText builds on. The return after the switch covers a value that matches no
// enumerator.
const char* shutterWord(ShutterWord s) {
    switch (s) {
        case ShutterWord::None: return "none";
        case ShutterWord::Open: return "open";
        case ShutterWord::Closed: return "closed";
        case ShutterWord::Opening: return "opening";
        case ShutterWord::Closing: return "closing";
        case ShutterWord::Between: return "neither open nor closed";
        case ShutterWord::NotKnown: return "not known";
    }
    return "not known";
}

// This numbering is not interchangeable with the one in shutterFromAlpaca: 2 means Open here but
// Opening there, and 0 and 1 differ too.
ShutterWord shutterFromStatusByte(unsigned byte) {
    switch (byte) {
        case 0: return ShutterWord::Closed;
        case 1: return ShutterWord::Opening;
        case 2: return ShutterWord::Open;
        case 3: return ShutterWord::Closing;
        case 4: return ShutterWord::Between;
        default: return ShutterWord::NotKnown;
    }
}

ShutterWord shutterFromAlpaca(int number) {
    switch (number) {
        case 0: return ShutterWord::Open;
        case 1: return ShutterWord::Closed;
        case 2: return ShutterWord::Opening;
        case 3: return ShutterWord::Closing;
        case 4: return ShutterWord::Between;
        default: return ShutterWord::NotKnown;
    }
}

// NotKnown and None need phrases of their own, since their bare words would not read well after
// "shutter "; Between gives "shutter neither open nor closed".
std::string shutterLiveText(ShutterWord s) {
    if (s == ShutterWord::NotKnown) return "shutter state not known";
    if (s == ShutterWord::None) return "no shutter control";
    return std::string("shutter ") + shutterWord(s);
}

namespace {

std::string yesNo(bool v) { return v ? "yes" : "no"; }

}  // namespace

std::vector<Field> statusFields(const DomeStatus& s) {
    std::vector<Field> fields;
    char azimuth[32];
    std::snprintf(azimuth, sizeof azimuth, "%.2f", s.azimuth);
    // JSON keeps the unrounded number while the text has two decimals, so 123.456 reads "123.46".
    // NaN, the default for an azimuth never filled in, becomes null and "not known".
    fields.push_back({"azimuth", "azimuth", std::isnan(s.azimuth) ? Json(nullptr) : Json(s.azimuth),
                      std::isnan(s.azimuth) ? std::string("not known") : std::string(azimuth)});
    fields.push_back({"moving", "moving", s.moving, yesNo(s.moving)});
    std::string shutter = shutterWord(s.shutter);
    if (s.shutter == ShutterWord::None) shutter += " (no shutter control)";
    if (s.shutter == ShutterWord::NotKnown && !s.shutterWhy.empty()) shutter += " (" + s.shutterWhy + ")";
    // The reasons added above go only into the text; the JSON value stays the plain word, so it
    // remains one of a fixed set.
    fields.push_back({"shutter", "shutter", shutterWord(s.shutter), shutter});
    std::string parked = yesNo(s.parked);
    if (!s.parkPositionSet) parked += " (no park position is set)";
    if (s.unparkedAtPark) parked += " (unparked, at the park position)";
    fields.push_back({"parked", "parked", s.parked, parked});
    // Has no label or text of its own, because the parked text already mentions a missing park
    // position.
    fields.push_back({"parkPositionSet", "", s.parkPositionSet, ""});
    fields.push_back({"atHome", "at home", s.atHome ? Json(*s.atHome) : Json(nullptr),
                      s.atHome ? yesNo(*s.atHome) : std::string("not known")});
    // Unlike atHome, which stays present as null when unknown, following and safety are left out
    // entirely when unset.
    if (s.following) fields.push_back({"following", "following", *s.following, yesNo(*s.following)});
    if (s.safety) fields.push_back({"safety", "safety", *s.safety, *s.safety});
    return fields;
}

}  // namespace rotunda::domectl
