// Scans of known surfaces, for the normal tests and benchmarks: a box room
// (floor, ceiling, four walls), a round pillar in front of one wall,
// rectangular holes of no-return points, range noise, and a station pose
// that turns and moves the scan into the room's frame.
//
// Every point is a function of its grid position alone (the noise comes
// from a hash of the seed and the position), so a test may look at any
// point without generating the scan before it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace rangekit::scene {

enum surface_kind : int { no_return = 0, floor, ceiling, wall, pillar };

struct scene {
    int cols = 720; // first count: azimuth positions over a full turn
    int rows = 400; // second count: elevation positions
    double elevation_min = -60.0, elevation_max = 85.0; // degrees
    double noise = 0.0; // standard deviation of the range noise, metres
    std::uint64_t seed = 1;
    bool pillar = true;
    bool holes = true; // two windows of no-return points and a few scattered ones
    // The station: where the scanner stands in the room, and its turn about
    // the vertical. The room spans x -4..6, y -3..5, z -1.5..1.5 around the
    // station at (0, 0, 0) with no turn.
    double station[3] = {0.0, 0.0, 0.0};
    double yaw = 0.0; // degrees
};

struct scene_point {
    surface_kind surface = no_return;
    double x = 0.0, y = 0.0, z = 0.0;    // in the scanner's frame, as a PTX file holds it
    double nx = 0.0, ny = 0.0, nz = 0.0; // true unit normal in that frame, facing the scanner
    double incidence = 0.0;              // degrees between the ray and the normal
};

scene_point point_at(const scene& s, int i, int j);

// The registration matrix (row vectors: room = scanner frame * M), row-major.
void registration(const scene& s, double m[4][4]);

// Writes the PTX scan: counts, pose lines (the station and its axes), the
// matrix lines and one point line per grid position. False when a write
// fails.
bool write_ptx(std::FILE* file, const scene& s);

} // namespace rangekit::scene
