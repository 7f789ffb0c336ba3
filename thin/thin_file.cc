#include "thin/thin_file.h"

#include "ptx/file_source.h"
#include "ptx/line_sink.h"
#include "ptx/messages.h"
#include "thin/thin_scan.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rangekit::thin {

namespace {

void thin_file(const std::string& input_name, const std::string& output_name, float row_value,
               float col_value, bool values_are_skips) {
    scan_files files;
    if (!open_scan_files(input_name, output_name, files)) {
        return;
    }
    ptx::file_source& source = *files.source;
    ptx::file_sink sink(files.output);
    while (thin_scan(source, sink, row_value, col_value, values_are_skips) && !sink.failed()) {
    }
    const bool written = sink.close();
    ::close(files.input);

    if (!written) {
        report_error("could not write file");
        ::unlink(output_name.c_str());
        return;
    }
    if (source.read_error()) {
        report_error("could not read file");
        ::unlink(output_name.c_str());
        return;
    }
    // Stopping before the end of the input means a scan was broken with more
    // data behind it: the output would hold only part of the file.
    if (!source.at_end()) {
        ::unlink(output_name.c_str());
    }
}

} // namespace

bool open_scan_files(const std::string& input_name, const std::string& output_name,
                     scan_files& files) {
    files.input = ::open(input_name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (files.input >= 0 && (::fstat(files.input, &info) != 0 || S_ISDIR(info.st_mode))) {
        ::close(files.input);
        files.input = -1;
    }
    if (files.input >= 0) {
        // Some files open but cannot be read; find out before the output
        // name is truncated.
        files.source = std::make_unique<ptx::file_source>(files.input);
        if (!files.source->prefetch()) {
            files.source.reset();
            ::close(files.input);
            files.input = -1;
        }
    }
    if (files.input < 0) {
        report_error("could not open file");
        return false;
    }
    files.output = ::open(output_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (files.output < 0) {
        report_error("could not open file");
        files.source.reset();
        ::close(files.input);
        files.input = -1;
        return false;
    }
    return true;
}

void thin_file_by_factors(const std::string& input_name, const std::string& output_name,
                          float row_factor, float col_factor) {
    if (row_factor == 0.0f || col_factor == 0.0f) {
        report_error("subsampling factor can not be 0!");
        return;
    }
    thin_file(input_name, output_name, row_factor, col_factor, false);
}

void thin_file_by_skips(const std::string& input_name, const std::string& output_name, int row_skip,
                        int col_skip) {
    if (row_skip == 0 || col_skip == 0) {
        report_error("subsampling factor can not be 0!");
        return;
    }
    // A negative skip becomes a step larger than any count: only index 0.
    thin_file(input_name, output_name, static_cast<float>(static_cast<std::uint32_t>(row_skip)),
              static_cast<float>(static_cast<std::uint32_t>(col_skip)), true);
}

} // namespace rangekit::thin
