// The rangeinfo program: what the named PTX files hold, as a summary, as
// JSON, and as a picture of each scan.
#pragma once

namespace rangekit::info {

// Runs the whole program on the argument vector; returns the exit status.
int run_rangeinfo(int argc, const char* const* argv);

} // namespace rangekit::info
