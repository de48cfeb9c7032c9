/*
 * Packs equally long rows of bytes into bit planes, one encoding at a time, since the result and
 * the working state are both globals. encode_columns drops the last result, takes the working
 * arrays, counts code widths, plans windows, sizes the planes from the group counts, packs them
 * and releases the working arrays. The planes and their layout stay until free_encoded_columns or
 * the next encoding.
 */
#include "distance/bit_planes.h"

#include <cstring>

#include "distance/column_scan.h"
#include "distance/encoding_state.h"
#include "run_control/memory.h"
#include "run_control/options.h"

int32_t plane_rows = 0;
int64_t plane_row_words = 0;
int64_t plane_group_columns[MAX_CODE_WIDTH + 1];
int64_t plane_group_blocks[MAX_CODE_WIDTH + 1];
int64_t plane_group_offset[MAX_CODE_WIDTH + 1];
uint64_t *planes = nullptr;
static void *planes_block = nullptr;
static size_t planes_bytes = 0;

// The code buffer of a window holds window_slots codes of every row.
#define CODE_BUFFER_BYTES (8 << 20)
#define MAX_WINDOW_SLOTS 4096
int64_t apart_buffer_bytes = 16 << 20;

int32_t enc_n;
int64_t enc_len;
const unsigned char *const *enc_rows;
int64_t enc_blocks, enc_chunks;
uint64_t *block_masks;
uint8_t *block_widths;
int64_t window_slots, enc_windows;
int64_t *window_chunks;
int64_t *window_starts;
int32_t *window_counts;
int32_t *chunk_bases;
unsigned char *slot_maps;
unsigned char *code_rows;
int64_t enc_buffers;

static void lay_out_planes()
{
    // Groups follow one another by width; 300 columns of width 2 take 2 blocks, so 2 * 4 * 2 = 16
    // words. Width 0 gets no room.
    int64_t words = 0;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
        plane_group_blocks[w] = (plane_group_columns[w] + PLANE_BLOCK_COLUMNS - 1) / PLANE_BLOCK_COLUMNS;
        plane_group_offset[w] = words;
        words += plane_group_blocks[w] * PLANE_BLOCK_WORDS * w;
    }
    // Rounding up to 8 words, so 12 becomes 16, makes a row a multiple of 64 bytes; with the base
    // aligned, each row then starts aligned too.
    plane_row_words = (words + 7) / 8 * 8;
    if (plane_row_words == 0)
        return;
    // The 64 spare bytes let planes move up to a 64-byte boundary without the last row passing the
    // end; planes_block keeps the address that mem_free needs.
    planes_bytes = (size_t)plane_rows * (size_t)plane_row_words * sizeof(uint64_t) + 64;
    planes_block = mem_calloc(planes_bytes, 1);
    planes = (uint64_t *)(((uintptr_t)planes_block + 63) & ~(uintptr_t)63);
}

// A window takes at least one whole chunk, so never fewer slots than that.
static int64_t clamp_window_slots(int64_t slots)
{
    if (slots > MAX_WINDOW_SLOTS)
        slots = MAX_WINDOW_SLOTS;
    return slots < SCAN_CHUNK_COLUMNS ? SCAN_CHUNK_COLUMNS : slots;
}

// Windows apart need a buffer per thread; where even the smallest ones
// would not fit the budget, the threads share one window at a time.
static void pick_window_slots(int32_t n)
{
    int64_t threads = thread_count > 1 ? thread_count : 1;
    // For 1000 rows and 8 threads this gives 16777216 / 8000 = 2097 slots a thread, used if that
    // holds a chunk; a shared window would get 8388608 / 1000 = 8388, cut to 4096. The division
    // needs n above zero, which encode_columns ensures.
    int64_t apart = apart_buffer_bytes / ((int64_t)n * threads);
    enc_buffers = threads > 1 && apart >= SCAN_CHUNK_COLUMNS ? threads : 1;
    window_slots = clamp_window_slots(enc_buffers > 1 ? apart : CODE_BUFFER_BYTES / n);
}

// Sizes of the working state's blocks, kept so release states what was taken.
#define STATE_BLOCKS 8
static size_t state_sizes[STATE_BLOCKS];

// k is the block's place in the array of free_encoder, so a block added here needs the same index
// there.
static void *state_alloc(int32_t k, size_t size)
{
    state_sizes[k] = size;
    return mem_alloc(size);
}

static void alloc_encoder()
{
    enc_blocks = (enc_len + SCAN_BLOCK_COLUMNS - 1) / SCAN_BLOCK_COLUMNS;
    enc_chunks = (enc_blocks + SCAN_CHUNK_BLOCKS - 1) / SCAN_CHUNK_BLOCKS;
    pick_window_slots(enc_n);
    size_t blocks = (size_t)enc_blocks, chunks = (size_t)enc_chunks;
    block_masks = (uint64_t *)state_alloc(0, blocks * sizeof(uint64_t));
    block_widths = (uint8_t *)state_alloc(1, blocks * MAX_CODE_WIDTH);
    window_chunks = (int64_t *)state_alloc(2, (chunks + 1) * sizeof(int64_t));
    window_starts = (int64_t *)state_alloc(3, chunks * WIDTH_SLOTS * sizeof(int64_t));
    window_counts = (int32_t *)state_alloc(4, chunks * WIDTH_SLOTS * sizeof(int32_t));
    chunk_bases = (int32_t *)state_alloc(5, chunks * WIDTH_SLOTS * sizeof(int32_t));
    slot_maps = (unsigned char *)state_alloc(6, (size_t)enc_buffers * window_slots * 256);
    code_rows = (unsigned char *)state_alloc(7, (size_t)enc_buffers * enc_n * window_slots);
}

static void free_encoder()
{
    void *blocks[STATE_BLOCKS] = {block_masks,   block_widths, window_chunks, window_starts,
                                  window_counts, chunk_bases,  slot_maps,     code_rows};
    for (int32_t k = 0; k < STATE_BLOCKS; k++)
        mem_free(blocks[k], state_sizes[k]);
}

void encode_columns(int32_t n, int64_t len, char *const *rows)
{
    free_encoded_columns();
    plane_rows = n;
    // plane_rows is already n, so one row or empty rows leave the row count set with null planes
    // and no groups.
    if (n < 2 || len <= 0)
        return;
    enc_n = n;
    enc_len = len;
    enc_rows = (const unsigned char *const *)rows;
    alloc_encoder();
    count_widths();
    plan_windows();
    lay_out_planes();
    if (plane_row_words > 0)
        pack_planes();
    free_encoder();
}

void free_encoded_columns()
{
    if (planes_block)
        mem_free(planes_block, planes_bytes);
    planes_block = nullptr;
    planes_bytes = 0;
    planes = nullptr;
    plane_rows = 0;
    plane_row_words = 0;
    memset(plane_group_columns, 0, sizeof(plane_group_columns));
    memset(plane_group_blocks, 0, sizeof(plane_group_blocks));
    memset(plane_group_offset, 0, sizeof(plane_group_offset));
}
