// observatory_setup.h - the observatory's [Slaving], [Safety] and [Park]
// settings put to work: the follower's settings, the safety watch's, the
// safety monitor asked where no server runs, and the safety line of a
// status from the state file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dome/device_address.h"
#include "dome/follower.h"
#include "dome/observatory_settings.h"
#include "dome/safety_watch.h"
#include "dome/sources.h"

namespace rotunda::dome {

// The follower's settings from the [Slaving] section; a telescope or a
// tolerance given by the front end (the command line) stands instead of the
// stored one. Not configured when no telescope is stored or given; no
// settings, with the reasons, when a value needed cannot be used.
SlavingSetup slavingSetup(const SlavingSettings& stored, const std::optional<DeviceAddress>& telescope = std::nullopt,
                          std::optional<double> tolerance = std::nullopt);

// What the safety watch watches, from the settings; `problems` gets why it
// cannot (an unreadable value is never replaced by its default). Empty when
// nothing of it is configured (no monitor, no watchdog, no close on park).
std::optional<SafetyConfig> safetyConfigFor(const ObservatorySettings& s, const std::string& settingsPath,
                                            std::vector<std::string>& problems);

// Whether the settings configure anything the status safety line tells of
// (a monitor or a client watchdog).
bool safetyConfigured(const ObservatorySettings& s);

// Asks the configured safety monitor once, directly (for a front end that
// runs where no safety watch does): empty when it says safe, otherwise why
// opening is refused ("the safety monitor says unsafe", "... cannot be
// read: why"). Empty too when no monitor is configured.
std::string askMonitorBeforeOpening(const ObservatorySettings& s, const SourceMaker& sources);

// The status line's text after "safety: " from the state file beside the
// settings file, at `now`.
std::string safetyStatusFromFile(const std::string& settingsPath, std::chrono::system_clock::time_point now);

}  // namespace rotunda::dome
