#include "convert/rangeconv.h"

#include <csignal>

int main(int argc, char** argv) {
    // Past a file size limit, writing then fails with EFBIG and the output is
    // reported and removed, instead of the process being killed with a
    // partial file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    return rangekit::convert::run_rangeconv(argc, argv);
}
