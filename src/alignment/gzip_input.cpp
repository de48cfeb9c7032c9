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

enum gzip_phase { GZ_CLOSED, GZ_RUNNING, GZ_DONE, GZ_FAILED };
enum header_field { H_FIXED, H_XLEN, H_EXTRA, H_NAME, H_COMMENT, H_HCRC };

enum { FLAG_HCRC = 2, FLAG_EXTRA = 4, FLAG_NAME = 8, FLAG_COMMENT = 16, FLAGS_RESERVED = 0xe0 };

static const int64_t pipe_buf_size = 1 << 20;
// ISA-L counts in 32 bits; larger heads and caps go in slices.
static const int64_t max_slice = 1 << 30;
// A head whose pages are let go is fed in slices of this size, each let
// go once the inflater has used it up.
static const int64_t released_slice = 8 << 20;

static gzip_phase phase = GZ_CLOSED;
static inflate_state *state;
static const unsigned char *head_at;
static int64_t head_left;
static int in_fd = -1;
static unsigned char *pipe_buf;
static bool input_ended;
static bool release_head;
static const unsigned char *fed_slice;

static bool in_header;
static header_field field;
static unsigned char fixed[10];
static int field_pos;
static uint32_t field_value;
static uint32_t header_crc;

bool is_gzip(const unsigned char *head, int64_t head_len)
{
    return head_len >= 2 && head[0] == 0x1f && head[1] == 0x8b;
}

// Skips the optional fields the flags leave out; 1 when none is left.
static int enter_field(header_field next)
{
    int flags = fixed[3];
    field = next;
    field_pos = 0;
    field_value = 0;
    if (field == H_XLEN && !(flags & FLAG_EXTRA))
        field = H_NAME;
    if (field == H_NAME && !(flags & FLAG_NAME))
        field = H_COMMENT;
    if (field == H_COMMENT && !(flags & FLAG_COMMENT))
        field = H_HCRC;
    return field == H_HCRC && !(flags & FLAG_HCRC);
}

static int end_fixed_part()
{
    if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8 || (fixed[3] & FLAGS_RESERVED))
        return -1;
    return enter_field(H_XLEN);
}

// One header byte: 1 when the header is complete, 0 for more, -1 if bad.
static int header_byte(unsigned char b)
{
    switch (field) {
    case H_FIXED:
        fixed[field_pos++] = b;
        return field_pos < 10 ? 0 : end_fixed_part();
    case H_XLEN:
        field_value |= (uint32_t)b << (8 * field_pos++);
        if (field_pos < 2)
            return 0;
        if (field_value == 0)
            return enter_field(H_NAME);
        field = H_EXTRA;
        return 0;
    case H_EXTRA:
        return --field_value > 0 ? 0 : enter_field(H_NAME);
    case H_NAME:
        return b ? 0 : enter_field(H_COMMENT);
    case H_COMMENT:
        return b ? 0 : enter_field(H_HCRC);
    case H_HCRC:
        field_value |= (uint32_t)b << (8 * field_pos++);
        if (field_pos < 2)
            return 0;
        return field_value == (header_crc & 0xffff) ? 1 : -1;
    }
    return -1;
}

static int read_header()
{
    while (state->avail_in > 0) {
        unsigned char b = *state->next_in++;
        state->avail_in--;
        if (field != H_HCRC)
            header_crc = crc32_gzip_refl(header_crc, &b, 1);
        int done = header_byte(b);
        if (done)
            return done;
    }
    return 0;
}

static void start_member()
{
    uint8_t *at = state->next_in;
    uint32_t left = state->avail_in;
    isal_inflate_reset(state);
    state->crc_flag = ISAL_GZIP_NO_HDR_VER;
    state->next_in = at;
    state->avail_in = left;
    in_header = true;
    field = H_FIXED;
    field_pos = 0;
    header_crc = 0;
}

void gzip_open(const unsigned char *head, int64_t head_len, int fd)
{
    gzip_close();
    state = (inflate_state *)mem_alloc(sizeof(inflate_state));
    isal_inflate_init(state);
    state->next_in = nullptr;
    state->avail_in = 0;
    start_member();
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
    if (fed_slice)
        release_input_pages((const char *)fed_slice, (const char *)head_at);
    fed_slice = nullptr;
    if (head_left > 0) {
        int64_t slice = release_head ? released_slice : max_slice;
        int64_t n = head_left < slice ? head_left : slice;
        fed_slice = release_head ? head_at : nullptr;
        state->next_in = (uint8_t *)head_at;
        state->avail_in = (uint32_t)n;
        head_at += n;
        head_left -= n;
        return true;
    }
    if (in_fd < 0) {
        input_ended = true;
        return true;
    }
    int64_t n = read_retrying(pipe_buf, pipe_buf_size);
    if (n < 0)
        return false;
    input_ended = n == 0;
    state->next_in = pipe_buf;
    state->avail_in = (uint32_t)n;
    return true;
}

static int64_t fail()
{
    phase = GZ_FAILED;
    return -1;
}

// After a trailer: false at the true end; anything else starts a member,
// so garbage fails its header check.
static bool another_member()
{
    if (state->avail_in > 0)
        start_member();
    return state->avail_in > 0;
}

int64_t gzip_read(char *out, int64_t cap)
{
    if (phase != GZ_RUNNING)
        return phase == GZ_DONE ? 0 : -1;
    int64_t produced = 0;
    while (produced < cap) {
        if (state->avail_in == 0 && !input_ended && !feed_input())
            return fail();
        if (in_header) {
            int done = read_header();
            if (done < 0 || (done == 0 && input_ended))
                return fail();
            in_header = done == 0;
            continue;
        }
        int64_t room = cap - produced < max_slice ? cap - produced : max_slice;
        uint32_t in_before = state->avail_in;
        state->next_out = (uint8_t *)out + produced;
        state->avail_out = (uint32_t)room;
        if (isal_inflate(state) != ISAL_DECOMP_OK)
            return fail();
        int64_t got = room - state->avail_out;
        produced += got;
        if (state->block_state == ISAL_BLOCK_FINISH) {
            if (state->avail_in == 0 && !input_ended && !feed_input())
                return fail();
            if (!another_member()) {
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
    release_head = false;
    fed_slice = nullptr;
    phase = GZ_CLOSED;
}

void gzip_release_head()
{
    release_head = true;
}
