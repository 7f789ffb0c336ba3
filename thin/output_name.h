// Names of the thinned files.
#pragma once

#include <cstddef>
#include <string>

namespace rangekit::thin {

// A value as it appears in an output name: the default formatting of a
// standard stream (six significant digits for factors).
std::string value_text(float value);
std::string value_text(int value);

// stem + "_" + row + "X" + column + ".ptx", the stem being the input name
// after its last '/' and before its last '.'; an input without any '.' is
// named "subs_" + row + "X" + column + "_" + index + ".ptx".
std::string derive_output_name(const std::string& input_name, std::size_t index,
                               const std::string& row_text, const std::string& col_text);

} // namespace rangekit::thin
