/*
 * Passes the arguments on and returns the result as exit status.
 */
#include "thin/rangethin.h"

int main(int argc, char** argv) {
    return rangekit::thin::run_rangethin(argc, argv);
}
