// follow_command.h - what slaving is made of in domectl: the follower's
// settings from domectl's own [Slaving] section, for `domectl serve` (the
// slaved member) and `domectl follow` (CommandSession::follow, in the
// foreground) alike.
#pragma once

#include <optional>

#include "dome/device_address.h"
#include "dome/follower.h"
#include "domectl/observatory_settings.h"

namespace rotunda::domectl {

// The follower's settings from the [Slaving] section; a telescope or a
// tolerance given on the command line stands instead of the stored one.
// Not configured when no telescope is stored or given; no settings, with
// the reasons, when a value needed cannot be used.
dome::SlavingSetup slavingSetup(const SlavingSettings& stored,
                                  const std::optional<dome::DeviceAddress>& telescope = std::nullopt,
                                  std::optional<double> tolerance = std::nullopt);

}  // namespace rotunda::domectl
