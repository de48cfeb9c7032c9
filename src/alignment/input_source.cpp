/*
 * Hands out a text in pieces through read_input, whether it lies in a mapped regular file, in the
 * caller's memory or behind a descriptor. Opening closes what the source held before, then maps a
 * regular file that has bytes past the current offset; without a mapping, read() is used. The
 * first read_input call tests for gzip and so settles later calls: with text_buf set they inflate,
 * a mapping or caller's bytes without it end after one piece, and otherwise raw_buf is refilled.
 * The identity taken at opening lets input_change detect a file altered meanwhile.
 */
#include "alignment/input_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "alignment/gzip_input.h"
#include "base/failure.h"
#include "base/memory.h"

// Both buffers have this size, and close_input passes it to mem_free again, so allocation and
// release must agree on it.
#define INPUT_PIECE (4 << 20)

// A mapping starts at a page boundary; the bytes before the offset (already
// read by someone else from a shared standard input) are skipped.
static void map_input(input_source *in, int64_t offset, int64_t size)
{
    int64_t page = sysconf(_SC_PAGESIZE);
    // mmap takes only page-aligned offsets. With 4096-byte pages, offset 5000 and size 10000, from
    // is 4096, map_size 5904 and skip 904.
    int64_t from = offset - offset % page;
    void *p = mmap(nullptr, size - from, PROT_READ, MAP_PRIVATE, in->fd, from);
    // The map stays null, which sends read_input to read() instead; a failed mapping is no error.
    if (p == MAP_FAILED)
        return;
    in->map = (char *)p;
    in->map_size = size - from;
    in->map_offset = from;
    in->skip = offset - from;
    madvise(in->map, in->map_size, MADV_SEQUENTIAL);
}

static void take_identity(input_identity *id, const struct stat *st)
{
    id->taken = 1;
    id->device = (uint64_t)st->st_dev;
    id->inode = (uint64_t)st->st_ino;
    id->size = (int64_t)st->st_size;
    id->mtime_sec = (int64_t)st->st_mtim.tv_sec;
    id->mtime_nsec = (int64_t)st->st_mtim.tv_nsec;
}

static void map_regular_file(input_source *in)
{
    struct stat st;
    if (fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Taken before the mapping is tried, so input_change also covers a regular file that ends up
    // being read.
    take_identity(&in->identity, &st);
    off_t offset = lseek(in->fd, 0, SEEK_CUR);
    // An empty file, or one already read to its end, is not mapped, as mmap refuses a length of
    // zero; read() then reports the end.
    if (offset >= 0 && st.st_size > offset)
        map_input(in, offset, st.st_size);
}

static void start_input(input_source *in, mem_account *account, const char *path)
{
    // This reads the old fields, so the struct must be zeroed or opened before, never
    // uninitialized.
    close_input(in);
    in->account = account;
    in->path = path;
    in->fd = -1;
}

void open_input_path(input_source *in, mem_account *account, const char *path)
{
    if (!path) {
        open_input_fd(in, account, STDIN_FILENO, nullptr);
        return;
    }
    start_input(in, account, path);
    in->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (in->fd < 0)
        fail_call_name_because(account->guard, 1, "Can't open alignment file \"%s\"\n", path,
                               strerror(errno));
    in->own_fd = 1;
    map_regular_file(in);
}

void open_input_fd(input_source *in, mem_account *account, int fd, const char *path)
{
    start_input(in, account, path);
    in->fd = fd;
    map_regular_file(in);
}

void open_input_bytes(input_source *in, mem_account *account, const char *bytes, int64_t size)
{
    start_input(in, account, nullptr);
    in->bytes = bytes;
    in->bytes_size = size;
    in->from_bytes = 1;
}

static int64_t read_raw(input_source *in, int64_t at)
{
    ssize_t n;
    do
        n = read(in->fd, in->raw_buf + at, INPUT_PIECE - at);
    while (n < 0 && errno == EINTR);
    // Kept at once, because later calls may overwrite errno before the failure is reported.
    if (n < 0)
        in->error = errno;
    return n < 0 ? (int64_t)INPUT_UNREADABLE : n;
}

bool input_shrunk(const input_source *in)
{
    struct stat st;
    if (!in->map)
        return false;
    return fstat(in->fd, &st) != 0 || st.st_size < in->map_offset + in->map_size;
}

int64_t input_change(const input_source *in)
{
    // Comes first because a shorter file also differs in size, and would otherwise be reported as
    // INPUT_CHANGED.
    if (input_shrunk(in))
        return INPUT_UNREADABLE;
    if (!in->identity.taken)
        return 0;
    struct stat st;
    input_identity now = {};
    if (fstat(in->fd, &st) != 0)
        return INPUT_UNREADABLE;
    take_identity(&now, &st);
    const input_identity *then = &in->identity;
    bool same = now.device == then->device && now.inode == then->inode && now.size == then->size &&
                now.mtime_sec == then->mtime_sec && now.mtime_nsec == then->mtime_nsec;
    return same ? 0 : INPUT_CHANGED;
}

static int64_t inflate_piece(input_source *in, const char **piece)
{
    int64_t n = gzip_read(&in->gz, in->text_buf, INPUT_PIECE);
    *piece = in->text_buf;
    if (n >= 0)
        return n;
    // Zeros where the file was cut off, or bytes written over while it was
    // read, are no damage of the data.
    int64_t change = input_change(in);
    return change ? change : (int64_t)INPUT_DAMAGED;
}

static int64_t start_decompressing(input_source *in, const char *head, int64_t len, int fd,
                                   const char **piece)
{
    gzip_open(&in->gz, in->account, (const unsigned char *)head, len, fd);
    // Without a descriptor the head is the mapped file or the caller's bytes.
    if (fd < 0 && in->map)
        gzip_release_head(&in->gz);
    // From here on a non-null text_buf also marks the input as compressed, for read_input and
    // input_is_whole.
    in->text_buf = (char *)mem_alloc(in->account, INPUT_PIECE);
    return inflate_piece(in, piece);
}

// A mapped file, or the caller's bytes, is one piece: the reader keeps
// pointers into it until its rows are copied.
static int64_t first_whole_piece(input_source *in, const char **piece)
{
    const char *text = in->map ? in->map + in->skip : in->bytes;
    int64_t len = in->map ? in->map_size - in->skip : in->bytes_size;
    if (is_gzip((const unsigned char *)text, len))
        return start_decompressing(in, text, len, -1, piece);
    *piece = text;
    return len;
}

// The magic takes two bytes, which a pipe may deliver one at a time.
static int64_t first_read_piece(input_source *in, const char **piece)
{
    in->raw_buf = (char *)mem_alloc(in->account, INPUT_PIECE);
    int64_t n = 0, got;
    do {
        got = read_raw(in, n);
        if (got < 0)
            return got;
        // One byte and then another give n = 2 and end the loop; a one-byte input ends it with got
        // = 0 and n = 1.
        n += got;
    } while (got > 0 && n < 2);
    if (is_gzip((const unsigned char *)in->raw_buf, n))
        return start_decompressing(in, in->raw_buf, n, in->fd, piece);
    *piece = in->raw_buf;
    return n;
}

int64_t read_input(input_source *in, const char **piece)
{
    if (!in->started) {
        in->started = 1;
        return in->map || in->from_bytes ? first_whole_piece(in, piece) : first_read_piece(in, piece);
    }
    // Tested before the mapping, since a mapped gzip file has further pieces where a plain one has
    // none.
    if (in->text_buf)
        return inflate_piece(in, piece);
    *piece = in->raw_buf;
    if (in->map || in->from_bytes)
        return 0;
    // Refills the buffer from its start, overwriting the piece handed out before.
    return read_raw(in, 0);
}

bool input_is_whole(const input_source *in)
{
    return (in->map || in->from_bytes) && !in->text_buf;
}

bool input_is_mapped(const input_source *in)
{
    return in->map != nullptr;
}

mapped_reads input_mapped_reads(const input_source *in)
{
    if (!in->map)
        return {};
    return {1, in->fd, in->map, in->map_offset};
}

bool read_mapped(const mapped_reads *m, const char *p, int64_t size, char *out)
{
    if (!m->by_descriptor) {
        memcpy(out, p, (size_t)size);
        return true;
    }
    // With a mapping from file offset 4096, a p 904 bytes into it is read at 5000.
    int64_t at = m->offset + (p - m->map);
    while (size > 0) {
        // pread neither uses nor moves the descriptor's own offset, so threads can share the
        // descriptor.
        ssize_t n = pread(m->fd, out, (size_t)size, (off_t)at);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before size bytes were read; out may then be partly filled.
        if (n <= 0)
            return false;
        out += n;
        at += n;
        size -= n;
    }
    return true;
}

void prefetch_input(const input_source *in, const char *p, int64_t size)
{
    if (in->map && size > 0)
        posix_fadvise(in->fd, (off_t)(in->map_offset + (p - in->map)), (off_t)size, POSIX_FADV_WILLNEED);
}

void close_input(input_source *in)
{
    // Closed first, while the buffer or mapping its head was taken from still exists.
    gzip_close(&in->gz);
    if (in->text_buf)
        mem_free(in->account, in->text_buf, INPUT_PIECE);
    if (in->raw_buf)
        mem_free(in->account, in->raw_buf, INPUT_PIECE);
    if (in->map) {
        munmap(in->map, in->map_size);
        // A descriptor of the caller's is left at the end of what was
        // read, as reading it through would.
        if (!in->own_fd)
            lseek(in->fd, in->map_offset + in->map_size, SEEK_SET);
    }
    if (in->own_fd)
        close(in->fd);
    *in = {};
    // Zeroing leaves 0 here, which is the number of standard input; -1 names no descriptor.
    in->fd = -1;
}
