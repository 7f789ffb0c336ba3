/*
 * Identifies a file by what stat() reports: one function stores a regular file's identity in the
 * caller's set, the other looks it up there.
 */
#include "output/written_files.h"

#include <sys/stat.h>

namespace rangekit::output {

namespace {

using file_id = std::tuple<dev_t, ino_t, time_t, long>;

bool regular_file_id(const std::string& name, file_id& id) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // A later write or chmod moves the change time, and a file noted before it no longer matches.
    id = {info.st_dev, info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
    return true;
}

} // namespace

bool written_earlier(const written_files& written, const std::string& name) {
    file_id id;
    return !written.files.empty() && regular_file_id(name, id) && written.files.count(id) > 0;
}

void note_written(written_files& written, const std::string& name) {
    file_id id;
    if (regular_file_id(name, id)) {
        written.files.insert(id);
    }
}

} // namespace rangekit::output
