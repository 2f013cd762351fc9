// outcome.cpp - the failures of the dome service in words.
#include "dome/outcome.h"

#include "plugin/driver_profile.h"

namespace rotunda::dome {

// Puts failure kinds and driver result codes into words and builds failed outcomes stamped with
// the current time. A value outside the enum falls past the switch to "failure".
const char* failureName(Failure kind) {
    switch (kind) {
        case Failure::None: return "done";
        case Failure::NotImplemented: return "not implemented";
        case Failure::InvalidValue: return "invalid value";
        case Failure::NotConnected: return "not connected";
        case Failure::InvalidWhileSlaved: return "invalid while slaved";
        case Failure::InvalidOperation: return "invalid now";
        case Failure::StateUnknown: return "state not known";
        case Failure::MotionFailed: return "motion failed";
        case Failure::NotConfirmed: return "outcome not known yet";
        case Failure::SlavingEnded: return "slaving ended";
        case Failure::DriverResult: return "driver failure";
    }
    return "failure";
}

// The time is taken here, so call it when the failure is found; passing None gives an outcome
// whose ok() is true.
Outcome Outcome::failure(Failure kind, std::string text) {
    Outcome o;
    o.kind = kind;
    o.message = std::move(text);
    o.when = WallClock::now();
    return o;
}

// Keeps the text as given, without adding the code to it.
Outcome Outcome::driverFailure(int hostResult, std::string text) {
    Outcome o = failure(Failure::DriverResult, std::move(text));
    o.driverResult = hostResult;
    return o;
}

// A null from the profile means it has no words for this code.
std::string hostResultMeaning(int hostResult) {
    if (const char* meaning = profile::resultMeaning(hostResult)) return meaning;
    return "an unknown failure";
}

// A code without a meaning still shows its number, ending in "an unknown failure".
std::string hostResultMessage(int hostResult) {
    return "driver error " + std::to_string(hostResult) + ": " + hostResultMeaning(hostResult);
}

}  // namespace rotunda::dome
