// Correcting a count in the header of a finished PLY file.
//
// A writer declares its element counts before the first element is
// written; when fewer elements were written in the end (a conversion that
// stopped early), the header has to be corrected afterwards.
#pragma once

#include <string>

namespace rangekit::ply {

// Replaces the count of the first "element <element_name> <count>" line of
// the header of the closed PLY file with `count`, in place: the data after
// the header is moved when the number of digits changes and the file is
// cut or grown to its new length. Only the digits of the count change; the
// rest of the file keeps its bytes. Works through one bounded buffer,
// whatever the size of the file.
//
// False when the file cannot be opened, does not start with a "ply" line,
// has no "end_header" line, declares no such element, when count is
// negative, or when reading or writing fails. In the first cases the file
// is not touched; growing the file is undone when the room cannot be had;
// an I/O error while the data is being moved can leave it damaged.
bool ply_rewrite_element_count(const std::string& file_name, const char* element_name, int count);

// The same on a file open for reading and writing, which stays open. When
// it fails and error is not null, *error holds the errno of the call that
// failed, or 0 when the file is not as described above.
bool ply_rewrite_element_count(int fd, const char* element_name, int count, int* error = nullptr);

} // namespace rangekit::ply
