// Normals of a scan's points from its range grid, a few grid lines at a
// time.
//
// A grid line is the points of one position along the first count (the
// second count's consecutive point lines). The normal of a point is that of
// the least-squares plane through the point and its neighbours in the grid,
// the points at most `reach` positions away along both counts, leaving out
// no-return points and neighbours across a depth jump. A `grid_window`
// holds the last 2 * reach + 1 grid lines it was given, so its memory is
// bounded by the length of a grid line, never by the scan.
//
// Depth jumps: a surface seen from the scanner at incidence a changes its
// range by at most tan(a) times the distance across the rays, so a
// neighbour q of p lies across a jump when |range(q) - range(p)|, less a
// noise allowance proportional to p's range, exceeds tan(max_incidence)
// times the distance between the rays through p and q (what is left of
// q - p without the range difference). The rule needs no angular step and
// no unit: it is the same for any scan resolution and scale.
//
// The normal of a line depends only on the lines within `reach` of it, as
// the window holds them, so a scan cut into pieces with `reach` lines of
// overlap gets the same normals, bit for bit, as the whole scan.
#pragma once

#include "ptx/affine_map.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace rangekit::convert {

struct normal_vector {
    double x = 0.0, y = 0.0, z = 0.0; // unit length, or all 0 for none
};

// How neighbours are chosen.
struct normal_settings {
    int reach = 2; // neighbours up to this many positions away, 1 to 3: a 5 x 5 kernel
    // Neighbours that could only lie on a surface seen more obliquely than
    // this (degrees) are across a depth jump.
    double max_incidence = 85.0;
    // The share of a point's range that range noise may add to a
    // difference.
    double noise_share = 0.002;
    // Fewer points than this (the point and its neighbours) give no normal.
    int min_points = 4;
};

// The scanner's position in the frame of the points as written: the
// registered position `pose` (the first pose line) when the points are
// moved by the matrix; otherwise `pose` taken back by the inverse of the
// matrix, and the origin where the matrix cannot be inverted.
struct scanner_position {
    double x = 0.0, y = 0.0, z = 0.0;
};
scanner_position scanner_in_point_frame(const double pose[3], const ptx::affine_map& map,
                                        bool points_moved);

class grid_window {
  public:
    // Grid lines of line_size points, normals facing `scanner`.
    grid_window(int line_size, const normal_settings& settings, const scanner_position& scanner);
    ~grid_window();
    grid_window(const grid_window&) = delete;
    grid_window& operator=(const grid_window&) = delete;

    // Starts grid line `line` (the first along the first count is 0): the
    // one after the last started, or any line to start anew. The oldest
    // line is let go once 2 * reach + 1 are held. Its points are no-return
    // until set.
    void start_line(int line);
    // Point j of the line last started, as written; x, y and z all 0 as read
    // is a no-return point and is not set.
    void set_point(int j, double x, double y, double z);
    // Points 0 to count - 1 of the line last started at once: point j's x, y
    // and z are the three doubles at xyz + j * stride bytes, and it is set
    // unless no_return[j] is not 0.
    void set_points(int count, const double* xyz, std::size_t stride, const char* no_return);

    // The normals of the first `count` points (at most line_size) of held
    // line `line`, into `normals`. Lines that are not held are no
    // neighbours: every line within reach that the scan has should be held.
    // The first and last line of a full turn are not joined.
    void line_normals(int line, int count, normal_vector* normals) const;

    int line_size() const;
    int reach() const;

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace rangekit::convert
