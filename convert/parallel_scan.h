// Converting the point lines of scans on several threads, with exactly the
// bytes the one-thread conversion writes.
//
// The vertices are made from the chunks of the threaded point pass
// (ptx/point_pass.h): each chunk's vertices are formatted into a buffer of
// its own on a worker, and the buffers go to the PLY writer in input order.
// With normals a chunk's vertices are kept until the chunks around it are
// read, and formatted with the normals its grid neighbourhood gives.
#pragma once

#include "convert/scan_vertex.h"
#include "plyfile/ply_writer.h"
#include "ptx/affine_map.h"
#include "ptx/file_source.h"
#include "ptx/point_line.h"
#include "ptx/point_pass.h"

#include <cstddef>
#include <memory>

namespace rangekit::convert {

using ptx::chunk_limits;

// The threads of one input file: started by start(), ended when the
// converter goes. The values carried from line to line run on from one
// scan into the next, starting from all zero.
class parallel_scan_converter {
  public:
    parallel_scan_converter(int thread_count, chunk_limits limits);
    ~parallel_scan_converter();
    parallel_scan_converter(const parallel_scan_converter&) = delete;
    parallel_scan_converter& operator=(const parallel_scan_converter&) = delete;

    // Whether the threads could be started (false when the system would
    // give none, for want of memory too); the caller then converts on its
    // own thread. Starts them.
    bool start();

    // Reads up to point_count point lines from `in` and writes their
    // vertices through `writer`, whose header is written and whose elements
    // are set up; skipped zero points write none. Stops reading early when
    // the input runs out or a write fails. Every chunk is written when it
    // returns. When an allocation fails on any thread, nothing more is
    // written and it throws std::bad_alloc once no worker holds a chunk;
    // the converter is then good for nothing but its destructor.
    // With a grid, the vertices get normals: chunks are whole grid lines,
    // and each takes the positions of the lines within reach on either side
    // from the chunks beside it.
    vertex_counts convert(ptx::file_source& in, ply::ply_writer* writer, int point_count,
                          const ptx::affine_map& map, bool skip_zero_points, const scan_grid* grid);

    // The values the last point line left, which the next scan's lines
    // carry on from; between scans only, as the scans of one input may be
    // converted on either thread.
    ptx::point_values carried_values() const;
    void set_carried_values(const ptx::point_values& values);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace rangekit::convert
