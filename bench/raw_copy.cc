// The floor under rangethin's times: read() a file through a 128 KiB buffer
// and write() it out without looking at a byte. With EVERY = 4 only every
// fourth buffer is written, as much as thinning by 0.5 0.5 writes.
//
// usage: raw_copy IN OUT [EVERY]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: raw_copy IN OUT [EVERY]\n");
        return 2;
    }
    const long every = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1;
    if (every < 1) {
        std::fprintf(stderr, "raw_copy: EVERY must be a positive number\n");
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (in < 0 || out < 0) {
        std::fprintf(stderr, "raw_copy: %s\n", std::strerror(errno));
        return 1;
    }
    constexpr std::size_t buffer_size = std::size_t{1} << 17;
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (long block = 0;; ++block) {
        const ssize_t got = ::read(in, buffer.get(), buffer_size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::fprintf(stderr, "raw_copy: %s\n", std::strerror(errno));
            return 1;
        }
        if (got == 0) {
            break;
        }
        if (block % every == 0 && !write_all(out, buffer.get(), static_cast<std::size_t>(got))) {
            std::fprintf(stderr, "raw_copy: %s\n", std::strerror(errno));
            return 1;
        }
    }
    return ::close(out) == 0 ? 0 : 1;
}
