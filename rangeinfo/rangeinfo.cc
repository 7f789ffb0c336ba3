#include "rangeinfo/rangeinfo.h"

#include "params/params.h"
#include "rangeinfo/file_info.h"
#include "rangeinfo/views.h"
#include "status/messages.h"

#include <algorithm>
#include <iostream>
#include <sched.h>
#include <sys/stat.h>

namespace rangekit::info {

namespace {

constexpr const char* program_description =
    "Show what .ptx files hold: scans, grids, poses, extents, intensities";

// The --help text's option lines.
const std::vector<option_help> help_lines = {
    {"-in FILE...", "the PTX files to look into; required"},
    {"-json", "one JSON document on standard output; default: a summary for people"},
    {"-png DIR", "a picture of each scan into the existing folder DIR; default: none"},
    {"-threads N", "read on N threads, 1 or more; default: the processors, at most 16"},
    {"-noprogress", "no status line; default: one on a terminal for inputs that take a while"},
    {"-h", "print the list of flags and their names, and stop"},
    {"--help", "print this text and stop"},
    {"--version", "print the version and stop"},
};

// More threads than this gain nothing: the reading thread bounds the pass
// well before.
constexpr int max_default_threads = 16;

// The processors this process may run on, at most max_default_threads.
int default_thread_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return std::clamp(CPU_COUNT(&set), 1, max_default_threads);
}

// The folder given with -png, with a '/' after it. A folder that does not
// exist (or no word) is a command-line error.
std::optional<int> picture_dir_exit_status(const string_list* picture_dir, std::string& prefix) {
    const std::string& dir = picture_dir->item(0);
    struct stat info {};
    if (dir.empty() || ::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::cerr << "ERROR: "
                  << "png_dir must be an existing directory" << std::endl
                  << std::endl;
        return 1;
    }
    prefix = dir.back() == '/' ? dir : dir + "/";
    return std::nullopt;
}

// Standard output takes the views; a failed write is a failed run.
bool write_out(const std::string& text) {
    std::cout << text << std::flush;
    return static_cast<bool>(std::cout);
}

} // namespace

int run_rangeinfo(int argc, const char* const* argv) {
    param_decls decls;
    decls[{"-in", "input_names"}] = 'S';
    decls[{"-json", "json_output"}] = 'n';
    decls[{"-png", "png_dir"}] = 'S';
    decls[{"-threads", "thread_count"}] = 'i';
    decls[{"-noprogress", "no_progress"}] = 'n';
    decls[{"-h", "help"}] = 'n';
    param_parser parser(argc, argv, decls, program_description);

    const auto input_names = fetch_value<string_list>(parser, "input_names");
    const bool json_output = fetch_value<int>(parser, "json_output") != nullptr;
    const auto png_dir = fetch_value<string_list>(parser, "png_dir");
    const auto thread_count = fetch_value<int>(parser, "thread_count");
    const bool no_progress = fetch_value<int>(parser, "no_progress") != nullptr;
    const long_option asked = find_long_option(argc, argv);
    const bool help = fetch_value<int>(parser, "help") != nullptr || asked == long_option::help;
    const char* program_path = argc > 0 ? argv[0] : nullptr;
    if (asked == long_option::version || !help) {
        report_unused_words(parser);
    }
    if (asked == long_option::version) {
        return print_version("rangeinfo");
    }
    if (asked == long_option::help) {
        print_help(std::cerr, program_path,
                   "-in FILE... [-json] [-png DIR] [-threads N] [-noprogress]", help_lines,
                   "The manual: man rangeinfo (in the source tree: man -l man/rangeinfo.1)");
        return 0;
    }

    if (const auto status = usage_exit_status(parser, help, input_names != nullptr, program_path)) {
        return *status;
    }
    if (thread_count != nullptr && *thread_count < 1) {
        std::cerr << "ERROR: "
                  << "thread_count must be 1 or more" << std::endl
                  << std::endl;
        parser.print_usage(std::cerr, program_path);
        return 1;
    }
    info_options options;
    if (png_dir != nullptr) {
        if (const auto status = picture_dir_exit_status(png_dir.get(), options.picture_prefix)) {
            return *status;
        }
        options.pictures = true;
    }
    options.thread_count = thread_count != nullptr ? *thread_count : default_thread_count();
    status::enable_progress(!no_progress);

    bool all_read = true;
    bool output_ok = true;
    std::vector<file_info> files;
    for (std::size_t i = 0; i < input_names->size(); ++i) {
        file_info info = read_file_info(input_names->item(i), options);
        all_read = all_read && !info.failed;
        if (json_output) {
            files.push_back(std::move(info));
        } else {
            output_ok = output_ok && write_out(summary_text(info));
        }
    }
    if (json_output) {
        output_ok = write_out(json_document(files));
    }
    if (!output_ok) {
        report_error("could not write standard output");
    }
    return all_read && output_ok ? 0 : failed_input_status;
}

} // namespace rangekit::info
