#include "alignment/input_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "alignment/fasta_reader.h"
#include "alignment/gzip_input.h"
#include "run_control/memory.h"

#define INPUT_PIECE (4 << 20)

static const char *input_name;
static int input_fd = -1;
static char *raw_buf;
static int64_t raw_pending;
static char *text_buf;
static char *mapped;
static int64_t mapped_size;
static int32_t mapped_given;

static void fail_input(const char *file_format, const char *stdin_message)
{
    if (input_name)
        fprintf(stderr, file_format, input_name);
    else
        fputs(stdin_message, stderr);
    reader_abandon();
}

static int64_t read_raw()
{
    ssize_t n;
    do
        n = read(input_fd, raw_buf, INPUT_PIECE);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fail_input("Can't read alignment file \"%s\"\n", "Can't read standard input\n");
    return n;
}

static void map_input(int64_t size)
{
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input_fd, 0);
    if (p == MAP_FAILED)
        return;
    mapped = (char *)p;
    mapped_size = size;
    mapped_given = 0;
    madvise(mapped, size, MADV_SEQUENTIAL);
}

static void start_decompressing(const char *head, int64_t len, int fd)
{
    gzip_open((const unsigned char *)head, len, fd);
    text_buf = (char *)mem_alloc(INPUT_PIECE);
}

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

void open_input(const char *path)
{
    input_name = path;
    input_fd = path ? open(path, O_RDONLY) : STDIN_FILENO;
    if (input_fd < 0)
        refuse_unopened_input(path);
    announce_input(path);
    struct stat st;
    if (fstat(input_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        map_input(st.st_size);
    if (mapped) {
        if (is_gzip((const unsigned char *)mapped, mapped_size))
            start_decompressing(mapped, mapped_size, -1);
        return;
    }
    raw_buf = (char *)mem_alloc(INPUT_PIECE);
    raw_pending = read_raw();
    if (is_gzip((const unsigned char *)raw_buf, raw_pending))
        start_decompressing(raw_buf, raw_pending, input_fd);
}

bool input_is_whole() { return mapped && !text_buf; }

// A mapped file is one piece: the reader keeps pointers into it until its
// rows are copied.
static int64_t whole_mapping(const char **piece)
{
    int64_t n = mapped_given ? 0 : mapped_size;
    mapped_given = 1;
    *piece = mapped;
    return n;
}

int64_t read_input(const char **piece)
{
    if (text_buf) {
        int64_t n = gzip_read(text_buf, INPUT_PIECE);
        if (n < 0)
            fail_input("Damaged or truncated gzip data in alignment file \"%s\"\n",
                       "Damaged or truncated gzip data on standard input\n");
        *piece = text_buf;
        return n;
    }
    if (mapped)
        return whole_mapping(piece);
    int64_t n = raw_pending >= 0 ? raw_pending : read_raw();
    raw_pending = -1;
    *piece = raw_buf;
    return n;
}

void close_input()
{
    if (text_buf) {
        gzip_close();
        mem_free(text_buf, INPUT_PIECE);
        text_buf = nullptr;
    }
    if (raw_buf) {
        mem_free(raw_buf, INPUT_PIECE);
        raw_buf = nullptr;
    }
    if (mapped) {
        munmap(mapped, mapped_size);
        mapped = nullptr;
    }
    if (input_fd > STDIN_FILENO)
        close(input_fd);
    input_fd = -1;
}
