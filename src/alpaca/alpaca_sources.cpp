// alpaca_sources.cpp - the telescope and the safety monitor over Alpaca.
#include "alpaca/alpaca_sources.h"

#include "alpaca/alpaca_client.h"

#include <cstdio>

namespace rotunda::alpaca {

namespace {

// A value of the client's, or why there is none, as the dome reads it.
template <class T>
dome::Reading<T> reading(const ClientResult<T>& r) {
    dome::Reading<T> out;
    // The test asks whether the client got a value, not what the value is, so an `issafe` of false
    // is passed on as a value and only a failed request becomes a problem.
    if (r) {
        out.value = *r.value;
    } else {
        out.problem = r.error.message;
    }
    return out;
}

// Carries over the two deadlines of a read; every other client option keeps its default.
ClientOptions clientOptions(const dome::ReadDeadlines& d) {
    ClientOptions o;
    o.connectTimeout = d.connectTimeout;
    o.requestTimeout = d.requestTimeout;
    return o;
}

// Reads one telescope through a client of its own. A report is handed out whole or not at all:
// values gathered before a failure are dropped with the local report.
class Telescope final : public dome::TelescopeSource {
public:
    Telescope(const dome::DeviceAddress& address, const dome::ReadDeadlines& deadlines)
        : client_(address, "telescope", clientOptions(deadlines)) {}

    std::string name() const override { return client_.deviceName(); }

    dome::Reading<dome::TelescopeReport> read() override {
        dome::Reading<dome::TelescopeReport> out;
        dome::TelescopeReport r;
        // An alias of the returned problem, which doubles as the stop flag: once it is non-empty
        // the helpers below do nothing more, so the first failure is the one reported.
        std::string& problem = out.problem;
        // Each member in turn, until one cannot be read.
        auto take = [&](auto result, auto& into) {
            if (!problem.empty()) return;
            if (result) {
                into = *result.value;
            } else {
                problem = result.error.message;
            }
        };
        // A number outside the range of what it measures is no reading:
        // the slit cannot be aimed by it.
        auto number = [&](const char* member, double& into, double low, double high) {
            if (!problem.empty()) return;
            take(client_.getDouble(member), into);
            if (problem.empty()) problem = outsideRange(member, into, low, high);
        };
        number("altitude", r.altitude, -90.0, 90.0);
        number("azimuth", r.azimuth, 0.0, 360.0);
        int side = -1;
        // The check has to stand here as well as inside `take`: the argument is evaluated before
        // the call, so without it the request would still be sent after an earlier failure.
        if (problem.empty()) take(client_.getInt("sideofpier"), side);
        r.pierSide = pierSideFromAlpaca(side);
        number("declination", r.declination, -90.0, 90.0);
        number("rightascension", r.rightAscension, 0.0, 24.0);
        number("siderealtime", r.siderealTime, 0.0, 24.0);
        if (problem.empty()) take(client_.getBool("slewing"), r.slewing);
        // The value is set only when every member was read and in range.
        if (problem.empty()) out.value = r;
        return out;
    }

    dome::Reading<double> siteLatitude() override {
        dome::Reading<double> out = reading(client_.getDouble("sitelatitude"));
        if (out.ok()) {
            out.problem = outsideRange("sitelatitude", *out.value, -90.0, 90.0);
            // Drops the number that failed the check, so that the reading holds a problem and no
            // value.
            if (!out.problem.empty()) out.value.reset();
        }
        return out;
    }

    void close() override { client_.disconnect(); }

private:
    // "" when `value` lies in low..high, else why it is no reading.
    std::string outsideRange(const char* member, double value, double low, double high) const {
        // Both limits are allowed, so an azimuth of exactly 360 passes. Asking whether the value
        // is inside, rather than outside, also rejects NaN, for which both comparisons are false.
        if (value >= low && value <= high) return {};
        char text[160];
        // Seventeen digits show a value just past a limit as such: the next double above 90 would
        // print as plain 90 with %g. `snprintf` cuts a longer text to fit the buffer.
        std::snprintf(text, sizeof text, ": %s: %.17g is outside %g..%g", member, value, low, high);
        return client_.deviceName() + text;
    }

    AlpacaClient client_;
};

class SafetyMonitor final : public dome::SafetySource {
public:
    SafetyMonitor(const dome::DeviceAddress& address, const dome::ReadDeadlines& deadlines)
        : client_(address, "safetymonitor", clientOptions(deadlines)) {}

    dome::Reading<bool> isSafe() override { return reading(client_.getBool("issafe")); }

private:
    AlpacaClient client_;
};

}  // namespace

std::unique_ptr<dome::TelescopeSource> AlpacaSources::telescope(const dome::DeviceAddress& address,
                                                                const dome::ReadDeadlines& deadlines) const {
    // Each call makes a new source with its own client, owned by the caller.
    return std::make_unique<Telescope>(address, deadlines);
}

std::unique_ptr<dome::SafetySource> AlpacaSources::safetyMonitor(const dome::DeviceAddress& address,
                                                                 const dome::ReadDeadlines& deadlines) const {
    return std::make_unique<SafetyMonitor>(address, deadlines);
}

dome::PierSide pierSideFromAlpaca(int sideOfPier) {
    switch (sideOfPier) {
        case 0: return dome::PierSide::East;
        case 1: return dome::PierSide::West;
        default: return dome::PierSide::Unknown;
    }
}

}  // namespace rotunda::alpaca
