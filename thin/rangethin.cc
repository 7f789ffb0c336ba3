/*
 * Takes the thinning program from its command line to its exit status. The flags are declared and
 * fetched first, then come the early exits for help, usage, bad values and the output folder, so
 * that no input is touched before the command line has passed. After that each input is thinned in
 * turn under a name derived from its own and the two values. A failing input does not stop the
 * ones behind it; it only changes the final status.
 */
#include "thin/rangethin.h"

#include "output/written_files.h"
#include "params/params.h"
#include "status/messages.h"
#include "thin/output_name.h"
#include "thin/thin_file.h"

#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

namespace rangekit::thin {

namespace {

constexpr const char* program_description =
    "Perform a row/column subsampling on the range map(s) of a .ptx file";

// A plain array: nothing is allocated before main(), where a failed
// allocation could not be reported.
constexpr option_help help_lines[] = {
    {"-in FILE...", "the PTX files to thin, each into a new PTX file; required"},
    {"-rf ROW_FACTOR", "keep this fraction, in (0, 1], of the positions along the second count"},
    {"-cf COL_FACTOR", "keep this fraction, in (0, 1], of the positions along the first count"},
    {"-rs ROW_SKIP", "keep every ROW_SKIP-th position along the second count, without factors"},
    {"-cs COL_SKIP", "keep every COL_SKIP-th position along the first count, without factors"},
    {"-outdir DIR", "write the outputs into the existing folder DIR; default: the current one"},
    {"-noprogress", "no status line; default: one on a terminal for inputs that take a while"},
    {"-h", "print the list of flags and their names, and stop"},
    {"--help", "print this text and stop"},
    {"--version", "print the version and stop"},
};

// NaN fails both comparisons and so counts as out of range.
bool in_unit_range(float factor) {
    return factor > 0.0f && factor <= 1.0f;
}

} // namespace

int run_rangethin(int argc, const char* const* argv) {
    param_decls decls;
    decls[{"-in", "input_names"}] = 'S';
    decls[{"-rf", "row_factor"}] = 'f';
    decls[{"-cf", "col_factor"}] = 'f';
    decls[{"-rs", "row_skip"}] = 'i';
    decls[{"-cs", "col_skip"}] = 'i';
    decls[{"-outdir", "output_dir"}] = 'w';
    decls[{"-noprogress", "no_progress"}] = 'n';
    decls[{"-h", "help"}] = 'n';
    param_parser parser(argc, argv, decls, program_description);

    // The results are used as pointers: null is treated below as a flag that was not given, so
    // test before dereferencing.
    const auto input_names = fetch_value<string_list>(parser, "input_names");
    const auto row_factor = fetch_value<float>(parser, "row_factor");
    const auto col_factor = fetch_value<float>(parser, "col_factor");
    const auto row_skip = fetch_value<int>(parser, "row_skip");
    const auto col_skip = fetch_value<int>(parser, "col_skip");
    const auto output_dir = fetch_value<std::string>(parser, "output_dir");
    const bool no_progress = fetch_value<int>(parser, "no_progress") != nullptr;
    const long_option asked = find_long_option(argc, argv);
    const bool help = fetch_value<int>(parser, "help") != nullptr || asked == long_option::help;
    const char* program_path = argc > 0 ? argv[0] : nullptr;
    const std::vector<option_help> option_lines(std::begin(help_lines), std::end(help_lines));
    const program_help about{
        "rangethin",
        "-in FILE... (-rf ROW_FACTOR -cf COL_FACTOR | -rs ROW_SKIP -cs COL_SKIP) "
        "[-outdir DIR] [-noprogress]",
        option_lines, "The manual: man rangethin (in the source tree: man -l man/rangethin.1)"};
    // Comes before the usage check, so that a call with --help alone is answered without the
    // required -in.
    if (const auto status = long_option_exit_status(parser, asked, help, program_path, about)) {
        return *status;
    }

    if (const auto status = usage_exit_status(parser, help, input_names != nullptr, program_path)) {
        return *status;
    }
    // Complete factors win over skips: with all four flags given, the skips are ignored. One
    // factor beside both skips is ignored in turn.
    const bool factor_mode = row_factor && col_factor;
    // Past this check the two values of the chosen mode are non-null, which the dereferences below
    // rely on.
    if (!factor_mode && !(row_skip && col_skip)) {
        std::cerr << "ERROR: "
                  << "while parsing params" << std::endl
                  << std::endl;
        return 1;
    }
    // Skips have no range check here: thin_file_by_skips() refuses 0 for each input and turns a
    // negative skip into a huge step.
    if (factor_mode && !(in_unit_range(*row_factor) && in_unit_range(*col_factor))) {
        std::cerr << "ERROR: "
                  << "row_factor and col_factor must be in the range (0.0, 1.0]" << std::endl
                  << std::endl;
        return 1;
    }

    std::string output_prefix;
    if (const auto status = output_dir_exit_status(output_dir.get(), output_prefix)) {
        return *status;
    }

    // The text comes from the parsed value, not from the word typed: a factor given as 0.50
    // appears as "0.5".
    const std::string row_text = factor_mode ? value_text(*row_factor) : value_text(*row_skip);
    const std::string col_text = factor_mode ? value_text(*col_factor) : value_text(*col_skip);
    status::enable_progress(!no_progress);
    bool all_kept = true;
    output::written_files written;
    for (std::size_t i = 0; i < input_names->size(); ++i) {
        const std::string& input_name = input_names->item(i);
        try {
            const std::string output_name =
                output_prefix + derive_output_name(input_name, i, row_text, col_text);
            // Inputs from different folders can share an output name: a/s.ptx and b/s.ptx with
            // skips 2 and 3 both give s_2X3.ptx. The later one is reported and skipped, so the
            // first result stays.
            if (output::written_earlier(written, output_name)) {
                report_written_earlier(output_name);
                all_kept = false;
                continue;
            }
            // An output can be kept although an error was reported, as when the last scan breaks
            // off at the end of the input. Comparing the error count lets such an input fail the
            // run too.
            const int errors_before = reported_errors();
            const bool kept =
                factor_mode
                    ? thin_file_by_factors(input_name, output_name, *row_factor, *col_factor)
                    : thin_file_by_skips(input_name, output_name, *row_skip, *col_skip);
            // Only kept outputs are noted, so a failed input does not block a later one with the
            // same output name.
            if (kept) {
                output::note_written(written, output_name);
            }
            all_kept = all_kept && kept && reported_errors() == errors_before;
        } catch (const std::bad_alloc&) {
            // Its unfinished output is gone with the stack: on to the next.
            report_out_of_memory(input_name);
            all_kept = false;
        }
    }
    return all_kept ? 0 : failed_input_status;
}

} // namespace rangekit::thin
