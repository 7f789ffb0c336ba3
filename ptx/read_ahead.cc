#include "ptx/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <unistd.h>

namespace rangekit::ptx {

read_ahead::read_ahead(int fd, std::uint64_t offset, int helpers, std::size_t block_size)
    : fd_(fd), offset_(offset), block_size_(std::max<std::size_t>(block_size, 1)) {
    const auto wanted = static_cast<std::size_t>(std::max(helpers, 1));
    // Every helper can hold a block while the reader takes bytes from
    // another and one more waits for it.
    blocks_.resize(2 * wanted + 1);
    for (block& b : blocks_) {
        b.data.reset(new char[block_size_]);
    }
    helpers_.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            helpers_.emplace_back([this] { help(); });
        } catch (const std::system_error&) {
            break; // as many as the system gives
        } catch (const std::bad_alloc&) {
            break;
        }
    }
}

read_ahead::~read_ahead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    slot_free_.notify_all();
    for (std::thread& helper : helpers_) {
        helper.join();
    }
}

void read_ahead::help() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A block is taken once its slot is free, and none after the one
        // that ends the file.
        slot_free_.wait(lock, [this] {
            return stopping_ || next_claim_ > last_block_ ||
                   next_claim_ < current_ + blocks_.size();
        });
        if (stopping_ || next_claim_ > last_block_) {
            return;
        }
        const std::uint64_t index = next_claim_++;
        block& b = slot(index);
        lock.unlock();
        std::size_t got = 0;
        int error = 0;
        const std::uint64_t at = offset_ + index * block_size_;
        while (got < block_size_) {
            const ssize_t n =
                ::pread(fd_, b.data.get() + got, block_size_ - got, static_cast<off_t>(at + got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                error = n < 0 ? errno : 0;
                break;
            }
        }
        lock.lock();
        b.size = got;
        b.error = error;
        b.ready = true;
        if (got < block_size_) {
            last_block_ = std::min(last_block_, index);
        }
        block_ready_.notify_one();
    }
}

ssize_t read_ahead::read(char* out, std::size_t size) {
    while (!over_) {
        block& b = slot(current_);
        {
            std::unique_lock lock(mutex_);
            block_ready_.wait(lock, [&b] { return b.ready; });
        }
        if (position_ < b.size) {
            const std::size_t n = std::min(size, b.size - position_);
            std::memcpy(out, b.data.get() + position_, n);
            position_ += n;
            return static_cast<ssize_t>(n);
        }
        if (b.size < block_size_) {
            over_ = true;
            if (b.error != 0) {
                errno = b.error;
                return -1;
            }
            return 0;
        }
        {
            std::lock_guard lock(mutex_);
            b.ready = false;
            ++current_;
        }
        position_ = 0;
        slot_free_.notify_one();
    }
    return 0;
}

} // namespace rangekit::ptx
