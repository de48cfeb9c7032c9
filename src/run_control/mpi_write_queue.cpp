/*
 * Places each round's texts in the shared file without a collective write: a nonblocking gather
 * gives every process all the sizes, from which each works out its own offset and writes alone.
 * Rounds form a circular queue, finished oldest first because a round's start is known only once
 * those before it are added up. Writing happens only inside queue_band_text and drain_write_queue,
 * so the drain must come before the release.
 */
#include "run_control/mpi_write_queue.h"

#include <cstring>

#include "base/memory.h"
#include "run_control/mpi_run.h"
#include "run_control/program.h"

// Texts of up to a quarter of the ring wait in it; up to this many rounds
// wait at once.
#define RING_BYTES ((int64_t)64 << 20)
#define QUEUE_ROUNDS 64
#define WRITE_PIECE ((int64_t)1 << 30)

struct queued_round {
    int64_t at; // in the ring
    int64_t size;
    MPI_Request gathered;
};

struct write_queue {
    MPI_File file;
    int64_t ring_bytes;
    int64_t base; // bytes of the output before the oldest round queued
    char *ring;
    // Row k belongs to rounds[k]: with 3 processes, slot 2 has its sizes at indexes 6 to 8.
    int64_t *sizes; // per queued round, every process's size
    size_t sizes_bytes;
    queued_round rounds[QUEUE_ROUNDS];
    int32_t first; // oldest round queued
    int32_t count;
    // Stays set until the next start; the queue goes on, so this process still joins the gathers
    // the others wait for.
    bool failed;
};

static write_queue wq;

void free_write_queue()
{
    if (wq.ring)
        mem_free(&run_account, wq.ring, (size_t)wq.ring_bytes);
    wq.ring = nullptr;
    if (wq.sizes)
        mem_free(&run_account, wq.sizes, wq.sizes_bytes);
    wq.sizes = nullptr;
    wq.count = 0;
}

void start_write_queue(MPI_File file, int64_t ring_bytes)
{
    // Comes before ring_bytes changes, since an earlier ring is released by its old size.
    free_write_queue();
    wq.file = file;
    wq.base = 0;
    wq.first = 0;
    wq.failed = false;
    wq.ring_bytes = ring_bytes > 0 ? ring_bytes : RING_BYTES;
    wq.ring = (char *)mem_alloc(&run_account, (size_t)wq.ring_bytes);
    wq.sizes_bytes = (size_t)QUEUE_ROUNDS * (size_t)mpi_size * sizeof(int64_t);
    wq.sizes = (int64_t *)mem_alloc(&run_account, wq.sizes_bytes);
}

static void write_at(int64_t offset, const char *text, int64_t size)
{
    // Pieces keep the length within an int; an empty text makes no call.
    for (int64_t from = 0; from < size; from += WRITE_PIECE) {
        int length = (int)(size - from < WRITE_PIECE ? size - from : WRITE_PIECE);
        MPI_Status status;
        int written = 0;
        int rc =
            MPI_File_write_at(wq.file, (MPI_Offset)(offset + from), text + from, length, MPI_BYTE, &status);
        if (rc == MPI_SUCCESS)
            MPI_Get_count(&status, MPI_BYTE, &written);
        if (rc != MPI_SUCCESS || written != length)
            wq.failed = true;
    }
}

// The oldest round, its sizes gathered: this process's text goes after
// those of the processes before it.
static void write_oldest(const char *text)
{
    const int64_t *sizes = wq.sizes + (int64_t)wq.first * mpi_size;
    // With base 100 and sizes 10, 20 and 30, process 2 writes at 130 and every process moves base
    // to 160.
    int64_t offset = wq.base;
    for (int32_t r = 0; r < mpi_rank; r++)
        offset += sizes[r];
    write_at(offset, text, wq.rounds[wq.first].size);
    for (int32_t r = 0; r < mpi_size; r++)
        wq.base += sizes[r];
    wq.first = (wq.first + 1) % QUEUE_ROUNDS;
    wq.count--;
}

static void finish_oldest(bool wait)
{
    queued_round *q = &wq.rounds[wq.first];
    int done = 0;
    if (wait)
        MPI_Wait(&q->gathered, MPI_STATUS_IGNORE);
    else
        MPI_Test(&q->gathered, &done, MPI_STATUS_IGNORE);
    if (wait || done)
        write_oldest(wq.ring + q->at);
}

static void write_ready_rounds()
{
    // One above the count lets the first pass in; a pass that leaves the count unchanged met an
    // unfinished gather and ends the loop.
    int32_t before = wq.count + 1;
    while (wq.count > 0 && wq.count < before) {
        before = wq.count;
        finish_oldest(false);
    }
}

// The ranges are half-open, so texts may touch; an empty round, kept at 0, overlaps nothing.
static bool overlaps_queued(int64_t at, int64_t size)
{
    for (int32_t i = 0; i < wq.count; i++) {
        const queued_round *q = &wq.rounds[(wq.first + i) % QUEUE_ROUNDS];
        if (at < q->at + q->size && q->at < at + size)
            return true;
    }
    return false;
}

// Where the text fits after the newest round, or else at the ring's start;
// -1: nowhere yet.
static int64_t ring_place(int64_t size)
{
    if (wq.count == 0 || size == 0)
        return 0;
    const queued_round *newest = &wq.rounds[(wq.first + wq.count - 1) % QUEUE_ROUNDS];
    int64_t after = newest->at + newest->size;
    // In a ring of 100, 20 bytes after a text ending at 90 don't fit and go to 0 if nothing queued
    // lies below 20.
    if (after + size <= wq.ring_bytes && !overlaps_queued(after, size))
        return after;
    return overlaps_queued(0, size) ? -1 : 0;
}

// MPI uses q->size and the row until the gather completes, so a slot is reused only after its
// round is finished.
static void gather_round(queued_round *q, int32_t slot)
{
    MPI_Iallgather(&q->size, 1, MPI_INT64_T, wq.sizes + (int64_t)slot * mpi_size, 1, MPI_INT64_T,
                   MPI_COMM_WORLD, &q->gathered);
}

void queue_band_text(const char *text, int64_t size)
{
    write_ready_rounds();
    bool held = size <= wq.ring_bytes / 4;
    int64_t at = held ? ring_place(size) : -1;
    // A large text needs an empty queue, since write_oldest must find its round the oldest. Each
    // pass removes one round, and an empty queue gives a held text place 0, so the loop ends.
    while (wq.count == QUEUE_ROUNDS || (held && at < 0) || (!held && wq.count > 0)) {
        finish_oldest(true);
        at = held ? ring_place(size) : -1;
    }
    int32_t slot = (wq.first + wq.count) % QUEUE_ROUNDS;
    queued_round *q = &wq.rounds[slot];
    q->size = size;
    q->at = held ? at : 0;
    if (held && size > 0)
        memcpy(wq.ring + at, text, (size_t)size);
    gather_round(q, slot);
    wq.count++;
    if (held)
        return;
    // Too large to wait in the ring: written from where it lies.
    MPI_Wait(&q->gathered, MPI_STATUS_IGNORE);
    write_oldest(text);
}

bool drain_write_queue()
{
    while (wq.count > 0)
        finish_oldest(true);
    return !wq.failed;
}
