#include "output/output_file.h"
#include "params/params.h"
#include "rangeinfo/rangeinfo.h"
#include "status/messages.h"

#include <csignal>
#include <new>

int main(int argc, char** argv) {
    // Past a file size limit, writing then fails with EFBIG and the picture
    // is reported and removed, instead of the process being killed with a
    // partial file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // An interrupted run leaves no part of a picture behind.
    rangekit::output::install_interrupt_cleanup();
    try {
        return rangekit::info::run_rangeinfo(argc, argv);
    } catch (const std::bad_alloc&) {
        // About no one input: the command line, or what comes after the inputs.
        rangekit::report_out_of_memory();
        return rangekit::failed_input_status;
    }
}
