// Scan pictures as PNG files, whole or absent.
#pragma once

#include "rangeinfo/scan_picture.h"

#include <string>

namespace rangekit::info {

enum class png_result { written, not_created, not_written, out_of_memory };

struct png_outcome {
    png_result result = png_result::written;
    int error = 0; // the errno of the call that failed; 0 when none gave one
};

// Writes the picture as an 8-bit RGB PNG file of that name (through
// output/: a file of the name is replaced only by a whole picture).
// not_created when the file cannot be made, not_written when writing it
// failed, out_of_memory when memory for writing it could not be had
// (nothing is then left). Throws nothing: it runs on a thread of its own.
png_outcome write_picture(const std::string& name, const scan_picture& picture, bool colour,
                          double intensity_min, double intensity_max);

} // namespace rangekit::info
