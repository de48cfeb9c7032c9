#include "run_control/mpi_input.h"

#include <fcntl.h>
#include <mpi.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/row_view.h"
#include "base/memory.h"
#include "distance/compared_sites.h"
#include "distance/engine.h"
#include "run_control/mpi_exit.h"
#include "run_control/mpi_run.h"
#include "run_control/options.h"
#include "run_control/program.h"

// MPI counts are ints.
#define BROADCAST_PIECE ((int64_t)256 << 20)
#define REDUCE_PIECE ((int64_t)1 << 26)

// The size of every name, then the names, each with its terminator.
static char *names_buffer;
static size_t names_buffer_size;

void free_shared_input()
{
    if (names_buffer)
        mem_free(&run_account, names_buffer, names_buffer_size);
    names_buffer = nullptr;
    names_buffer_size = 0;
}

// What a receiving process needs to know before it allocates.
struct shared_sizes {
    int64_t seq_count;
    int64_t aln_len;
    int64_t names_bytes;
    encoding_header encoding;
    site_header sites;
};

static void broadcast_bytes_from(int32_t root, void *data, int64_t bytes)
{
    for (int64_t from = 0; from < bytes; from += BROADCAST_PIECE) {
        int64_t piece = bytes - from < BROADCAST_PIECE ? bytes - from : BROADCAST_PIECE;
        MPI_Bcast((char *)data + from, (int)piece, MPI_BYTE, root, MPI_COMM_WORLD);
    }
}

static void broadcast_bytes(void *data, int64_t bytes)
{
    broadcast_bytes_from(0, data, bytes);
}

static int32_t processes_on_node()
{
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
    int size = 1;
    MPI_Comm_size(node, &size);
    MPI_Comm_free(&node);
    return size;
}

// The threads of every process of the node, which wait while the first
// loads; but no more than the CPUs it may run on, where those are more
// than its own threads (a process bound to one core keeps its own count).
static int32_t loading_threads()
{
    int64_t threads = (int64_t)command_settings.thread_count * processes_on_node();
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && threads > CPU_COUNT(&cpus))
        threads = CPU_COUNT(&cpus) > command_settings.thread_count ? CPU_COUNT(&cpus)
                                                                   : command_settings.thread_count;
    return threads > INT32_MAX ? INT32_MAX : (int32_t)threads;
}

static void measure_alignment(shared_sizes *s, encoding_block *blocks)
{
    memset(s, 0, sizeof(*s));
    if (mpi_rank != 0)
        return;
    const alignment *a = &run_alignment;
    s->seq_count = a->seq_count;
    s->aln_len = a->aln_len;
    for (int32_t i = 0; i < a->seq_count; i++)
        s->names_bytes += a->name_sizes[i];
    export_encoding(&run_encoding, &s->encoding, blocks);
    site_index_header(&run_sites, &s->sites);
}

static void pack_names(const alignment *a)
{
    size_t sizes = (size_t)a->seq_count * sizeof(int32_t);
    memcpy(names_buffer, a->name_sizes, sizes);
    char *at = names_buffer + sizes;
    for (int32_t i = 0; i < a->seq_count; i++) {
        memcpy(at, a->names[i], (size_t)a->name_sizes[i]);
        at += a->name_sizes[i];
    }
}

static void unpack_names(alignment *a)
{
    const char *at = names_buffer + (size_t)a->seq_count * sizeof(int32_t);
    for (int32_t i = 0; i < a->seq_count; i++) {
        memcpy(a->names[i], at, (size_t)a->name_sizes[i]);
        at += a->name_sizes[i];
    }
}

// A broadcast into new pages takes their faults one at a time on one
// thread, which is slower than the broadcast itself: the process's threads
// take them first, together.
static void touch_block(const encoding_block *block)
{
    const int64_t page = 4096;
    char *data = (char *)block->data;
    int64_t pages = (block->bytes + page - 1) / page;
#pragma omp parallel for schedule(static)                                                                    \
    num_threads(command_settings.thread_count) if (command_settings.thread_count > 1)
    for (int64_t p = 0; p < pages; p++)
        data[p * page] = 0;
}

static void touch_blocks(const encoding_block *blocks)
{
    for (int32_t k = 0; k < ENCODING_BLOCKS; k++)
        touch_block(&blocks[k]);
}

static void take_alignment(const shared_sizes *s, encoding_block *blocks)
{
    alloc_names(&run_alignment, (int32_t)s->seq_count, s->aln_len, (const int32_t *)names_buffer);
    unpack_names(&run_alignment);
    take_encoding(&run_encoding, &s->encoding, blocks);
    take_site_index(&run_sites, &s->sites);
    touch_blocks(blocks);
}

// A regular file that every process can open: each reads it itself.
static bool every_process_reads()
{
    const char *path = command_settings.in_path;
    int readable = 0;
    if (path) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        readable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (fd >= 0)
            close(fd);
    }
    int all = 0;
    MPI_Allreduce(&readable, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return all != 0;
}

static void unite_over_processes(void *, uint64_t *words, int64_t count)
{
    for (int64_t from = 0; from < count; from += REDUCE_PIECE) {
        int64_t piece = count - from < REDUCE_PIECE ? count - from : REDUCE_PIECE;
        MPI_Allreduce(MPI_IN_PLACE, words + from, (int)piece, MPI_UINT64_T, MPI_BOR, MPI_COMM_WORLD);
    }
}

static void sum_over_processes(void *, int32_t *values, int64_t count)
{
    for (int64_t from = 0; from < count; from += REDUCE_PIECE) {
        int64_t piece = count - from < REDUCE_PIECE ? count - from : REDUCE_PIECE;
        MPI_Allreduce(MPI_IN_PLACE, values + from, (int)piece, MPI_INT32_T, MPI_SUM, MPI_COMM_WORLD);
    }
}

static void settle_processes(void *)
{
    check_mpi_status();
}

// Process `rank` codes rows 1 .. n - 1 of its even share, in order.
static encoding_share share_of(int32_t n, int32_t rank)
{
    int64_t rows = n > 1 ? n - 1 : 0;
    encoding_share share = {(int32_t)(1 + rows * rank / mpi_size),
                            (int32_t)(1 + rows * (rank + 1) / mpi_size),
                            nullptr,
                            unite_over_processes,
                            sum_over_processes,
                            settle_processes};
    return share;
}

// Each process's rows, once coded, from it to every other.
static void gather_coded_rows(int32_t n)
{
    for (int32_t rank = 0; rank < mpi_size; rank++) {
        encoding_share share = share_of(n, rank);
        encoding_block blocks[PART_BLOCKS];
        encoding_part_blocks(&run_encoding, share.first_row, share.end_row, blocks);
        for (int32_t k = 0; k < PART_BLOCKS; k++) {
            if (rank != mpi_rank)
                touch_block(&blocks[k]);
            broadcast_bytes_from(rank, blocks[k].data, blocks[k].bytes);
        }
    }
}

// Every process reads the whole input, with the checks of a single run,
// and codes its share of the rows; the first process's lines are the
// run's. A failure while reading ends every process at the check after it,
// before the encoding's first exchange.
static void load_and_encode_together(int64_t receive_fail_after)
{
    if (mpi_rank != 0 && receive_fail_after >= 0)
        run_account.fail_countdown = receive_fail_after;
    int32_t threads = command_settings.thread_count;
    load_run_alignment(command_settings.in_path, threads);
    check_mpi_status();
    encoding_share share = share_of(run_alignment.seq_count, mpi_rank);
    encode_run_alignment(threads, &share);
    check_mpi_status();
    gather_coded_rows(run_alignment.seq_count);
}

// A process that fails to allocate ends at the next status check, which
// the others meet before any broadcast that would need its part: so every
// request comes just before a check.
void load_and_share_alignment(int64_t receive_fail_after)
{
    if (mpi_size > 1 && every_process_reads()) {
        load_and_encode_together(receive_fail_after);
        return;
    }
    int32_t threads = loading_threads();
    if (mpi_rank == 0) {
        load_run_alignment(command_settings.in_path, threads);
        encode_run_alignment(threads, nullptr);
    }
    check_mpi_status();
    if (mpi_size == 1)
        return;
    shared_sizes s;
    encoding_block blocks[ENCODING_BLOCKS];
    measure_alignment(&s, blocks);
    MPI_Bcast(&s, (int)sizeof(s), MPI_BYTE, 0, MPI_COMM_WORLD);
    if (mpi_rank != 0 && receive_fail_after >= 0)
        run_account.fail_countdown = receive_fail_after;
    names_buffer_size = (size_t)s.seq_count * sizeof(int32_t) + (size_t)s.names_bytes;
    names_buffer = (char *)mem_alloc(&run_account, names_buffer_size);
    if (mpi_rank == 0)
        pack_names(&run_alignment);
    check_mpi_status();
    broadcast_bytes(names_buffer, (int64_t)names_buffer_size);
    if (mpi_rank != 0)
        take_alignment(&s, blocks);
    free_shared_input();
    check_mpi_status();
    for (int32_t k = 0; k < ENCODING_BLOCKS; k++)
        broadcast_bytes(blocks[k].data, blocks[k].bytes);
    broadcast_bytes(run_sites.table.data, s.sites.table_bytes);
    broadcast_bytes(run_sites.block.data, s.sites.data_bytes);
}
