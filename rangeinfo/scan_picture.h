// The picture of a scan's grid, built while its point lines stream by: one
// pixel per grid point, columns across and rows upward, or the average of
// square blocks of grid points when the grid has more than max_side columns
// or rows. Point lines come column after column, so only the picture column
// in progress is summed; the picture holds one small record a pixel.
#pragma once

#include "ptx/point_line.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rangekit::info {

// What the picture takes from one point line; with blocks of one point,
// also a pixel of the picture.
struct point_sample {
    float intensity = 0.0f;
    std::uint8_t red = 0, green = 0, blue = 0; // the low eight bits, as rangeconv writes them
    bool returned = false;                     // not a no-return point
};

inline point_sample sample_of(const ptx::point_values& v, bool returned) {
    return {static_cast<float>(v.intensity), static_cast<std::uint8_t>(v.red),
            static_cast<std::uint8_t>(v.green), static_cast<std::uint8_t>(v.blue), returned};
}

// Pixels whose block holds no returning point: no-return points, and the
// points a scan cut short never gave.
inline constexpr std::uint8_t no_return_colour[3] = {0, 0, 128};

class scan_picture {
  public:
    static constexpr std::int64_t max_side = 4096;

    // columns and rows: the scan's first and second count.
    scan_picture(std::int64_t columns, std::int64_t rows);

    // Grid points a pixel's block has across and up.
    std::int64_t block() const { return block_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // The next point lines of the scan, in file order.
    void add(const point_sample* samples, std::size_t count) {
        if (block_ == 1) {
            // Point line k is pixel k of the finished columns.
            const std::size_t room = capacity_ - pixels_.size();
            pixels_.insert(pixels_.end(), samples, samples + std::min(count, room));
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            add_to_block(samples[i]);
        }
    }

    // Ends the picture after the last point read.
    void finish();

    // Image row y (0 at the top) as red, green, blue bytes: the colours
    // when `colour`, else the intensity as grey from black at
    // intensity_min to white at intensity_max (white when they are equal).
    void image_row(int y, bool colour, double intensity_min, double intensity_max,
                   std::uint8_t* rgb) const;

  private:
    struct accumulator {
        std::uint64_t returns = 0;
        double intensity = 0.0;
        std::uint64_t red = 0, green = 0, blue = 0;
    };
    // The mean intensity of the block, and its mean colour.
    using pixel = point_sample;
    void add_to_block(const point_sample& sample) {
        accumulator& a = sums_[static_cast<std::size_t>(pixel_row_)];
        if (sample.returned) {
            ++a.returns;
            a.intensity += sample.intensity;
            a.red += sample.red;
            a.green += sample.green;
            a.blue += sample.blue;
        }
        if (++block_row_ == block_) {
            block_row_ = 0;
            ++pixel_row_;
        }
        if (++row_ == rows_) {
            next_column();
        }
    }
    void next_column();
    void flush_column();

    std::int64_t columns_;
    std::int64_t rows_;
    std::int64_t block_;
    int width_;
    int height_;
    std::int64_t row_ = 0;          // grid row of the next point
    std::int64_t column_ = 0;       // grid column of the next point
    std::int64_t block_row_ = 0;    // of the next point, within its block
    std::int64_t pixel_row_ = 0;    // picture row of the next point, from the bottom
    bool pending_ = false;          // the picture column in progress has points
    std::vector<accumulator> sums_; // the picture column in progress
    std::size_t capacity_;          // pixels of the whole picture
    std::vector<pixel> pixels_;     // the finished picture columns, bottom to top each
};

} // namespace rangekit::info
