// A preloaded library that makes the file calls of a program under test fail
// now and then, as a failing disk, a full file system or a flaky network
// share would: read and pread, write (also short reads and short writes), close,
// fwrite, fclose, open and openat, rename, unlink and linkat; and dup and
// fdopen, as a process out of descriptors or memory would see them.
//
// Only calls on files of the program's own count: descriptors from 3 on
// (standard input, output and error are left alone, so that the program's
// messages can be compared) and paths below the working directory or the
// directory RANGEKIT_FAULT_DIR names. Failures are drawn from a generator
// seeded by the settings, so a run can be repeated (one that starts threads
// draws in the order the threads come, which may differ between runs).
//
// Settings, in RANGEKIT_FAULTS, comma-separated: seed=N; and per call a
// chance in per mille: read=, short_read=, write=, short_write=, close=,
// fwrite=, fclose=, open=, rename=, unlink=, linkat=, dup= (failing with
// EMFILE), fdopen= (ENOMEM); no_tmpfile=1 makes every open with O_TMPFILE
// fail with EOPNOTSUPP, as on a file system without unnamed files;
// fail_read_after=N lets the first N reads on the program's descriptors
// through and makes the one after them fail with EIO, every later one going
// through again (fail_read_after=1: the read after an input's first block),
// whatever the chances say; read_delay_us=N makes every read on them wait N
// microseconds first, as a slow disk or network share would (the progress
// tests need a run of a few seconds on any machine without a file of many
// gigabytes); named_reads_only=1 leaves alone the reads on descriptors that
// were not opened on the program's own paths (an interpreter reading its
// modules, say).
//
// When RANGEKIT_FAULT_LOG names a file, every failure made appends a line to
// it: the name of its setting (read, short_read, ..., no_tmpfile), and for
// the calls on paths a blank and the path as the program gave it (for
// rename and linkat the new name). The log's own calls never fail.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct settings {
    std::uint64_t seed = 1;
    unsigned read = 0, short_read = 0, write = 0, short_write = 0, close = 0, fwrite = 0,
             fclose = 0, open = 0, rename = 0, unlink = 0, linkat = 0, dup = 0, fdopen = 0;
    bool no_tmpfile = false;
    bool named_reads_only = false;
    long fail_read_after = -1; // none
    unsigned long read_delay_us = 0;
    std::string dir;
    std::string log;
};

settings& config() {
    static settings s = [] {
        settings c;
        if (const char* text = std::getenv("RANGEKIT_FAULTS")) {
            std::string all(text);
            std::size_t at = 0;
            while (at <= all.size()) {
                const std::size_t end = std::min(all.find(',', at), all.size());
                const std::string item = all.substr(at, end - at);
                const std::size_t eq = item.find('=');
                if (eq != std::string::npos) {
                    const std::string key = item.substr(0, eq);
                    const unsigned long value = std::strtoul(item.c_str() + eq + 1, nullptr, 10);
                    const auto chance = static_cast<unsigned>(value);
                    if (key == "seed")
                        c.seed = value;
                    else if (key == "read")
                        c.read = chance;
                    else if (key == "short_read")
                        c.short_read = chance;
                    else if (key == "write")
                        c.write = chance;
                    else if (key == "short_write")
                        c.short_write = chance;
                    else if (key == "close")
                        c.close = chance;
                    else if (key == "fwrite")
                        c.fwrite = chance;
                    else if (key == "fclose")
                        c.fclose = chance;
                    else if (key == "open")
                        c.open = chance;
                    else if (key == "rename")
                        c.rename = chance;
                    else if (key == "unlink")
                        c.unlink = chance;
                    else if (key == "linkat")
                        c.linkat = chance;
                    else if (key == "dup")
                        c.dup = chance;
                    else if (key == "fdopen")
                        c.fdopen = chance;
                    else if (key == "no_tmpfile")
                        c.no_tmpfile = value != 0;
                    else if (key == "fail_read_after")
                        c.fail_read_after = static_cast<long>(value);
                    else if (key == "read_delay_us")
                        c.read_delay_us = value;
                    else if (key == "named_reads_only")
                        c.named_reads_only = value != 0;
                }
                at = end + 1;
            }
        }
        if (const char* dir = std::getenv("RANGEKIT_FAULT_DIR")) {
            c.dir = dir;
        }
        if (const char* log = std::getenv("RANGEKIT_FAULT_LOG")) {
            c.log = log;
        }
        return c;
    }();
    return s;
}

// One generator for all threads of the program.
std::mutex generator_lock;
std::uint64_t generator_state = 0;

// Set while a failure is logged: the log's own calls never fail.
thread_local bool logging = false;

void log_failure(const char* what, const char* path) {
    if (config().log.empty()) {
        return;
    }
    logging = true;
    if (FILE* log = std::fopen(config().log.c_str(), "a")) {
        if (path != nullptr) {
            std::fprintf(log, "%s %s\n", what, path);
        } else {
            std::fprintf(log, "%s\n", what);
        }
        std::fclose(log);
    }
    logging = false;
}

bool draw(unsigned per_mille, const char* what, const char* path = nullptr) {
    if (per_mille == 0 || logging) {
        return false;
    }
    bool hit;
    {
        std::lock_guard lock(generator_lock);
        if (generator_state == 0) {
            generator_state = config().seed * 0x9e3779b97f4a7c15ULL + 1;
        }
        generator_state = generator_state * 6364136223846793005ULL + 1442695040888963407ULL;
        hit = (generator_state >> 33) % 1000 < per_mille;
    }
    if (hit) {
        log_failure(what, path);
    }
    return hit;
}

// The reads on the program's descriptors so far, for fail_read_after.
std::atomic<long> reads_made{0};

bool read_number_fails() {
    const long after = config().fail_read_after;
    if (after < 0 || logging) {
        return false;
    }
    if (reads_made.fetch_add(1) != after) {
        return false;
    }
    log_failure("read", nullptr);
    return true;
}

bool own_path(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    if (path[0] != '/') {
        return true; // below the working directory
    }
    const std::string& dir = config().dir;
    return !dir.empty() && std::strncmp(path, dir.c_str(), dir.size()) == 0;
}

bool own_fd(int fd) {
    return fd > 2;
}

// The descriptors opened on the program's own paths, for named_reads_only.
constexpr int max_named_fd = 4096;
std::atomic<bool> named_fds[max_named_fd];

void note_named_fd(int fd, bool named) {
    if (fd >= 0 && fd < max_named_fd) {
        named_fds[fd].store(named);
    }
}

bool own_read_fd(int fd) {
    return own_fd(fd) &&
           (!config().named_reads_only || (fd < max_named_fd && named_fds[fd].load()));
}

template <class F> F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// What a read of `size` bytes on fd is to be: false when it fails with EIO;
// otherwise the size it may read, less for a short read.
bool read_goes_through(int fd, size_t& size) {
    if (!own_read_fd(fd)) {
        return true;
    }
    if (config().read_delay_us > 0) {
        ::usleep(static_cast<useconds_t>(config().read_delay_us));
    }
    if (read_number_fails() || draw(config().read, "read")) {
        errno = EIO;
        return false;
    }
    if (size > 1 && draw(config().short_read, "short_read")) {
        size = 1 + size / 3;
    }
    return true;
}

} // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return read_goes_through(fd, size) ? real(fd, buffer, size) : -1;
}

// Reads ahead of the reader at an offset count as reads.
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return read_goes_through(fd, size) ? real(fd, buffer, size, offset) : -1;
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return read_goes_through(fd, size) ? real(fd, buffer, size, offset) : -1;
}

ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (own_fd(fd)) {
        if (draw(config().write, "write")) {
            errno = ENOSPC;
            return -1;
        }
        if (size > 1 && draw(config().short_write, "short_write")) {
            size = 1 + size / 3;
        }
    }
    return real(fd, data, size);
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    note_named_fd(fd, false);
    const int result = real(fd);
    if (result == 0 && own_fd(fd) && draw(config().close, "close")) {
        errno = EIO;
        return -1;
    }
    return result;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    static const auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    if (own_fd(fileno(stream)) && count > 0 && draw(config().fwrite, "fwrite")) {
        errno = ENOSPC;
        return 0;
    }
    return real(data, size, count, stream);
}

int fclose(FILE* stream) {
    static const auto real = next<int (*)(FILE*)>("fclose");
    const bool own = own_fd(fileno(stream));
    const int result = real(stream);
    if (result == 0 && own && draw(config().fclose, "fclose")) {
        errno = EIO;
        return EOF;
    }
    return result;
}

static int open_with(int (*real)(int, const char*, int, ...), int dir_fd, const char* path,
                     int flags, mode_t mode) {
    if (own_path(path)) {
        if ((flags & O_TMPFILE) == O_TMPFILE && config().no_tmpfile) {
            if (!logging) {
                log_failure("no_tmpfile", path);
            }
            errno = EOPNOTSUPP;
            return -1;
        }
        if (draw(config().open, "open", path)) {
            errno = (flags & O_ACCMODE) == O_RDONLY ? EIO : ENOSPC;
            return -1;
        }
    }
    const int fd = real(dir_fd, path, flags, mode);
    note_named_fd(fd, own_path(path));
    return fd;
}

// The mode argument comes only with O_CREAT or O_TMPFILE.
#define RANGEKIT_OPEN_MODE(flags, mode)                                                            \
    mode_t mode = 0;                                                                               \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) {                              \
        va_list arguments;                                                                         \
        va_start(arguments, flags);                                                                \
        mode = static_cast<mode_t>(va_arg(arguments, unsigned));                                   \
        va_end(arguments);                                                                         \
    }

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    RANGEKIT_OPEN_MODE(flags, mode)
    return open_with(real, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    RANGEKIT_OPEN_MODE(flags, mode)
    return open_with(real, AT_FDCWD, path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    RANGEKIT_OPEN_MODE(flags, mode)
    return open_with(real, dir_fd, path, flags, mode);
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    if (own_path(to) && draw(config().rename, "rename", to)) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    if (own_path(path) && draw(config().unlink, "unlink", path)) {
        errno = EIO;
        return -1;
    }
    return real(path);
}

int dup(int fd) {
    static const auto real = next<int (*)(int)>("dup");
    if (own_fd(fd) && draw(config().dup, "dup")) {
        errno = EMFILE;
        return -1;
    }
    return real(fd);
}

FILE* fdopen(int fd, const char* mode) {
    static const auto real = next<FILE* (*)(int, const char*)>("fdopen");
    if (own_fd(fd) && draw(config().fdopen, "fdopen")) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(fd, mode);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (own_path(to) && draw(config().linkat, "linkat", to)) {
        errno = EIO;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

} // extern "C"
