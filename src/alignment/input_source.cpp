#include "alignment/input_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "alignment/fasta_reader.h"
#include "run_control/memory.h"

#define INPUT_PIECE (4 << 20)

static const char *input_name;
static int input_fd = -1;
static char *raw_buf;

void open_input(const char *path)
{
    input_name = path;
    input_fd = path ? open(path, O_RDONLY) : STDIN_FILENO;
    if (input_fd < 0) {
        fprintf(stderr, "Can't open alignment file \"%s\"\n", path);
        exit(1);
    }
    if (path)
        fprintf(stderr, "Loading alignment from \"%s\"\n", path);
    else
        fprintf(stderr, "Reading alignment\n");
    raw_buf = (char *)mem_alloc(INPUT_PIECE);
}

static void fail_read()
{
    if (input_name)
        fprintf(stderr, "Can't read alignment file \"%s\"\n", input_name);
    else
        fprintf(stderr, "Can't read standard input\n");
    reader_abandon();
}

int64_t read_input(const char **piece)
{
    ssize_t n;
    do
        n = read(input_fd, raw_buf, INPUT_PIECE);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fail_read();
    *piece = raw_buf;
    return n;
}

void close_input()
{
    if (raw_buf) {
        mem_free(raw_buf, INPUT_PIECE);
        raw_buf = nullptr;
    }
    if (input_fd > STDIN_FILENO)
        close(input_fd);
    input_fd = -1;
}
