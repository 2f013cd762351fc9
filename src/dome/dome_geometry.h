// dome_geometry.h - where the dome's slit must stand for the telescope to
// look out through it.
//
// The telescope's optical axis is a ray that starts beside the mount and
// leaves the dome's sphere somewhere; the slit must stand at the azimuth of
// that point, seen from the dome's centre. With the mount at the centre and
// no offsets this is the telescope's own azimuth; an offset mount (or the
// tube of a German equatorial mount, held off the polar axis by the
// declination axis) looks out elsewhere, most of all at high altitude.
//
// Frames: the local horizon at the dome's centre, x north, y east, z up, in
// metres. Azimuths count from north through east, in degrees [0, 360).
// Nothing here does any input or output.
//
// German equatorial mounts. The polar axis points at the celestial pole
// (north or south, as the latitude says); the declination axis stands
// square to it and to the optical axis, and the optical axis crosses the
// declination axis `axisOffset` metres from the axes' intersection. Which
// end of the declination axis carries the tube is the pier side, as an
// Alpaca telescope reports it in `sideofpier`, taken as the physical side
// the tube is on, in both hemispheres:
//  - East (`sideofpier` 0, "normal pointing state"): the tube on the east
//    side of the pier, looking west. Pointing at the meridian above the
//    pole the tube stands east of the axes' intersection; as the hour
//    angle grows it rises, so in the western sky the counterweight hangs
//    below the tube. In horizon terms the tube is displaced along
//    normalise(d x p), d the optical axis's direction and p the north
//    celestial pole's, which is (cos h) east + (sin h) times the equator's
//    point on the meridian, h the hour angle.
//  - West (`sideofpier` 1, "through the pole"): the tube on the west side
//    of the pier, looking east: the opposite end of the declination axis,
//    where the counterweight hangs below the tube in the eastern sky.
//  - Unknown (`sideofpier` -1, or any other value): the side cannot be
//    told, and a German equatorial offset cannot be used with it.
// Within a small angle of the pole the pointing direction no longer tells
// where the declination axis lies, and the hour angle does.
#pragma once

#include <optional>
#include <string>

namespace rotunda::dome {

// How the telescope stands in the dome.
struct MountGeometry {
    // The dome's radius: the sphere the optical axis leaves.
    double domeRadius = 2.5;
    // Where the mount's axes meet, from the dome's centre.
    double north = 0.0;
    double east = 0.0;
    double up = 0.0;
    // German equatorial mounts: how far the optical axis lies from the polar
    // axis, along the declination axis (zero or more). Zero for forks and
    // alt-az mounts.
    double axisOffset = 0.0;
    // The site's latitude in degrees, north positive.
    double latitude = 0.0;
};

// Which side of the pier the tube is on, as the telescope reports it (see
// above for what each side means for the tube's position).
enum class PierSide { East, West, Unknown };

// Where the telescope points.
struct TelescopePose {
    double altitude = 0.0;   // degrees, -90 to 90
    double azimuth = 0.0;    // degrees, from north through east
    // The hour angle in hours (west positive): fixes the declination axis
    // where the optical axis points along the polar axis and the axis
    // cannot be told from the pointing direction.
    double hourAngle = 0.0;
    PierSide pierSide = PierSide::Unknown;
};

struct SlitTarget {
    // The dome azimuth that puts the slit in front of the telescope.
    double azimuth = 0.0;
    // The altitude, seen from the dome's centre, where the optical axis
    // leaves the dome: a slit of limited height may need it.
    double altitude = 0.0;
};

// The dome azimuth to aim at; empty with `why` set when the geometry
// cannot be used: a non-finite input, a non-positive radius, a negative
// axis offset, a latitude or altitude beyond 90 degrees, a mount that
// reaches outside the dome (the axes' intersection plus the axis offset,
// in any pose), or a German equatorial offset with no pier side.
std::optional<SlitTarget> slitTarget(const MountGeometry& geometry, const TelescopePose& pose,
                                     std::string* why = nullptr);

// a - b in degrees, folded into (-180, 180].
double azimuthDifference(double a, double b);

}  // namespace rotunda::dome
