// The rangeconv program: converts every scan of the named PTX files into an
// ASCII PLY file.
#pragma once

namespace rangekit::convert {

// Runs the whole program on the argument vector; returns the exit status.
int run_rangeconv(int argc, const char* const* argv);

} // namespace rangekit::convert
