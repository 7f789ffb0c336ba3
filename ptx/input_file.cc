#include "ptx/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rangekit::ptx {

input_file::~input_file() {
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
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return false;
    }
    // Some files open but cannot be read (/proc/self/mem, for one).
    auto source = std::make_unique<file_source>(fd);
    if (!source->prefetch()) {
        source.reset();
        ::close(fd);
        return false;
    }
    file.fd = fd;
    file.source = std::move(source);
    return true;
}

} // namespace rangekit::ptx
