#include "python/file_summary.h"

#include "rangeinfo/file_info.h"
#include "rangeinfo/views.h"

namespace rangekit::python {

file_summary summarize_file(const std::string& path, int threads) {
    info::info_options options;
    options.thread_count = threads;
    options.print_problems = false;
    const info::file_info info = info::read_file_info(path, options);
    return {info::json_document({info}), info.read_failed || !info.bytes};
}

} // namespace rangekit::python
