#include "python/scan_grid.h"

#include "ptx/ptx_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sys/mman.h>

namespace rangekit::python {

namespace {

header_problem problem_of(ptx::header_status status) {
    switch (status) {
    case ptx::header_status::complete:
        return header_problem::none;
    case ptx::header_status::end_of_file:
    case ptx::header_status::no_columns:
        return header_problem::no_columns;
    case ptx::header_status::no_rows:
        return header_problem::no_rows;
    case ptx::header_status::no_pose:
        return header_problem::no_pose;
    case ptx::header_status::no_matrix:
        return header_problem::no_matrix;
    }
    return header_problem::no_columns;
}

// What a chunk's colour lines add up to.
struct grid_work : ptx::point_consumer::chunk_work {
    std::int64_t colour_lines = 0;
};

// The chunks of a scan, each written into the grid's arrays at its place.
class grid_consumer final : public ptx::point_consumer {
  public:
    explicit grid_consumer(scan_grid& grid) : grid_(grid) {}

    std::unique_ptr<chunk_work> make_work() override { return std::make_unique<grid_work>(); }

    void process(const ptx::point_chunk& chunk, chunk_work& work) override {
        const auto first = static_cast<std::size_t>(chunk.first_point);
        double* xyz = grid_.xyz.get() + 3 * first;
        double* intensity = grid_.intensity.get() + first;
        std::uint8_t* rgb = grid_.rgb.get() + 3 * first;
        bool* valid = grid_.valid.get() + first;
        std::int64_t colour_lines = 0;
        for (int k = 0; k < chunk.count; ++k) {
            const ptx::point_values& v = chunk.values[k];
            const auto i = static_cast<std::size_t>(k);
            xyz[3 * i] = v.x;
            xyz[3 * i + 1] = v.y;
            xyz[3 * i + 2] = v.z;
            intensity[i] = v.intensity;
            // Colours keep their low eight bits, as rangeconv writes them.
            rgb[3 * i] = static_cast<std::uint8_t>(v.red);
            rgb[3 * i + 1] = static_cast<std::uint8_t>(v.green);
            rgb[3 * i + 2] = static_cast<std::uint8_t>(v.blue);
            valid[i] = !(v.x == 0.0 && v.y == 0.0 && v.z == 0.0);
            colour_lines += chunk.supplied[k] == ptx::point_value_count ? 1 : 0;
        }
        static_cast<grid_work&>(work).colour_lines = colour_lines;
    }

    bool deliver(const ptx::point_chunk&, chunk_work& work) override {
        grid_.colour_lines += static_cast<grid_work&>(work).colour_lines;
        return true;
    }

  private:
    scan_grid& grid_;
};

// A chunk's lines cost a worker little more than reading their numbers:
// chunks twice the converter's size halve the hand-overs, whose wake-ups
// are much of the reading thread's time.
constexpr ptx::chunk_limits grid_chunk_limits{std::size_t{512} << 10, 8192};

// The arrays are filled by the workers, each chunk's points where the chunk
// is; the points a cut scan lacks are zeroed after it is read. Arrays of a
// few MiB on are put in huge pages where the system gives them, so that
// the workers fault a page in per 2 MiB, not per 4 KiB. free() releases
// either.
constexpr std::size_t huge_page = std::size_t{2} << 20;

template <class T> c_array<T> unfilled(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= 2 * huge_page) {
        void* memory = nullptr;
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        if (::posix_memalign(&memory, huge_page, rounded) != 0) {
            return c_array<T>(nullptr);
        }
        ::madvise(memory, rounded, MADV_HUGEPAGE);
        return c_array<T>(static_cast<T*>(memory));
    }
    return c_array<T>(static_cast<T*>(std::malloc(std::max<std::size_t>(bytes, 1))));
}

template <class T> void zero_from(const c_array<T>& array, std::size_t from, std::size_t to) {
    if (to > from) {
        std::memset(array.get() + from, 0, (to - from) * sizeof(T));
    }
}

// The points of the grid from `first` on hold zeros, and are not valid.
void zero_points_from(scan_grid& grid, std::int64_t first) {
    const auto from = static_cast<std::size_t>(first);
    const auto to = static_cast<std::size_t>(grid.points());
    zero_from(grid.xyz, 3 * from, 3 * to);
    zero_from(grid.intensity, from, to);
    zero_from(grid.rgb, 3 * from, 3 * to);
    zero_from(grid.valid, from, to);
}

} // namespace

scan_file::~scan_file() = default;

int scan_file::open(const std::string& path, int threads) {
    threads_ = threads;
    // As the programs open their inputs: a folder is EISDIR, a file whose
    // first read fails (/proc/self/mem, for one) that read's error.
    if (!ptx::open_input_file(path, input_)) {
        return errno != 0 ? errno : EIO;
    }
    // The workers outrun one thread copying the file out of the page
    // cache: a quarter of the threads (at most 3) copy the blocks ahead of
    // it, the rest read the point lines.
    if (threads >= 4) {
        input_.source->start_read_ahead(std::min(threads / 4, 3));
        threads_ = threads - input_.source->read_ahead_helpers();
    }
    return 0;
}

next_result scan_file::next(scan_grid& grid) {
    if (over_ || input_.source == nullptr) {
        return next_result::end;
    }
    ptx::file_source& in = *input_.source;
    grid = scan_grid{};
    grid.index = scans_read_;
    problem_ = problem_of(ptx::read_scan_header(in, grid.header));
    if (in.read_error()) {
        return read_failed();
    }
    if (problem_ != header_problem::none) {
        over_ = true;
        // Lines after the last scan that hold no count end the scans, as
        // they end rangeconv's and rangeinfo's; a file without any scan
        // is a broken one.
        if (scans_read_ > 0) {
            return next_result::end;
        }
        return next_result::bad_header;
    }
    if (!allocate_arrays(grid)) {
        over_ = true;
        return next_result::no_memory;
    }
    if (pass_ == nullptr) {
        pass_ = std::make_unique<ptx::point_pass>(threads_, grid_chunk_limits);
    }
    try {
        grid.points_read = read_point_lines(*pass_, in, grid);
    } catch (const std::bad_alloc&) {
        over_ = true;
        return next_result::no_memory;
    }
    zero_points_from(grid, grid.points_read);
    if (in.read_error()) {
        return read_failed();
    }
    grid.complete = grid.points_read == grid.points();
    over_ = !grid.complete || in.at_end();
    ++scans_read_;
    return next_result::scan;
}

next_result scan_file::read_failed() {
    read_errno_ = input_.source->read_errno() != 0 ? input_.source->read_errno() : EIO;
    over_ = true;
    return next_result::read_failed;
}

bool allocate_arrays(scan_grid& grid) {
    const std::int64_t points = grid.points();
    if (points < 0 ||
        static_cast<std::uint64_t>(points) > std::numeric_limits<std::size_t>::max() / 24) {
        return false;
    }
    const auto count = static_cast<std::size_t>(points);
    grid.xyz = unfilled<double>(3 * count);
    grid.intensity = unfilled<double>(count);
    grid.rgb = unfilled<std::uint8_t>(3 * count);
    grid.valid = unfilled<bool>(count);
    return grid.xyz != nullptr && grid.intensity != nullptr && grid.rgb != nullptr &&
           grid.valid != nullptr;
}

std::int64_t read_point_lines(ptx::point_pass& pass, ptx::file_source& in, scan_grid& grid) {
    grid_consumer consumer(grid);
    return pass.read_scan(in, grid.points(), consumer);
}

} // namespace rangekit::python
