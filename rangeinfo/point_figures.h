// The point lines of scans, gathered into figures and pictures on the
// threads of the point pass (ptx/point_pass.h): each chunk's figures and
// pixel samples are gathered on a worker, then merged into the scan in
// input order, so the figures are the same bytes for any number of threads.
#pragma once

#include "ptx/affine_map.h"
#include "ptx/file_source.h"
#include "ptx/point_pass.h"
#include "rangeinfo/point_stats.h"
#include "rangeinfo/scan_picture.h"

#include <cstdint>
#include <memory>

namespace rangekit::info {

// The figures of the scans of one input. The values carried from line to
// line run on from one scan into the next, starting from all zero.
class point_figures {
  public:
    // thread_count 1 starts no thread; more start that many workers, or as
    // many as the system gives (none: the calling thread does the work).
    point_figures(int thread_count, ptx::chunk_limits limits);
    ~point_figures();
    point_figures(const point_figures&) = delete;
    point_figures& operator=(const point_figures&) = delete;

    // Reads up to point_count point lines from `in` and gathers their
    // figures into `stats` and, when not null, their pixels into `picture`.
    // Stops early when the input runs out. Returns the lines read.
    std::int64_t read_points(ptx::file_source& in, std::int64_t point_count,
                             const ptx::affine_map& map, point_stats& stats, scan_picture* picture);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace rangekit::info
