// The last encoding handed on as a header and blocks of bytes, as the
// processes of an MPI run hand it on: taken into an engine that holds
// nothing else, it counts as the encoding it came from. An encoding built
// in parts, each coding its own rows, is the one built whole.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alignment/row_view.h"
#include "base/memory.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "support/engine_run.h"
#include "support/random_alignment.h"
#include "support/reference_rules.h"

namespace
{

test_engine *const te = new_test_engine();

// With patches (the sparse limit set), planes of several widths, rows
// identical under the rules only, one row.
const alignment_case transfer_cases[] = {
    {"planes and patches, duplicates", 70, 2000, 0.01, 3, 0},
    {"far rows", 40, 700, 0.3, -1, 0},
    {"one cluster", 30, 300, 0.1, -1, 1},
    {"one row", 1, 100, 0.1, -1, 0},
};

const count_rule rules[] = {COUNT_ALL, COUNT_ACGT, COUNT_IUPAC};

void encode_case(const alignment_case &c, const exact_rows &rows, count_rule rule)
{
    te->tuning.sparse_limit = c.sparse_limit;
    encode_columns(&te->enc, rows.n, rows.len, rows.ptrs.data(), 2, rule);
    te->tuning.sparse_limit = -1;
}

// Rows [b0, b1) against every row they need, tile by tile, then filled
// where identical rows were counted once.
std::vector<int32_t> band_counts(int32_t n, int64_t b0, int64_t b1, const band_request &want)
{
    std::vector<int32_t> band((size_t)((b1 - b0) * n), 0x5a5a5a5a);
    start_band_count(&te->enc, &want, 2);
    for (int64_t t = 0; t < band_tiles(&te->enc, &want, b0, b1); t++)
        count_band_part(&te->enc, &want, b0, b1, t, band.data());
    for (int64_t t = 0; t < band_fills(&te->enc, b0, b1); t++)
        fill_band_part(&te->enc, &want, b0, b1, t, band.data());
    end_band_count(&te->enc);
    return band;
}

// A whole band, and the first band of a lower triangle within 5 with
// identical rows folded.
std::vector<std::vector<int32_t>> both_bands(int32_t n)
{
    te->tuning.folding = 1;
    std::vector<std::vector<int32_t>> out = {
        band_counts(n, n / 3, n, band_request{BAND_ALL, UINT32_MAX, 0, 0, nullptr, nullptr}),
        band_counts(n, 0, n < 32 ? n : 32, band_request{BAND_AFTER, 5, 32, 0, nullptr, nullptr}),
    };
    te->tuning.folding = 0;
    return out;
}

struct exported {
    encoding_header header;
    std::vector<std::vector<char>> blocks;
};

exported export_copy()
{
    exported out;
    encoding_block blocks[ENCODING_BLOCKS];
    export_encoding(&te->enc, &out.header, blocks);
    for (const encoding_block &b : blocks)
        out.blocks.emplace_back((const char *)b.data, (const char *)b.data + b.bytes);
    return out;
}

void take_copy(const exported &from)
{
    encoding_block blocks[ENCODING_BLOCKS];
    take_encoding(&te->enc, &from.header, blocks);
    for (int32_t k = 0; k < ENCODING_BLOCKS; k++) {
        ASSERT_EQ(blocks[k].bytes, (int64_t)from.blocks[(size_t)k].size()) << "block " << k;
        if (blocks[k].bytes)
            memcpy(blocks[k].data, from.blocks[(size_t)k].data(), (size_t)blocks[k].bytes);
    }
}

TEST(encoding_transfer, taken_encoding_counts_as_the_encoded_one)
{
    std::mt19937_64 rng(12);
    // The engine of a receiving process may hold anything before the take:
    // here another encoding, of other rows under another rule.
    exact_rows other = copy_rows(random_rows(transfer_cases[1], rng));
    int32_t planes = 0, patches = 0, empty = 0;
    for (const alignment_case &c : transfer_cases) {
        exact_rows rows = copy_rows(random_rows(c, rng));
        for (count_rule rule : rules) {
            SCOPED_TRACE(testing::Message() << c.what << ", rule " << rule);
            int64_t baseline = te->account.held;
            encode_case(c, rows, rule);
            std::vector<std::vector<int32_t>> bands = both_bands(c.n);
            exported sent = export_copy();
            planes += !sent.blocks[0].empty();
            patches += !sent.blocks[1].empty();
            empty += sent.blocks[0].empty() && sent.blocks[1].empty();
            free_encoding(&te->enc);
            EXPECT_EQ(te->account.held, baseline);

            encode_case(transfer_cases[1], other, rules[(rule + 1) % 3]);
            take_copy(sent);
            exported again = export_copy();
            EXPECT_EQ(memcmp(&again.header, &sent.header, sizeof(encoding_header)), 0);
            EXPECT_EQ(again.blocks, sent.blocks);
            std::vector<int32_t> want((size_t)triangle_size(c.n));
            reference_rule_counts(rule, rows.n, rows.len, rows.ptrs.data(), want.data());
            EXPECT_EQ(engine_counts(te, c.n, 2, 0), want);
            EXPECT_EQ(both_bands(c.n), bands);
            free_encoding(&te->enc);
            EXPECT_EQ(te->account.held, baseline);
        }
    }
    EXPECT_GT(planes, 0);
    EXPECT_GE(patches, 3) << "under every rule";
    EXPECT_GE(empty, 4) << "one row; one cluster under the rules";
}

// The parts of a shared encoding as threads, each combining its arrays
// with the others' at the hooks, as processes do through MPI.
struct part_exchange {
    int32_t parts;
    std::mutex m;
    std::condition_variable cv;
    int32_t arrived = 0;
    int64_t round = 0;
    std::vector<uint64_t> values;
    int32_t hooks = 0; // called by part 0

    void wait_all(std::unique_lock<std::mutex> &lock)
    {
        int64_t r = round;
        if (++arrived == parts) {
            arrived = 0;
            round++;
            cv.notify_all();
        } else {
            cv.wait(lock, [&] { return round != r; });
        }
    }

    template <class T, class Op> void combine(T *v, int64_t count, Op op)
    {
        std::unique_lock<std::mutex> lock(m);
        if (arrived == 0)
            values.assign((size_t)count, 0);
        for (int64_t i = 0; i < count; i++)
            values[(size_t)i] = op(values[(size_t)i], (uint64_t)v[i]);
        wait_all(lock);
        for (int64_t i = 0; i < count; i++)
            v[i] = (T)values[(size_t)i];
        wait_all(lock);
    }
};

void unite_parts(void *context, uint64_t *words, int64_t count)
{
    ((part_exchange *)context)->combine(words, count, [](uint64_t a, uint64_t b) { return a | b; });
}

void sum_parts(void *context, int32_t *values, int64_t count)
{
    ((part_exchange *)context)->combine(values, count, [](uint64_t a, uint64_t b) {
        return (uint64_t)(uint32_t)((int32_t)a + (int32_t)b);
    });
}

void settle_parts(void *context)
{
    part_exchange *x = (part_exchange *)context;
    std::unique_lock<std::mutex> lock(x->m);
    x->wait_all(lock);
}

// Rows 1 .. n - 1 in `parts` runs as even as they go; some are empty where
// the rows are fewer.
encoding_share part_share(part_exchange *x, int32_t n, int32_t part)
{
    int64_t rows = n > 1 ? n - 1 : 0;
    return encoding_share{(int32_t)(1 + rows * part / x->parts),
                          (int32_t)(1 + rows * (part + 1) / x->parts),
                          x,
                          unite_parts,
                          sum_parts,
                          settle_parts};
}

// The header (base sets only where a rule reads them), then each row's
// arrays: all that a count reads of an encoding, without the padding
// between its arrays.
struct row_arrays {
    encoding_header header;
    std::vector<std::vector<char>> rows;
    bool operator==(const row_arrays &o) const
    {
        return memcmp(&header, &o.header, sizeof(header)) == 0 && rows == o.rows;
    }
};

row_arrays arrays_of(const encoding *enc)
{
    row_arrays out;
    encoding_block blocks[ENCODING_BLOCKS];
    export_encoding(enc, &out.header, blocks);
    if (out.header.rule == COUNT_ALL)
        memset(out.header.base_sets, 0, sizeof(out.header.base_sets));
    for (int32_t r = 0; r < out.header.n && out.header.len > 0; r++) {
        encoding_block row[PART_BLOCKS];
        encoding_part_blocks(enc, r, r + 1, row);
        std::vector<char> bytes;
        for (const encoding_block &b : row) {
            bytes.push_back((char)(b.bytes > 0));
            bytes.insert(bytes.end(), (const char *)b.data, (const char *)b.data + b.bytes);
        }
        out.rows.push_back(bytes);
    }
    return out;
}

// What every part holds once the others' rows are copied in; each counts
// as the rows' reference counts. Parts next to each other run on different
// thread counts.
std::vector<row_arrays> encode_in_parts(const alignment_case &c, const exact_rows &rows, count_rule rule,
                                        int32_t parts, int32_t threads)
{
    part_exchange x;
    x.parts = parts;
    std::vector<test_engine *> engines;
    for (int32_t p = 0; p < parts; p++) {
        engines.push_back(new_test_engine());
        engines.back()->tuning.sparse_limit = c.sparse_limit;
    }
    row_view view = view_of_rows(rows.n, rows.len, rows.ptrs.data());
    std::vector<std::thread> team;
    for (int32_t p = 0; p < parts; p++)
        team.emplace_back([&, p] {
            encoding_share share = part_share(&x, rows.n, p);
            encode_view_part(&engines[(size_t)p]->enc, &view, threads + p % 2, rule, &share);
        });
    for (std::thread &t : team)
        t.join();
    for (int32_t to = 0; to < parts; to++) {
        for (int32_t from = 0; from < parts && rows.n > 1; from++) {
            encoding_share share = part_share(&x, rows.n, from);
            encoding_block sent[PART_BLOCKS], taken[PART_BLOCKS];
            encoding_part_blocks(&engines[(size_t)from]->enc, share.first_row, share.end_row, sent);
            encoding_part_blocks(&engines[(size_t)to]->enc, share.first_row, share.end_row, taken);
            for (int32_t k = 0; k < PART_BLOCKS; k++) {
                EXPECT_EQ(taken[k].bytes, sent[k].bytes) << "block " << k;
                if (from != to && sent[k].bytes == taken[k].bytes && sent[k].bytes > 0)
                    memcpy(taken[k].data, sent[k].data, (size_t)sent[k].bytes);
            }
        }
    }
    std::vector<int32_t> want((size_t)triangle_size(rows.n));
    reference_rule_counts(rule, rows.n, rows.len, rows.ptrs.data(), want.data());
    std::vector<row_arrays> held;
    for (int32_t p = 0; p < parts; p++) {
        test_engine *t = engines[(size_t)p];
        held.push_back(arrays_of(&t->enc));
        EXPECT_EQ(engine_counts(t, rows.n, 2, 0), want);
        free_encoding(&t->enc);
        EXPECT_EQ(t->account.held, 0);
        delete t;
    }
    return held;
}
// Wide columns (every byte value) with runs of N and gaps, patches forced
// or left to the shape, identical rows, fewer rows than parts.
const alignment_case part_cases[] = {
    {"planes and patches, duplicates", 70, 2000, 0.01, 3, 0},
    {"wide columns, runs", 90, 1500, 0.6, -1, 0},
    {"wide columns, patches", 60, 900, 0.4, 6, 0},
    {"few rows", 4, 200, 0.2, 1, 0},
    {"one cluster", 30, 300, 0.1, -1, 1},
};

TEST(encoding_transfer, encoding_in_parts_is_the_whole_encoding)
{
    std::mt19937_64 rng(31);
    const int32_t part_counts[] = {1, 2, 3, 5};
    int32_t patched = 0;
    for (const alignment_case &c : part_cases) {
        exact_rows rows = copy_rows(random_rows(c, rng));
        for (count_rule rule : rules) {
            encode_case(c, rows, rule);
            row_arrays whole = arrays_of(&te->enc);
            encoding_block blocks[ENCODING_BLOCKS];
            encoding_header header;
            export_encoding(&te->enc, &header, blocks);
            patched += blocks[1].bytes > 0;
            free_encoding(&te->enc);
            for (int32_t parts : part_counts) {
                SCOPED_TRACE(testing::Message() << c.what << ", rule " << rule << ", " << parts << " parts");
                for (const row_arrays &got : encode_in_parts(c, rows, rule, parts, parts % 2 + 1))
                    EXPECT_TRUE(got == whole);
            }
        }
    }
    EXPECT_GE(patched, 6) << "patches under every rule";
}

} // namespace
