/*
 * Runs a program in a child process, capturing its output under optional resource limits, and
 * provides a scratch directory that removes itself. After the fork, the child rewires its
 * descriptors, applies the limits and execs, while the parent collects the output, reads the
 * status pipe and reaps the child, in that order. A program that cannot be started surfaces as a
 * std::runtime_error with the errno text, whereas one that starts and then fails is reported
 * through exit_status.
 */
#include "tests/run_program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rangekit_test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An end set to -1 is already closed, so ends can be closed early and the destructor will not
// close them again.
struct pipe_pair {
    int read_end = -1;
    int write_end = -1;

    pipe_pair() {
        int fds[2];
        // dup2 copies do not inherit O_CLOEXEC, so descriptors 0, 1 and 2 survive exec while these
        // originals vanish.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        read_end = fds[0];
        write_end = fds[1];
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) {
            close(read_end);
        }
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) {
            close(write_end);
        }
        write_end = -1;
    }
};

// Nothing but plain system calls between fork and exec. A failure is reported through
// status_pipe as an errno value; on success exec closes the pipe and the parent reads nothing.
[[noreturn]] void exec_child(const char* path, char* const* argv, const char* cwd, int null_in,
                             int out_fd, int err_fd, int status_fd, const run_limits& limits) {
    // chdir comes before execv, so a relative program path is resolved against cwd.
    bool ok =
        dup2(null_in, 0) >= 0 && dup2(out_fd, 1) >= 0 && dup2(err_fd, 2) >= 0 && chdir(cwd) == 0;
    // A negative value means no limit; zero is a real limit.
    if (ok && limits.file_size >= 0) {
        // SIGXFSZ keeps its default action: the program itself must turn the
        // limit into a failed write rather than be killed by it.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        rlimit size{static_cast<rlim_t>(limits.file_size), static_cast<rlim_t>(limits.file_size)};
        ok = sigaction(SIGXFSZ, &standard, nullptr) == 0 && setrlimit(RLIMIT_FSIZE, &size) == 0;
    }
    // The limit bounds descriptor numbers, standard streams included: 8 permits 0 to 7.
    if (ok && limits.open_files >= 0) {
        rlimit files{static_cast<rlim_t>(limits.open_files),
                     static_cast<rlim_t>(limits.open_files)};
        ok = setrlimit(RLIMIT_NOFILE, &files) == 0;
    }
    if (ok && limits.without_root && geteuid() == 0) {
        const gid_t nobody_group = 65534;
        // Groups must change before the user, because setuid gives up the privilege the other two
        // calls need.
        ok = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
             getgid() == nobody_group;
    }
    if (ok && limits.time_limit > 0) {
        // The alarm stays set across exec; its default action ends the program.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ok = sigaction(SIGALRM, &standard, nullptr) == 0;
        alarm(limits.time_limit);
    }
    if (!ok) {
        int e = errno;
        (void)!write(status_fd, &e, sizeof e);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or flush twice.
        _exit(127);
    }
    execv(path, argv);
    int e = errno;
    (void)!write(status_fd, &e, sizeof e);
    _exit(127);
}

// Drains both pipes together so that neither can fill up and stall the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    // End of file arrives only once every copy of a write end is closed, so the parent must close
    // its own first, and a background process that inherited the output keeps this loop waiting.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // poll ignores negative descriptors; the pipe_pair still owns and closes the real
                // one.
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            }
        }
    }
}

} // namespace

program_result run_program(const std::string& path, const std::vector<std::string>& argv,
                           const std::string& cwd, const run_limits& limits) {
    // execv wants mutable char pointers, so they point into this copy. It is built before the fork
    // to keep allocation out of the child.
    std::vector<std::string> words = argv;
    std::vector<char*> argv_ptrs;
    for (std::string& w : words) {
        argv_ptrs.push_back(w.data());
    }
    argv_ptrs.push_back(nullptr);

    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) {
        fail("open /dev/null");
    }
    pipe_pair out_pipe, err_pipe, status_pipe;

    pid_t pid = fork();
    if (pid < 0) {
        close(null_in);
        fail("fork");
    }
    if (pid == 0) {
        exec_child(path.c_str(), argv_ptrs.data(), cwd.c_str(), null_in, out_pipe.write_end,
                   err_pipe.write_end, status_pipe.write_end, limits);
    }

    close(null_in);
    out_pipe.close_write();
    err_pipe.close_write();
    status_pipe.close_write();

    program_result result;
    drain(out_pipe.read_end, err_pipe.read_end, result.out, result.err);

    int child_errno = 0;
    // A full int means the child failed before or at exec; zero bytes means exec succeeded.
    ssize_t got = read(status_pipe.read_end, &child_errno, sizeof child_errno);

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            fail("wait4");
        }
    }
    result.peak_rss_kib = usage.ru_maxrss;
    // Checked only after wait4, so a child that failed to start is still reaped before the throw.
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        errno = child_errno;
        fail("starting " + path + " in " + cwd);
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Signals become negative to stay distinct from exit codes 0 to 255: SIGKILL gives -9.
        result.exit_status = -WTERMSIG(status);
    }
    return result;
}

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rangekit_e2e.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace rangekit_test
