// The outputs one run has put in place, so that a later input of the same
// run never replaces one of them.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <tuple>

namespace rangekit::output {

// Files are known by device and inode rather than by name: "a", "./a",
// "dir//a" and a link to it are all the same file. The time of the inode's
// last change goes with them: another program may replace one of our files
// meanwhile (another run on the same folder), and its new file can get the
// inode number the replaced one had.
struct written_files {
    std::set<std::tuple<dev_t, ino_t, time_t, long>> files;
};

// True when the name leads to a regular file that this run wrote.
bool written_earlier(const written_files& written, const std::string& name);

// Notes the file the name leads to, once the output is in place under it.
// Anything but a regular file (a device such as /dev/null, written in
// place) is not noted: writing it again replaces nothing.
void note_written(written_files& written, const std::string& name);

} // namespace rangekit::output
