#include "ptx/input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rangekit::ptx {

input_file::~input_file() {
    if (progress != nullptr) {
        source->observe_reads(nullptr, nullptr, 0);
    }
    progress.reset();
    source.reset();
    if (fd >= 0) {
        ::close(fd);
    }
}

bool open_input_file(const std::string& name, input_file& file) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // What failed is known before the descriptor is closed, which may
    // change errno.
    const auto give_up = [fd](int error) {
        ::close(fd);
        errno = error;
        return false;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return give_up(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return give_up(EISDIR);
    }
    // The file's from here on: closed with it, also when memory runs out.
    file.fd = fd;
    file.source = std::make_unique<file_source>(fd);
    // Some files open but cannot be read (/proc/self/mem, for one).
    if (!file.source->prefetch()) {
        const int error = file.source->read_errno();
        file.source.reset();
        file.fd = -1;
        return give_up(error);
    }
    if (status::progress_enabled()) {
        file.progress = std::make_unique<status::input_progress>(name, fd);
        file.source->observe_reads(&status::input_progress::on_read, file.progress.get(),
                                   status::input_progress::observe_step);
    }
    return true;
}

bool names_the_input(const input_file& file, const std::string& name) {
    struct stat input {};
    struct stat named {};
    // Device and inode together identify a file; a name that does not exist yet fails stat() and
    // gives false.
    return ::fstat(file.fd, &input) == 0 && ::stat(name.c_str(), &named) == 0 &&
           input.st_dev == named.st_dev && input.st_ino == named.st_ino;
}

} // namespace rangekit::ptx
