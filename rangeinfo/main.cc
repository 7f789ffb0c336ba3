#include "output/output_file.h"
#include "rangeinfo/rangeinfo.h"

#include <csignal>

int main(int argc, char** argv) {
    // Past a file size limit, writing then fails with EFBIG and the picture
    // is reported and removed, instead of the process being killed with a
    // partial file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // An interrupted run leaves no part of a picture behind.
    rangekit::output::install_interrupt_cleanup();
    return rangekit::info::run_rangeinfo(argc, argv);
}
