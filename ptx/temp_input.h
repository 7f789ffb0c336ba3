// A temporary file for the reader tests.
#pragma once

#include <cstdio>
#include <string>

namespace rangekit::ptx {

// A temporary file holding `content`, open for reading from its start.
class temp_input {
  public:
    explicit temp_input(const std::string& content) : file_(std::tmpfile()) {
        std::fwrite(content.data(), 1, content.size(), file_);
        std::fflush(file_);
        std::rewind(file_);
    }
    ~temp_input() { std::fclose(file_); }
    temp_input(const temp_input&) = delete;
    temp_input& operator=(const temp_input&) = delete;
    int fd() const { return fileno(file_); }

  private:
    std::FILE* file_;
};

} // namespace rangekit::ptx
