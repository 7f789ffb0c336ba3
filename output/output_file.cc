#include "output/output_file.h"

#include "status/progress.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace rangekit::output {

namespace {

// ---- The temporary a signal handler removes ------------------------------

// The name of the one named temporary there is at a time (both programs
// write one output after another), as a handler may read it: a fixed array,
// published by a flag that is set after the name is complete.
char pending_temporary[PATH_MAX];
volatile std::sig_atomic_t temporary_pending = 0;

void remember_temporary(const std::string& path) {
    temporary_pending = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (path.size() < sizeof pending_temporary) {
        std::memcpy(pending_temporary, path.c_str(), path.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        temporary_pending = 1;
    }
}

void forget_temporary() {
    temporary_pending = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void remove_pending_temporary() {
    if (temporary_pending != 0) {
        temporary_pending = 0;
        ::unlink(pending_temporary);
    }
}

// Only async-signal-safe calls: unlink, and raise() with the default action
// back (SA_RESETHAND), unblocked (SA_NODEFER), so that the process ends by
// the signal and its parent sees the usual status.
extern "C" void on_terminating_signal(int signal_number) {
    const int saved_errno = errno;
    remove_pending_temporary();
    status::erase_status_line_in_handler();
    ::raise(signal_number);
    errno = saved_errno;
}

extern "C" void at_exit_cleanup() {
    remove_pending_temporary();
}

// ---- Names ---------------------------------------------------------------

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string beside(const std::string& directory, const std::string& base) {
    return directory == "." ? base : directory + "/" + base;
}

// Where the name leads through its symbolic links, as open() would follow
// them; a name that leads nowhere yet is the path that would be created.
bool follow_links(const std::string& name, std::string& target) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            target = path;
            return true;
        }
        char link[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
        if (length < 0) {
            return false;
        }
        const std::string_view to(link, static_cast<std::size_t>(length));
        path = !to.empty() && to.front() == '/' ? std::string(to)
                                                : beside(directory_of(path), std::string(to));
    }
    errno = ELOOP;
    return false;
}

// A name for the temporary that no other file has yet: ".NAME." and six
// characters, made unique by the process, a counter and the time.
std::string temporary_name(const std::string& directory, const std::string& base,
                           unsigned attempt) {
    static unsigned counter = 0;
    unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL ^
                        static_cast<unsigned long>(++counter) * 40503UL ^
                        static_cast<unsigned long>(std::time(nullptr)) ^ attempt * 97UL;
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix(6, 'a');
    for (char& c : suffix) {
        c = letters[mix % 62];
        mix /= 62;
        mix ^= mix << 13;
    }
    return beside(directory, "." + base + "." + suffix);
}

mode_t current_umask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

} // namespace

output_file::~output_file() {
    // Neither kept nor given up (a writer that could not be set up): only
    // the temporary goes.
    if (!temporary.empty()) {
        forget_temporary();
        ::unlink(temporary.c_str());
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

bool create_output(const std::string& name, output_file& out) {
    out.name = name;
    if (!follow_links(name, out.target)) {
        return false;
    }
    struct stat existing {};
    const bool exists = ::stat(out.target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or a pipe cannot be replaced: written as it is.
        out.in_place = true;
        out.fd = ::open(out.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return out.fd >= 0;
    }
    // A file that could not be opened for writing is not replaced either.
    if (exists && ::access(out.target.c_str(), W_OK) != 0) {
        return false;
    }
    out.mode = exists ? (existing.st_mode & 07777) : (0666 & ~current_umask());
    const std::string directory = directory_of(out.target);
    const std::string base = base_of(out.target);

    // Open for reading too: a header may be mended in place before the
    // output is kept.
    out.fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (out.fd >= 0) {
        out.unnamed = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
        // No unnamed files on this file system (ENOENT: from kernels that
        // do not know the flag, where the directory exists).
        struct stat dir {};
        if (::stat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
            errno = ENOENT;
            return false;
        }
        for (unsigned attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
            out.temporary = temporary_name(directory, base, attempt);
            // Published before the file exists: a signal in between finds
            // nothing to remove, never a file left over.
            remember_temporary(out.temporary);
            out.fd = ::open(out.temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (out.fd < 0) {
                forget_temporary();
                // Another's file, or none: never to be removed as ours (the
                // next name may fail to be made for want of memory).
                out.temporary.clear();
                if (errno != EEXIST) {
                    return false;
                }
            }
        }
        if (out.fd < 0) {
            return false;
        }
    } else {
        return false;
    }
    if (::fchmod(out.fd, out.mode) != 0) {
        const int saved = errno;
        discard_output(out);
        errno = saved;
        return false;
    }
    return true;
}

bool commit_output(output_file& out) {
    if (out.in_place) {
        return true;
    }
    const std::string directory = directory_of(out.target);
    const std::string base = base_of(out.target);
    if (out.unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(out.fd);
        // A new output is linked under its name in one step: nothing is left
        // behind at any moment.
        struct stat existing {};
        if (::lstat(out.target.c_str(), &existing) != 0 && errno == ENOENT &&
            (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, out.target.c_str(), AT_SYMLINK_FOLLOW) ==
                 0 ||
             ::linkat(out.fd, "", AT_FDCWD, out.target.c_str(), AT_EMPTY_PATH) == 0)) {
            out.unnamed = false;
            ::close(out.fd);
            out.fd = -1;
            return true;
        }
        // A file to replace: the unnamed file gets a name of its own first,
        // and rename() then replaces the target in one step.
        bool linked = false;
        for (unsigned attempt = 0; attempt < 100 && !linked; ++attempt) {
            out.temporary = temporary_name(directory, base, attempt);
            remember_temporary(out.temporary);
            linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, out.temporary.c_str(),
                              AT_SYMLINK_FOLLOW) == 0 ||
                     ::linkat(out.fd, "", AT_FDCWD, out.temporary.c_str(), AT_EMPTY_PATH) == 0;
            if (!linked) {
                forget_temporary();
                out.temporary.clear();
                if (errno != EEXIST) {
                    break;
                }
            }
        }
        if (!linked) {
            return false;
        }
        out.unnamed = false;
    }
    if (::rename(out.temporary.c_str(), out.target.c_str()) != 0) {
        const int error = errno;
        ::unlink(out.temporary.c_str());
        forget_temporary();
        out.temporary.clear();
        errno = error;
        return false;
    }
    forget_temporary();
    out.temporary.clear();
    ::close(out.fd);
    out.fd = -1;
    return true;
}

void discard_output(output_file& out) {
    if (!out.temporary.empty()) {
        forget_temporary();
        ::unlink(out.temporary.c_str());
        out.temporary.clear();
    }
    if (out.fd >= 0) {
        ::close(out.fd);
        out.fd = -1;
    }
    out.unnamed = false;
    ::unlink(out.name.c_str());
}

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = on_terminating_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT}) {
        struct sigaction previous {};
        // A signal the caller's parent ignores (nohup, a shell's background
        // job) stays ignored.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal_number, &action, nullptr);
    }
    std::atexit(at_exit_cleanup);
    current_umask();
}

} // namespace rangekit::output
