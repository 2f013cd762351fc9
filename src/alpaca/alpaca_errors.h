// alpaca_errors.h - the Alpaca error numbers, and the one place where the
// dome service's failures (dome/outcome.h) become them.
//
//   NotImplemented 0x400, InvalidValue 0x401, NotConnected 0x407,
//   InvalidWhileSlaved 0x409, InvalidOperation 0x40B; the dome's own
//   findings in the driver range below the host codes: StateUnknown 0x510,
//   MotionFailed 0x511, NotConfirmed 0x512, SlavingEnded 0x513; a failed
//   driver call with host result r: NotConnected for the driver's "not
//   linked" (215), else 0x500 + r while that stays within 0x500..0xFFF,
//   else Unspecified (0x4FF).
#pragma once

#include <string>

#include "dome/outcome.h"

namespace rotunda::alpaca {

namespace error {
constexpr int Ok = 0;
constexpr int NotImplemented = 0x400;
constexpr int InvalidValue = 0x401;
constexpr int NotConnected = 0x407;
constexpr int InvalidWhileSlaved = 0x409;
constexpr int InvalidOperation = 0x40B;
constexpr int ActionNotImplemented = 0x40C;
constexpr int Unspecified = 0x4FF;
constexpr int DriverBase = 0x500;
// The dome's own findings, in the driver range below the host codes.
constexpr int StatusUnknown = 0x510;
constexpr int MotionFailed = 0x511;
constexpr int NotConfirmed = 0x512;
constexpr int SlavingEnded = 0x513;
constexpr int DriverMax = 0xFFF;
}  // namespace error

// The error number of an outcome: 0 when it is ok.
int errorNumber(const dome::Outcome& outcome);

// The error number of a host result code: 215 -> NotConnected, other r ->
// 0x500 + r while that stays within 0x500..0xFFF, else Unspecified.
int errorNumberForHostResult(int hostResult);

// "ErrorNumber 0x5CE (1486)", as a client sees it.
std::string errorText(int number);

// An outcome's error number in words, for the head of a log line of the
// served dome.
std::string failureLabel(const dome::Outcome& outcome);

}  // namespace rotunda::alpaca
