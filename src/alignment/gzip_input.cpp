#include "alignment/gzip_input.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>

#include "alignment/row_copy.h"
#include "base/memory.h"

// ISA-L inflates about twice as fast as zlib on alignments and, unlike
// libdeflate, streams, so pipes work without holding the whole input.
// Member headers are parsed here: ISA-L 2.30 rejects a valid header CRC
// when the header arrives split across two inputs. ISA-L checks the
// trailer (CRC and length) and leaves the input just past it.

enum { FLAG_HCRC = 2, FLAG_EXTRA = 4, FLAG_NAME = 8, FLAG_COMMENT = 16, FLAGS_RESERVED = 0xe0 };

static const int64_t pipe_buf_size = 1 << 20;
// ISA-L counts in 32 bits; larger heads and caps go in slices.
static const int64_t max_slice = 1 << 30;
// A head whose pages are let go is fed in slices of this size, each let
// go once the inflater has used it up.
static const int64_t released_slice = 8 << 20;

bool is_gzip(const unsigned char *head, int64_t head_len)
{
    return head_len >= 2 && head[0] == 0x1f && head[1] == 0x8b;
}

// Skips the optional fields the flags leave out; 1 when none is left.
static int enter_field(gzip_stream *g, header_field next)
{
    int flags = g->fixed[3];
    g->field = next;
    g->field_pos = 0;
    g->field_value = 0;
    if (g->field == H_XLEN && !(flags & FLAG_EXTRA))
        g->field = H_NAME;
    if (g->field == H_NAME && !(flags & FLAG_NAME))
        g->field = H_COMMENT;
    if (g->field == H_COMMENT && !(flags & FLAG_COMMENT))
        g->field = H_HCRC;
    return g->field == H_HCRC && !(flags & FLAG_HCRC);
}

static int end_fixed_part(gzip_stream *g)
{
    if (g->fixed[0] != 0x1f || g->fixed[1] != 0x8b || g->fixed[2] != 8 || (g->fixed[3] & FLAGS_RESERVED))
        return -1;
    return enter_field(g, H_XLEN);
}

// One header byte: 1 when the header is complete, 0 for more, -1 if bad.
static int header_byte(gzip_stream *g, unsigned char b)
{
    switch (g->field) {
    case H_FIXED:
        g->fixed[g->field_pos++] = b;
        return g->field_pos < 10 ? 0 : end_fixed_part(g);
    case H_XLEN:
        g->field_value |= (uint32_t)b << (8 * g->field_pos++);
        if (g->field_pos < 2)
            return 0;
        if (g->field_value == 0)
            return enter_field(g, H_NAME);
        g->field = H_EXTRA;
        return 0;
    case H_EXTRA:
        return --g->field_value > 0 ? 0 : enter_field(g, H_NAME);
    case H_NAME:
        return b ? 0 : enter_field(g, H_COMMENT);
    case H_COMMENT:
        return b ? 0 : enter_field(g, H_HCRC);
    case H_HCRC:
        g->field_value |= (uint32_t)b << (8 * g->field_pos++);
        if (g->field_pos < 2)
            return 0;
        return g->field_value == (g->header_crc & 0xffff) ? 1 : -1;
    }
    return -1;
}

static int read_header(gzip_stream *g)
{
    while (g->state->avail_in > 0) {
        unsigned char b = *g->state->next_in++;
        g->state->avail_in--;
        if (g->field != H_HCRC)
            g->header_crc = crc32_gzip_refl(g->header_crc, &b, 1);
        int done = header_byte(g, b);
        if (done)
            return done;
    }
    return 0;
}

static void start_member(gzip_stream *g)
{
    uint8_t *at = g->state->next_in;
    uint32_t left = g->state->avail_in;
    isal_inflate_reset(g->state);
    g->state->crc_flag = ISAL_GZIP_NO_HDR_VER;
    g->state->next_in = at;
    g->state->avail_in = left;
    g->in_header = true;
    g->field = H_FIXED;
    g->field_pos = 0;
    g->header_crc = 0;
}

void gzip_open(gzip_stream *g, mem_account *account, const unsigned char *head, int64_t head_len, int fd)
{
    gzip_close(g);
    g->account = account;
    g->state = (inflate_state *)mem_alloc(account, sizeof(inflate_state));
    isal_inflate_init(g->state);
    g->state->next_in = nullptr;
    g->state->avail_in = 0;
    start_member(g);
    g->head_at = head;
    g->head_left = head_len > 0 ? head_len : 0;
    g->in_fd = fd;
    if (fd >= 0)
        g->pipe_buf = (unsigned char *)mem_alloc(account, pipe_buf_size);
    g->input_ended = false;
    g->phase = GZ_RUNNING;
}

static int64_t read_retrying(gzip_stream *g, unsigned char *buf, int64_t size)
{
    for (;;) {
        ssize_t n = read(g->in_fd, buf, (size_t)size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Called with the inflater's input used up; false on a read error.
static bool feed_input(gzip_stream *g)
{
    if (g->fed_slice)
        release_input_pages((const char *)g->fed_slice, (const char *)g->head_at);
    g->fed_slice = nullptr;
    if (g->head_left > 0) {
        int64_t slice = g->release_head ? released_slice : max_slice;
        int64_t n = g->head_left < slice ? g->head_left : slice;
        g->fed_slice = g->release_head ? g->head_at : nullptr;
        g->state->next_in = (uint8_t *)g->head_at;
        g->state->avail_in = (uint32_t)n;
        g->head_at += n;
        g->head_left -= n;
        return true;
    }
    if (g->in_fd < 0) {
        g->input_ended = true;
        return true;
    }
    int64_t n = read_retrying(g, g->pipe_buf, pipe_buf_size);
    if (n < 0)
        return false;
    g->input_ended = n == 0;
    g->state->next_in = g->pipe_buf;
    g->state->avail_in = (uint32_t)n;
    return true;
}

static int64_t fail(gzip_stream *g)
{
    g->phase = GZ_FAILED;
    return -1;
}

// Zero bytes up to the true end; false at any other byte.
static bool only_zeros_left(gzip_stream *g)
{
    for (;;) {
        const uint8_t *at = g->state->next_in;
        for (uint32_t i = 0; i < g->state->avail_in; i++)
            if (at[i] != 0)
                return false;
        g->state->next_in += g->state->avail_in;
        g->state->avail_in = 0;
        if (g->input_ended)
            break;
        if (!feed_input(g))
            return false;
    }
    g->zero_padded = true;
    return true;
}

// After a trailer: 0 at the true end, or at zero padding up to it; 1 when
// another member starts (garbage then fails its header check); -1 when
// the padding holds anything else.
static int another_member(gzip_stream *g)
{
    if (g->state->avail_in == 0)
        return 0;
    if (g->state->next_in[0] == 0)
        return only_zeros_left(g) ? 0 : -1;
    start_member(g);
    return 1;
}

int64_t gzip_read(gzip_stream *g, char *out, int64_t cap)
{
    if (g->phase != GZ_RUNNING)
        return g->phase == GZ_DONE ? 0 : -1;
    int64_t produced = 0;
    while (produced < cap) {
        if (g->state->avail_in == 0 && !g->input_ended && !feed_input(g))
            return fail(g);
        if (g->in_header) {
            int done = read_header(g);
            if (done < 0 || (done == 0 && g->input_ended))
                return fail(g);
            g->in_header = done == 0;
            continue;
        }
        int64_t room = cap - produced < max_slice ? cap - produced : max_slice;
        uint32_t in_before = g->state->avail_in;
        g->state->next_out = (uint8_t *)out + produced;
        g->state->avail_out = (uint32_t)room;
        if (isal_inflate(g->state) != ISAL_DECOMP_OK)
            return fail(g);
        int64_t got = room - g->state->avail_out;
        produced += got;
        if (g->state->block_state == ISAL_BLOCK_FINISH) {
            if (g->state->avail_in == 0 && !g->input_ended && !feed_input(g))
                return fail(g);
            int next = another_member(g);
            if (next < 0)
                return fail(g);
            if (next == 0) {
                g->phase = GZ_DONE;
                break;
            }
            continue;
        }
        // Stuck with nothing left to read: the stream stops inside a member.
        if (got == 0 && in_before == 0 && g->input_ended)
            return fail(g);
    }
    return produced;
}

void gzip_close(gzip_stream *g)
{
    if (g->state)
        mem_free(g->account, g->state, sizeof(inflate_state));
    if (g->pipe_buf)
        mem_free(g->account, g->pipe_buf, pipe_buf_size);
    g->state = nullptr;
    g->pipe_buf = nullptr;
    g->head_at = nullptr;
    g->head_left = 0;
    g->in_fd = -1;
    g->input_ended = false;
    g->release_head = false;
    g->zero_padded = false;
    g->fed_slice = nullptr;
    g->phase = GZ_CLOSED;
}

void gzip_release_head(gzip_stream *g)
{
    g->release_head = true;
}
