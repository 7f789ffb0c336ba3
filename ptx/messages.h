// The one-line problem reports of both programs, on standard error.
#pragma once

#include <iostream>
#include <string_view>

namespace rangekit {

inline void report_error(std::string_view text) {
    std::cerr << "ERROR: " << text << std::endl;
}
inline void report_warning(std::string_view text) {
    std::cerr << "WARNING: " << text << std::endl;
}

} // namespace rangekit
