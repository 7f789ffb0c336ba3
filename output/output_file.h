// Outputs that appear whole or not at all.
//
// An output is written to a temporary file in the directory where it will
// end up and put in place under its name by rename() once the program keeps
// it; until then a file that has the name is untouched. The temporary is an
// unnamed file (O_TMPFILE) where the file system has them, so that not even
// a killed process leaves anything behind; elsewhere it is a hidden file
// `.NAME.XXXXXX` beside the output, which every way out of the program that
// can still run code removes: giving the output up, exit(), and the signals
// install_interrupt_cleanup() catches. A new output is linked under its name
// in one step; one that replaces a file is first linked to a hidden name and
// then renamed, so a SIGKILL in between leaves that hidden, complete file.
//
// A name that is a symbolic link puts the output where the link leads (the
// link stays). A name that leads to something other than a regular file or
// nothing (a device such as /dev/full, a pipe) is written in place, as it
// cannot be replaced. A replaced file keeps its permission bits; a new one
// gets 0666 less the umask. Another hard link to a replaced file keeps the
// old content.
#pragma once

#include <string>
#include <sys/types.h>

namespace rangekit::output {

struct output_file {
    int fd = -1;           // the output's own; write through a duplicate
    std::string name;      // as the program names it
    std::string target;    // where the output goes: the name, or where its links lead
    std::string temporary; // the temporary's name while it has one
    bool unnamed = false;  // an O_TMPFILE file: no name until it is kept
    bool in_place = false; // written to the target itself
    mode_t mode = 0;       // the permission bits the output gets

    output_file() = default;
    // Removes a temporary that was neither kept nor given up.
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
};

// Makes the temporary for an output of the given name. False, with errno
// set and nothing created or changed, where opening the name for writing
// would have failed: a directory, a missing directory, no permission to
// write the file or into its directory, a read-only file system.
bool create_output(const std::string& name, output_file& out);

// Puts the output in place under its name; the writer must have closed its
// descriptor. False, with errno set, when that fails: the temporary is then
// removed, and a file of that name is left as it was.
bool commit_output(output_file& out);

// Gives the output up: the temporary is removed, and so is a file of the
// output's name (a link at the name: the link), as when an output written
// in place is given up; the file a link led to is left as it was.
void discard_output(output_file& out);

// On SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGABRT, removes the named
// temporary of the output in progress and ends the program by the same
// signal; at exit(), removes it too. Call once, early in main().
void install_interrupt_cleanup();

} // namespace rangekit::output
