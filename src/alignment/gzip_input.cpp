#include "alignment/gzip_input.h"

#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>

#include "run_control/memory.h"

// ISA-L inflates about twice as fast as zlib on alignments and, unlike
// libdeflate, streams, so pipes work without holding the whole input.

enum gzip_phase { GZ_CLOSED, GZ_RUNNING, GZ_DONE, GZ_FAILED };

static const int64_t pipe_buf_size = 1 << 20;
// ISA-L counts in 32 bits; larger heads and caps go in slices.
static const int64_t max_slice = 1 << 30;

static gzip_phase phase = GZ_CLOSED;
static inflate_state *state;
static const unsigned char *head_at;
static int64_t head_left;
static int in_fd = -1;
static unsigned char *pipe_buf;
static bool input_ended;

bool is_gzip(const unsigned char *head, int64_t head_len)
{
    return head_len >= 2 && head[0] == 0x1f && head[1] == 0x8b;
}

static void start_member()
{
    isal_inflate_reset(state);
    state->crc_flag = ISAL_GZIP;
}

void gzip_open(const unsigned char *head, int64_t head_len, int fd)
{
    gzip_close();
    state = (inflate_state *)mem_alloc(sizeof(inflate_state));
    isal_inflate_init(state);
    state->crc_flag = ISAL_GZIP;
    state->avail_in = 0;
    head_at = head;
    head_left = head_len > 0 ? head_len : 0;
    in_fd = fd;
    if (fd >= 0)
        pipe_buf = (unsigned char *)mem_alloc(pipe_buf_size);
    input_ended = false;
    phase = GZ_RUNNING;
}

static int64_t read_retrying(unsigned char *buf, int64_t size)
{
    for (;;) {
        ssize_t n = read(in_fd, buf, (size_t)size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Called with the inflater's input used up; false on a read error.
static bool feed_input()
{
    if (head_left > 0) {
        int64_t n = head_left < max_slice ? head_left : max_slice;
        state->next_in = (uint8_t *)head_at;
        state->avail_in = (uint32_t)n;
        head_at += n;
        head_left -= n;
        return true;
    }
    if (in_fd < 0 || input_ended) {
        input_ended = true;
        return true;
    }
    int64_t n = read_retrying(pipe_buf, pipe_buf_size);
    if (n < 0)
        return false;
    if (n == 0)
        input_ended = true;
    state->next_in = pipe_buf;
    state->avail_in = (uint32_t)n;
    return true;
}

// After a member's trailer: 1 when another member follows, 0 at the end,
// -1 on a read error. Whatever follows is handed to the inflater as a
// member, so garbage fails its header check there.
static int after_member()
{
    if (state->avail_in == 0 && !input_ended && !feed_input())
        return -1;
    if (state->avail_in == 0)
        return 0;
    uint8_t *at = state->next_in;
    uint32_t left = state->avail_in;
    start_member();
    state->next_in = at;
    state->avail_in = left;
    return 1;
}

static int64_t fail()
{
    phase = GZ_FAILED;
    return -1;
}

int64_t gzip_read(char *out, int64_t cap)
{
    if (phase != GZ_RUNNING)
        return phase == GZ_DONE ? 0 : -1;
    int64_t produced = 0;
    while (produced < cap) {
        if (state->avail_in == 0 && !input_ended && !feed_input())
            return fail();
        int64_t room = cap - produced < max_slice ? cap - produced : max_slice;
        uint32_t in_before = state->avail_in;
        state->next_out = (uint8_t *)out + produced;
        state->avail_out = (uint32_t)room;
        if (isal_inflate(state) != ISAL_DECOMP_OK)
            return fail();
        int64_t got = room - state->avail_out;
        produced += got;
        if (state->block_state == ISAL_BLOCK_FINISH) {
            int follows = after_member();
            if (follows < 0)
                return fail();
            if (follows == 0) {
                phase = GZ_DONE;
                break;
            }
            continue;
        }
        // Stuck with nothing left to read: the stream stops inside a member.
        if (got == 0 && in_before == 0 && input_ended)
            return fail();
    }
    return produced;
}

void gzip_close()
{
    if (state)
        mem_free(state, sizeof(inflate_state));
    if (pipe_buf)
        mem_free(pipe_buf, pipe_buf_size);
    state = nullptr;
    pipe_buf = nullptr;
    head_at = nullptr;
    head_left = 0;
    in_fd = -1;
    input_ended = false;
    phase = GZ_CLOSED;
}
