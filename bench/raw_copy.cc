// The floor under the tools' times: read() a file through a 128 KiB buffer
// and write() it out without looking at a byte. With EVERY = 4 only every
// fourth buffer is written, as much as thinning by 0.5 0.5 writes. With
// --bytes N exactly N bytes are written, in 128 KiB write()s spread evenly
// over the reads: the size of a converted file, without converting.
//
// usage: raw_copy IN OUT [EVERY | --bytes N]
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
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

// Decimal digits only, so a typo cannot turn into a silent 0.
bool parse_count(const char* s, std::uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (*s < '0' || *s > '9' || *end != '\0' || errno != 0) {
        return false;
    }
    out = v;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const bool by_size = argc == 5 && std::strcmp(argv[3], "--bytes") == 0;
    if (argc < 3 || argc > 5 || (argc == 5 && !by_size)) {
        std::fprintf(stderr, "usage: raw_copy IN OUT [EVERY | --bytes N]\n");
        return 2;
    }
    std::uint64_t every = 1;
    std::uint64_t out_bytes = 0;
    if (by_size ? !parse_count(argv[4], out_bytes)
                : argc == 4 && (!parse_count(argv[3], every) || every < 1)) {
        std::fprintf(stderr, "raw_copy: %s\n",
                     by_size ? "N must be a number of bytes" : "EVERY must be a positive number");
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    struct stat in_stat {};
    if (in < 0 || out < 0 || ::fstat(in, &in_stat) != 0) {
        std::fprintf(stderr, "raw_copy: %s\n", std::strerror(errno));
        return 1;
    }
    const auto in_bytes = static_cast<std::uint64_t>(in_stat.st_size);
    constexpr std::size_t buffer_size = std::size_t{1} << 17;
    const std::unique_ptr<char[]> buffer(new char[buffer_size]());
    std::uint64_t read_total = 0;
    std::uint64_t written_total = 0;
    for (std::uint64_t block = 0;; ++block) {
        const ssize_t got = ::read(in, buffer.get(), buffer_size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::fprintf(stderr, "raw_copy: %s\n", std::strerror(errno));
            return 1;
        }
        read_total += static_cast<std::uint64_t>(got);
        bool ok = true;
        if (by_size) {
            // Owed so far: the share of N that the share of IN read so far
            // stands for; whole buffers only until the end.
            const std::uint64_t owed =
                got == 0 || read_total >= in_bytes
                    ? out_bytes
                    : static_cast<std::uint64_t>(static_cast<long double>(out_bytes) *
                                                 static_cast<long double>(read_total) /
                                                 static_cast<long double>(in_bytes));
            while (ok && (owed >= written_total + buffer_size ||
                          (got == 0 && written_total < out_bytes))) {
                const std::size_t size =
                    owed - written_total < buffer_size ? owed - written_total : buffer_size;
                ok = write_all(out, buffer.get(), size);
                written_total += size;
            }
        } else if (got != 0 && block % every == 0) {
            ok = write_all(out, buffer.get(), static_cast<std::size_t>(got));
        }
        if (!ok) {
            std::fprintf(stderr, "raw_copy: %s\n", std::strerror(errno));
            return 1;
        }
        if (got == 0) {
            break;
        }
    }
    return ::close(out) == 0 ? 0 : 1;
}
