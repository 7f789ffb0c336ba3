/*
 * Hands input bytes to code under test through memory files and pipes, reads results back, and
 * gives file-writing code a temporary directory to work in. Two globals carry the directory state:
 * the path made by make_scratch_directory, and a descriptor for the starting directory that is
 * open only while an in_scratch_directory lives. make_scratch_directory has to run first, because
 * the constructor changes into the stored path. A failed check leads to fail(), which restores the
 * working directory before it traps.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace rangekit::fuzz {

namespace {

// Loops because write may accept only part of the bytes; empty content makes no call.
void write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, so the loop cannot spin without progress.
        check(written > 0, "write failed");
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string scratch_directory;
// The directory the process started in, while in_scratch_directory is away.
int start_directory = -1;

void return_to_start() {
    if (start_directory >= 0) {
        // A check here would recurse: fail() calls this function again while start_directory is
        // still set.
        [[maybe_unused]] const int ignored = ::fchdir(start_directory);
        ::close(start_directory);
        // Makes a second call do nothing, so fail(), the destructor and the exit handler can
        // overlap.
        start_directory = -1;
    }
}

void remove_scratch_directory() {
    if (scratch_directory.empty()) {
        return;
    }
    // exit() does not unwind the stack, so an in_scratch_directory may still be active; the
    // constructor below would then fail its check.
    return_to_start();
    {
        const in_scratch_directory inside;
        remove_files_except({});
    }
    ::rmdir(scratch_directory.c_str());
}

} // namespace

void fail(const char* what) {
    return_to_start();
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

int memfd_with(std::string_view content) {
    const int fd = ::memfd_create("fuzz_input", MFD_CLOEXEC);
    check(fd >= 0, "memfd_create failed");
    write_all(fd, content);
    // Writing left the offset at the end, where a reader would see end of file at once.
    check(::lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    return fd;
}

int pipe_with(std::string_view content) {
    int ends[2];
    check(::pipe2(ends, O_CLOEXEC) == 0, "pipe2 failed");
    // The kernel rounds the size up to a power of two pages; 1 MiB is the
    // most an unprivileged process may ask for.
    const int wanted = static_cast<int>(std::min<std::size_t>(content.size(), 1 << 20));
    const int room = wanted > 4096 ? ::fcntl(ends[1], F_SETPIPE_SZ, wanted) : -1;
    const int capacity = room > 0 ? room : ::fcntl(ends[1], F_GETPIPE_SZ);
    // Checked before writing, since nobody reads yet and an oversized write would block. With 4
    // KiB pages, 100000 bytes get a 131072-byte pipe; 5 MiB asks for 1 MiB and is refused.
    if (capacity < 0 || content.size() > static_cast<std::size_t>(capacity)) {
        ::close(ends[0]);
        ::close(ends[1]);
        return -1;
    }
    write_all(ends[1], content);
    ::close(ends[1]);
    return ends[0];
}

std::string file_content(int fd) {
    check(::lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    std::string content;
    char chunk[1 << 14];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        check(got >= 0, "read failed");
        if (got == 0) {
            return content;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string file_content(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open failed");
    std::string content = file_content(fd);
    ::close(fd);
    return content;
}

void write_file(const std::string& name, std::string_view content) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open for writing failed");
    write_all(fd, content);
    ::close(fd);
}

void make_scratch_directory(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    pattern.append("/").append(prefix).append("_XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    check(::mkdtemp(name.data()) != nullptr, "mkdtemp failed");
    scratch_directory = name.data();
    std::atexit(remove_scratch_directory);
}

in_scratch_directory::in_scratch_directory() {
    check(start_directory < 0, "already in the scratch directory");
    start_directory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(start_directory >= 0, "cannot open the working directory");
    check(::chdir(scratch_directory.c_str()) == 0, "cannot change into the scratch directory");
}

in_scratch_directory::~in_scratch_directory() {
    return_to_start();
}

std::set<std::string> directory_names() {
    DIR* dir = ::opendir(".");
    check(dir != nullptr, "opendir failed");
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    ::closedir(dir);
    return names;
}

void remove_files_except(const std::set<std::string>& keep) {
    // The names are collected before anything is deleted, so the listing never runs over a
    // changing directory.
    for (const std::string& name : directory_names()) {
        if (keep.count(name) == 0 && ::unlink(name.c_str()) != 0) {
            ::rmdir(name.c_str());
        }
    }
}

} // namespace rangekit::fuzz
