// dome_geometry.cpp - the optical axis leaving the dome's sphere.
#include "dome/dome_geometry.h"

#include <cmath>

namespace rotunda::dome {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Within this sine of the angle from the pole (about 20 arcseconds) the
// declination axis is taken from the hour angle: there a reported
// altitude and azimuth, rounded to an arcsecond or so, would turn the axis
// by a large and arbitrary angle.
constexpr double kPoleZone = 1e-4;

struct Vec {
    double x = 0, y = 0, z = 0;  // north, east, up
};

Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(double k, Vec a) { return {k * a.x, k * a.y, k * a.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double norm(Vec a) { return std::sqrt(dot(a, a)); }

bool finite(const MountGeometry& g) {
    return std::isfinite(g.domeRadius) && std::isfinite(g.north) && std::isfinite(g.east) && std::isfinite(g.up) &&
           std::isfinite(g.axisOffset) && std::isfinite(g.latitude);
}

double normalise(double degrees) {
    double a = std::fmod(degrees, 360.0);
    if (a < 0) a += 360.0;
    return a >= 360.0 ? 0.0 : a;
}

}  // namespace

double azimuthDifference(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d <= -180.0) d += 360.0;
    if (d > 180.0) d -= 360.0;
    return d;
}

std::optional<SlitTarget> slitTarget(const MountGeometry& g, const TelescopePose& pose, std::string* why) {
    auto fail = [&](const char* text) -> std::optional<SlitTarget> {
        if (why) *why = text;
        return std::nullopt;
    };
    if (!finite(g) || !std::isfinite(pose.altitude) || !std::isfinite(pose.azimuth) ||
        !std::isfinite(pose.hourAngle))
        return fail("a number of the mount geometry or of the telescope's position is not finite");
    if (g.domeRadius <= 0) return fail("the dome radius must be above zero");
    if (g.axisOffset < 0)
        return fail("the optical axis's offset from the polar axis must be zero or more (the pier side says which way)");
    if (g.latitude < -90.0 || g.latitude > 90.0) return fail("the latitude must lie within -90 to 90 degrees");
    if (pose.altitude < -90.0 || pose.altitude > 90.0)
        return fail("the telescope's altitude must lie within -90 to 90 degrees");

    // The optical axis starts at most this far from the dome's centre, in
    // whatever pose: refuse a mount that could reach the dome's wall, so
    // that a geometry is good or bad all night, not pose by pose.
    const Vec mount{g.north, g.east, g.up};
    if (norm(mount) + g.axisOffset >= g.domeRadius)
        return fail("the mount reaches outside the dome: the distance of its axes from the dome's centre plus the "
                    "axis offset must be less than the dome radius");

    // Where the telescope points.
    const double alt = pose.altitude * kDeg;
    const double az = pose.azimuth * kDeg;
    const Vec d{std::cos(alt) * std::cos(az), std::cos(alt) * std::sin(az), std::sin(alt)};

    // Where the optical axis starts: the axes' intersection, moved along
    // the declination axis on a German equatorial mount.
    Vec start = mount;
    if (g.axisOffset != 0.0) {
        if (pose.pierSide == PierSide::Unknown)
            return fail("the telescope does not say its side of the pier, which a German equatorial mount needs");
        const double phi = g.latitude * kDeg;
        const Vec pole{std::cos(phi), 0.0, std::sin(phi)};       // the north celestial pole
        const Vec meridian{-std::sin(phi), 0.0, std::cos(phi)};  // the equator on the meridian
        const Vec east{0.0, 1.0, 0.0};
        // The declination axis stands square to the polar axis and to the
        // optical axis, toward the tube of the normal pointing state; along
        // the polar axis it follows the hour angle instead.
        Vec axis = cross(d, pole);
        const double length = norm(axis);
        if (length > kPoleZone) {
            axis = (1.0 / length) * axis;
        } else {
            const double h = pose.hourAngle * 15.0 * kDeg;
            axis = std::cos(h) * east + std::sin(h) * meridian;
        }
        const double side = pose.pierSide == PierSide::East ? 1.0 : -1.0;
        start = start + (side * g.axisOffset) * axis;
    }

    // The ray start + t d, t >= 0, meets the sphere |x| = R once: the start
    // lies inside it.
    const double c = dot(start, start) - g.domeRadius * g.domeRadius;
    const double b = dot(start, d);
    const double t = -b + std::sqrt(b * b - c);
    const Vec exit = start + t * d;

    SlitTarget target;
    target.azimuth = normalise(std::atan2(exit.y, exit.x) / kDeg);
    target.altitude = std::asin(std::fmax(-1.0, std::fmin(1.0, exit.z / g.domeRadius))) / kDeg;
    // Straight up the azimuth cannot be told from the point: keep the
    // telescope's own, which is where the slit already looks.
    if (std::hypot(exit.x, exit.y) < 1e-9 * g.domeRadius) target.azimuth = normalise(pose.azimuth);
    return target;
}

}  // namespace rotunda::dome
