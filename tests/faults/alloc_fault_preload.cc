// A preloaded library that makes the allocations of a program under test fail,
// as in a process out of memory: malloc, calloc, realloc, reallocarray,
// memalign, aligned_alloc, valloc and posix_memalign (and with them operator
// new and the C library's own), from the moment main() is called, over all
// threads. A failed allocation gives null with ENOMEM; free() is glibc's, as
// the blocks are. Before main() nothing fails: the settings are being read
// then, and the program's static objects made.
//
// Settings, in RANGEKIT_FAULTS, comma-separated: fail_alloc_at=N makes the
// N-th allocation fail (counted from 1) and lets every other one through;
// fail_allocs_from=N makes it and every one after it fail; alloc=N is a
// chance in per mille for each, drawn from a generator seeded by seed=N.
// When RANGEKIT_FAULT_LOG names a file, each failure made appends the line
// "alloc" to it.
//
// A library of its own, apart from fault_preload.cc: a program built with a
// sanitizer has that runtime's allocator, whose free() would be handed
// glibc's blocks; the tests that preload this library do not run there.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

// glibc's own allocator, under the names it exports for allocators that wrap
// it: dlsym() itself may allocate.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// Read once, before main(), without allocating.
struct settings {
    long fail_at = -1;
    long fail_from = -1;
    unsigned chance = 0; // per mille
    std::uint64_t seed = 1;
    char log[4096] = {};
};
settings config;

void read_settings() {
    const char* text = std::getenv("RANGEKIT_FAULTS");
    while (text != nullptr && *text != '\0') {
        const char* end = std::strchr(text, ',');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - text) : std::strlen(text);
        const char* equals = static_cast<const char*>(std::memchr(text, '=', length));
        if (equals != nullptr) {
            const std::string_view key(text, static_cast<std::size_t>(equals - text));
            const unsigned long value = std::strtoul(equals + 1, nullptr, 10);
            if (key == "fail_alloc_at") {
                config.fail_at = static_cast<long>(value);
            } else if (key == "fail_allocs_from") {
                config.fail_from = static_cast<long>(value);
            } else if (key == "alloc") {
                config.chance = static_cast<unsigned>(value);
            } else if (key == "seed") {
                config.seed = value;
            }
        }
        text = end != nullptr ? end + 1 : nullptr;
    }
    if (const char* log = std::getenv("RANGEKIT_FAULT_LOG")) {
        std::strncpy(config.log, log, sizeof config.log - 1);
    }
}

std::atomic<bool> armed{false};
std::atomic<long> made{0};
std::atomic<std::uint64_t> generator{0};

// Raw calls only: the log is written from inside malloc.
void log_failure() {
    if (config.log[0] == '\0') {
        return;
    }
    const int fd = ::open(config.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const ssize_t ignored = ::write(fd, "alloc\n", 6);
        static_cast<void>(ignored);
        ::close(fd);
    }
}

bool drawn() {
    if (config.chance == 0) {
        return false;
    }
    std::uint64_t state = generator.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        next = state * 6364136223846793005ULL + 1442695040888963407ULL;
    } while (!generator.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return (next >> 33) % 1000 < config.chance;
}

// Whether the allocation being asked for fails; sets errno when it does.
bool fails() {
    if (!armed.load(std::memory_order_relaxed)) {
        return false;
    }
    const long number = made.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number == config.fail_at || (config.fail_from > 0 && number >= config.fail_from) ||
        drawn()) {
        log_failure();
        errno = ENOMEM;
        return true;
    }
    return false;
}

using main_function = int (*)(int, char**, char**);
main_function real_main = nullptr;

int main_with_faults(int argc, char** argv, char** envp) {
    read_settings();
    generator.store(config.seed * 0x9e3779b97f4a7c15ULL + 1);
    armed.store(config.fail_at > 0 || config.fail_from > 0 || config.chance > 0);
    return real_main(argc, argv, envp);
}

} // namespace

extern "C" {

void* malloc(size_t size) {
    return fails() ? nullptr : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    return fails() ? nullptr : __libc_calloc(count, size);
}

// realloc(block, 0) frees, and asks for nothing.
void* realloc(void* block, size_t size) {
    return size > 0 && fails() ? nullptr : __libc_realloc(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, bytes);
}

void* memalign(size_t alignment, size_t size) {
    return fails() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

void* valloc(size_t size) {
    return memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size);
}

int posix_memalign(void** block, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    const int saved = errno;
    void* memory = memalign(alignment, size);
    errno = saved;
    if (memory == nullptr) {
        return ENOMEM;
    }
    *block = memory;
    return 0;
}

// The failures start with main().
int __libc_start_main(main_function main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
    using start_function =
        int (*)(main_function, int, char**, void (*)(), void (*)(), void (*)(), void*);
    static const auto real =
        reinterpret_cast<start_function>(dlsym(RTLD_NEXT, "__libc_start_main"));
    real_main = main;
    return real(main_with_faults, argc, argv, init, fini, rtld_fini, stack_end);
}

} // extern "C"
