/*
 * Gathers output in one buffer and hands it to the descriptor in the order it was given: whatever
 * bypasses the buffer or needs its room first flushes what is already there. Errors are not
 * returned on the spot but kept in failed_ and errno_, and close() reports them at the end.
 */
#include "ptx/line_sink.h"

#include <cerrno>
#include <unistd.h>

namespace rangekit::ptx {

// The descriptor is the sink's from the start: closed also when there is
// no memory for the buffer.
file_sink::file_sink(int fd, std::size_t capacity) try
    : fd_(fd), buffer_(new char[capacity + slack]), capacity_(capacity) {
} catch (...) {
    ::close(fd);
}

file_sink::~file_sink() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void file_sink::write_all(const char* data, std::size_t size) {
    // Counted in full before the loop, so bytes_taken() also includes bytes that a failed write
    // drops.
    bytes_passed_ += size;
    while (size > 0 && !failed_) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            // A signal came before anything was written: the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            failed_ = true;
            errno_ = errno;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void file_sink::append(const char* data, std::size_t size) {
    write(std::string_view(data, size));
}

char* file_sink::free_area(std::size_t min_size, std::size_t& size) {
    if (capacity_ - used_ < min_size) {
        flush();
    }
    size = capacity_ - used_;
    return buffer_.get() + used_;
}

void file_sink::commit(std::size_t used) {
    used_ += used;
}

void file_sink::flush() {
    write_all(buffer_.get(), used_);
    used_ = 0;
}

void file_sink::write_slow(std::string_view text) {
    flush();
    if (text.size() >= direct_bytes()) {
        write_all(text.data(), text.size());
    } else {
        std::char_traits<char>::copy(buffer_.get(), text.data(), text.size());
        used_ = text.size();
    }
}

bool file_sink::close() {
    flush();
    if (fd_ >= 0) {
        // The first error keeps its errno.
        if (::close(fd_) != 0 && !failed_) {
            failed_ = true;
            errno_ = errno;
        }
        fd_ = -1;
    }
    return !failed_;
}

} // namespace rangekit::ptx
