/*
 * Builds the summary of one scan file: its scans with their figures, its problems, its line ends
 * and its size. read_file_info alternates between reading a header and reading that scan's point
 * lines, and hands each finished picture to a picture_job that writes it while the next scan is
 * read. Problems go through report, which records them and marks the file as failed on errors. The
 * loop has to collect a picture's outcome before it starts another picture or reports a later
 * problem.
 */
#include "rangeinfo/file_info.h"

#include "ptx/input_file.h"
#include "ptx/scan_name.h"
#include "rangeinfo/png_output.h"
#include "rangeinfo/point_figures.h"
#include "rangeinfo/scan_picture.h"
#include "status/messages.h"

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace rangekit::info {

namespace {

void report(file_info& info, bool error, const std::string& text, bool print) {
    // Once set, the flag stays set: a warning after an error does not clear it.
    info.failed = info.failed || error;
    if (print && error) {
        report_error(text);
    } else if (print) {
        report_warning(text);
    }
    // Recorded even when nothing is printed, so a caller with printing off still gets the texts.
    info.problems.push_back((error ? "ERROR: " : "WARNING: ") + text);
}

std::string in_file(const char* text, const std::string& name) {
    return std::string(text) + " in file " + printable_name(name);
}

const char* header_problem(ptx::header_status status) {
    switch (status) {
    case ptx::header_status::no_columns:
        return "could not find cols count";
    case ptx::header_status::no_rows:
        return "could not find rows count";
    case ptx::header_status::no_pose:
        return "could not find trasformation";
    case ptx::header_status::no_matrix:
        return "could not find affine map";
    case ptx::header_status::complete:
    case ptx::header_status::end_of_file:
        break;
    }
    // Reached for the two statuses that name no missing group. For a file without any scan the
    // caller passes no_columns instead of end_of_file, so the message is not blank.
    return "";
}

// Said once per file, after its last scan, for the point lines of all its
// scans.
void report_damaged_lines(file_info& info, const std::string& name, bool print) {
    ptx::line_damage damage;
    for (const scan_info& scan : info.scans) {
        damage.add(scan.stats.damage);
    }
    if (damage.lines > 0) {
        // A warning, so damaged lines alone do not make the file count as failed.
        report(info, false,
               damaged_lines_text(damage.lines, damage.first_line) + " in file " +
                   printable_name(name),
               print);
    }
}

std::string line_ends_of(const ptx::file_source& in) {
    if (in.crlf_lines() > 0 && in.lf_lines() > 0) {
        return "mixed";
    }
    if (in.crlf_lines() > 0) {
        return "CR LF";
    }
    return in.lf_lines() > 0 ? "LF" : "none";
}

// The picture of a scan, written on a thread of its own while the next
// scan is read; its problem is reported when it is waited for, before any
// message that comes after it, so the messages keep the order of the scans.
// One picture is written at a time.
class picture_job {
  public:
    picture_job() = default;
    picture_job(const picture_job&) = delete;
    picture_job& operator=(const picture_job&) = delete;
    // Matters when an exception leaves read_file_info while a picture is being written: destroying
    // a joinable std::thread would end the program. The outcome goes unreported then.
    ~picture_job() { wait(); }

    // Call only after finish() has collected the picture before, since assigning to a thread that
    // is still joinable ends the program. The figures needed are copied, because the caller's scan
    // is gone by the time the thread may read them.
    void start(std::unique_ptr<scan_picture> picture, std::string name, const point_stats& s) {
        picture_ = std::move(picture);
        name_ = std::move(name);
        colour_ = s.colour_lines > 0;
        intensity_min_ = s.intensity_min;
        intensity_max_ = s.intensity_max;
        try {
            // The thread works on this object's members, so they are set before it starts and left
            // alone until it is joined. Holding `this` is also why the job cannot be copied.
            thread_ = std::thread([this] { write(); });
        } catch (const std::system_error&) {
            write(); // no thread to be had: here, then
        } catch (const std::bad_alloc&) {
            write();
        }
        // Set on the fallback path too: there is no thread to join then, but the outcome still has
        // to be reported.
        pending_ = true;
    }

    // Waits for the picture being written, and reports its problem; notes
    // a picture put in place as written. Throws std::bad_alloc when it
    // could not be written for want of memory.
    void finish(file_info& info, output::written_files* written, bool print) {
        // Makes repeated calls harmless, so every way out of the reading loop can call this.
        if (!pending_) {
            return;
        }
        wait();
        pending_ = false;
        picture_.reset();
        if (outcome_.result == png_result::out_of_memory) {
            // Thrown here, on the calling thread, because an exception leaving the thread's own
            // function would end the program.
            throw std::bad_alloc();
        }
        if (outcome_.result == png_result::written && written != nullptr) {
            output::note_written(*written, name_);
        }
        if (outcome_.result == png_result::not_created) {
            report(info, true, text_with_name("could not open file ", name_, outcome_.error),
                   print);
        } else if (outcome_.result == png_result::not_written) {
            report(info, true, text_with_name("could not write file ", name_, outcome_.error),
                   print);
        }
    }

  private:
    void write() {
        outcome_ = write_picture(name_, *picture_, colour_, intensity_min_, intensity_max_);
    }
    void wait() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::thread thread_;
    std::unique_ptr<scan_picture> picture_;
    std::string name_;
    bool colour_ = false;
    double intensity_min_ = 0.0, intensity_max_ = 0.0;
    png_outcome outcome_;
    bool pending_ = false;
};

} // namespace

// The angle in degrees, from -180 to 180, taken from the first two values of m[0]: 1 and 0 give 0,
// 0 and 1 give 90.
double turn_about_z(const ptx::affine_map& map) {
    constexpr double degrees = 180.0 / 3.14159265358979323846;
    return std::atan2(map.m[0][1], map.m[0][0]) * degrees;
}

file_info read_file_info(const std::string& name, const info_options& options) {
    const bool print = options.print_problems;
    file_info info;
    info.path = name;
    info.line_ends = "none";
    ptx::input_file input;
    if (!ptx::open_input_file(name, input)) {
        // Saved at once, since building the message could change errno.
        info.open_errno = errno;
        report(info, true, text_with_name("could not open file ", name, info.open_errno), print);
        return info;
    }
    ptx::file_source& in = *input.source;
    std::unique_ptr<point_figures> pass;
    picture_job picture_writer;
    for (unsigned index = 0;; ++index) {
        scan_info scan;
        scan.index = index;
        const ptx::header_status status = ptx::read_scan_header(in, scan.header);
        if (status != ptx::header_status::complete) {
            picture_writer.finish(info, options.written, print);
            // Asked before the status, so a failed read is not reported as a broken header.
            if (in.read_error()) {
                info.read_errno = in.read_errno();
                report(info, true, text_with_name("could not read file ", name, info.read_errno),
                       print);
            } else if (status == ptx::header_status::no_columns ||
                       (status == ptx::header_status::end_of_file && index == 0)) {
                // Silence is for the end after the last scan; a file without
                // any scan would otherwise go unnoticed.
                report(info, false, in_file(header_problem(ptx::header_status::no_columns), name),
                       print);
            } else if (status != ptx::header_status::end_of_file) {
                report(info, true, in_file(header_problem(status), name), print);
            }
            break;
        }
        // Made at the first complete header and kept for all later scans.
        if (pass == nullptr) {
            pass = std::make_unique<point_figures>(options.thread_count, options.chunks);
        }
        const std::int64_t grid = scan.header.columns * scan.header.rows;
        std::unique_ptr<scan_picture> picture;
        if (options.pictures) {
            picture = std::make_unique<scan_picture>(scan.header.columns, scan.header.rows);
        }
        const std::int64_t lines =
            pass->read_points(in, grid, scan.header.map, scan.stats, picture.get());
        scan.complete = lines == grid && !in.read_error();
        // Copied, not moved, as the stats are still needed for the picture below. Incomplete scans
        // are listed as well.
        info.scans.push_back(scan);
        // Waiting only after the points are read lets the previous picture be written meanwhile.
        picture_writer.finish(info, options.written, print);
        if (in.read_error()) {
            info.read_errno = in.read_errno();
            report(info, true, text_with_name("could not read file ", name, info.read_errno),
                   print);
            // Leaves before the picture step: a scan cut by a failed read gets no picture, one cut
            // by the end of the file does.
            break;
        }
        if (picture != nullptr) {
            picture->finish();
            const std::string picture_name =
                options.picture_prefix + ptx::scan_output_base(name, index) + ".png";
            // Keeps a picture from overwriting the file being read.
            if (ptx::names_the_input(input, picture_name)) {
                report(info, true, "could not open file " + printable_name(picture_name), print);
            } else if (options.written != nullptr &&
                       output::written_earlier(*options.written, picture_name)) {
                report(info, true, written_earlier_text(picture_name), print);
            } else {
                picture_writer.start(std::move(picture), picture_name, scan.stats);
            }
        }
        if (!scan.complete) {
            picture_writer.finish(info, options.written, print);
            report(info, true, in_file("found incomplete scan", name), print);
            break;
        }
        // Lines left after a scan lead to another header attempt, which warns if they hold no
        // column count.
        if (in.at_end()) {
            break;
        }
    }
    picture_writer.finish(info, options.written, print);
    if (!in.read_error()) {
        // After a failed read the last line read may be a piece of a line.
        report_damaged_lines(info, name, print);
    }
    info.line_ends = line_ends_of(in);
    struct stat file_stat {};
    // The size of a regular file counts even when reading stopped early; for others, such as a
    // pipe, the bytes read stand in.
    info.bytes = ::fstat(input.fd, &file_stat) == 0 && S_ISREG(file_stat.st_mode)
                     ? static_cast<std::uint64_t>(file_stat.st_size)
                     : in.bytes_read();
    // A file without scans fails even if it only drew a warning, as an empty one does.
    info.failed = info.failed || info.scans.empty();
    return info;
}

} // namespace rangekit::info
