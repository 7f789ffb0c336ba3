// The scans of a PTX file read into grids of values, for the Python module:
// plain C++, no Python in it, so that the reading runs without the
// interpreter's lock. The point lines are read by the threaded point pass
// (ptx/point_pass.h), whose chunks are written into the arrays where they
// belong, on whichever thread reads them.
//
// Each scan's values go into arrays laid out as NumPy wants them (C order,
// first count outermost), allocated zeroed once its header is read: the
// points a cut scan lacks are zeros without being written, and a grid much
// larger than what the file holds costs only the pages its points touch.
// The arrays are malloc'd memory that the module hands over to NumPy
// together with the free() that releases it, so nothing is copied.
#pragma once

#include "ptx/input_file.h"
#include "ptx/point_pass.h"
#include "ptx/scan_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace rangekit::python {

struct free_deleter {
    void operator()(void* memory) const { std::free(memory); }
};
template <class T> using c_array = std::unique_ptr<T[], free_deleter>;

// The header of a scan, every number as the file writes it, and the first
// pose line also as rangeconv's normals take it.
using grid_header = ptx::scan_header;

// The missing group of a header that could not be read.
enum class header_problem { none, no_columns, no_rows, no_pose, no_matrix };

// One scan, read.
struct scan_grid {
    std::uint64_t index = 0; // scans of the file before it
    grid_header header;
    std::int64_t points_read = 0;
    bool complete = false;         // every point line of the grid was read
    std::int64_t colour_lines = 0; // point lines that supplied red, green and blue
    // columns x rows points, in file order: xyz and rgb three values a
    // point, intensity and valid one. A point is valid when it was read and
    // is not a no-return point (x = y = z = 0).
    c_array<double> xyz;
    c_array<double> intensity;
    c_array<std::uint8_t> rgb;
    c_array<bool> valid;

    std::int64_t points() const { return header.columns * header.rows; }
};

enum class next_result {
    scan,        // a scan was read into the grid
    end,         // no scan follows
    bad_header,  // the header of the next scan is broken: problem() tells how
    no_memory,   // the arrays of the scan's grid could not be allocated
    read_failed, // reading the file failed
};

// The scans of one file, one after another. Not for several threads at
// once.
class scan_file {
  public:
    // Opens the file for reading on `threads` threads (1: the calling one
    // only). Returns 0, or the errno of the failure: EISDIR for a
    // directory, the read's for a file that opens but cannot be read.
    int open(const std::string& path, int threads);
    ~scan_file();

    // Reads the next scan. After anything but `scan` no further scan is
    // read.
    next_result next(scan_grid& grid);

    // What was wrong with the header of scan `scans_read()`.
    header_problem problem() const { return problem_; }
    // The scans handed out so far.
    std::uint64_t scans_read() const { return scans_read_; }
    // After read_failed: the errno of the failed read (EIO when it left none).
    int read_errno() const { return read_errno_; }

  private:
    next_result read_failed();

    ptx::input_file input_;
    int threads_ = 1;
    bool over_ = false;
    header_problem problem_ = header_problem::none;
    std::uint64_t scans_read_ = 0;
    int read_errno_ = 0;
    // Started for the first scan; the values a line does not supply come
    // from the line before, also across scans.
    std::unique_ptr<ptx::point_pass> pass_;
};

// Allocates the zeroed arrays of a grid of header.columns x header.rows
// points. False when they do not fit in memory (or in a size_t).
bool allocate_arrays(scan_grid& grid);

// Reads up to grid.points() point lines from `in` into the grid's arrays,
// chunk by chunk on the pass's threads. Returns the lines read; fewer when
// the input runs out. Throws std::bad_alloc when the pass runs out of
// memory.
std::int64_t read_point_lines(ptx::point_pass& pass, ptx::file_source& in, scan_grid& grid);

} // namespace rangekit::python
