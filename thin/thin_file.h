// Thinning of whole PTX files, scan after scan, into a new file that is kept
// only when the input was read to its end.
#pragma once

#include <string>

namespace rangekit::thin {

// Thins until the end of the input or the first failing scan, then keeps or
// deletes the output. The outcome shows in the messages and the file system;
// true when the output was kept.
bool thin_file_by_factors(const std::string& input_name, const std::string& output_name,
                          float row_factor, float col_factor);
bool thin_file_by_skips(const std::string& input_name, const std::string& output_name, int row_skip,
                        int col_skip);

} // namespace rangekit::thin
