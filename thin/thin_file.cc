#include "thin/thin_file.h"

#include "output/output_file.h"
#include "ptx/input_file.h"
#include "ptx/line_sink.h"
#include "status/messages.h"
#include "thin/thin_scan.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace rangekit::thin {

namespace {

bool thin_file(const std::string& input_name, const std::string& output_name, float row_value,
               float col_value, bool values_are_skips) {
    ptx::input_file input;
    if (!ptx::open_input_file(input_name, input)) {
        report_file_error("could not open file ", input_name, errno);
        return false;
    }
    // Not to be opened: the input itself, which writing would destroy unread.
    if (ptx::names_the_input(input, output_name)) {
        report_file_error("could not open file ", output_name);
        return false;
    }
    output::output_file output;
    const int output_fd = output::create_output(output_name, output) ? ::dup(output.fd) : -1;
    if (output_fd < 0) {
        report_file_error("could not open file ", output_name, errno);
        return false;
    }
    ptx::file_source& source = *input.source;
    ptx::file_sink sink(output_fd);
    while (thin_scan(source, sink, row_value, col_value, values_are_skips, input_name) &&
           !sink.failed()) {
    }
    // Every scan starts with its first count line, which is written at once.
    const bool found_a_scan = sink.bytes_taken() > 0;
    const bool written = sink.close();

    if (!written) {
        report_file_error("could not write file ", output_name, sink.write_errno());
        output::discard_output(output);
        return false;
    }
    if (source.read_error()) {
        report_file_error("could not read file ", input_name, source.read_errno());
        output::discard_output(output);
        return false;
    }
    // An empty output would pass for the thinned file of an empty scan list.
    if (!found_a_scan) {
        report_file_error("found no scan in file ", input_name);
        output::discard_output(output);
        return false;
    }
    // Stopping before the end of the input means a scan was broken with more
    // data behind it: the output would hold only part of the file.
    if (!source.at_end()) {
        output::discard_output(output);
        return false;
    }
    if (!output::commit_output(output)) {
        report_file_error("could not write file ", output_name, errno);
        return false;
    }
    return true;
}

} // namespace

bool thin_file_by_factors(const std::string& input_name, const std::string& output_name,
                          float row_factor, float col_factor) {
    // Unchecked, a zero factor would have an infinite reciprocal, be clamped to step 4294967295
    // and keep index 0 alone.
    if (row_factor == 0.0f || col_factor == 0.0f) {
        report_error("subsampling factor can not be 0!");
        return false;
    }
    return thin_file(input_name, output_name, row_factor, col_factor, false);
}

bool thin_file_by_skips(const std::string& input_name, const std::string& output_name, int row_skip,
                        int col_skip) {
    if (row_skip == 0 || col_skip == 0) {
        report_error("subsampling factor can not be 0!");
        return false;
    }
    // A negative skip becomes a step larger than any count: only index 0.
    return thin_file(input_name, output_name,
                     static_cast<float>(static_cast<std::uint32_t>(row_skip)),
                     static_cast<float>(static_cast<std::uint32_t>(col_skip)), true);
}

} // namespace rangekit::thin
