/*
 * Computes thinning steps from factors or skips, and adapts standard streams to the scan template.
 */
#include "thin/thin_scan.h"

#include "ptx/line_sink.h"

namespace rangekit::thin {

std::uint32_t step_from_value(float value, bool values_are_skips) {
    const double x =
        values_are_skips ? static_cast<double>(value) : 1.0 / static_cast<double>(value);
    // Negated so that NaN also gives 1 instead of reaching the cast, which is undefined for it.
    if (!(x >= 1.0)) {
        return 1;
    }
    // Also catches infinity, the reciprocal of a zero factor.
    if (x >= 4294967295.0) {
        return 4294967295u;
    }
    return static_cast<std::uint32_t>(x);
}

bool thin_scan(std::istream& in, std::ostream& out, float row_value, float col_value,
               bool values_are_skips, std::string_view input_name) {
    ptx::stream_source source(in);
    ptx::ostream_sink sink(out);
    return thin_scan(source, sink, row_value, col_value, values_are_skips, input_name);
}

} // namespace rangekit::thin
