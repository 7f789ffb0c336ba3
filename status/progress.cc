#include "status/progress.h"

#include "status/messages.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rangekit::status {

namespace {

constexpr auto first_draw_after = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(100);
constexpr unsigned default_columns = 80;

// Carriage return, then erase to the end of the line.
constexpr char erase_sequence[] = "\r\033[K";

bool enabled = false;
// Messages may come from the conversion's worker threads while the reading
// thread redraws.
std::mutex line_mutex;
// Read by the signal handler; lock-free.
std::atomic<bool> line_showing{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void write_all(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

unsigned terminal_columns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return default_columns;
}

// The name's end, which tells files apart better than its start.
std::string shortened(std::string_view name, std::size_t room) {
    if (name.size() <= room) {
        return std::string(name);
    }
    if (room < 4) {
        return std::string(name.substr(name.size() - room));
    }
    std::size_t from = name.size() - (room - 3);
    // Not inside a UTF-8 character.
    while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xc0) == 0x80) {
        ++from;
    }
    std::string shown = "...";
    shown += name.substr(from);
    return shown;
}

std::string amount_text(double value, const char* unit) {
    static constexpr const char* prefixes[] = {"", "k", "M", "G", "T", "P"};
    std::size_t prefix = 0;
    while (value >= 999.5 && prefix + 1 < std::size(prefixes)) {
        value /= 1000;
        ++prefix;
    }
    char text[32];
    const int precision = value < 9.995 && prefix > 0 ? 2 : value < 99.95 && prefix > 0 ? 1 : 0;
    std::snprintf(text, sizeof text, "%.*f %s%s", precision, value, prefixes[prefix], unit);
    return text;
}

std::string duration_text(double seconds) {
    const auto total = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

} // namespace

void enable_progress(bool wanted) {
    enabled = wanted && ::isatty(STDERR_FILENO) == 1;
}

bool progress_enabled() {
    return enabled;
}

void erase_status_line() {
    if (!line_showing.load(std::memory_order_relaxed)) {
        return;
    }
    const std::lock_guard lock(line_mutex);
    if (line_showing.load(std::memory_order_relaxed)) {
        write_all(erase_sequence, sizeof erase_sequence - 1);
        line_showing.store(false);
    }
}

void erase_status_line_in_handler() {
    if (line_showing.load()) {
        const ssize_t ignored = ::write(STDERR_FILENO, erase_sequence, sizeof erase_sequence - 1);
        static_cast<void>(ignored);
    }
}

std::string status_text(std::string_view name, std::uint64_t bytes_read, std::uint64_t size,
                        double seconds, unsigned columns) {
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    const double rate = seconds > 0 ? static_cast<double>(bytes_read) / seconds : 0;
    std::string done;
    std::string left;
    if (size > 0 && bytes_read <= size) {
        char percent[8];
        std::snprintf(
            percent, sizeof percent, "%3d%%",
            static_cast<int>(100 * static_cast<double>(bytes_read) / static_cast<double>(size)));
        done = percent;
        if (rate > 0) {
            left = duration_text(static_cast<double>(size - bytes_read) / rate) + " left";
        }
    } else {
        done = amount_text(static_cast<double>(bytes_read), "B");
    }
    const std::string speed = amount_text(rate, "B/s");

    // Parts go from the right end first, so that the share read stays the
    // longest; the name is shortened to what is left, but kept to a
    // recognisable end where the room allows.
    // Every byte of a multi-byte character counts as a column of its own,
    // which over-counts it: a shortened name may be shorter than it had to
    // be, never wider than the room.
    const std::string shown = printable_name(name);
    const std::string tails[] = {
        "  " + done + "  " + speed + (left.empty() ? "" : "  " + left),
        "  " + done + (left.empty() ? "" : "  " + left),
        "  " + done,
    };
    for (const std::string& tail : tails) {
        if (tail.size() + std::min<std::size_t>(shown.size(), 12) <= room) {
            return shortened(shown, room - tail.size()) + tail;
        }
    }
    const std::string bare = done.substr(done.find_first_not_of(' '));
    return bare.substr(0, room);
}

input_progress::input_progress(std::string name, int fd)
    : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
}

input_progress::~input_progress() {
    erase_status_line();
}

void input_progress::on_read(void* self, std::uint64_t bytes_read) {
    // A line that cannot be made for want of memory is not drawn: it is no
    // output, and the reading goes on.
    try {
        static_cast<input_progress*>(self)->update(bytes_read);
    } catch (const std::bad_alloc&) {
    }
}

void input_progress::update(std::uint64_t bytes_read) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < first_draw_after || (drawn_ && now - last_draw_ < redraw_every)) {
        return;
    }
    drawn_ = true;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on "..." + string.
    std::string line = "\r";
    line += status_text(name_, bytes_read, size_, seconds, terminal_columns());
    line += "\033[K";
    const std::lock_guard lock(line_mutex);
    write_all(line.data(), line.size());
    line_showing.store(true);
}

} // namespace rangekit::status
