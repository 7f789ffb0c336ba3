#include "plyfile/ply_recount.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rangekit::ply {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 16;

class open_file {
  public:
    explicit open_file(const std::string& name) : fd_(::open(name.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~open_file() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;

    int fd() const { return fd_; }
    // False when the last writes could not be completed.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// The failing calls below leave their errno in `error`, so that what
// happens after them (a file closed, a size put back) cannot change it.

// Reads up to size bytes; the number read, fewer only at the end of the
// file, or -1 on an error.
ssize_t read_at(int fd, char* data, std::size_t size, off_t offset, int& error) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool read_exactly(int fd, char* data, std::size_t size, off_t offset, int& error) {
    return read_at(fd, data, size, offset, error) == static_cast<ssize_t>(size);
}

bool write_at(int fd, const char* data, std::size_t size, off_t offset, int& error) {
    while (size > 0) {
        const ssize_t put = ::pwrite(fd, data, size, offset);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

// Where the digits of the count lie in the file.
struct count_field {
    off_t begin;
    off_t end;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The digits of the count when line is "element <element_name> <digits>",
// words separated by blanks or tabs; as a range of the line.
std::optional<std::pair<std::size_t, std::size_t>> count_digits(std::string_view line,
                                                                std::string_view element_name) {
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) {
            ++i;
        }
        const std::size_t begin = i;
        while (i < line.size() && !is_blank(line[i])) {
            ++i;
        }
        if (i > begin) {
            words.emplace_back(begin, i);
        }
    }
    const auto word = [&](std::size_t n) {
        return line.substr(words[n].first, words[n].second - words[n].first);
    };
    if (words.size() != 3 || word(0) != "element" || word(1) != element_name) {
        return std::nullopt;
    }
    const std::string_view digits = word(2);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return words[2];
}

// Reads the header line by line through the buffer. Only the start of each
// line is kept: enough for the element line sought and for "end_header".
std::optional<count_field> find_count_field(int fd, std::string_view element_name, char* buffer,
                                            int& error) {
    const std::size_t kept_length = element_name.size() + 64;
    std::string line;
    bool line_cut = false;
    off_t line_start = 0;
    bool first_line = true;
    std::optional<count_field> found;

    off_t offset = 0;
    for (;;) {
        const ssize_t got = read_at(fd, buffer, block_size, offset, error);
        if (got <= 0) {
            return std::nullopt; // no end_header before the end of the file
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < kept_length) {
                    line.push_back(buffer[i]);
                } else {
                    line_cut = true;
                }
                continue;
            }
            std::string_view text = line;
            if (!line_cut && !text.empty() && text.back() == '\r') {
                text.remove_suffix(1);
            }
            if (first_line) {
                if (line_cut || text != "ply") {
                    return std::nullopt;
                }
                first_line = false;
            } else if (!line_cut && text == "end_header") {
                return found;
            } else if (!line_cut && !found) {
                if (const auto digits = count_digits(text, element_name)) {
                    found = count_field{line_start + static_cast<off_t>(digits->first),
                                        line_start + static_cast<off_t>(digits->second)};
                }
            }
            line.clear();
            line_cut = false;
            line_start = offset + static_cast<off_t>(i) + 1;
        }
        offset += got;
    }
}

// Moves the bytes from `from` to the end of the file by `shift` bytes, in
// blocks, taking them in the order that never overwrites a byte before it
// has been read.
bool move_tail(int fd, off_t from, off_t file_size, off_t shift, char* buffer, int& error) {
    const auto block = static_cast<off_t>(block_size);
    if (shift < 0) {
        for (off_t begin = from; begin < file_size; begin += block) {
            const auto size = static_cast<std::size_t>(std::min(block, file_size - begin));
            if (!read_exactly(fd, buffer, size, begin, error) ||
                !write_at(fd, buffer, size, begin + shift, error)) {
                return false;
            }
        }
    } else {
        for (off_t end = file_size; end > from; end -= block) {
            const off_t begin = std::max(from, end - block);
            const auto size = static_cast<std::size_t>(end - begin);
            if (!read_exactly(fd, buffer, size, begin, error) ||
                !write_at(fd, buffer, size, begin + shift, error)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool ply_rewrite_element_count(const std::string& file_name, const char* element_name, int count) {
    if (count < 0) {
        return false;
    }
    open_file file(file_name);
    return file.fd() >= 0 && ply_rewrite_element_count(file.fd(), element_name, count) &&
           file.close();
}

bool ply_rewrite_element_count(int fd, const char* element_name, int count, int* error) {
    int unused = 0;
    int& failure = error != nullptr ? *error : unused;
    failure = 0;
    struct stat status {};
    if (count < 0) {
        return false;
    }
    if (::fstat(fd, &status) != 0) {
        failure = errno;
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    const auto buffer = std::make_unique<char[]>(block_size);
    const std::optional<count_field> field =
        find_count_field(fd, element_name, buffer.get(), failure);
    if (!field) {
        return false;
    }

    const std::string digits = std::to_string(count);
    const off_t file_size = status.st_size;
    const off_t shift = static_cast<off_t>(digits.size()) - (field->end - field->begin);
    if (shift > 0) {
        // Take the room first, so that running out of space leaves the file
        // as it was.
        // posix_fallocate returns its error rather than setting errno.
        if (const int result = ::posix_fallocate(fd, file_size, shift); result != 0) {
            failure = result;
            [[maybe_unused]] const int ignored = ::ftruncate(fd, file_size);
            return false;
        }
    }
    if (shift != 0 && !move_tail(fd, field->end, file_size, shift, buffer.get(), failure)) {
        return false;
    }
    if (!write_at(fd, digits.data(), digits.size(), field->begin, failure)) {
        return false;
    }
    if (shift < 0 && ::ftruncate(fd, file_size + shift) != 0) {
        failure = errno;
        return false;
    }
    return true;
}

} // namespace rangekit::ply
