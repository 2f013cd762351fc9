// sources.h - the devices the observatory reads besides the dome: the
// telescope the dome follows and the safety monitor that may close it.
//
// The dome reaches them through these interfaces; a front end that speaks
// their protocol makes them (alpaca/alpaca_sources.h). Every read BLOCKS
// the calling thread until it has its answer or its deadlines have passed:
// never read a source on a server's IO thread, nor while holding the
// driver's gate.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "dome/device_address.h"
#include "dome/dome_geometry.h"

namespace rotunda::dome {

// How long one read of a source may take: the connection (a name lookup
// included), and the whole request.
struct ReadDeadlines {
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds requestTimeout{3000};
};

// A value read from a source, or why there is none.
template <class T>
struct Reading {
    std::optional<T> value;
    std::string problem;  // when there is no value: why, naming the device

    bool ok() const { return value.has_value(); }
};

// What the telescope says of where it points.
struct TelescopeReport {
    double altitude = 0.0;        // degrees
    double azimuth = 0.0;         // degrees
    PierSide pierSide = PierSide::Unknown;
    double declination = 0.0;     // degrees
    double rightAscension = 0.0;  // hours
    double siderealTime = 0.0;    // hours
    bool slewing = false;
};

class TelescopeSource {
public:
    virtual ~TelescopeSource() = default;
    // As messages name it: "telescope 0 at 10.0.0.5:11111".
    virtual std::string name() const = 0;
    // Where it points now.
    virtual Reading<TelescopeReport> read() = 0;
    // The site's latitude, degrees north.
    virtual Reading<double> siteLatitude() = 0;
    // Lets go of what it keeps open between reads (the follow ended).
    virtual void close() = 0;
};

class SafetySource {
public:
    virtual ~SafetySource() = default;
    // Whether the monitor says it is safe to open.
    virtual Reading<bool> isSafe() = 0;
};

// Makes the sources of the devices the settings name.
class SourceMaker {
public:
    virtual ~SourceMaker() = default;
    virtual std::unique_ptr<TelescopeSource> telescope(const DeviceAddress& address,
                                                       const ReadDeadlines& deadlines) const = 0;
    virtual std::unique_ptr<SafetySource> safetyMonitor(const DeviceAddress& address,
                                                        const ReadDeadlines& deadlines) const = 0;
};

}  // namespace rotunda::dome
