#include "python/scan_grid.h"

#include "ptx/ptx_read.h"
#include "rangeinfo/scan_header.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace rangekit::python {

namespace {

// As rangeinfo reads a header, with the first pose line also as
// single-precision numbers. The input ending where the first count is due
// is no_columns too.
header_problem read_header(ptx::file_source& in, grid_header& header) {
    const int columns = ptx::read_count(in);
    if (in.at_end()) {
        return header_problem::no_columns;
    }
    if (columns < 0) {
        return header_problem::no_columns;
    }
    const int rows = ptx::read_count(in);
    if (rows < 0) {
        return header_problem::no_rows;
    }
    header.columns = columns;
    header.rows = rows;
    const std::string_view first = in.next_line();
    const ptx::parsed_point single = ptx::parse_three_numbers(first);
    if (!info::read_pose_line(first, header.position)) {
        return header_problem::no_pose;
    }
    header.single_position[0] = single.x;
    header.single_position[1] = single.y;
    header.single_position[2] = single.z;
    for (double* axis : header.axes) {
        if (!info::read_pose_line(in.next_line(), axis)) {
            return header_problem::no_pose;
        }
    }
    return convert::read_affine_map(in, header.map) ? header_problem::none
                                                    : header_problem::no_matrix;
}

template <class T> c_array<T> zeroed(std::size_t count) {
    return c_array<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

} // namespace

int scan_file::open(const std::string& path, int threads) {
    threads_ = threads;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        return error;
    }
    input_.fd = fd;
    input_.source = std::make_unique<ptx::file_source>(fd);
    errno = 0;
    if (!input_.source->prefetch()) {
        // Some files open but cannot be read (/proc/self/mem, for one).
        return errno != 0 ? errno : EIO;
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
    errno = 0;
    problem_ = read_header(in, grid.header);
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
    errno = 0;
    grid.points_read = read_point_lines(in, grid, carried_, threads_);
    if (in.read_error()) {
        return read_failed();
    }
    grid.complete = grid.points_read == grid.points();
    over_ = !grid.complete || in.at_end();
    ++scans_read_;
    return next_result::scan;
}

next_result scan_file::read_failed() {
    // The reader keeps going after a failed read as if the input had
    // ended there, so errno still holds what read() left.
    read_errno_ = errno != 0 ? errno : EIO;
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
    grid.xyz = zeroed<double>(3 * count);
    grid.intensity = zeroed<double>(count);
    grid.rgb = zeroed<std::uint8_t>(3 * count);
    grid.valid = zeroed<bool>(count);
    return grid.xyz != nullptr && grid.intensity != nullptr && grid.rgb != nullptr &&
           grid.valid != nullptr;
}

std::int64_t read_point_lines(ptx::file_source& in, scan_grid& grid, convert::point_values& carried,
                              int /*threads*/) {
    const std::int64_t count = grid.points();
    double* xyz = grid.xyz.get();
    double* intensity = grid.intensity.get();
    std::uint8_t* rgb = grid.rgb.get();
    bool* valid = grid.valid.get();
    std::int64_t k = 0;
    for (; k < count; ++k) {
        const std::string_view line = in.next_line();
        if (in.exhausted()) {
            break;
        }
        const int supplied = convert::read_point_line(line, carried);
        grid.colour_lines += supplied == convert::point_value_count ? 1 : 0;
        const auto i = static_cast<std::size_t>(k);
        xyz[3 * i] = carried.x;
        xyz[3 * i + 1] = carried.y;
        xyz[3 * i + 2] = carried.z;
        intensity[i] = carried.intensity;
        // Colours keep their low eight bits, as rangeconv writes them.
        rgb[3 * i] = static_cast<std::uint8_t>(carried.red);
        rgb[3 * i + 1] = static_cast<std::uint8_t>(carried.green);
        rgb[3 * i + 2] = static_cast<std::uint8_t>(carried.blue);
        valid[i] = !(carried.x == 0.0 && carried.y == 0.0 && carried.z == 0.0);
    }
    return k;
}

} // namespace rangekit::python
