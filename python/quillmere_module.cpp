// The quillmere module for Python, over the library's public header. An
// Alignment holds a loaded qm_alignment and, once asked for, one encoding
// per rule, which later calls reuse. A call takes its arrays from numpy
// while it holds the interpreter's lock, lets go of the lock while the
// library reads, encodes or counts (the count straight into the array's
// buffer), and turns a failure into the matching Python exception once it
// holds the lock again. Ctrl-C reaches a count through the library's
// cancelled hook, which takes the lock for a moment to look for signals.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quillmere.h"

namespace py = pybind11;

namespace
{

// The exception a signal handler raised while the count ran, taken out of
// the interpreter by the hook and put back once the call has failed.
struct interrupt_watch {
    // Owned references taken by PyErr_Fetch, which raise_failure hands back through PyErr_Restore.
    // type stays null until a handler has raised something, and raise_failure tests it for that.
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
};

// Runs in the middle of a count, when the calling thread has let go of the interpreter's lock, so
// the lock is taken before any Python call. PyErr_CheckSignals runs the pending Python handlers on
// the main thread and gives nonzero when one of them raised; returning 1 then asks the count to
// stop.
int signals_pending(void *context)
{
    interrupt_watch *w = (interrupt_watch *)context;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0)
        return 0;
    // Moves the exception out of the interpreter, since the count must first return through the
    // library before anything can be thrown.
    PyErr_Fetch(&w->type, &w->value, &w->trace);
    return 1;
}

// The lock must be held: error_already_set takes over the exception that is pending in the
// interpreter, so that has to be set before the throw.
[[noreturn]] void raise_python(PyObject *type, const std::string &message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Raises the failure in error (path: the path the call read), then
// clears it. An interrupted call raises what the signal's handler raised.
[[noreturn]] void raise_failure(qm_error *error, interrupt_watch *watch, const char *path)
{
    // Message and code are copied out first, because qm_error_clear ends the use of error and
    // every way out of here throws.
    std::string message = error->message ? error->message : "quillmere: the call failed";
    int code = error->code;
    qm_error_clear(error);
    // The library's messages are written for a terminal; a Python exception's text carries no
    // final newline.
    if (!message.empty() && message.back() == '\n')
        message.pop_back();
    // PyErr_Restore takes over the three references, so nothing is released here. A handler that
    // raised its own exception type is thereby seen by the caller with that type, value and
    // traceback.
    if (code == QM_INTERRUPTED && watch && watch->type) {
        PyErr_Restore(watch->type, watch->value, watch->trace);
        throw py::error_already_set();
    }
    // Interrupted with no stored exception: the plain KeyboardInterrupt stands in.
    if (code == QM_INTERRUPTED)
        raise_python(PyExc_KeyboardInterrupt, message);
    // These codes become MemoryError before the path is looked at, so running out of memory while
    // reading a file isn't told as a file error.
    if (code >= 10 && code <= 12)
        raise_python(PyExc_MemoryError, message);
    if (path) {
        // The type by the path's own errno; OSError picks the subclass.
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        // Only a failed open leaves an errno worth keeping. A path that opens gives 0, which means
        // the fault lies in the contents and leads to the ValueError at the end.
        int err = fd < 0 ? errno : 0;
        struct stat st;
        // A directory opens read-only without an error, so it has to be recognised by its mode.
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            err = EISDIR;
        if (fd >= 0)
            close(fd);
        if (err) {
            // Calls OSError(err, message, path). With ENOENT, for example, Python builds a
            // FileNotFoundError from these arguments; the path is decoded the way Python decodes
            // file names.
            py::object e = py::reinterpret_steal<py::object>(PyObject_CallFunction(
                PyExc_OSError, "isO&", err, message.c_str(), PyUnicode_DecodeFSDefault, path));
            if (!e)
                throw py::error_already_set();
            // Raised under the object's own type, since OSError's constructor may have returned a
            // subclass.
            PyErr_SetObject((PyObject *)Py_TYPE(e.ptr()), e.ptr());
            throw py::error_already_set();
        }
    }
    raise_python(PyExc_ValueError, message);
}

// The match is exact, so "ACGT" is refused like any unknown name. Callers run this before they let
// go of the lock, as value_error has to reach Python.
qm_rule rule_of(const std::string &rule)
{
    if (rule == "all")
        return QM_COUNT_ALL;
    if (rule == "acgt")
        return QM_COUNT_ACGT;
    if (rule == "iupac")
        return QM_COUNT_IUPAC;
    throw py::value_error("rule must be \"all\", \"acgt\" or \"iupac\", not \"" + rule + "\"");
}

// None: every core the process may run on.
int threads_of(const py::object &threads)
{
    if (threads.is_none()) {
        // The affinity mask counts only the cores this process is allowed, for example 4 under
        // taskset on a 64-core machine. If the mask can't be read, the online cores are used, and
        // a -1 from sysconf becomes 1.
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            return std::max(1, CPU_COUNT(&set));
        return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    }
    // The cast throws for an object that isn't an integer; the range check comes before the
    // narrowing to int.
    long t = threads.cast<long>();
    if (t < 1 || t > 1024)
        throw py::value_error("threads must be from 1 to 1024, or None for every core");
    return (int)t;
}

// Bytes that aren't UTF-8 become lone surrogates instead of an error: 0xE9 turns into U+DCE9.
// text_of encodes with the same handler, so a name read here and passed back in yields the same
// bytes.
py::str decoded(const char *text, size_t size)
{
    PyObject *s = PyUnicode_DecodeUTF8(text, (Py_ssize_t)size, "surrogateescape");
    if (!s)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Owns the library's objects for as long as Python holds the Alignment. Copying is deleted because
// two owners would free the same pointers.
struct py_alignment {
    qm_alignment *rows = nullptr;
    qm_encoding *encodings[3] = {nullptr, nullptr, nullptr}; // by rule
    // Filled once by read_alignment, after any cutting of names, so the names property needs no
    // call into the library.
    py::list names;
    // One call at a time: the library's objects are used by one thread at
    // a time, and a call runs without the interpreter's lock.
    std::mutex busy;

    py_alignment() = default;
    py_alignment(const py_alignment &) = delete;
    ~py_alignment()
    {
        // The encodings go before the rows they were made from.
        for (qm_encoding *&e : encodings)
            qm_encoding_free(e);
        qm_alignment_free(rows);
    }
};

// The rule's encoding, made on first use; called without the lock, with
// busy held. Null with the error filled when it can't be made.
qm_encoding *encoding_of(py_alignment *a, qm_rule rule, int threads, qm_error *error)
{
    // A failed attempt stores null, so the next call under this rule tries again.
    if (!a->encodings[rule])
        a->encodings[rule] = qm_encode(a->rows, rule, threads, nullptr, error);
    return a->encodings[rule];
}

// The names as the alignment holds them.
py::list names_of(const qm_alignment *a)
{
    // Builds Python objects, so the lock must be held.
    py::list out;
    int32_t n = qm_alignment_count(a);
    for (int32_t i = 0; i < n; i++) {
        const char *name = qm_alignment_name(a, i);
        out.append(decoded(name, strlen(name)));
    }
    return out;
}

// The inverse of decoded for str; bytes pass through unchanged. what names the offending half of
// the pair in the error.
std::string text_of(const py::handle &item, const char *what)
{
    if (py::isinstance<py::bytes>(item))
        return item.cast<std::string>();
    if (py::isinstance<py::str>(item)) {
        PyObject *b = PyUnicode_AsEncodedString(item.ptr(), "utf-8", "surrogateescape");
        if (!b)
            throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(b).cast<std::string>();
    }
    throw py::type_error(std::string("a ") + what + " must be str or bytes");
}

// Chooses by the type of source: a str or PathLike is a path, any object with a buffer is the data
// itself, and the rest is iterated as pairs. The order matters, since a bytes object must be
// caught as a buffer before it could be iterated as integers. Each branch gathers what it needs
// from Python under the lock, and only the library call runs without it.
std::unique_ptr<py_alignment> read_alignment(const py::object &source, const std::string &names,
                                             const py::object &threads)
{
    if (names != "word" && names != "whole")
        throw py::value_error("names must be \"whole\" or \"word\", not \"" + names + "\"");
    int team = threads_of(threads);
    qm_error error = {};
    qm_alignment *loaded = nullptr;
    py::object os = py::module_::import("os");
    if (py::isinstance<py::str>(source) || py::isinstance(source, os.attr("PathLike"))) {
        std::string path = py::bytes(os.attr("fsencode")(source)).cast<std::string>();
        // The library gets a C string, which would end at the zero byte and name another file.
        if (path.find('\0') != std::string::npos)
            throw py::value_error("a path must not hold a zero byte");
        {
            py::gil_scoped_release nogil;
            loaded = qm_load_path(path.c_str(), team, nullptr, &error);
        }
        if (!loaded)
            raise_failure(&error, nullptr, path.c_str());
    } else if (PyObject_CheckBuffer(source.ptr())) {
        // The buffer_info keeps the exporter's memory in place while the lock is released. It is
        // declared outside the inner scope so that it is given back with the lock held again.
        py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(source).request();
        if (!PyBuffer_IsContiguous(bytes.view(), 'C'))
            throw py::value_error("the bytes of an alignment must lie in one piece");
        // size counts items, not bytes: an array of 10 int32 values gives 10 * 4 = 40.
        size_t size = (size_t)(bytes.size * bytes.itemsize);
        {
            py::gil_scoped_release nogil;
            loaded = qm_load_bytes(bytes.ptr, size, team, nullptr, &error);
        }
        if (!loaded)
            raise_failure(&error, nullptr, nullptr);
    } else {
        // Names at even places, each followed by its sequence. The strings are copies, so the
        // Python items may go away while iterating, as they do with a generator.
        std::vector<std::string> texts;
        for (py::handle item : py::iter(source)) {
            py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
            if (!PySequence_Check(item.ptr()) || py::len(pair) != 2)
                throw py::type_error("an alignment's rows must be (name, sequence) pairs");
            texts.push_back(text_of(pair[0], "name"));
            texts.push_back(text_of(pair[1], "sequence"));
            // Looks at the two strings just added. They are handed on as C strings, where a zero
            // byte would silently shorten them.
            for (size_t k = texts.size() - 2; k < texts.size(); k++)
                if (texts[k].find('\0') != std::string::npos)
                    throw py::value_error("names and sequences must not hold a zero byte");
        }
        // The library takes the count as an int32_t, so it is checked before the cast below.
        if (texts.size() / 2 > INT32_MAX)
            throw py::value_error("too many sequences");
        // Pointers are collected only once texts is complete: growing the vector moves its
        // strings, and a short string's characters move with it.
        std::vector<const char *> name_ptrs, row_ptrs;
        for (size_t k = 0; k < texts.size(); k += 2) {
            name_ptrs.push_back(texts[k].c_str());
            row_ptrs.push_back(texts[k + 1].c_str());
        }
        {
            py::gil_scoped_release nogil;
            loaded = qm_alignment_from_rows((int32_t)name_ptrs.size(), name_ptrs.data(), row_ptrs.data(),
                                            nullptr, &error);
        }
        if (!loaded)
            raise_failure(&error, nullptr, nullptr);
    }
    auto a = std::make_unique<py_alignment>();
    // From here the py_alignment owns the rows, so a failure in the cutting or in names_of below
    // frees them as the exception passes.
    a->rows = loaded;
    if (names == "word") {
        int code;
        {
            py::gil_scoped_release nogil;
            code = qm_alignment_name_by_words(loaded, &error);
        }
        if (code)
            raise_failure(&error, nullptr, nullptr);
    }
    // Read after the cut, so with "word" the list holds the shortened names.
    a->names = names_of(loaded);
    return a;
}

// hooks points at interrupt in the same object, so a watched_count must stay where it is and
// outlive the watch set on the encoding.
struct watched_count {
    interrupt_watch interrupt;
    qm_progress hooks;
};

// Only the context and the cancelled hook are filled in; the other hooks stay null.
void watch(qm_encoding *e, watched_count *w)
{
    w->hooks = qm_progress{nullptr, nullptr, nullptr, &w->interrupt, signals_pending};
    qm_encoding_watch(e, &w->hooks);
}

// Rows i < n of a lower triangle (row i's counters of columns j < i at
// i(i-1)/2 + j) that lies at the end of the n x n square `out` are spread
// into the whole square, in place. The square's rows up to i end before
// the triangle's row i + 1 starts, so a block of rows only overwrites its
// own rows of the triangle, which are copied aside first.
void spread_triangle(int32_t *out, int64_t n, int threads)
{
    // Rows are taken 64 at a time so that each triangle row read below fills a run of neighbouring
    // cells in 64 square rows, instead of one cell per pass over the triangle.
    const int64_t block = 64;
    // The last n(n-1)/2 cells of the square: for n = 4 they start at 4 * 5 / 2 = 10, leaving 6 for
    // the triangle. distances must count to this same place.
    const int32_t *tri = out + n * (n + 1) / 2;
    std::vector<int32_t> aside;
    for (int64_t i0 = 0; i0 < n; i0 += block) {
        int64_t i1 = std::min(n, i0 + block);
        const int32_t *first = tri + i0 * (i0 - 1) / 2;
        // Rows i0 to i1 - 1 of the triangle, which the writes to this block's square rows may run
        // over. lower subtracts the offset of row i0 to index the copy.
        aside.assign(first, tri + i1 * (i1 - 1) / 2);
        auto lower = [&](int64_t i, int64_t j) {
            return aside[(size_t)(i * (i - 1) / 2 - i0 * (i0 - 1) / 2 + j)];
        };
        // The part of the block's rows up to column i1 comes from the copy alone: left of the
        // diagonal directly, right of it with i and j swapped.
        for (int64_t i = i0; i < i1; i++) {
            int32_t *row = out + i * n;
            for (int64_t j = 0; j < i; j++)
                row[j] = lower(i, j);
            row[i] = 0;
            for (int64_t j = i + 1; j < i1; j++)
                row[j] = lower(j, i);
        }
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && n - i1 > 4096)
        // Columns from i1 on come from triangle rows that still lie beyond the cells written here,
        // so they are read in place. Each j writes its own column, so threads never share a cell.
        for (int64_t j = i1; j < n; j++) {
            const int32_t *column = tri + j * (j - 1) / 2;
            for (int64_t i = i0; i < i1; i++)
                out[i * n + j] = column[i];
        }
    }
}

// The lower triangle's counters in scipy's condensed order: (i, j), i < j,
// at n*i - i(i+1)/2 + j - i - 1, i.e. the triangle transposed.
void condense(const int32_t *tri, int32_t *out, int64_t n, int threads)
{
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads) if (threads > 1)
    for (int64_t i = 0; i < n; i++) {
        // Shifted so that it can be indexed by column. For n = 4 and i = 1 it is out + 1, so pair
        // (1, 2) lands at 3, after the three pairs of row 0, and is read from tri[2 * 1 / 2 + 1] =
        // tri[2]. Rows shorten as i grows, hence the dynamic schedule.
        int32_t *row = out + n * i - i * (i + 1) / 2 - i - 1;
        for (int64_t j = i + 1; j < n; j++)
            row[j] = tri[j * (j - 1) / 2 + i];
    }
}

// A triangle of a's rule counted into tri, without the lock; 0 or the
// failure's code.
int count_triangle(py_alignment *a, qm_rule rule, int threads, int32_t *tri, watched_count *w,
                   qm_error *error)
{
    // Taken after the caller has let go of the interpreter's lock. Waiting here with that lock
    // held would block the running count's hook, which needs it, and neither call could go on.
    std::lock_guard<std::mutex> hold(a->busy);
    qm_encoding *e = encoding_of(a, rule, threads, error);
    if (!e)
        return error->code;
    watch(e, w);
    int code = qm_count_triangle(e, tri, threads, error);
    // The encoding is kept for later calls while w lives on the caller's stack, so the watch is
    // taken off whether or not the count succeeded.
    qm_encoding_watch(e, nullptr);
    return code;
}

// Three shapes share one pattern: the array is made under the lock, filled without it, and
// returned only if the code is 0. A failure raises, and the partly filled array is dropped.
py::array distances(py_alignment &a, const std::string &rule, const py::object &threads, bool condensed,
                    const py::object &ref)
{
    qm_rule r = rule_of(rule);
    int team = threads_of(threads);
    int64_t n = qm_alignment_count(a.rows);
    qm_error error = {};
    watched_count w;
    int code = 0;
    if (!ref.is_none()) {
        if (condensed)
            throw py::value_error(
                "condensed=True is for the pairs of one alignment, not for queries and references");
        py_alignment &b = ref.cast<py_alignment &>();
        int64_t m = qm_alignment_count(b.rows);
        py::array_t<int32_t> out({n, m});
        int32_t *cells = out.mutable_data();
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> hold_a(a.busy);
            std::unique_lock<std::mutex> hold_b;
            // With ref the same alignment its mutex is already held, and a std::mutex can't be
            // locked twice by one thread.
            if (&b != &a)
                hold_b = std::unique_lock<std::mutex>(b.busy);
            // A pair's encoding belongs to this call alone: it isn't stored in either alignment,
            // and is freed before the mutexes are released.
            qm_encoding *e = qm_encode_pair(a.rows, b.rows, r, team, nullptr, &error);
            if (!e) {
                // With no queries or no references there are no cells, so the count is skipped and
                // the empty n x m array is returned.
                code = error.code;
            } else if (n > 0 && m > 0) {
                watch(e, &w);
                code = qm_count_rectangle(e, cells, team, &error);
            }
            qm_encoding_free(e);
        }
        if (code || error.code)
            raise_failure(&error, &w.interrupt, nullptr);
        return std::move(out);
    }
    // n is 64-bit here, so the product doesn't overflow for a large int32_t count.
    int64_t pairs = n * (n - 1) / 2;
    if (condensed) {
        py::array_t<int32_t> out(pairs);
        int32_t *cells = out.mutable_data();
        {
            py::gil_scoped_release nogil;
            // The condensed order is a transposition, so the triangle needs a buffer of its own.
            // If that can't be allocated, bad_alloc passes the scope, which takes the lock back,
            // and pybind11 turns it into MemoryError.
            std::vector<int32_t> tri((size_t)pairs);
            code = count_triangle(&a, r, team, tri.data(), &w, &error);
            if (code == 0)
                condense(tri.data(), cells, n, team);
        }
        if (code)
            raise_failure(&error, &w.interrupt, nullptr);
        return std::move(out);
    }
    py::array_t<int32_t> out({n, n});
    int32_t *cells = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        // Counts into the tail of the square: for n = 4 that is 16 - 6 = 10, where spread_triangle
        // expects the triangle.
        code = count_triangle(&a, r, team, cells + n * n - pairs, &w, &error);
        if (code == 0)
            spread_triangle(cells, n, team);
    }
    if (code)
        raise_failure(&error, &w.interrupt, nullptr);
    return std::move(out);
}

// Two passes over the triangle: the first sizes the result, the second fills it. They are separate
// released sections because the numpy arrays, made in between, need the lock.
py::tuple pairs(py_alignment &a, int64_t max_dist, const std::string &rule, const py::object &threads)
{
    qm_rule r = rule_of(rule);
    int team = threads_of(threads);
    if (max_dist < 0)
        throw py::value_error("max_dist must be 0 or more");
    int64_t n = qm_alignment_count(a.rows);
    int64_t total = n * (n - 1) / 2;
    std::vector<int32_t> tri;
    // One slot more than n, so that a row's number of pairs can be gathered one place to the right
    // and summed into starts.
    std::vector<int64_t> starts((size_t)n + 1, 0);
    qm_error error = {};
    watched_count w;
    int code = 0;
    {
        py::gil_scoped_release nogil;
        tri.resize((size_t)total);
        code = count_triangle(&a, r, team, tri.data(), &w, &error);
        // Row i of the pairs holds (i, j > i): counted by i, then placed in
        // order of j as the triangle's rows come.
        for (int64_t j = 1; code == 0 && j < n; j++) {
            const int32_t *row = tri.data() + j * (j - 1) / 2;
            for (int64_t i = 0; i < j; i++)
                starts[(size_t)i + 1] += row[i] <= max_dist;
        }
        // Running sums turn counts into places. If all three pairs of n = 3 are kept, starts goes
        // from 0, 2, 1, 0 to 0, 2, 3, 3: row 0 begins at 0, row 1 at 2, and the last entry is the
        // total.
        for (int64_t i = 0; i < n; i++)
            starts[(size_t)i + 1] += starts[(size_t)i];
    }
    if (code)
        raise_failure(&error, &w.interrupt, nullptr);
    int64_t found = starts[(size_t)n];
    py::array_t<int32_t> is(found), js(found), ds(found);
    int32_t *pi = is.mutable_data(), *pj = js.mutable_data(), *pd = ds.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (int64_t j = 1; j < n; j++) {
            const int32_t *row = tri.data() + j * (j - 1) / 2;
            for (int64_t i = 0; i < j; i++)
                if (row[i] <= max_dist) {
                    // starts[i] serves as row i's next free place. As j only grows, each row's
                    // pairs come out in order of j.
                    int64_t k = starts[(size_t)i]++;
                    pi[k] = (int32_t)i;
                    pj[k] = (int32_t)j;
                    pd[k] = row[i];
                }
        }
    }
    return py::make_tuple(is, js, ds);
}

int64_t held_by(const py_alignment &a)
{
    int64_t held = qm_alignment_held(a.rows);
    for (qm_encoding *e : a.encodings)
        if (e)
            held += qm_encoding_held(e);
    return held;
}

} // namespace

PYBIND11_MODULE(quillmere, m)
{
    m.doc() = R"(Pairwise differences of FASTA multiple sequence alignments.

The engine of the quillmere command, with numpy arrays: read an alignment
once, then count it under a rule as a square matrix, scipy's condensed
vector, the pairs within a distance, or queries against references.
The numbers are the command's under the same rule.

    >>> import quillmere
    >>> aln = quillmere.read("alignment.fasta.gz")
    >>> d = quillmere.distances(aln, rule="acgt")          # n x n int32
    >>> i, j, k = quillmere.pairs(aln, 5)                  # pairs at most 5 apart

Rules: "all" (the two bytes differ), "acgt" (both are A, C, G or T, any
case, U as T, and differ), "iupac" (their IUPAC base sets are disjoint).
threads=None uses every core the process may run on.

Errors raise exceptions: ValueError for a damaged or unaligned alignment
(the command's message), OSError (FileNotFoundError, PermissionError, ...)
for a path that can't be read, MemoryError when memory runs out, and
KeyboardInterrupt when Ctrl-C stops a count. Nothing is kept after one.)";
    m.attr("__version__") = qm_version();

    // No constructor is bound, so Python code gets an Alignment only from read, and its methods
    // can count on rows being set.
    py::class_<py_alignment>(m, "Alignment",
                             R"(A loaded alignment: its names, its rows, and the encodings made of it.

Made by quillmere.read(). len(aln) is the number of sequences, aln.length
their length, aln.names their names. The first count under a rule encodes
the rows under it; later counts under that rule reuse the encoding. An
alignment is used by one call at a time; others wait for it.)")
        .def("__len__", [](const py_alignment &a) { return qm_alignment_count(a.rows); })
        .def_property_readonly(
            "length", [](const py_alignment &a) { return qm_alignment_length(a.rows); },
            "The length of every sequence, in alignment positions.")
        .def_property_readonly(
            "names", [](const py_alignment &a) { return a.names; },
            "The names of the sequences, in the order of the input (a list of str).")
        .def_property_readonly("held", &held_by,
                               "Bytes the library holds for the alignment and its encodings.")
        .def("__repr__", [](const py_alignment &a) {
            return "<quillmere.Alignment of " + std::to_string(qm_alignment_count(a.rows)) +
                   " sequences, length " + std::to_string(qm_alignment_length(a.rows)) + ">";
        });

    m.def("read", &read_alignment, py::arg("source"), py::arg("names") = "whole",
          py::arg("threads") = py::none(),
          R"(Reads an alignment.

source: a path (str or os.PathLike), read as the command reads -in (gzip
    recognised by its first bytes); bytes (or any buffer) holding the
    FASTA text or its gzip form; or an iterable of (name, sequence) pairs
    of str or bytes, all sequences of one length.
names: "whole" keeps each name as it is; "word" cuts it at its first space
    or tab, and refuses names that are the same once cut (ValueError).
threads: threads reading an input held whole (None: every core).

Returns an Alignment. Raises ValueError for a damaged or unaligned
alignment, OSError for a path that can't be read, MemoryError.)");

    // The py::arg names are matched to the C++ parameters by position, so a change of order in
    // distances has to be made here too.
    m.def("distances", &distances, py::arg("aln"), py::arg("rule") = "all", py::arg("threads") = py::none(),
          py::arg("condensed") = false, py::arg("ref") = py::none(),
          R"(Counts the differences of every pair of sequences.

aln: an Alignment (quillmere.read).
ref: another Alignment of the same length: then aln's sequences (queries)
    are counted against ref's (references) only, as an n x m matrix.
rule: "all", "acgt" or "iupac", as the command's -count.
threads: threads counting (None: every core).
condensed: instead of the square, the vector of n(n-1)/2 counts in
    scipy's condensed order ((i, j), i < j, row by row), as
    scipy.spatial.distance.squareform and scipy.cluster.hierarchy.linkage
    take it.

Returns a numpy int32 array: n x n, symmetric with a zero diagonal; or the
condensed vector; or n x m with ref. The array owns its memory; the
square is counted straight into it.)");

    m.def("pairs", &pairs, py::arg("aln"), py::arg("max_dist"), py::arg("rule") = "all",
          py::arg("threads") = py::none(),
          R"(The pairs of sequences at most max_dist apart.

aln: an Alignment; max_dist: the largest count kept (0 or more).
rule, threads: as for distances().

Returns three numpy int32 arrays (i, j, d) of one length: the pair of
sequences i < j and its count d, in the order of the command's
-format pairs (by i, then by j).)");
}
