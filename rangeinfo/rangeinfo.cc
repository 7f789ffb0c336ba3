/*
 * Turns the command line into options, reads the named inputs one after another and puts what they
 * hold on standard output. The checks on the arguments come first, and each can end the run with
 * its own status before an input is opened. After them one loop reads each input into a file_info,
 * which is written at once as a summary or kept until the loop ends for the single JSON document.
 * Two flags carry the outcome to the exit status: whether the inputs were read, and whether the
 * output was written.
 */
#include "rangeinfo/rangeinfo.h"

#include "params/params.h"
#include "rangeinfo/file_info.h"
#include "rangeinfo/views.h"
#include "status/messages.h"

#include <iostream>
#include <iterator>
#include <new>

namespace rangekit::info {

namespace {

constexpr const char* program_description =
    "Show what .ptx files hold: scans, grids, poses, extents, intensities";

// The --help text's option lines.
// A plain array: nothing is allocated before main(), where a failed
// allocation could not be reported.
constexpr option_help help_lines[] = {
    {"-in FILE...", "the PTX files to look into; required"},
    {"-json", "one JSON document on standard output; default: a summary for people"},
    {"-png DIR", "a picture of each scan into the existing folder DIR; default: none"},
    {"-threads N", "read on N threads, 1 to 256; default: the processors, at most 16"},
    {"-noprogress", "no status line; default: one on a terminal for inputs that take a while"},
    {"-h", "print the list of flags and their names, and stop"},
    {"--help", "print this text and stop"},
    {"--version", "print the version and stop"},
};

// More threads than this gain nothing: the reading thread bounds the pass
// well before.
constexpr int max_default_threads = 16;

// Standard output takes the views; a failed write is a failed run.
bool write_out(const std::string& text) {
    // The flush pushes buffered text out now, so that a write that fails shows in the stream state
    // tested on the next line.
    std::cout << text << std::flush;
    return static_cast<bool>(std::cout);
}

} // namespace

int run_rangeinfo(int argc, const char* const* argv) {
    param_decls decls;
    decls[{"-in", "input_names"}] = 'S';
    decls[{"-json", "json_output"}] = 'n';
    decls[{"-png", "png_dir"}] = 'w';
    decls[{"-threads", "thread_count"}] = 'i';
    decls[{"-noprogress", "no_progress"}] = 'n';
    decls[{"-h", "help"}] = 'n';
    param_parser parser(argc, argv, decls, program_description);

    const auto input_names = fetch_value<string_list>(parser, "input_names");
    // For the flags without a value only the presence of a result counts; the number it points to
    // is not looked at.
    const bool json_output = fetch_value<int>(parser, "json_output") != nullptr;
    const auto png_dir = fetch_value<std::string>(parser, "png_dir");
    const auto thread_count = fetch_value<int>(parser, "thread_count");
    const bool no_progress = fetch_value<int>(parser, "no_progress") != nullptr;
    const long_option asked = find_long_option(argc, argv);
    const bool help = fetch_value<int>(parser, "help") != nullptr || asked == long_option::help;
    const char* program_path = argc > 0 ? argv[0] : nullptr;
    const std::vector<option_help> option_lines(std::begin(help_lines), std::end(help_lines));
    const program_help about{
        "rangeinfo", "-in FILE... [-json] [-png DIR] [-threads N] [-noprogress]", option_lines,
        "The manual: man rangeinfo (in the source tree: man -l man/rangeinfo.1)"};
    // Comes before the usage check, so a status from here ends the run before a missing -in is
    // considered.
    if (const auto status = long_option_exit_status(parser, asked, help, program_path, about)) {
        return *status;
    }

    // The loop below dereferences input_names without a test, so a run without -in has to end
    // here.
    if (const auto status = usage_exit_status(parser, help, input_names != nullptr, program_path)) {
        return *status;
    }
    if (const auto status = thread_count_exit_status(parser, thread_count.get(), program_path)) {
        return *status;
    }
    info_options options;
    if (png_dir != nullptr) {
        if (const auto status =
                existing_dir_exit_status(*png_dir, "png_dir", options.picture_prefix)) {
            return *status;
        }
        options.pictures = true;
    }
    options.thread_count =
        thread_count != nullptr ? *thread_count : available_processors(max_default_threads);
    // One record serves all inputs of the run. The options hold only a pointer to it, so it has to
    // outlive the loop.
    output::written_files written;
    options.written = &written;
    status::enable_progress(!no_progress);

    bool all_read = true;
    bool output_ok = true;
    std::vector<file_info> files;
    for (std::size_t i = 0; i < input_names->size(); ++i) {
        // An input that runs out of memory has no summary and no place in the
        // document: its message is all it leaves.
        try {
            file_info info = read_file_info(input_names->item(i), options);
            // The failed flag is taken before info is moved into the list below. Once false,
            // all_read stays false, but the remaining inputs are still read.
            all_read = all_read && !info.failed;
            if (json_output) {
                files.push_back(std::move(info));
            } else {
                // After one failed write the && skips the later summaries, while the inputs
                // themselves are still read.
                output_ok = output_ok && write_out(summary_text(info));
            }
        } catch (const std::bad_alloc&) {
            report_out_of_memory(input_names->item(i));
            all_read = false;
        }
    }
    if (json_output) {
        // The document is whole or not written at all.
        output_ok = write_out(json_document(files));
    }
    if (!output_ok) {
        report_error("could not write standard output");
    }
    return all_read && output_ok ? 0 : failed_input_status;
}

} // namespace rangekit::info
