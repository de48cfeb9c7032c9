#include "alignment/input_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "alignment/gzip_input.h"
#include "alignment/read_fault.h"
#include "base/memory.h"

#define INPUT_PIECE (4 << 20)

struct input_state {
    const char *path;
    int fd;
    int32_t started;     // the first piece was asked for
    char *raw_buf;       // pieces read from the descriptor
    char *text_buf;      // decompressed pieces
    char *map;           // the mapping, from a page boundary
    int64_t map_size;
    int64_t map_offset;  // file offset of the mapping
    int64_t skip;        // bytes of the mapping before the current offset
};

static input_state in = {nullptr, -1, 0, nullptr, nullptr, nullptr, 0, 0, 0};

void refuse_unopened_input(const char *path)
{
    fprintf(stderr, "Can't open alignment file \"%s\"\n", path);
    exit(1);
}

void announce_input(const char *path)
{
    if (path)
        fprintf(stderr, "Loading alignment from \"%s\"\n", path);
    else
        fprintf(stderr, "Reading alignment\n");
}

// A mapping starts at a page boundary; the bytes before the offset (already
// read by someone else from a shared standard input) are skipped.
static void map_input(int64_t offset, int64_t size)
{
    int64_t page = sysconf(_SC_PAGESIZE);
    int64_t from = offset - offset % page;
    void *p = mmap(nullptr, size - from, PROT_READ, MAP_PRIVATE, in.fd, from);
    if (p == MAP_FAILED)
        return;
    in.map = (char *)p;
    in.map_size = size - from;
    in.map_offset = from;
    in.skip = offset - from;
    watch_mapping(in.map, in.map_size);
    madvise(in.map, in.map_size, MADV_SEQUENTIAL);
}

void open_input(const char *path)
{
    close_input();
    in.path = path;
    in.fd = path ? open(path, O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
    if (in.fd < 0)
        refuse_unopened_input(path);
    announce_input(path);
    struct stat st;
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    off_t offset = lseek(in.fd, 0, SEEK_CUR);
    if (offset >= 0 && st.st_size > offset)
        map_input(offset, st.st_size);
}

const char *input_path() { return in.path; }

static int64_t read_raw(int64_t at)
{
    ssize_t n;
    do
        n = read(in.fd, in.raw_buf + at, INPUT_PIECE - at);
    while (n < 0 && errno == EINTR);
    return n < 0 ? (int64_t)INPUT_UNREADABLE : n;
}

bool input_shrunk()
{
    struct stat st;
    if (!in.map)
        return false;
    return fstat(in.fd, &st) != 0 || st.st_size < in.map_offset + in.map_size;
}

static int64_t inflate_piece(const char **piece)
{
    int64_t n = gzip_read(in.text_buf, INPUT_PIECE);
    *piece = in.text_buf;
    if (n >= 0)
        return n;
    // Zeros where the file was cut off are no damage of the data.
    return input_shrunk() ? INPUT_UNREADABLE : INPUT_DAMAGED;
}

static int64_t start_decompressing(const char *head, int64_t len, int fd, const char **piece)
{
    gzip_open((const unsigned char *)head, len, fd);
    // Without a descriptor the head is the mapped file.
    if (fd < 0)
        gzip_release_head();
    in.text_buf = (char *)mem_alloc(INPUT_PIECE);
    return inflate_piece(piece);
}

// A mapped file is one piece: the reader keeps pointers into it until its
// rows are copied.
static int64_t first_mapped_piece(const char **piece)
{
    const char *text = in.map + in.skip;
    int64_t len = in.map_size - in.skip;
    if (is_gzip((const unsigned char *)text, len))
        return start_decompressing(text, len, -1, piece);
    *piece = text;
    return len;
}

// The magic takes two bytes, which a pipe may deliver one at a time.
static int64_t first_read_piece(const char **piece)
{
    in.raw_buf = (char *)mem_alloc(INPUT_PIECE);
    int64_t n = 0, got;
    do {
        got = read_raw(n);
        if (got < 0)
            return got;
        n += got;
    } while (got > 0 && n < 2);
    if (is_gzip((const unsigned char *)in.raw_buf, n))
        return start_decompressing(in.raw_buf, n, in.fd, piece);
    *piece = in.raw_buf;
    return n;
}

int64_t read_input(const char **piece)
{
    if (!in.started) {
        in.started = 1;
        return in.map ? first_mapped_piece(piece) : first_read_piece(piece);
    }
    if (in.text_buf)
        return inflate_piece(piece);
    *piece = in.raw_buf;
    if (in.map)
        return 0;
    return read_raw(0);
}

bool input_is_whole() { return in.map && !in.text_buf; }

void close_input()
{
    gzip_close();
    if (in.text_buf)
        mem_free(in.text_buf, INPUT_PIECE);
    if (in.raw_buf)
        mem_free(in.raw_buf, INPUT_PIECE);
    if (in.map) {
        unwatch_mapping();
        munmap(in.map, in.map_size);
        // Standard input is left at the end of what was read, as reading
        // it through would.
        if (in.fd == STDIN_FILENO)
            lseek(in.fd, in.map_offset + in.map_size, SEEK_SET);
    }
    if (in.fd > STDIN_FILENO)
        close(in.fd);
    in = {nullptr, -1, 0, nullptr, nullptr, nullptr, 0, 0, 0};
}
