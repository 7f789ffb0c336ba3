// The point lines of scans, gathered into figures and pictures in one pass,
// on several threads.
//
// The reading thread cuts the point lines into chunks of whole lines, as
// rangeconv does; workers read the values of a chunk's lines and gather its
// figures (and its pixel samples, when a picture is built); the chunks are
// merged into the scan in input order by whichever worker finds the next
// one ready. A line that supplies fewer than seven values takes the rest
// from the line before it: a chunk whose first line does not supply all of
// them is read at its turn in the merge, once the values before it are
// known. With one thread the chunks are cut the same way and gathered on
// the calling thread, so the figures are the same bytes for any number of
// threads.
#pragma once

#include "convert/affine_map.h"
#include "convert/parallel_scan.h"
#include "convert/point_line.h"
#include "ptx/file_source.h"
#include "rangeinfo/point_stats.h"
#include "rangeinfo/scan_picture.h"

#include <cstdint>
#include <memory>

namespace rangekit::info {

// The pass over the point lines of one input. The values carried from line
// to line run on from one scan into the next, starting from all zero.
class point_pass {
  public:
    // thread_count 1 starts no thread; more start that many workers, or as
    // many as the system gives (none: the calling thread does the work).
    point_pass(int thread_count, convert::chunk_limits limits);
    ~point_pass();
    point_pass(const point_pass&) = delete;
    point_pass& operator=(const point_pass&) = delete;

    // Reads up to point_count point lines from `in` and gathers their
    // figures into `stats` and, when not null, their pixels into `picture`.
    // Stops early when the input runs out. Returns the lines read. When an
    // allocation fails on any thread, it throws std::bad_alloc once no worker
    // holds a chunk (the figures are then unfinished); the pass is then good
    // for nothing but its destructor.
    std::int64_t read_points(ptx::file_source& in, std::int64_t point_count,
                             const convert::affine_map& map, point_stats& stats,
                             scan_picture* picture);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace rangekit::info
