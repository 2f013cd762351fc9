// alpaca_errors.cpp - the dome service's failures as Alpaca error numbers.
#include "alpaca/alpaca_errors.h"

#include <cstdio>

#include "plugin/driver_profile.h"

namespace rotunda::alpaca {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new Failure that has no number yet.
int errorNumber(const dome::Outcome& outcome) {
    using dome::Failure;
    switch (outcome.kind) {
        case Failure::None: return error::Ok;
        case Failure::NotImplemented: return error::NotImplemented;
        case Failure::InvalidValue: return error::InvalidValue;
        case Failure::NotConnected: return error::NotConnected;
        case Failure::InvalidWhileSlaved: return error::InvalidWhileSlaved;
        case Failure::InvalidOperation: return error::InvalidOperation;
        case Failure::StateUnknown: return error::StatusUnknown;
        case Failure::MotionFailed: return error::MotionFailed;
        case Failure::NotConfirmed: return error::NotConfirmed;
        case Failure::SlavingEnded: return error::SlavingEnded;
        // The one case that needs more than the kind: the host's own result code is translated by
        // errorNumberForHostResult.
        case Failure::DriverResult: return errorNumberForHostResult(outcome.driverResult);
    }
    // Reached when kind holds a value outside the enumerators.
    return error::Unspecified;
}

int errorNumberForHostResult(int hostResult) {
    if (hostResult == 0) return error::Ok;
    // Tested before the sum, because 215 would otherwise fit the driver range as 0x5D7.
    if (hostResult == profile::ResultNotLinked) return error::NotConnected;
    // Widened to long long so that a result near the limits of int cannot overflow. Results from 1
    // to 2815 fit; a negative one falls below DriverBase and becomes Unspecified.
    long long number = static_cast<long long>(error::DriverBase) + hostResult;
    if (number < error::DriverBase || number > error::DriverMax) return error::Unspecified;
    return static_cast<int>(number);
}

std::string errorText(int number) {
    char text[48];
    std::snprintf(text, sizeof text, "ErrorNumber 0x%X (%d)", static_cast<unsigned>(number), number);
    return text;
}

std::string failureLabel(const dome::Outcome& outcome) { return errorText(errorNumber(outcome)); }

}  // namespace rotunda::alpaca
