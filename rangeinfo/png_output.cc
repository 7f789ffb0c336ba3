#include "rangeinfo/png_output.h"

#include "output/output_file.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <png.h>
#include <unistd.h>
#include <vector>

namespace rangekit::info {

namespace {

// libpng's own messages would go to standard error beside ours: a failure
// only jumps back, and becomes the program's message.
void jump_back(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void ignore_warning(png_structp, png_const_charp) {}

// libpng's writes go through these, which keep the errno of a failed one
// before libpng's own clean-up can change it.
struct png_stream {
    std::FILE* file;
    int error;
};
void write_data(png_structp png, png_bytep data, png_size_t size) {
    auto* stream = static_cast<png_stream*>(png_get_io_ptr(png));
    errno = 0;
    if (std::fwrite(data, 1, size, stream->file) != size) {
        stream->error = errno;
        png_error(png, "write failed");
    }
}
void flush_data(png_structp png) {
    auto* stream = static_cast<png_stream*>(png_get_io_ptr(png));
    errno = 0;
    if (std::fflush(stream->file) != 0) {
        stream->error = errno;
        png_error(png, "flush failed");
    }
}

// libpng's memory, with a note of an allocation that failed: libpng then
// jumps back as for any other failure, and only the note tells them apart.
struct png_memory {
    bool failed = false;
};
png_voidp allocate(png_structp png, png_alloc_size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) {
        static_cast<png_memory*>(png_get_mem_ptr(png))->failed = true;
    }
    return block;
}
void release(png_structp, png_voidp block) {
    std::free(block);
}

// The image rows, made one at a time into one buffer.
struct row_source {
    const scan_picture* picture;
    bool colour;
    double intensity_min, intensity_max;
    std::uint8_t* row;
};

// libpng reports failures by longjmp; nothing between the setjmp and the
// calls that may jump holds a destructor, and the row buffer is made
// before.
bool write_png_stream(png_stream& stream, const row_source& rows, png_memory& memory) {
    const int width = rows.picture->width();
    const int height = rows.picture->height();
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, jump_back,
                                                ignore_warning, &memory, allocate, release);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &stream, write_data, flush_data);
    // The pictures are for looking at: the fastest compression, which
    // keeps the pass at the speed of reading.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        rows.picture->image_row(y, rows.colour, rows.intensity_min, rows.intensity_max, rows.row);
        png_write_row(png, rows.row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

png_outcome write_picture_file(const std::string& name, const scan_picture& picture, bool colour,
                               double intensity_min, double intensity_max) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(picture.width()) * 3);
    const row_source rows{&picture, colour, intensity_min, intensity_max, row.data()};
    output::output_file output;
    if (!output::create_output(name, output)) {
        return {png_result::not_created, errno};
    }
    const int fd = ::dup(output.fd);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        const bool no_memory = fd >= 0 && error == ENOMEM;
        if (fd >= 0) {
            ::close(fd);
        }
        output::discard_output(output);
        return no_memory ? png_outcome{png_result::out_of_memory, 0}
                         : png_outcome{png_result::not_written, error};
    }
    png_stream stream{file, 0};
    png_memory memory;
    const bool written = write_png_stream(stream, rows, memory);
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        const int error = written ? errno : stream.error;
        output::discard_output(output);
        return memory.failed ? png_outcome{png_result::out_of_memory, 0}
                             : png_outcome{png_result::not_written, error};
    }
    if (!output::commit_output(output)) {
        return {png_result::not_written, errno};
    }
    return {};
}

} // namespace

png_outcome write_picture(const std::string& name, const scan_picture& picture, bool colour,
                          double intensity_min, double intensity_max) {
    try {
        return write_picture_file(name, picture, colour, intensity_min, intensity_max);
    } catch (const std::bad_alloc&) {
        // What was made of the picture went with the stack.
        return {png_result::out_of_memory, 0};
    }
}

} // namespace rangekit::info
