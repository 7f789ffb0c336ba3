// Reading the point lines of scans on several threads, chunk by chunk, for
// a consumer that gets every chunk in input order.
//
// The reading thread cuts the point lines of a scan into chunks of whole
// lines; worker threads read the values of a chunk's lines and hand the
// chunk to the consumer's `process`, several chunks at once; the chunks
// then go to the consumer's `deliver` in input order, one at a time, by
// whichever worker finds the next one ready. A line that supplies fewer
// than seven values takes the rest from the line before it, so a chunk
// whose first line is not complete needs the values the chunks before it
// leave: each chunk first tells which values its own lines leave (a
// summary that needs nothing from before), those summaries are chained in
// order, and a chunk that needs the values from before keeps what each of
// its lines left and fills in the rest once they are known. Whatever the
// consumer sees of a line is what reading the lines one after another on
// one thread would give.
//
// A consumer that needs the lines around a line (normals from the grid
// neighbourhood) asks for a reach: then a chunk is whole grid lines, and
// once the chunks holding the grid lines within reach on either side are
// processed, the chunk goes to the consumer's `finish` with those chunks,
// before it is delivered. The last chunks delivered are held as long as
// the chunks after them may still need their lines.
//
// With one thread the chunks are cut the same way and go through the same
// steps on the calling thread, so a consumer that depends only on what it
// is given produces the same bytes at any number of threads. Memory stays a
// few chunks a thread, whatever the size of the scan.
#pragma once

#include "ptx/file_source.h"
#include "ptx/point_line.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rangekit::ptx {

// When the reading thread hands a chunk on: once its lines hold `bytes`
// bytes, or `lines` lines, whichever comes first. With a reach, chunks are
// three times as large and whole grid lines (at least one).
struct chunk_limits {
    std::size_t bytes = std::size_t{256} << 10;
    int lines = 4096;
};

// The point lines of one chunk of a scan, read.
struct point_chunk {
    std::uint64_t scan = 0;       // the scans of the input read before this one
    std::int64_t first_point = 0; // the number of its first line in the scan, from 0
    int count = 0;                // its lines
    // Each line's values, those it took from the lines before included.
    const point_values* values = nullptr;
    // How many values each line supplied itself, from the first: 0 to 7.
    const std::uint8_t* supplied = nullptr;
    // Its damaged lines (read_point_line).
    line_damage damage;
};

class point_consumer {
  public:
    // What the consumer keeps of a chunk: made for each chunk buffer and
    // kept with it from chunk to chunk while the consumer stays the same.
    struct chunk_work {
        virtual ~chunk_work() = default;
    };
    // A chunk and the consumer's work on it, as `finish` sees its neighbours.
    struct neighbour {
        const point_chunk* chunk;
        const chunk_work* work;
    };

    virtual ~point_consumer() = default;
    virtual std::unique_ptr<chunk_work> make_work() = 0;
    // On any thread, several chunks at once, in any order.
    virtual void process(const point_chunk& chunk, chunk_work& work) = 0;
    // With a reach, once every chunk holding a grid line within reach of
    // the chunk's lines is processed: those chunks in input order, the
    // chunk itself among them. On any thread, several chunks at once.
    virtual void finish(const point_chunk& chunk, chunk_work& work,
                        const std::vector<neighbour>& neighbours);
    // In input order, one chunk at a time, on any thread. False stops the
    // pass: reading ends and the chunks after it are not delivered.
    virtual bool deliver(const point_chunk& chunk, chunk_work& work) = 0;
};

// The grid of a scan whose consumer needs the lines around a line: grid
// lines of `line_size` points (the second count), `reach` lines on either
// side. A reach of 0 asks for no neighbourhood.
struct grid_reach {
    std::int64_t line_size = 1;
    int reach = 0;
};

// The pass over the point lines of one input. The values carried from line
// to line run on from one scan into the next, starting from all zero.
class point_pass {
  public:
    // thread_count 1 starts no thread; more start that many workers, or as
    // many as the system gives (none: the calling thread does the work).
    point_pass(int thread_count, chunk_limits limits);
    ~point_pass();
    point_pass(const point_pass&) = delete;
    point_pass& operator=(const point_pass&) = delete;

    // Whether worker threads run.
    bool threaded() const;

    // Reads up to point_count point lines of a scan from `in` and passes
    // them to the consumer. Stops early when the input runs out or the
    // consumer stops the pass. Every chunk handed on is through when it
    // returns. Returns the lines read. What a consumer's call throws (say
    // std::bad_alloc) ends the pass and is thrown here once no chunk is in
    // flight; so is a failure of the pass's own memory.
    std::int64_t read_scan(file_source& in, std::int64_t point_count, point_consumer& consumer,
                           grid_reach grid = {});

    // The values the last point line left, which the next scan's lines
    // carry on from; between scans only.
    point_values carried_values() const;
    void set_carried_values(const point_values& values);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace rangekit::ptx
