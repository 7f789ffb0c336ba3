/*
 * Builds a scan's picture column by column from its point samples and hands it out as rows of RGB
 * bytes. Large grids are shrunk: points are summed into one accumulator per picture row, and when
 * a block's last grid column is full the sums become finished pixels. Pixels are stored column
 * after column from the bottom up, so image_row has to flip and stride to read a row. The samples
 * come first, then finish, then the rows.
 */
#include "rangeinfo/scan_picture.h"

#include <algorithm>
#include <cmath>

namespace rangekit::info {

namespace {

// Rounds up, for a not negative and b positive: 10000 over 4096 gives 14095 / 4096 = 3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
    return (a + b - 1) / b;
}

} // namespace

// Each member is computed from those declared before it, so the declaration order matters. A grid
// of 10000 x 5000 gets blocks of 3 and a picture of 3334 x 1667. Counts below 1 are raised to 1,
// which keeps the divisions valid.
scan_picture::scan_picture(std::int64_t columns, std::int64_t rows)
    : columns_(std::max<std::int64_t>(columns, 1)), rows_(std::max<std::int64_t>(rows, 1)),
      block_(ceil_div(std::max(columns_, rows_), max_side)),
      width_(static_cast<int>(ceil_div(columns_, block_))),
      height_(static_cast<int>(ceil_div(rows_, block_))),
      capacity_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {
    if (block_ > 1) {
        sums_.resize(static_cast<std::size_t>(height_));
    }
    // Room for the whole picture, claimed by the system only as the columns
    // come: a scan cut short costs what it gave.
    pixels_.reserve(capacity_);
}

// Also restarts the block row, since the top block is short when the rows are no multiple of the
// block. The last picture column may likewise be narrower: 10000 columns in blocks of 3 leave one
// column for it.
void scan_picture::next_column() {
    row_ = 0;
    block_row_ = 0;
    pixel_row_ = 0;
    pending_ = true;
    if (++column_ % block_ == 0 || column_ == columns_) {
        flush_column();
    }
}

void scan_picture::flush_column() {
    // Points beyond the grid's counts add no pixels once the picture is full.
    if (pixels_.size() >= capacity_) {
        return;
    }
    for (accumulator& a : sums_) {
        pixel p;
        if (a.returns > 0) {
            // The mean is over the returning points alone, so gaps do not darken a block. Adding n
            // / 2 rounds to nearest: a red sum of 10 over 4 returns gives 12 / 4 = 3.
            const std::uint64_t n = a.returns;
            p.intensity = static_cast<float>(a.intensity / static_cast<double>(n));
            p.red = static_cast<std::uint8_t>((a.red + n / 2) / n);
            p.green = static_cast<std::uint8_t>((a.green + n / 2) / n);
            p.blue = static_cast<std::uint8_t>((a.blue + n / 2) / n);
            p.returned = true;
        }
        pixels_.push_back(p);
        a = {};
    }
    pending_ = false;
}

void scan_picture::finish() {
    // Flushes a column that the input left unfinished. Without the test a scan that ended on a
    // block's edge would gain a column of empty pixels. With blocks of one point the pixels are
    // already in place.
    if (block_ > 1 && (pending_ || row_ > 0)) {
        flush_column();
    }
}

void scan_picture::image_row(int y, bool colour, double intensity_min, double intensity_max,
                             std::uint8_t* rgb) const {
    const auto q = static_cast<std::size_t>(height_ - 1 - y);
    const double span = intensity_max - intensity_min;
    for (std::size_t x = 0; x < static_cast<std::size_t>(width_); ++x, rgb += 3) {
        const std::size_t index = x * static_cast<std::size_t>(height_) + q;
        // A scan cut short has fewer pixels than the picture, so the index is checked before the
        // pixel is read.
        if (index >= pixels_.size() || !pixels_[index].returned) {
            std::copy(no_return_colour, no_return_colour + 3, rgb);
            continue;
        }
        const pixel& p = pixels_[index];
        if (colour) {
            rgb[0] = p.red;
            rgb[1] = p.green;
            rgb[2] = p.blue;
            continue;
        }
        double level = 255.0;
        if (span > 0.0) {
            level = std::round(255.0 * (static_cast<double>(p.intensity) - intensity_min) / span);
        }
        // The stored intensity is a float while the limits are doubles, so rounding can put a
        // level just outside the range; the clamp keeps the cast valid. Between 0 and 1, an
        // intensity of 0.25 gives 63.75, rounded to 64.
        const auto grey = static_cast<std::uint8_t>(std::clamp(level, 0.0, 255.0));
        rgb[0] = rgb[1] = rgb[2] = grey;
    }
}

} // namespace rangekit::info
