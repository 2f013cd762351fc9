// alpaca_sources.cpp - the telescope and the safety monitor over Alpaca.
#include "alpaca/alpaca_sources.h"

#include "alpaca/alpaca_client.h"

namespace rotunda::alpaca {

namespace {

ClientOptions clientOptions(const dome::ReadDeadlines& d) {
    ClientOptions o;
    o.connectTimeout = d.connectTimeout;
    o.requestTimeout = d.requestTimeout;
    return o;
}

class Telescope final : public dome::TelescopeSource {
public:
    Telescope(const dome::DeviceAddress& address, const dome::ReadDeadlines& deadlines)
        : client_(address, "telescope", clientOptions(deadlines)) {}

    std::string name() const override { return client_.deviceName(); }

    dome::Reading<dome::TelescopeReport> read() override {
        dome::Reading<dome::TelescopeReport> out;
        dome::TelescopeReport r;
        std::string& problem = out.problem;
        auto number = [&](const char* member, double& into) {
            if (!problem.empty()) return;
            const ClientResult<double> v = client_.getDouble(member);
            if (v) {
                into = *v.value;
            } else {
                problem = v.error.message;
            }
        };
        number("altitude", r.altitude);
        number("azimuth", r.azimuth);
        if (problem.empty()) {
            const ClientResult<int> side = client_.getInt("sideofpier");
            if (side) {
                r.pierSide = pierSideFromAlpaca(*side.value);
            } else {
                problem = side.error.message;
            }
        }
        number("declination", r.declination);
        number("rightascension", r.rightAscension);
        number("siderealtime", r.siderealTime);
        if (problem.empty()) {
            const ClientResult<bool> slewing = client_.getBool("slewing");
            if (slewing) {
                r.slewing = *slewing.value;
            } else {
                problem = slewing.error.message;
            }
        }
        if (problem.empty()) out.value = r;
        return out;
    }

    dome::Reading<double> siteLatitude() override {
        dome::Reading<double> out;
        const ClientResult<double> v = client_.getDouble("sitelatitude");
        if (v) {
            out.value = *v.value;
        } else {
            out.problem = v.error.message;
        }
        return out;
    }

    void close() override { client_.disconnect(); }

private:
    AlpacaClient client_;
};

class SafetyMonitor final : public dome::SafetySource {
public:
    SafetyMonitor(const dome::DeviceAddress& address, const dome::ReadDeadlines& deadlines)
        : client_(address, "safetymonitor", clientOptions(deadlines)) {}

    dome::Reading<bool> isSafe() override {
        dome::Reading<bool> out;
        const ClientResult<bool> v = client_.getBool("issafe");
        if (v) {
            out.value = *v.value;
        } else {
            out.problem = v.error.message;
        }
        return out;
    }

private:
    AlpacaClient client_;
};

}  // namespace

std::unique_ptr<dome::TelescopeSource> AlpacaSources::telescope(const dome::DeviceAddress& address,
                                                                const dome::ReadDeadlines& deadlines) const {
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
