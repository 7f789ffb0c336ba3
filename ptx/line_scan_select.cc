/*
 * Picks the scanner for the running CPU: the AVX2 one when avx2, popcnt and bmi are all reported,
 * otherwise the baseline one.
 */
#include "ptx/line_scan.h"

namespace rangekit::ptx {

window_scanner select_window_scanner() {
#if defined(RANGEKIT_HAVE_AVX2_SCAN)
    // Static, so the CPU is asked once.
    static const window_scanner best = __builtin_cpu_supports("avx2") &&
                                               __builtin_cpu_supports("popcnt") &&
                                               __builtin_cpu_supports("bmi")
                                           ? avx2::scan_window
                                           : baseline::scan_window;
    return best;
#else
    return baseline::scan_window;
#endif
}

} // namespace rangekit::ptx
