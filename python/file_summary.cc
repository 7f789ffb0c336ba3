/*
 * Runs rangeinfo's reader on one path with its messages off and pairs the JSON document with a
 * single errno for a failed open or read.
 */
#include "python/file_summary.h"

#include "rangeinfo/file_info.h"
#include "rangeinfo/views.h"

#include <cerrno>

namespace rangekit::python {

file_summary summarize_file(const std::string& path, int threads) {
    info::info_options options;
    options.thread_count = threads;
    options.print_problems = false;
    const info::file_info info = info::read_file_info(path, options);
    // A known byte count selects the read's errno, a missing one the open's.
    int error = info.bytes ? info.read_errno : info.open_errno;
    if (error == 0 && !info.bytes) {
        error = EIO; // opened, but its first read failed without a reason
    }
    return {info::json_document({info}), error};
}

} // namespace rangekit::python
