// The slit target against an independent model of the mount: the optical
// axis's start built by turning the mount's axes (the polar axis tilted to
// the latitude, the hour angle about it, the tube at the end of the
// declination axis), and the point where the axis leaves the dome found by
// stepping along it and bisecting, not by solving the sphere's equation.
#include "dome/dome_geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace rotunda::dome {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using V3 = std::array<double, 3>;  // north, east, up
using M3 = std::array<V3, 3>;      // rows

V3 turn(const M3& m, const V3& v) {
    V3 r{};
    for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return r;
}

M3 product(const M3& a, const M3& b) {
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}

double length(const V3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The mount's own frame: axis 1 toward the equator on the meridian, axis 2
// toward the west point (hour angle 6 h), axis 3 along the polar axis to
// the north celestial pole.
//
// Turning by the hour angle about the polar axis: the meridian's point
// moves to the west point at +6 h.
M3 hourAngleTurn(double hours) {
    const double h = hours * 15.0 * kDeg;
    return {{{std::cos(h), -std::sin(h), 0.0}, {std::sin(h), std::cos(h), 0.0}, {0.0, 0.0, 1.0}}};
}

// From the mount's frame to the horizon: at the north pole the polar axis
// stands straight up, the meridian's equator point lies south and the west
// point west; elsewhere the polar axis is tilted from the zenith toward
// the north by the colatitude.
M3 mountToHorizon(double latitude) {
    const M3 atPole{{{-1.0, 0.0, 0.0}, {0.0, -1.0, 0.0}, {0.0, 0.0, 1.0}}};
    const double c = (90.0 - latitude) * kDeg;
    const M3 tilt{{{std::cos(c), 0.0, std::sin(c)}, {0.0, 1.0, 0.0}, {-std::sin(c), 0.0, std::cos(c)}}};
    return product(tilt, atPole);
}

struct Independent {
    V3 direction{};  // the optical axis, in the horizon frame
    V3 start{};      // where it crosses the declination axis
    double altitude = 0, azimuth = 0;          // the telescope's pointing
    double exitAltitude = 0, exitAzimuth = 0;  // where it leaves the dome
};

// The mount turned to hour angle `hours` and declination `declination`:
// the tube sits at the end of the declination axis that points east at
// the meridian for pier side East (west for West), both turned with the
// hour angle; the axis's intersection stands at the mount's offsets.
Independent model(const MountGeometry& g, double hours, double declination, PierSide side) {
    const M3 toHorizon = product(mountToHorizon(g.latitude), hourAngleTurn(hours));
    const double dec = declination * kDeg;
    Independent m;
    m.direction = turn(toHorizon, V3{std::cos(dec), 0.0, std::sin(dec)});
    const double sign = side == PierSide::West ? -1.0 : 1.0;
    // East in the mount's frame at the meridian is minus the west point.
    const V3 tube = turn(toHorizon, V3{0.0, -sign * g.axisOffset, 0.0});
    m.start = {g.north + tube[0], g.east + tube[1], g.up + tube[2]};
    m.altitude = std::asin(std::fmax(-1.0, std::fmin(1.0, m.direction[2]))) / kDeg;
    m.azimuth = std::atan2(m.direction[1], m.direction[0]) / kDeg;
    if (m.azimuth < 0) m.azimuth += 360.0;

    auto at = [&](double t) {
        return V3{m.start[0] + t * m.direction[0], m.start[1] + t * m.direction[1], m.start[2] + t * m.direction[2]};
    };
    // Step out in hundredths of the radius until outside, then bisect.
    const double step = g.domeRadius / 100.0;
    double inside = 0.0;
    double outside = step;
    while (length(at(outside)) < g.domeRadius) {
        inside = outside;
        outside += step;
    }
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (inside + outside);
        (length(at(mid)) < g.domeRadius ? inside : outside) = mid;
    }
    const V3 exit = at(0.5 * (inside + outside));
    m.exitAltitude = std::asin(std::fmax(-1.0, std::fmin(1.0, exit[2] / g.domeRadius))) / kDeg;
    m.exitAzimuth = std::atan2(exit[1], exit[0]) / kDeg;
    if (m.exitAzimuth < 0) m.exitAzimuth += 360.0;
    return m;
}

const char* sideName(PierSide side) {
    switch (side) {
        case PierSide::East: return "East";
        case PierSide::West: return "West";
        case PierSide::Unknown: return "Unknown";
    }
    return "?";
}

struct PoseCase {
    const char* name;
    MountGeometry geometry;
    double hourAngle;    // hours, west positive
    double declination;  // degrees
    PierSide side;
};

void PrintTo(const PoseCase& c, std::ostream* os) {
    const MountGeometry& g = c.geometry;
    *os << c.name << " (radius " << g.domeRadius << " m, mount N " << g.north << " E " << g.east << " U " << g.up
        << ", axis offset " << g.axisOffset << " m, latitude " << g.latitude << "; HA " << c.hourAngle << " h, dec "
        << c.declination << ", pier " << sideName(c.side) << ")";
}

MountGeometry centred(double latitude = 45.0) { return MountGeometry{2.5, 0, 0, 0, 0, latitude}; }
MountGeometry shifted(double north, double east, double up, double latitude = 45.0) {
    return MountGeometry{2.5, north, east, up, 0, latitude};
}
MountGeometry german(double offset, double latitude = 45.0, double north = 0.0, double east = 0.0, double up = 0.0,
                     double radius = 2.5) {
    return MountGeometry{radius, north, east, up, offset, latitude};
}

const PoseCase kPoses[] = {
    // No offsets: the telescope's own azimuth, everywhere.
    {"centred_meridian", centred(), 0.0, -15.0, PierSide::Unknown},
    {"centred_east_low", centred(), -4.0, 10.0, PierSide::Unknown},
    {"centred_zenith", centred(), 0.0, 45.0, PierSide::Unknown},
    {"centred_horizon_west", centred(), 6.0, 0.0, PierSide::Unknown},
    {"centred_pole", centred(), 0.0, 90.0, PierSide::Unknown},
    {"centred_south", centred(-30.0), 2.0, -50.0, PierSide::Unknown},
    // The mount's axes off the dome's centre.
    {"north_offset", shifted(0.6, 0, 0), 1.0, 20.0, PierSide::Unknown},
    {"north_offset_zenith", shifted(0.6, 0, 0), 0.0, 45.0, PierSide::Unknown},
    {"east_offset", shifted(0, 0.5, 0), -2.0, 30.0, PierSide::Unknown},
    {"east_offset_high", shifted(0, 0.5, 0), 0.0, 80.0, PierSide::Unknown},
    {"west_offset_horizon", shifted(0, -0.7, 0), -6.0, 0.0, PierSide::Unknown},
    {"up_offset", shifted(0, 0, 0.8), 3.0, 0.0, PierSide::Unknown},
    {"up_offset_horizon_east", shifted(0, 0, 0.8), -6.0, 0.0, PierSide::Unknown},
    {"all_offsets", shifted(-0.3, 0.4, 0.5), 4.0, 50.0, PierSide::Unknown},
    // A German equatorial mount, pier side East (looking west).
    {"gem_east_west_sky", german(0.4), 2.0, 30.0, PierSide::East},
    {"gem_east_high", german(0.4), 1.0, 60.0, PierSide::East},
    {"gem_east_counterweight_up", german(0.4), -2.0, 20.0, PierSide::East},
    {"gem_east_zenith", german(0.4), 0.0, 45.0, PierSide::East},
    {"gem_east_pole", german(0.4), 0.0, 90.0, PierSide::East},
    {"gem_east_pole_3h", german(0.4), 3.0, 90.0, PierSide::East},
    {"gem_east_near_pole", german(0.4), 2.0, 89.99, PierSide::East},
    {"gem_east_horizon", german(0.4), 6.0, 0.0, PierSide::East},
    {"gem_east_below_pole", german(0.4), 9.0, 70.0, PierSide::East},
    // Pier side West (looking east).
    {"gem_west_east_sky", german(0.4), -2.0, 30.0, PierSide::West},
    {"gem_west_high", german(0.4), -1.0, 60.0, PierSide::West},
    {"gem_west_zenith", german(0.4), 0.0, 45.0, PierSide::West},
    {"gem_west_pole_minus4h", german(0.4), -4.0, 90.0, PierSide::West},
    {"gem_west_horizon", german(0.4), -6.0, 0.0, PierSide::West},
    // The southern sky.
    {"gem_south_east_side", german(0.4, -33.0), 2.0, -40.0, PierSide::East},
    {"gem_south_west_side", german(0.4, -33.0), -2.0, -60.0, PierSide::West},
    {"gem_south_pole", german(0.4, -33.0), 1.0, -90.0, PierSide::East},
    {"gem_south_zenith", german(0.4, -33.0), 0.0, -33.0, PierSide::West},
    // Everything at once, and the extreme latitudes.
    {"gem_offset_pier", german(0.35, 51.5, 0.3, -0.25, 0.6), 3.5, 15.0, PierSide::East},
    {"gem_small_dome", german(0.5, 45.0, 0.3, 0.0, 0.2, 1.2), -1.5, 40.0, PierSide::West},
    {"gem_at_the_pole", german(0.4, 90.0), 3.0, 60.0, PierSide::East},
    {"gem_equator_pole_on_horizon", german(0.4, 0.0), 1.0, 90.0, PierSide::West},
    {"gem_equator", german(0.4, 0.0), -3.0, 10.0, PierSide::East},
};

class DomeGeometryPose : public ::testing::TestWithParam<PoseCase> {};

TEST_P(DomeGeometryPose, SlitMatchesTheTurnedMount) {
    const PoseCase& c = GetParam();
    const Independent m = model(c.geometry, c.hourAngle, c.declination, c.side);
    const TelescopePose pose{m.altitude, m.azimuth, c.hourAngle, c.side};
    std::string why;
    const auto target = slitTarget(c.geometry, pose, &why);
    ASSERT_TRUE(target) << why;
    const double azimuthError = std::fabs(azimuthDifference(target->azimuth, m.exitAzimuth));
    RecordProperty("azimuth_error_deg", (::testing::Message() << azimuthError).GetString());
    EXPECT_LE(azimuthError, 0.1) << "slit " << target->azimuth << ", independent " << m.exitAzimuth;
    EXPECT_NEAR(target->altitude, m.exitAltitude, 0.1);
    EXPECT_GE(target->azimuth, 0.0);
    EXPECT_LT(target->azimuth, 360.0);
    const MountGeometry& g = c.geometry;
    if (g.north == 0 && g.east == 0 && g.up == 0 && g.axisOffset == 0) {
        EXPECT_NEAR(azimuthDifference(target->azimuth, m.azimuth), 0.0, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DomeGeometryPose, ::testing::ValuesIn(kPoses),
                         [](const ::testing::TestParamInfo<PoseCase>& info) { return std::string(info.param.name); });

// The pier side pinned without either model: pointing at the zenith, the
// tube east of the pier (East) looks out due east of the dome's centre, and
// the tube west of it due west; at the meridian above the pole the tube
// of the normal pointing state also stands east.
TEST(DomeGeometry, PierSidePutsTheTubeOnItsSide) {
    const MountGeometry g = german(0.5);
    struct Expect {
        PierSide side;
        double altitude, azimuth, slit;
    };
    const double exitAltitude = std::asin(std::sqrt(2.5 * 2.5 - 0.25) / 2.5) / kDeg;
    for (const Expect& e : {Expect{PierSide::East, 90.0, 0.0, 90.0}, Expect{PierSide::West, 90.0, 0.0, 270.0},
                            Expect{PierSide::East, 90.0, 123.0, 90.0}}) {
        SCOPED_TRACE(sideName(e.side));
        const auto target = slitTarget(g, TelescopePose{e.altitude, e.azimuth, 0.0, e.side});
        ASSERT_TRUE(target);
        EXPECT_NEAR(azimuthDifference(target->azimuth, e.slit), 0.0, 1e-6);
        EXPECT_NEAR(target->altitude, exitAltitude, 1e-6);
    }
    // Low on the southern meridian the tube east of the pier shifts the
    // exit east of south: the slit's azimuth is below 180.
    const auto east = slitTarget(g, TelescopePose{10.0, 180.0, 0.0, PierSide::East});
    const auto west = slitTarget(g, TelescopePose{10.0, 180.0, 0.0, PierSide::West});
    ASSERT_TRUE(east && west);
    EXPECT_LT(east->azimuth, 180.0);
    EXPECT_GT(west->azimuth, 180.0);
    EXPECT_NEAR(azimuthDifference(east->azimuth, 180.0), -azimuthDifference(west->azimuth, 180.0), 1e-9);
}

// A mount at the pole whose altitude and azimuth come rounded to a second
// of arc: the declination axis follows the hour angle, not the rounding,
// which alone would put it square to the meridian.
TEST(DomeGeometry, PoleReadingRoundedToAnArcsecondFollowsTheHourAngle) {
    const MountGeometry g = german(0.4);
    for (double hours : {-4.0, 3.0})
        for (double error : {1.0 / 3600.0, -1.0 / 3600.0}) {
            SCOPED_TRACE(::testing::Message() << "HA " << hours << " h, altitude off by " << error * 3600.0 << "\"");
            const Independent m = model(g, hours, 90.0, PierSide::East);
            const auto target = slitTarget(g, TelescopePose{g.latitude + error, 0.0, hours, PierSide::East});
            ASSERT_TRUE(target);
            EXPECT_LE(std::fabs(azimuthDifference(target->azimuth, m.exitAzimuth)), 0.1)
                << "slit " << target->azimuth << ", independent " << m.exitAzimuth;
        }
}

// With every offset zero the slit stands at the telescope's own azimuth,
// folded into [0, 360), whatever the altitude and however the azimuth is
// written.
TEST(DomeGeometry, NoOffsetsKeepTheTelescopesAzimuth) {
    const MountGeometry g = centred();
    for (double altitude : {-30.0, 0.0, 45.0, 89.999, 90.0})
        for (double azimuth : {0.0, 0.001, 179.5, 359.9999, 360.0, -10.0, 725.0}) {
            SCOPED_TRACE(::testing::Message() << "alt " << altitude << " az " << azimuth);
            const auto target = slitTarget(g, TelescopePose{altitude, azimuth, 0.0, PierSide::Unknown});
            ASSERT_TRUE(target);
            EXPECT_NEAR(azimuthDifference(target->azimuth, azimuth), 0.0, 1e-9);
            EXPECT_GE(target->azimuth, 0.0);
            EXPECT_LT(target->azimuth, 360.0);
            EXPECT_NEAR(target->altitude, altitude, 1e-9);
        }
}

struct Refusal {
    const char* name;
    MountGeometry geometry;
    TelescopePose pose;
    const char* reason;  // a word the reason must hold
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

MountGeometry with(MountGeometry g, double MountGeometry::*field, double value) {
    g.*field = value;
    return g;
}
TelescopePose posed(double TelescopePose::*field, double value) {
    TelescopePose p{40.0, 200.0, 1.0, PierSide::East};
    p.*field = value;
    return p;
}

const TelescopePose kPose{40.0, 200.0, 1.0, PierSide::East};

const Refusal kRefusals[] = {
    {"dome_too_small", german(0.2, 45.0, 0.4, 0.0, 0.0, 0.5), kPose, "outside the dome"},
    {"mount_on_the_wall", MountGeometry{2.0, 0.0, 2.0, 0.0, 0.0, 45.0}, kPose, "outside the dome"},
    {"tube_reaches_the_wall", german(0.5, 45.0, 0.0, 0.0, 2.0, 2.5), kPose, "outside the dome"},
    {"zero_radius", with(centred(), &MountGeometry::domeRadius, 0.0), kPose, "radius"},
    {"negative_radius", with(centred(), &MountGeometry::domeRadius, -2.5), kPose, "radius"},
    {"negative_axis_offset", german(-0.4), kPose, "offset"},
    {"no_pier_side", german(0.4), TelescopePose{40.0, 200.0, 1.0, PierSide::Unknown}, "side of the pier"},
    {"latitude_beyond_pole", with(centred(), &MountGeometry::latitude, 91.0), kPose, "latitude"},
    {"altitude_beyond_zenith", centred(), posed(&TelescopePose::altitude, 90.5), "altitude"},
    {"altitude_below_nadir", centred(), posed(&TelescopePose::altitude, -91.0), "altitude"},
    {"nan_radius", with(centred(), &MountGeometry::domeRadius, kNaN), kPose, "not finite"},
    {"infinite_radius", with(centred(), &MountGeometry::domeRadius, kInf), kPose, "not finite"},
    {"nan_north", with(centred(), &MountGeometry::north, kNaN), kPose, "not finite"},
    {"infinite_east", with(centred(), &MountGeometry::east, -kInf), kPose, "not finite"},
    {"nan_up", with(centred(), &MountGeometry::up, kNaN), kPose, "not finite"},
    {"nan_axis_offset", with(centred(), &MountGeometry::axisOffset, kNaN), kPose, "not finite"},
    {"nan_latitude", with(centred(), &MountGeometry::latitude, kNaN), kPose, "not finite"},
    {"nan_altitude", centred(), posed(&TelescopePose::altitude, kNaN), "not finite"},
    {"infinite_azimuth", centred(), posed(&TelescopePose::azimuth, kInf), "not finite"},
    {"nan_hour_angle", german(0.4), posed(&TelescopePose::hourAngle, kNaN), "not finite"},
};

class DomeGeometryRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(DomeGeometryRefusal, SaysWhy) {
    const Refusal& r = GetParam();
    std::string why;
    EXPECT_FALSE(slitTarget(r.geometry, r.pose, &why));
    EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    EXPECT_FALSE(slitTarget(r.geometry, r.pose));  // and without a place for the reason
}

INSTANTIATE_TEST_SUITE_P(Table, DomeGeometryRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A refused geometry is refused in every pose, not only where the tube
// happens to touch the wall: a follower must not find it good at dusk and
// bad at midnight.
TEST(DomeGeometry, ReachRefusedInEveryPose) {
    const MountGeometry g = german(0.6, 45.0, 0.0, 0.0, 1.5, 2.0);  // 1.5 + 0.6 > 2.0
    for (double hours : {-6.0, 0.0, 6.0})
        for (PierSide side : {PierSide::East, PierSide::West}) {
            const Independent m = model(g, hours, 30.0, side);
            std::string why;
            EXPECT_FALSE(slitTarget(g, TelescopePose{m.altitude, m.azimuth, hours, side}, &why));
            EXPECT_NE(why.find("outside the dome"), std::string::npos) << why;
        }
}

TEST(DomeGeometry, AzimuthDifferenceFolds) {
    struct Case {
        double a, b, difference;
    };
    for (const Case& c : std::vector<Case>{{10, 350, 20},
                                           {350, 10, -20},
                                           {0, 0, 0},
                                           {359.95, 0.05, -0.1},
                                           {0.05, 359.95, 0.1},
                                           {0, 180, 180},
                                           {180, 0, 180},
                                           {90, 270, 180},
                                           {270, 90, 180},
                                           {180.001, 0, -179.999},
                                           {179.999, 0, 179.999},
                                           {720.5, 0.5, 0},
                                           {-10, 10, -20},
                                           {-190, 0, 170},
                                           {1e6, 0, -80}}) {
        SCOPED_TRACE(::testing::Message() << c.a << " - " << c.b);
        const double d = azimuthDifference(c.a, c.b);
        EXPECT_NEAR(d, c.difference, 1e-9);
        EXPECT_GT(d, -180.0);
        EXPECT_LE(d, 180.0);
    }
}

}  // namespace
}  // namespace rotunda::dome
