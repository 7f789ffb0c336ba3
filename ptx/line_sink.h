// Destinations for the lines of a PTX file being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

namespace rangekit::ptx {

// Writes to a standard stream; failed() once the stream has failed.
class ostream_sink {
  public:
    explicit ostream_sink(std::ostream& out) : out_(out) {}

    void write(std::string_view text) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    void put(char c) { out_.put(c); }
    bool failed() const { return out_.fail(); }

  private:
    std::ostream& out_;
};

// Buffered writing to a file descriptor that it owns. After the first
// failed write everything else is dropped and failed() stays true, so a
// caller can look once, at the end or between scans.
class file_sink {
  public:
    static constexpr std::size_t default_capacity = std::size_t{1} << 17;
    static constexpr std::size_t slack = 64;

    explicit file_sink(int fd, std::size_t capacity = default_capacity);
    ~file_sink();
    file_sink(const file_sink&) = delete;
    file_sink& operator=(const file_sink&) = delete;

    void write(std::string_view text) {
        if (text.size() <= capacity_ - used_ && text.size() < direct_bytes()) {
            std::char_traits<char>::copy(buffer_.get() + used_, text.data(), text.size());
            used_ += text.size();
        } else {
            write_slow(text);
        }
    }
    void put(char c) {
        if (used_ == capacity_) {
            flush();
        }
        buffer_[used_++] = c;
    }
    // write() for code that must not call inline functions of other files.
    void append(const char* data, std::size_t size);
    // The free end of the buffer, for a caller that builds its text in
    // place: at least min_size bytes (flushing first if needed), and 64
    // readable and writable bytes beyond the size given. commit() then takes
    // the first `used` bytes of it as written.
    char* free_area(std::size_t min_size, std::size_t& size);
    void commit(std::size_t used);
    bool failed() const { return failed_; }
    // The errno of the write() or close() that failed first; 0 when none did.
    int write_errno() const { return errno_; }
    // Bytes given to the sink so far, written out or still in the buffer.
    std::uint64_t bytes_taken() const { return bytes_passed_ + used_; }

    // Writes out the buffer.
    void flush();
    // Flushes and closes the descriptor; false when anything written was lost.
    bool close();

  private:
    // Blocks this large go straight from the caller's memory to the file.
    std::size_t direct_bytes() const { return capacity_ / 4; }
    void write_slow(std::string_view text);
    void write_all(const char* data, std::size_t size);

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::uint64_t bytes_passed_ = 0; // handed to write_all
    bool failed_ = false;
    int errno_ = 0;
};

} // namespace rangekit::ptx
