// The rangethin program.
#pragma once

namespace rangekit::thin {

// Runs the program on an argument vector; returns the exit status.
int run_rangethin(int argc, const char* const* argv);

} // namespace rangekit::thin
