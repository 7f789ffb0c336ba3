// The name the outputs of a scan are given.
#pragma once

#include <string>

namespace rangekit::ptx {

// The base name of a scan's outputs, before their suffix: the input name
// after its last '/', less its last four characters (the place of ".ptx"),
// then "_" and the scan number. Only '/' separates directories.
std::string scan_output_base(const std::string& input_name, unsigned scan_number);

} // namespace rangekit::ptx
