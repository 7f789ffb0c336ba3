/*
 * Runs a program as a child process with chosen fault settings in its environment and reports how
 * it ended and what it printed. A run builds the environment and argument arrays, spawns the child
 * with its streams sent to files, waits for it under a time limit, reaps it and only then reads
 * those files back. The probe for whether faults take effect is such a run, judged by the log that
 * the preloaded library leaves behind. Failed system calls in starting or reaping the child become
 * exceptions carrying the text of errno.
 */
#include "tests/faults/fault_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rangekit_test::faults {

namespace fs = std::filesystem;

namespace {

// The message is built from errno, so it must still hold the error of the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The shared object that defines the symbol, when it is not the program itself.
std::string runtime_defining(const char* symbol) {
    void* address = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    const std::string name = info.dli_fname;
    // With a statically linked runtime the symbol lies in the executable, whose name normally has
    // no ".so", and nothing is added to the preload list.
    return name.find(".so") != std::string::npos ? name : "";
}

} // namespace

std::string preload_list() {
    std::string list;
    for (const char* symbol : {"__asan_init", "__tsan_init"}) {
        const std::string runtime = runtime_defining(symbol);
        if (!runtime.empty()) {
            // Each runtime found is followed by a colon, the separator LD_PRELOAD accepts, giving
            // for example "/x/libasan.so:" before the fault library.
            list += runtime + ":";
        }
    }
    return list + RANGEKIT_FAULT_PRELOAD;
}

run_outcome run_with_faults(const std::string& program, const std::vector<std::string>& argv,
                            const fs::path& cwd, const fault_settings& settings,
                            const fs::path& out_file, const fs::path& err_file,
                            unsigned time_limit) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The second prefix has no "=", so it matches RANGEKIT_FAULTS, RANGEKIT_FAULT_LOG and
        // RANGEKIT_FAULT_DIR alike.
        if (!starts_with(*entry, "LD_PRELOAD=") && !starts_with(*entry, "RANGEKIT_FAULT")) {
            environment.emplace_back(*entry);
        }
    }
    // Without faults, log and dir are ignored too, which gives a plain reference run.
    if (!settings.faults.empty()) {
        environment.push_back("LD_PRELOAD=" + preload_list());
        environment.push_back("RANGEKIT_FAULTS=" + settings.faults);
        if (!settings.log.empty()) {
            environment.push_back("RANGEKIT_FAULT_LOG=" + settings.log);
        }
        if (!settings.dir.empty()) {
            environment.push_back("RANGEKIT_FAULT_DIR=" + settings.dir);
        }
    }
    std::vector<std::string> words = argv;
    // These point into the strings of words and environment, so neither vector may change until
    // the spawn is done.
    std::vector<char*> argv_pointers, env_pointers;
    for (std::string& word : words) {
        argv_pointers.push_back(word.data());
    }
    argv_pointers.push_back(nullptr);
    for (std::string& entry : environment) {
        env_pointers.push_back(entry.data());
    }
    env_pointers.push_back(nullptr);

    // posix_spawn rather than fork: forking a process that runs with the address
    // sanitizer copies its whole shadow memory map, several milliseconds a run.
    posix_spawn_file_actions_t actions;
    // The child performs these actions in the order they are added. The output files are opened
    // before the change of directory, so relative names for them are resolved from this process's
    // directory, not from cwd.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv_pointers.data(),
                                    env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns its error instead of setting errno, which fail() reads.
        errno = spawned;
        fail("starting " + program + " in " + cwd.string());
    }
    // A program that hangs is ended after the time limit; without pidfd_open
    // (Linux before 5.3) there is no limit.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool timed_out = false;
    if (pidfd >= 0) {
        pollfd wait_for{pidfd, POLLIN, 0};
        int ready;
        // A pidfd becomes readable when its process ends. The limit is passed in milliseconds, 60
        // becoming 60000, and a wait interrupted by a signal starts again with the full limit.
        while ((ready = poll(&wait_for, 1, static_cast<int>(time_limit * 1000))) < 0 &&
               errno == EINTR) {
        }
        if (ready == 0) {
            timed_out = true;
            // The child has not been reaped yet, so its pid cannot have passed to another process.
            kill(pid, SIGKILL);
        }
        close(pidfd);
    }
    int status = 0;
    // Also reaps a child killed just above, which then reports -9 as its exit status together with
    // timed_out.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    run_outcome outcome;
    if (WIFEXITED(status)) {
        outcome.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.exit_status = -WTERMSIG(status);
    }
    outcome.timed_out = timed_out;
    outcome.out = read_file(out_file);
    outcome.err = read_file(err_file);
    return outcome;
}

bool faults_reach(const std::string& program, const std::vector<std::string>& argv,
                  const fs::path& dir) {
    const fs::path log = dir / "probe.log";
    // The library appends to its log, so a line left by an earlier probe would count as success.
    fs::remove(log);
    // A chance of 1000 per mille hits on every draw, as the drawn number is at most 999.
    run_with_faults(program, argv, dir, {"open=1000", log.string(), ""}, dir / "probe.out",
                    dir / "probe.err");
    const fault_log made = read_fault_log(log);
    fs::remove(log);
    fs::remove(dir / "probe.out");
    fs::remove(dir / "probe.err");
    // The log holds the path as the program gave it, so argv must name the input as plain
    // "probe.ptx".
    return made.has("open probe.ptx");
}

scratch_dir::scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "rangekit_faults.XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, hence the writable string.
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
    // In one read() where it can: the tests read megabytes after every run.
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        // The size only saves reallocations; the loop below reads until end of file whatever fstat
        // said.
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[1 << 16];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further line feed, find gives npos and the line runs to the end of the text.
        // "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool fault_log::has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

fault_log read_fault_log(const fs::path& path) {
    fault_log log;
    log.lines = split_lines(read_file(path));
    for (const std::string& line : log.lines) {
        // A line without a blank, such as "read", is its own kind, since substr then takes all of
        // it; "open probe.ptx" counts under "open".
        ++log.by_kind[line.substr(0, line.find(' '))];
    }
    return log;
}

} // namespace rangekit_test::faults
