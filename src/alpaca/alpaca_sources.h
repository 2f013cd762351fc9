// alpaca_sources.h - the telescope and the safety monitor as Alpaca devices:
// the dome's sources (dome/sources.h) read through an AlpacaClient each.
//
// The telescope's read takes altitude, azimuth, sideofpier, declination,
// rightascension, siderealtime and slewing, in that order, and stops at the
// first member that cannot be read, or whose number lies outside what it
// measures (altitude and declination -90..90, azimuth 0..360, the hours
// 0..24); its problem names the device and the member. The monitor's read
// is issafe. Every problem is printable (alpaca/alpaca_client.h).
#pragma once

#include <memory>

#include "dome/dome_geometry.h"
#include "dome/sources.h"

namespace rotunda::alpaca {

class AlpacaSources : public dome::SourceMaker {
public:
    std::unique_ptr<dome::TelescopeSource> telescope(const dome::DeviceAddress& address,
                                                     const dome::ReadDeadlines& deadlines) const override;
    std::unique_ptr<dome::SafetySource> safetyMonitor(const dome::DeviceAddress& address,
                                                      const dome::ReadDeadlines& deadlines) const override;
};

// The pier side for a telescope's `sideofpier` value: 0 East, 1 West, -1
// (and anything else) Unknown.
dome::PierSide pierSideFromAlpaca(int sideOfPier);

}  // namespace rotunda::alpaca
