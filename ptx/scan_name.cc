/*
 * Turns an input path into an output base name by cutting the string, without touching the file
 * system.
 */
#include "ptx/scan_name.h"

namespace rangekit::ptx {

std::string scan_output_base(const std::string& input_name, unsigned scan_number) {
    const std::size_t slash = input_name.rfind('/');
    std::string base = slash == std::string::npos ? input_name : input_name.substr(slash + 1);
    // For a shorter name, size() - 4 would wrap around.
    if (base.size() >= 4) {
        base.resize(base.size() - 4);
    }
    return base + "_" + std::to_string(scan_number);
}

} // namespace rangekit::ptx
