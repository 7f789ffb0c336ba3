// The Python module rangekit: the scans of PTX files as NumPy arrays.
//
// The reading runs without the interpreter's lock, into arrays that are
// handed to NumPy as they are (their memory freed by a capsule when the
// last array goes); the interpreter's lock is taken again only to wrap
// them. Every failure becomes a Python exception here, at one place each.
#include "python/file_summary.h"
#include "python/grid_products.h"
#include "python/scan_grid.h"

#include "params/params.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace rangekit::python {

namespace {

// More threads than this gain nothing: the reading thread bounds the pass
// well before (as in rangeconv and rangeinfo).
constexpr int max_default_threads = 16;

// A path as Python code gives it (str, bytes or os.PathLike), as the
// file system takes it and as messages show it.
struct named_path {
    py::object given; // os.fspath(path): str or bytes
    std::string bytes;
    std::string shown;
};

// Calls os.fspath() once and derives both texts from its result, so an object's own __fspath__
// runs a single time and the three fields agree. An argument that is no path raises Python's
// TypeError from there. Needs the interpreter's lock.
named_path name_of(const py::object& path) {
    const py::module_ os = py::module_::import("os");
    named_path name;
    name.given = os.attr("fspath")(path);
    name.bytes = py::bytes(os.attr("fsencode")(name.given)).cast<std::string>();
    name.shown = py::str(os.attr("fsdecode")(name.given)).cast<std::string>();
    return name;
}

// Turns the Python argument into a checked thread count. A Python bool is an int too, so True
// passes as 1, while a float or a text raises TypeError.
int thread_count(const py::object& threads) {
    if (threads.is_none()) {
        return available_processors(max_default_threads);
    }
    if (!py::isinstance<py::int_>(threads)) {
        throw py::type_error("threads must be an int or None");
    }
    // Compared as Python ints, which have no bounds.
    if (threads < py::int_(1) || threads > py::int_(max_thread_count)) {
        throw py::value_error("threads must be between 1 and " + std::to_string(max_thread_count) +
                              ", or None for the processors");
    }
    // The range check comes first so that this cast cannot overflow: 2**70 has already raised
    // ValueError above.
    return threads.cast<int>();
}

// OSError of the errno's kind (FileNotFoundError for ENOENT, ...), with
// the errno, its text and the path.
[[noreturn]] void raise_os_error(int error, const named_path& name) {
    // The Python call below takes the error from errno itself. The value is passed in as an
    // argument because errno may have changed since the failure, for instance while the
    // interpreter's lock was taken again.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.given.ptr());
    // Carries the Python error just set through the C++ frames; pybind11 hands it back to the
    // interpreter at the boundary.
    throw py::error_already_set();
}

// rangekit.PTXError, made once at import and kept for the process's life
// (never released: the interpreter may be gone when statics are).
struct ptx_error_tag {};
// Holds a null handle until the module's initialization stores the type, so nothing may raise a
// PTXError before that.
py::handle& ptx_error_type() {
    static py::handle type;
    return type;
}

// Gives the last part of a PTXError message. The switch has no default, which lets a compiler warn
// when an enumerator is added without a text; `none` ends in the empty text.
const char* problem_text(header_problem problem) {
    switch (problem) {
    case header_problem::no_columns:
        return "holds no scan: could not find cols count (the first count)";
    case header_problem::no_rows:
        return "could not find rows count (the second count)";
    case header_problem::no_pose:
        return "could not find the scanner's pose (four lines of three numbers)";
    case header_problem::no_matrix:
        return "could not find the matrix (four lines of four numbers)";
    case header_problem::none:
        break;
    }
    return "";
}

// Builds the exception object by hand instead of throwing a C++ type, because it has to carry
// attributes. For scan 1 of site.ptx without a second count the message reads "site.ptx: scan 1:
// could not find rows count (the second count)".
[[noreturn]] void raise_ptx_error(const named_path& name, std::uint64_t scan,
                                  header_problem problem) {
    const std::string message =
        name.shown + ": scan " + std::to_string(scan) + ": " + problem_text(problem);
    // Calling the type makes an instance, on which the two attributes can be set before it is
    // raised.
    py::object error = ptx_error_type()(message);
    error.attr("path") = name.given;
    error.attr("scan") = scan;
    PyErr_SetObject(ptx_error_type().ptr(), error.ptr());
    throw py::error_already_set();
}

// An array over memory of ours, which it frees when it goes; read-only,
// as the values are the file's.
template <class T> py::array owning_array(c_array<T>& data, const std::vector<py::ssize_t>& shape) {
    // The order keeps the memory owned at each step. If making the capsule throws, `data` still
    // frees the memory; after release() the capsule does, even if making the array throws. The
    // pointer must come from the malloc family, since free() ends it, and must not be null, which
    // a capsule refuses.
    py::capsule owner(data.get(), [](void* memory) { std::free(memory); });
    T* values = data.release();
    // Given a base object, pybind11 uses the memory in place and lets the array hold a reference
    // to the capsule. Without one it would copy the values.
    py::array_t<T> array(shape, values, owner);
    array.attr("flags").attr("writeable") = false;
    return array;
}

// Copies n doubles into a new read-only array, so the result does not depend on the scan's
// lifetime. With rows 0 the shape is (n,); n = 9 with 3 rows gives (3, 3), and n = 16 with 4 rows
// gives (4, 4).
template <std::size_t n> py::array copied_array(const double* values, py::ssize_t rows) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
    if (rows > 0) {
        shape = {rows, static_cast<py::ssize_t>(n / static_cast<std::size_t>(rows))};
    }
    py::array_t<double> array(shape, values);
    array.attr("flags").attr("writeable") = false;
    return array;
}

// One scan as Python code sees it.
struct scan {
    std::uint64_t index = 0;
    py::object path;
    grid_header header;
    std::int64_t points_read = 0;
    bool complete = false;
    py::array xyz, intensity, valid;
    py::object rgb;

    // Borrows the header and the coordinates of this scan, so the result must not outlive it. It
    // passes plain pointers and changes no reference count, which lets callers use it without the
    // interpreter's lock.
    read_points points() const {
        return {&header, static_cast<const double*>(xyz.data()), points_read};
    }
    // The grid's shape in file order, column index first. A depth of 0 leaves the third dimension
    // out: 10 columns and 20 rows give (10, 20), and with depth 3 (10, 20, 3).
    std::vector<py::ssize_t> shape(py::ssize_t depth) const {
        std::vector<py::ssize_t> s{static_cast<py::ssize_t>(header.columns),
                                   static_cast<py::ssize_t>(header.rows)};
        if (depth > 0) {
            s.push_back(depth);
        }
        return s;
    }
};

// Moves the buffers of a grid that was read into NumPy arrays without copying the points. The grid
// gives its arrays up here and must not be read for them afterwards. Needs the interpreter's lock,
// as it creates Python objects.
scan wrap_scan(scan_grid& grid, const named_path& name) {
    scan s;
    s.index = grid.index;
    s.path = name.given;
    s.header = grid.header;
    s.points_read = grid.points_read;
    s.complete = grid.complete;
    s.xyz = owning_array(grid.xyz, s.shape(3));
    s.intensity = owning_array(grid.intensity, s.shape(0));
    s.valid = owning_array(grid.valid, s.shape(0));
    // One line with colour is enough for the array; with none, Python sees None instead of a grid
    // of zeros.
    if (grid.colour_lines > 0) {
        s.rgb = owning_array(grid.rgb, s.shape(3));
    } else {
        // Frees the unused colour buffer now instead of when the caller's grid goes.
        grid.rgb.reset();
        s.rgb = py::none();
    }
    return s;
}

// A new array of the scan's grid shape, zeroed, for values computed from
// its points.
template <class T> c_array<T> zeroed_grid(const scan& s) {
    // Counts up to 2147483647 give a product below 2 to the 62nd, so neither it nor three times it
    // leaves 64 bits. calloc() itself fails if the size in bytes does not fit.
    const auto count = 3 * static_cast<std::size_t>(s.header.columns * s.header.rows);
    // The zeros matter for a cut scan: the functions that fill this array leave the entries of
    // unread points alone.
    c_array<T> data(static_cast<T*>(std::calloc(count, sizeof(T))));
    if (data == nullptr) {
        // pybind11 turns this into Python's MemoryError.
        throw std::bad_alloc();
    }
    return data;
}

// Computes on each call and keeps nothing, so two calls give two arrays.
py::array registered_xyz(const scan& s) {
    c_array<double> out = zeroed_grid<double>(s);
    {
        // The inner scope ends the release before owning_array() runs, which makes Python objects
        // and needs the lock. The allocation stands outside it, and `out` frees the memory should
        // anything throw before the array owns it.
        py::gil_scoped_release release;
        registered_positions(s.points(), out.get());
    }
    return owning_array(out, s.shape(3));
}

// Works like registered_xyz(), with floats in place of doubles. `registered` selects the frame in
// which the normals are computed.
py::array normals(const scan& s, bool registered) {
    c_array<float> out = zeroed_grid<float>(s);
    {
        py::gil_scoped_release release;
        point_normals(s.points(), registered, out.get());
    }
    return owning_array(out, s.shape(3));
}

// The iterator read_ptx gives: the file stays open until its last scan is
// read, it is closed, or it goes.
struct scan_iterator {
    named_path name;
    std::mutex mutex; // next() from several Python threads: one at a time
    // Null once the iteration has ended, failed or been closed; next_scan() then reports the end.
    std::unique_ptr<scan_file> file;
};

// Reads one scan without the interpreter's lock, then turns the outcome into a scan object or a
// Python exception with the lock held again. The results travel between the two halves in local
// variables, so nothing of the file is touched after its mutex is let go.
scan next_scan(scan_iterator& it) {
    scan_grid grid;
    // Starting from `end` makes a closed or finished iterator raise StopIteration.
    next_result result = next_result::end;
    header_problem problem = header_problem::none;
    std::uint64_t index = 0;
    int read_errno = 0;
    {
        // The interpreter's lock is given up before the mutex is taken, so a thread waiting for
        // its turn does not stop the interpreter. On leaving the scope the mutex goes first. In
        // the opposite order a thread could wait for the interpreter's lock while holding the
        // mutex that the lock's holder wants.
        py::gil_scoped_release release;
        const std::lock_guard lock(it.mutex);
        if (it.file != nullptr) {
            result = it.file->next(grid);
            // These are copied while the mutex is held: the file may be dropped just below, and
            // another thread may read on as soon as the mutex is free.
            problem = it.file->problem();
            index = it.file->scans_read();
            read_errno = it.file->read_errno();
            if (result != next_result::scan) {
                // Any outcome but a scan closes the file. After a PTXError or an OSError the next
                // call therefore gives StopIteration and does not try the same place again.
                it.file.reset();
            }
        }
    }
    switch (result) {
    case next_result::scan:
        return wrap_scan(grid, it.name);
    case next_result::end:
        throw py::stop_iteration();
    case next_result::bad_header:
        // raise_ptx_error() does not return, so control cannot fall into the next case.
        raise_ptx_error(it.name, index, problem);
    case next_result::no_memory:
        // The counts come from the grid's header, so the message can say which size was too large.
        PyErr_Format(PyExc_MemoryError,
                     "%s: scan %llu: the arrays of a %lld x %lld grid do not fit in memory",
                     it.name.shown.c_str(), static_cast<unsigned long long>(index),
                     static_cast<long long>(grid.header.columns),
                     static_cast<long long>(grid.header.rows));
        throw py::error_already_set();
    case next_result::read_failed:
        raise_os_error(read_errno, it.name);
    }
    // Each case above returns or throws; this gives the function an end for a value outside the
    // enumeration.
    throw py::stop_iteration();
}

// Makes the iterator and opens the file at once, so a missing file raises from read_ptx() and not
// from the first next(). Both arguments are checked before the file is touched, and the unique_ptr
// cleans up if anything throws.
scan_iterator* open_scans(const py::object& path, const py::object& threads) {
    auto it = std::make_unique<scan_iterator>();
    it->name = name_of(path);
    const int count = thread_count(threads);
    it->file = std::make_unique<scan_file>();
    int error = 0;
    {
        py::gil_scoped_release release;
        // Uses the C++ copy of the path, as no Python object may be touched while the lock is
        // released.
        error = it->file->open(it->name.bytes, count);
    }
    if (error != 0) {
        raise_os_error(error, it->name);
    }
    // pybind11 takes ownership of a raw pointer returned from a function, so the Python object
    // deletes the iterator.
    return it.release();
}

// Gets the summary as JSON text without the interpreter's lock and lets Python's json module build
// the dict. A failed open or read raises OSError, and the document made for it is then dropped.
py::object file_info(const py::object& path, const py::object& threads) {
    const named_path name = name_of(path);
    const int count = thread_count(threads);
    file_summary summary;
    {
        py::gil_scoped_release release;
        summary = summarize_file(name.bytes, count);
    }
    if (summary.error != 0) {
        raise_os_error(summary.error, name);
    }
    // Passed as bytes, which json.loads() accepts and decodes itself.
    const py::object document = py::module_::import("json").attr("loads")(py::bytes(summary.json));
    // summarize_file() was given one path, so the list holds a single entry.
    return document["files"][py::int_(0)];
}

} // namespace

} // namespace rangekit::python

namespace {

using rangekit::python::scan;
using rangekit::python::scan_iterator;

constexpr const char* module_doc = R"(PTX laser scans as NumPy arrays.

A PTX file holds one or more scans, each a grid of point lines: ``columns``
(the first count of its header) times ``rows`` (the second), in file order
column after column. :func:`read_ptx` hands the scans of a file over one at a
time, each a :class:`Scan` whose arrays keep that grid shape::

    import rangekit
    for scan in rangekit.read_ptx("site.ptx"):
        points = scan.xyz[scan.valid]          # (n, 3) float64, no-return points dropped
        colours = scan.rgb[scan.valid] if scan.rgb is not None else None

The values are those rangeconv converts, bit for bit: ``xyz`` is what
``rangeconv -double`` writes, :meth:`Scan.registered_xyz` what ``-double
-transf`` writes, :meth:`Scan.normals` what ``-normals`` writes. :func:`info`
gives rangeinfo's summary of a file.

Files are read on several threads without holding the interpreter's lock.
Problems are exceptions: OSError (FileNotFoundError, PermissionError,
IsADirectoryError, ...) for files that cannot be opened or read, and
:class:`PTXError` for a scan header that cannot be read.
)";

// The limits 1, 256 and 16 are plain text here, while the code takes its bounds from
// max_thread_count and max_default_threads; a change there has to be repeated in this text.
constexpr const char* read_ptx_doc = R"(Iterate over the scans of a PTX file, in file order.

Parameters
----------
path : str, bytes or os.PathLike
    The PTX file.
threads : int or None, optional
    Threads that read the point lines, 1 to 256, as rangeconv's -threads;
    None (the default): the processors this process may run on, at most 16.
    From 4 on, a quarter of them (at most 3) read the file ahead and the
    rest the point lines. The arrays are the same for any number.

Returns
-------
ScanIterator
    An iterator of :class:`Scan`, one per scan. Only the scan being handed
    out is held; the file is closed after the last one.

Raises
------
FileNotFoundError, PermissionError, IsADirectoryError, OSError
    The file cannot be opened, or cannot be read (raised here, with the
    path and errno).
ValueError
    threads is not between 1 and 256.
TypeError
    threads is not an int or None.

Notes
-----
While iterating: :class:`PTXError` when the header of a scan cannot be read
(for the first scan: the file holds no scan); OSError with the path when
reading fails; MemoryError when a scan's arrays do not fit in memory. A scan
cut short by the end of the file is no error: its ``complete`` is False and
it is the last. Lines after the last scan that hold no count end the
iteration, as they end rangeconv and rangeinfo.
)";

// The field names are listed by hand. The code hands the parsed entry on unchanged, so a field
// added to the JSON document reaches Python without appearing here.
constexpr const char* info_doc = R"(Summarize a PTX file as ``rangeinfo -json`` does.

Parameters
----------
path : str, bytes or os.PathLike
    The PTX file.
threads : int or None, optional
    As for :func:`read_ptx`; the summary is the same for any number.

Returns
-------
dict
    The file's entry in ``rangeinfo -json``'s document, field for field:
    ``path``, ``bytes``, ``line_ends``, ``scans`` (a list of dicts with
    ``index``, ``columns``, ``rows``, ``points``, ``no_return``,
    ``has_color``, ``scanner_position``, ``scanner_axes``, ``matrix``,
    ``bounds``, ``registered_bounds``, ``intensity``, ``complete``,
    ``damaged_lines``, ``first_damaged_line``) and ``problems``, the
    messages rangeinfo would print (a broken header is
    one of these, not an exception).

Raises
------
FileNotFoundError, PermissionError, IsADirectoryError, OSError
    The file cannot be opened, or reading it fails.
ValueError
    threads is not between 1 and 256.
TypeError
    threads is not an int or None.
)";

constexpr const char* ptx_error_doc = R"(A scan header of a PTX file that cannot be read.

A ValueError. Its message names the file, the scan (counted from 0) and
what is missing; its attributes ``path`` (the path as given to read_ptx)
and ``scan`` (the scan's index) say the same to programs.
)";

// What this says about read-only arrays that outlive the scan rests on owning_array(), where the
// flag is cleared and the capsule attached.
constexpr const char* scan_doc = R"(One scan of a PTX file: a grid of columns x rows points.

The arrays have the grid's shape: ``xyz[i, j]`` is the j-th point line of
the i-th column (point line ``i * rows + j`` of the scan). They are read-only
NumPy arrays that own their memory (no copy is made, and they stay valid
after the scan object is gone); ``.copy()`` gives a writable one.

A point line that supplies fewer than seven values takes the rest from the
line before it, as rangeconv reads it. A no-return point (x = y = z = 0)
keeps its intensity and colour; the points a cut scan lacks hold zeros.
)";

} // namespace

PYBIND11_MODULE(rangekit, m) {
    namespace py = pybind11;
    using namespace rangekit::python;
    m.doc() = module_doc;
    m.attr("__version__") = RANGEKIT_VERSION;

    // Makes the type and adds it to the module. With ValueError as its base, code that catches
    // ValueError catches it too.
    const py::exception<ptx_error_tag> ptx_error(m, "PTXError", PyExc_ValueError);
    ptx_error.attr("__doc__") = ptx_error_doc;
    // The extra reference keeps the type alive after the local object goes, since the stored
    // handle owns nothing.
    ptx_error_type() = ptx_error.inc_ref();

    // No constructor is bound, so Python code gets a Scan only from the iterator. The array
    // attributes hand out the same array object on each access, while scanner_position,
    // scanner_axes and matrix make a new copy each time.
    py::class_<scan>(m, "Scan", scan_doc)
        .def_readonly("index", &scan::index, "int: the scan's number in its file, from 0.")
        .def_readonly("path", &scan::path, "str or bytes: the file's path, as given to read_ptx.")
        .def_property_readonly(
            "columns", [](const scan& s) { return s.header.columns; },
            "int: the first count of the header, the grid's first dimension.")
        .def_property_readonly(
            "rows", [](const scan& s) { return s.header.rows; },
            "int: the second count of the header, the grid's second dimension.")
        .def_readonly("complete", &scan::complete,
                      "bool: every point line of the grid was read; False for a scan cut "
                      "short by the end of the file.")
        .def_readonly("points_read", &scan::points_read,
                      "int: the point lines read, columns * rows for a complete scan.")
        .def_readonly("xyz", &scan::xyz,
                      "numpy.ndarray: float64, (columns, rows, 3): x, y, z as read, bit for "
                      "bit what rangeconv -double writes; 0 for the points a cut scan lacks.")
        .def_readonly("intensity", &scan::intensity,
                      "numpy.ndarray: float64, (columns, rows): the intensities as read.")
        .def_readonly("rgb", &scan::rgb,
                      "numpy.ndarray or None: uint8, (columns, rows, 3): red, green, blue as "
                      "rangeconv writes them (their low eight bits); None when no point line "
                      "of the scan gives colour.")
        .def_readonly("valid", &scan::valid,
                      "numpy.ndarray: bool, (columns, rows): False for no-return points "
                      "(x = y = z = 0) and for the points a cut scan lacks.")
        .def_property_readonly(
            "scanner_position", [](const scan& s) { return copied_array<3>(s.header.position, 0); },
            "numpy.ndarray: float64, (3,): the first pose line, where the scanner stood.")
        .def_property_readonly(
            "scanner_axes", [](const scan& s) { return copied_array<9>(&s.header.axes[0][0], 3); },
            "numpy.ndarray: float64, (3, 3): the other three pose lines, the scanner's axes, "
            "one a row.")
        .def_property_readonly(
            "matrix", [](const scan& s) { return copied_array<16>(&s.header.map.m[0][0], 4); },
            "numpy.ndarray: float64, (4, 4): the registration matrix, one matrix line a row. "
            "Points are row vectors: registered = [x, y, z, 1] @ matrix.")
        .def("registered_xyz", &registered_xyz, R"(The points moved by the scan's matrix.

Returns
-------
numpy.ndarray
    float64, (columns, rows, 3): [x, y, z, 1] @ matrix for every point read,
    bit for bit what ``rangeconv -double -transf`` writes (a no-return point
    becomes the translation, as there); 0 for the points a cut scan lacks.

Raises
------
MemoryError
    The array does not fit in memory.
)")
        .def("normals", &normals, py::arg("registered") = false,
             R"(The points' normals from the scan grid, as rangeconv computes them.

Parameters
----------
registered : bool, optional
    False (the default): in the frame of the points as read, bit for bit what
    ``rangeconv -normals`` writes; True: in the registered frame, what
    ``rangeconv -normals -transf`` writes.

Returns
-------
numpy.ndarray
    float32, (columns, rows, 3): unit normals facing the scanner; 0 0 0 for a
    point that has none (a no-return point, one without enough neighbours on
    its surface) and for the points a cut scan lacks.

Raises
------
MemoryError
    The array does not fit in memory.
)")
        .def("__repr__", [](const scan& s) {
            // repr() puts quotes round the path and escapes it, and shows a bytes path as b'...'.
            // A whole result reads "<rangekit.Scan 0 of 'site.ptx': 10 x 20, complete>".
            const std::string path = py::str(py::repr(s.path));
            return "<rangekit.Scan " + std::to_string(s.index) + " of " + path + ": " +
                   std::to_string(s.header.columns) + " x " + std::to_string(s.header.rows) +
                   (s.complete ? ", complete>"
                               : ", incomplete: " + std::to_string(s.points_read) + " points>");
        });

    // The mutex makes this type impossible to copy. __iter__ and __enter__ can still return a
    // reference, because pybind11 finds the Python object that already stands for this address and
    // returns that one.
    py::class_<scan_iterator>(m, "ScanIterator",
                              "The scans of one PTX file, in file order, as read_ptx gives them.")
        .def(
            "__iter__", [](scan_iterator& it) -> scan_iterator& { return it; },
            "Return the iterator itself.")
        .def("__next__", &next_scan, R"(Read the next scan.

Returns
-------
Scan
    The next scan of the file.

Raises
------
StopIteration
    No scan follows.
PTXError
    The scan's header cannot be read.
OSError
    Reading the file fails (with its path).
MemoryError
    The scan's arrays do not fit in memory.
)")
        .def(
            "close",
            [](scan_iterator& it) {
                // The order is that of next_scan(): a close from another thread waits for a
                // running read to finish, without stopping the interpreter meanwhile.
                py::gil_scoped_release release;
                const std::lock_guard lock(it.mutex);
                it.file.reset();
            },
            "Close the file; the iteration ends. Called again, does nothing.")
        .def(
            "__enter__", [](scan_iterator& it) -> scan_iterator& { return it; },
            "Return the iterator itself, for a with statement that closes it.")
        .def(
            "__exit__",
            [](scan_iterator& it, const py::args&) {
                // Does what close() does and ignores the exception details it is given. It returns
                // None, so an exception raised inside the with block goes on to the caller.
                py::gil_scoped_release release;
                const std::lock_guard lock(it.mutex);
                it.file.reset();
            },
            "Close the file.");

    // None as the default reaches thread_count(), which then asks for the processors at each call
    // and not once at import.
    m.def("read_ptx", &open_scans, py::arg("path"), py::arg("threads") = py::none(), read_ptx_doc);
    m.def("info", &file_info, py::arg("path"), py::arg("threads") = py::none(), info_doc);
}
