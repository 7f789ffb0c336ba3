/*
 * Takes the command line to an exit status in a fixed order. Flags are declared and parsed, their
 * values gathered into one conversion_options, and a chain of checks may each end the run early.
 * Only then are the inputs converted one after another, all with the same options. An input that
 * fails does not stop those after it; it only changes the status returned at the end.
 */
#include "convert/rangeconv.h"

#include "convert/convert_file.h"
#include "params/params.h"
#include "status/messages.h"

#include <iostream>
#include <iterator>
#include <new>
#include <vector>

namespace rangekit::convert {

namespace {

constexpr const char* program_description = "Convert .ptx file into .ply format";

// A plain array: nothing is allocated before main(), where a failed
// allocation could not be reported.
constexpr option_help help_lines[] = {
    {"-in FILE...", "the PTX files to convert, each scan into a PLY file; required"},
    {"-transf", "move the points by their scan's registration; default: scanner coordinates"},
    {"-binary", "write binary little-endian PLY files; default: ASCII"},
    {"-nozero", "leave out the points whose x, y and z are all 0; default: keep every point"},
    {"-double", "x, y, z as doubles, every digit kept; default: single precision, 6 digits"},
    {"-nocolor", "no red, green, blue and alpha: x, y, z and quality; default: with colour"},
    {"-normals", "give every vertex its surface's normal, facing the scanner; default: none"},
    {"-threads N", "convert on N threads, 1 to 256; default: the processors, at most 16"},
    {"-outdir DIR", "write the outputs into the existing folder DIR; default: the current one"},
    {"-noprogress", "no status line; default: one on a terminal for inputs that take a while"},
    {"-h", "print the list of flags and their names, and stop"},
    {"--help", "print this text and stop"},
    {"--version", "print the version and stop"},
};

// More threads than this gain nothing: the reading thread and the writes
// bound the conversion well before.
constexpr int max_default_threads = 16;

} // namespace

int run_rangeconv(int argc, const char* const* argv) {
    param_decls decls;
    // Each key pairs a flag with the name that fetch_value looks up below, so the two spellings
    // must agree. The letter goes with the type fetched: 'S' string_list, 'n' and 'i' int, 'w'
    // std::string.
    decls[{"-in", "input_names"}] = 'S';
    decls[{"-transf", "apply_transform"}] = 'n';
    decls[{"-binary", "binary_output"}] = 'n';
    decls[{"-nozero", "skip_zero_points"}] = 'n';
    decls[{"-double", "double_coordinates"}] = 'n';
    decls[{"-nocolor", "no_color"}] = 'n';
    decls[{"-normals", "compute_normals"}] = 'n';
    decls[{"-threads", "thread_count"}] = 'i';
    decls[{"-outdir", "output_dir"}] = 'w';
    decls[{"-noprogress", "no_progress"}] = 'n';
    decls[{"-h", "help"}] = 'n';
    param_parser parser(argc, argv, decls, program_description);

    const auto input_names = fetch_value<string_list>(parser, "input_names");
    conversion_options options;
    // For the 'n' flags only presence counts: a null result means the flag was not given, and the
    // int behind the pointer is not read.
    options.apply_transform = fetch_value<int>(parser, "apply_transform") != nullptr;
    options.binary_output = fetch_value<int>(parser, "binary_output") != nullptr;
    options.skip_zero_points = fetch_value<int>(parser, "skip_zero_points") != nullptr;
    options.vertex.double_coordinates = fetch_value<int>(parser, "double_coordinates") != nullptr;
    options.vertex.no_color = fetch_value<int>(parser, "no_color") != nullptr;
    options.vertex.normals = fetch_value<int>(parser, "compute_normals") != nullptr;
    const auto thread_count = fetch_value<int>(parser, "thread_count");
    const auto output_dir = fetch_value<std::string>(parser, "output_dir");
    const bool no_progress = fetch_value<int>(parser, "no_progress") != nullptr;
    // --help and --version are not among the declarations above, so they are looked for in the raw
    // arguments. Either -h or --help sets help.
    const long_option asked = find_long_option(argc, argv);
    const bool help = fetch_value<int>(parser, "help") != nullptr || asked == long_option::help;
    const char* program_path = argc > 0 ? argv[0] : nullptr;
    const std::vector<option_help> option_lines(std::begin(help_lines), std::end(help_lines));
    const program_help about{
        "rangeconv",
        "-in FILE... [-transf] [-binary] [-nozero] [-double] [-nocolor] [-normals] "
        "[-threads N] [-outdir DIR] [-noprogress]",
        option_lines, "The manual: man rangeconv (in the source tree: man -l man/rangeconv.1)"};
    // Each check yields a status to stop with, or nothing to go on. This one comes first so that a
    // request for help or the version is answered before a missing -in is considered.
    if (const auto status = long_option_exit_status(parser, asked, help, program_path, about)) {
        return *status;
    }

    // The loop below dereferences input_names without a test of its own, so it relies on a run
    // without -in ending here.
    if (const auto status = usage_exit_status(parser, help, input_names != nullptr, program_path)) {
        return *status;
    }
    if (const auto status = thread_count_exit_status(parser, thread_count.get(), program_path)) {
        return *status;
    }
    // Nothing else in this function sets options.output_prefix, so this call has to precede the
    // conversions.
    if (const auto status = output_dir_exit_status(output_dir.get(), options.output_prefix)) {
        return *status;
    }
    // The cap of 16 bounds only the default: -threads 64 is taken as 64.
    options.thread_count =
        thread_count != nullptr ? *thread_count : available_processors(max_default_threads);
    // Declared outside the loop because options keeps a plain pointer to it: the one object serves
    // every input and must outlive the last conversion.
    output::written_files written;
    options.written = &written;
    std::cerr << "WARNING: "
              << (options.apply_transform ? "registration transformation will be applied"
                                          : "registration transformation will not be applied")
              << std::endl
              << std::endl
              << std::endl;
    status::enable_progress(!no_progress);
    bool all_converted = true;
    for (std::size_t i = 0; i < input_names->size(); ++i) {
        // The count is compared before and after each input, so earlier errors are not charged to
        // later ones: if the first input brings it to 2, the second passes when it is still 2.
        const int errors_before = reported_errors();
        int files = 0;
        try {
            files = convert_ptx_file(input_names->item(i), options);
        } catch (const std::bad_alloc&) {
            // Its unfinished output is gone with the stack: on to the next.
            report_out_of_memory(input_names->item(i));
        }
        // An input that ran out of memory leaves files at 0 and so counts as failed. Once false,
        // all_converted stays false, but the conversion above still runs for the remaining inputs.
        all_converted = all_converted && files > 0 && reported_errors() == errors_before;
    }
    return all_converted ? 0 : failed_input_status;
}

} // namespace rangekit::convert
