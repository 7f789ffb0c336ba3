/*
 * Formats the thinning values and joins them with the input's base name; both value_text()
 * overloads share one stream helper.
 */
#include "thin/output_name.h"

#include <locale>
#include <sstream>

namespace rangekit::thin {

namespace {

template <class T> std::string stream_text(T value) {
    std::ostringstream out;
    // Under a global locale with digit grouping, 1000 could become "1,000" and change the file
    // name.
    out.imbue(std::locale::classic());
    // A failed allocation throws rather than leaving the text short.
    out.exceptions(std::ios_base::badbit);
    out << value;
    return out.str();
}

} // namespace

std::string value_text(float value) {
    return stream_text(value);
}
std::string value_text(int value) {
    return stream_text(value);
}

std::string derive_output_name(const std::string& input_name, std::size_t index,
                               const std::string& row_text, const std::string& col_text) {
    const std::string values = row_text + "X" + col_text;
    const std::size_t dot = input_name.rfind('.');
    if (dot == std::string::npos) {
        return "subs_" + values + "_" + std::to_string(index) + ".ptx";
    }
    const std::size_t slash = input_name.rfind('/');
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    // A dot before the last slash belongs to a folder: "a.b/scan" with "2" and "3" gives
    // "scan_2X3.ptx".
    const std::size_t end = (slash != std::string::npos && dot < slash) ? input_name.size() : dot;
    return input_name.substr(begin, end - begin) + "_" + values + ".ptx";
}

} // namespace rangekit::thin
