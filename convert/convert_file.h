// Conversion of one PTX file into one ASCII PLY file per scan.
#pragma once

#include <string>

namespace rangekit::convert {

// The PLY name of a scan, before ".ply": the input name after its last '/',
// less its last four characters (the place of ".ptx"), then "_" and the
// scan number. Only '/' separates directories.
std::string scan_output_base(const std::string& input_name, unsigned scan_number);

// Writes <base>_0.ply, <base>_1.ply, ... in the current directory, one per
// scan, with the points moved by each scan's registration transformation
// when apply_transform is set. Problems are reported on standard error; the
// files of the scans converted before a problem stay.
void convert_ptx_file(const std::string& input_name, bool apply_transform);

} // namespace rangekit::convert
