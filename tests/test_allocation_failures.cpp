// Every allocation request of every stage failing in turn: the encoding and
// the count under each way of encoding and each rule, the banded count and
// write, the take of an encoding sent by another process, the writers, the
// command's load along every path into held or stored rows, a load of its
// own state from each source, and the whole run. Each failure must be the
// allocation's, and the stage's release must leave nothing held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/row_view.h"
#include "base/memory.h"
#include "base/tuning.h"
#include "distance/banded_matrix.h"
#include "distance/clusters.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/nearest_walk.h"
#include "distance/phylip_writer.h"
#include "distance/row_order.h"
#include "run_control/program.h"
#include "support/engine_run.h"
#include "support/failure_sweep.h"
#include "support/gzip_text.h"
#include "support/random_alignment.h"
#include "support/run_binary.h"

namespace
{

enum stage_kind { ENCODE_AND_COUNT, BANDS, TAKE, WRITE, COMMAND_LOAD, OWN_LOAD, WHOLE_RUN, REFERENCE_RUN };

// How the input reaches the reader: a file mapped whole, standard input
// as a pipe, pieces fed from memory, a descriptor, bytes in memory.
enum input_form { MAPPED_FILE, PIPE, PIECES, DESCRIPTOR, BYTES };

// Which text is read.
enum input_text { FEW_RECORDS, MANY_RECORDS, VARIED_ROWS, TYPICAL_FILE, TWO_GZIP_MEMBERS };

// A stage and its set-up; each stage reads the fields it needs.
struct sweep_row {
    const char *name;
    stage_kind stage;
    int32_t threads;
    // The encoding's knobs.
    int32_t chunk_stripes, slab_sets, sparse_limit;
    count_rule rule;
    int32_t layout, folding;
    // The input.
    input_form form;
    input_text text;
    bool gzip, stored;
    // Above zero: a whole input is read a window of this many bytes at a
    // time.
    int64_t window;
    // Bands of rows encoded again in the order that keeps near ones
    // together.
    bool ordered;
};

void PrintTo(const sweep_row &r, std::ostream *os)
{
    *os << r.name;
}

sweep_row encode_row(const char *name, int32_t threads, int32_t chunk_stripes, int32_t slab_sets,
                     int32_t sparse_limit, count_rule rule)
{
    return {name,        ENCODE_AND_COUNT, threads, chunk_stripes, slab_sets, sparse_limit, rule, 0, 0,
            MAPPED_FILE, VARIED_ROWS,      false,   false,         0,         false};
}

// As a layout of the bands' rows: each row's nearest.
#define NEAREST_ROWS -1

sweep_row bands_row(const char *name, int32_t layout, int32_t folding)
{
    return {name,    BANDS,       2,           0,     0,     2, COUNT_ALL, layout,
            folding, MAPPED_FILE, VARIED_ROWS, false, false, 0, false};
}

sweep_row ordered_bands_row(const char *name, int32_t layout)
{
    return {name, BANDS, 2, 0, 0, 2, COUNT_ACGT, layout, 1, MAPPED_FILE, VARIED_ROWS, false, false, 0, true};
}

sweep_row take_row(const char *name, count_rule rule)
{
    return {name, TAKE, 2, 0, 0, 3, rule, 0, 0, MAPPED_FILE, VARIED_ROWS, false, false, 0, false};
}

sweep_row write_row(const char *name, int32_t layout)
{
    return {name, WRITE, 2, 0, 0, -1, COUNT_ALL, layout, 0, MAPPED_FILE, VARIED_ROWS, false, false, 0, false};
}

// Stored rows are encoded from the store too.
sweep_row load_row(const char *name, input_form form, input_text text, bool gzip, int32_t threads,
                   bool stored)
{
    return {name, COMMAND_LOAD, threads, 0, 0, -1, COUNT_ALL, 0, 0, form, text, gzip, stored, 0, false};
}

// Rows stored a few records at a time, each window of the input indexed
// and coded on its own.
sweep_row windowed_load_row(const char *name, int32_t threads)
{
    sweep_row r = load_row(name, MAPPED_FILE, VARIED_ROWS, false, threads, true);
    r.window = 5000;
    return r;
}

sweep_row own_load_row(const char *name, input_form form, bool gzip, bool stored)
{
    return {name, OWN_LOAD, 2, 0, 0, -1, COUNT_ALL, 0, 0, form, VARIED_ROWS, gzip, stored, 0, false};
}

sweep_row run_row(const char *name, input_text text, bool gzip, bool stored)
{
    return {name, WHOLE_RUN, 2, 0, 0, -1, COUNT_ALL, 0, 0, MAPPED_FILE, text, gzip, stored, 0, false};
}

// The input against itself as its reference, in the layout: every row
// repeats a reference, so the bands fold.
sweep_row reference_run_row(const char *name, input_text text, int32_t layout)
{
    return {name, REFERENCE_RUN, 2,    0,     0,     -1, COUNT_ALL, layout,
            0,    MAPPED_FILE,   text, false, false, 0,  false};
}

std::vector<sweep_row> sweep_rows()
{
    return {
        // By shape; then with patches and stripes scanned again.
        encode_row("encode_by_shape_on_one_thread", 1, 0, 0, -1, COUNT_ALL),
        encode_row("encode_by_shape_on_two_threads", 2, 0, 0, -1, COUNT_ALL),
        encode_row("encode_patches_and_stripes_scanned_again", 2, 1, 1, 3, COUNT_ALL),
        // The rule arrays, with patches.
        encode_row("encode_acgt_on_one_thread", 1, 0, 0, 4, COUNT_ACGT),
        encode_row("encode_acgt_on_two_threads", 2, 0, 0, 4, COUNT_ACGT),
        encode_row("encode_iupac_on_one_thread", 1, 0, 0, 4, COUNT_IUPAC),
        encode_row("encode_iupac_on_two_threads", 2, 0, 0, 4, COUNT_IUPAC),
        // The encoding, the sweep, the pieces, the bands and the folding.
        bands_row("bands_phylip", layout_phylip, -1),
        bands_row("bands_phylip_folded", layout_phylip, 1),
        bands_row("bands_phylip_lower", layout_phylip_lower, -1),
        bands_row("bands_phylip_lower_folded", layout_phylip_lower, 1),
        bands_row("bands_pairs", layout_pairs, -1),
        bands_row("bands_pairs_folded", layout_pairs, 1),
        // Their slots, the rows counted alone, the union-finds.
        bands_row("bands_nearest", NEAREST_ROWS, -1),
        bands_row("bands_nearest_folded", NEAREST_ROWS, 1),
        bands_row("bands_clusters", layout_clusters, -1),
        bands_row("bands_clusters_folded", layout_clusters, 1),
        ordered_bands_row("bands_nearest_ordered", NEAREST_ROWS),
        ordered_bands_row("bands_clusters_ordered", layout_clusters),
        take_row("take_all", COUNT_ALL),
        take_row("take_iupac", COUNT_IUPAC),
        write_row("write_phylip", layout_phylip),
        write_row("write_phylip_lower", layout_phylip_lower),
        write_row("write_tsv", layout_tsv),
        write_row("write_csv", layout_csv),
        write_row("write_pairs", layout_pairs),
        // Past 100 records the slot arrays grow, and shrink at the end.
        load_row("load_mapped_file", MAPPED_FILE, FEW_RECORDS, false, 1, false),
        load_row("load_mapped_file_rows_copied_on_two_threads", MAPPED_FILE, FEW_RECORDS, false, 2, false),
        load_row("load_pipe", PIPE, FEW_RECORDS, false, 1, false),
        load_row("load_gzip_file", MAPPED_FILE, FEW_RECORDS, true, 2, false),
        load_row("load_gzip_through_a_pipe", PIPE, FEW_RECORDS, true, 1, false),
        load_row("load_many_records_mapped", MAPPED_FILE, MANY_RECORDS, false, 1, false),
        load_row("stored_mapped_file_on_one_thread", MAPPED_FILE, VARIED_ROWS, false, 1, true),
        load_row("stored_mapped_file_on_three_threads", MAPPED_FILE, VARIED_ROWS, false, 3, true),
        windowed_load_row("stored_mapped_file_in_windows_on_three_threads", 3),
        load_row("stored_pieces_as_from_a_pipe", PIECES, VARIED_ROWS, false, 1, true),
        load_row("stored_gzip_file", MAPPED_FILE, VARIED_ROWS, true, 2, true),
        load_row("stored_gzip_through_a_pipe", PIPE, VARIED_ROWS, true, 1, true),
        own_load_row("own_path", MAPPED_FILE, false, false),
        own_load_row("own_descriptor", DESCRIPTOR, false, false),
        own_load_row("own_bytes", BYTES, false, false),
        own_load_row("own_path_stored", MAPPED_FILE, false, true),
        own_load_row("own_descriptor_stored", DESCRIPTOR, false, true),
        own_load_row("own_bytes_stored", BYTES, false, true),
        own_load_row("own_path_gzip", MAPPED_FILE, true, false),
        own_load_row("own_descriptor_gzip", DESCRIPTOR, true, false),
        own_load_row("own_bytes_gzip", BYTES, true, false),
        own_load_row("own_path_gzip_stored", MAPPED_FILE, true, true),
        own_load_row("own_descriptor_gzip_stored", DESCRIPTOR, true, true),
        own_load_row("own_bytes_gzip_stored", BYTES, true, true),
        run_row("run_typical", TYPICAL_FILE, false, false),
        run_row("run_gzip_members", TWO_GZIP_MEMBERS, true, false),
        run_row("run_stored", VARIED_ROWS, false, true),
        reference_run_row("run_against_a_reference_tsv", TYPICAL_FILE, layout_tsv),
        reference_run_row("run_against_a_reference_pairs", VARIED_ROWS, layout_pairs),
        run_row("run_stored_gzip", VARIED_ROWS, true, true),
    };
}

// The first row grows over several lines and a carriage return, names of
// several lengths.
const char few_records[] =
    ">first record\nACGTACGT\nAC\r\nGTAC\n>b\nACGTACGTACGTAC\n>third\nACGTAC\nACGTACGT\n";

std::string many_records()
{
    std::string text;
    for (int i = 0; i < 101; i++)
        text += ">s" + std::to_string(i) + "\nACGT\nAC\n";
    return text;
}

// Rows against a random row 0: a few changes, ambiguity codes, runs, one
// different almost everywhere, one all N and a copy of row 0; so stored,
// some are kept as differences and some whole.
std::string varied_rows_text(int32_t n, int64_t len)
{
    std::mt19937 rng(13);
    std::vector<std::string> rows(1);
    for (int64_t c = 0; c < len; c++)
        rows[0] += "ACGT"[rng() % 4];
    for (int32_t i = 1; i < n - 2; i++) {
        std::string row = rows[0];
        if (i % 5 == 4)
            for (char &c : row)
                c = "ACGTN-"[rng() % 6];
        else
            for (int32_t k = 0; k < 1 + (int32_t)(rng() % 20); k++)
                row[rng() % len] = "ACGTRYN-acgt"[rng() % 12];
        rows.push_back(row);
    }
    rows.push_back(std::string((size_t)len, 'N'));
    rows.push_back(rows[0]);
    std::string text;
    for (size_t i = 0; i < rows.size(); i++) {
        text += ">row " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
        for (size_t at = 0; at < rows[i].size(); at += 70)
            text += rows[i].substr(at, 70) + "\n";
    }
    return text;
}

std::string text_of(const sweep_row &r)
{
    std::string text = r.text == FEW_RECORDS    ? std::string(few_records)
                       : r.text == MANY_RECORDS ? many_records()
                       : r.stage == OWN_LOAD    ? varied_rows_text(12, 900)
                                                : varied_rows_text(8, 2500);
    return r.gzip ? gzip_text(text) : text;
}

// Names "r0", "r1", ... for rows that have none.
struct names {
    std::vector<std::string> text;
    std::vector<char *> ptrs;
    std::vector<int32_t> sizes;
};

void name_rows(names *out, int32_t n)
{
    for (int32_t i = 0; i < n; i++)
        out->text.push_back("r" + std::to_string(i));
    for (std::string &s : out->text) {
        out->ptrs.push_back(&s[0]);
        out->sizes.push_back((int32_t)s.size() + 1);
    }
}

// A stage's state: what the row set up, and what a try takes and gives
// back. Everything with a destructor is made before the tries.
struct sweep_case {
    sweep_row row;
    test_engine *te;
    exact_rows rows;
    names row_names;
    std::vector<int32_t> triangle;
    band_walk walk;
    nearest_walk nearest = {};
    cluster_state clusters = {};
    // The order and the rows in it, held here: a failure jumps past the
    // stage's locals.
    std::vector<int32_t> order;
    std::vector<char *> ordered_rows;
    held_block order_work = {};
    matrix_writer writer;
    FILE *null;
    // The take: what was sent, and the blocks handed for filling.
    encoding_header sent_header;
    std::vector<std::vector<char>> sent;
    encoding_block blocks[ENCODING_BLOCKS];
    // The input.
    std::string bytes, path, out_path;
    int fd, saved_stdin;
    fasta_reader reader;
    alignment aln;
    qm_tuning tuning;
    call_guard guard;
    mem_account account;
    std::vector<const char *> argv;
};

sweep_case *as_case(void *c)
{
    return (sweep_case *)c;
}

void set_encoding_knobs(sweep_case *c)
{
    c->te->tuning.chunk_stripes = c->row.chunk_stripes;
    c->te->tuning.slab_sets = c->row.slab_sets;
    c->te->tuning.sparse_limit = c->row.sparse_limit;
    c->te->tuning.folding = c->row.folding;
    c->te->tuning.band_rows = c->row.stage == BANDS ? 40 : 0;
}

void encode_rows(sweep_case *c)
{
    encode_columns(&c->te->enc, c->rows.n, c->rows.len, c->rows.ptrs.data(), c->row.threads, c->row.rule);
}

void free_engine_parts(void *v)
{
    sweep_case *c = as_case(v);
    free_band_walk(&c->walk);
    free_nearest_walk(&c->nearest);
    free_clusters(&c->clusters);
    free_matrix_writer(&c->writer);
    free_encoding(&c->te->enc);
    release_block(&c->te->account, &c->order_work);
    c->te->enc.ordered = false;
}

void reset_engine(void *v)
{
    sweep_case *c = as_case(v);
    qm_default_tuning(&c->te->tuning);
    if (c->null)
        fclose(c->null);
    c->null = nullptr;
}

// The encoding and the count of its triangle.
void begin_encode(void *v)
{
    set_encoding_knobs(as_case(v));
}

void encode_and_count(void *v)
{
    sweep_case *c = as_case(v);
    encode_rows(c);
    count_encoded(&c->te->enc, c->triangle.data(), c->row.threads);
}

// The encoding, then the count and write band by band.
void begin_bands(void *v)
{
    sweep_case *c = as_case(v);
    set_encoding_knobs(c);
    init_band_walk(&c->walk, &c->te->enc);
    init_nearest_walk(&c->nearest, &c->te->enc);
    init_clusters(&c->clusters, &c->te->enc);
    c->null = fopen("/dev/null", "w");
}

void encode_and_save_in_bands(void *v)
{
    sweep_case *c = as_case(v);
    encode_rows(c);
    if (c->row.ordered) {
        c->order.assign((size_t)c->rows.n, 0);
        similarity_order(&c->te->enc, c->order.data(), &c->order_work, c->row.threads);
        release_block(&c->te->account, &c->order_work);
        c->ordered_rows.clear();
        for (int32_t r : c->order)
            c->ordered_rows.push_back(c->rows.ptrs[r]);
        encode_columns(&c->te->enc, c->rows.n, c->rows.len, c->ordered_rows.data(), c->row.threads,
                       c->row.rule);
        c->te->enc.ordered = true;
        c->nearest.order = c->order.data();
        c->clusters.order = c->order.data();
    }
    static const uint32_t thresholds[] = {0, 5, 40};
    if (c->row.layout == NEAREST_ROWS)
        count_and_save_nearest(&c->nearest, c->null, 3, UINT32_MAX, c->rows.n, c->row_names.sizes.data(),
                               c->row_names.ptrs.data(), c->row.threads);
    else if (c->row.layout == layout_clusters)
        count_and_save_clusters(&c->clusters, c->null, thresholds, 3, c->rows.n, c->row_names.sizes.data(),
                                c->row_names.ptrs.data(), c->row.threads);
    else
        count_and_save_in_bands(&c->walk, c->null, c->row.layout, 5, c->rows.n, c->row_names.sizes.data(),
                                c->row_names.ptrs.data(), c->row.threads);
}

// The take lets go of the encoding held first: one of other knobs.
void begin_take(void *v)
{
    sweep_case *c = as_case(v);
    encode_columns(&c->te->enc, c->rows.n, c->rows.len, c->rows.ptrs.data(), 2, COUNT_ACGT);
}

void take_sent(void *v)
{
    sweep_case *c = as_case(v);
    take_encoding(&c->te->enc, &c->sent_header, c->blocks);
    for (int32_t k = 0; k < ENCODING_BLOCKS; k++)
        if (c->blocks[k].bytes == (int64_t)c->sent[(size_t)k].size() && c->blocks[k].bytes)
            memcpy(c->blocks[k].data, c->sent[(size_t)k].data(), (size_t)c->blocks[k].bytes);
}

void prepare_take(sweep_case *c)
{
    set_encoding_knobs(c);
    encode_rows(c);
    c->te->tuning.sparse_limit = -1;
    export_encoding(&c->te->enc, &c->sent_header, c->blocks);
    for (const encoding_block &b : c->blocks)
        c->sent.emplace_back((const char *)b.data, (const char *)b.data + b.bytes);
    free_encoding(&c->te->enc);
}

// A small triangle written whole; names the layouts must quote.
const int32_t small_triangle[] = {1, 2, 3};
const int32_t small_sizes[] = {2, 4, 2};
char *const small_names[] = {(char *)"a", (char *)"b,\"", (char *)"c"};

void begin_write(void *v)
{
    sweep_case *c = as_case(v);
    init_matrix_writer(&c->writer, &c->te->account, &c->te->tuning, nullptr);
    c->null = fopen("/dev/null", "w");
}

void write_small_triangle(void *v)
{
    sweep_case *c = as_case(v);
    if (c->row.layout == layout_phylip)
        save_phylip_matrix(&c->writer, c->null, 3, small_sizes, small_names, small_triangle, c->row.threads);
    else
        save_distance_matrix(&c->writer, c->null, c->row.layout, 2, 3, small_sizes, small_names,
                             small_triangle, c->row.threads);
}

// Standard input as a pipe already holding the whole input.
void pipe_to_stdin(sweep_case *c)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], c->bytes.data(), c->bytes.size()), (ssize_t)c->bytes.size());
    close(ends[1]);
    c->saved_stdin = dup(STDIN_FILENO);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
}

void restore_stdin(sweep_case *c)
{
    if (c->saved_stdin < 0)
        return;
    dup2(c->saved_stdin, STDIN_FILENO);
    close(c->saved_stdin);
    c->saved_stdin = -1;
}

// The command's reader and alignment, on its account; headers of a whole
// input are found in parallel whatever its size.
void begin_command_load(void *v)
{
    sweep_case *c = as_case(v);
    qm_default_tuning(&run_tuning);
    run_tuning.min_indexed_bytes = 0;
    run_tuning.row_store = c->row.stored;
    run_tuning.window_bytes = c->row.window;
    init_reader(&run_reader, &run_tuning, &run_account);
    init_alignment(&run_alignment, &run_account);
    if (c->row.form == PIPE)
        pipe_to_stdin(c);
}

void command_load(void *v)
{
    sweep_case *c = as_case(v);
    if (c->row.form == PIECES) {
        reader_start(&run_reader, &run_alignment);
        for (size_t at = 0; at < c->bytes.size(); at += 4096)
            reader_feed(&run_reader, c->bytes.data() + at,
                        (int64_t)std::min((size_t)4096, c->bytes.size() - at));
        reader_finish(&run_reader);
    } else {
        open_alignment_path(&run_reader, c->row.form == PIPE ? nullptr : c->path.c_str());
        read_alignment(&run_reader, &run_alignment, c->row.threads);
    }
    if (!c->row.stored)
        return;
    row_view view = view_of(&run_alignment);
    encode_view(&c->te->enc, &view, c->row.threads, COUNT_ALL);
    release_rows(&run_alignment);
}

void release_command_load(void *v)
{
    free_encoding(&as_case(v)->te->enc);
    free_reader(&run_reader);
    free_alignment(&run_alignment);
}

void end_command_load(void *v)
{
    restore_stdin(as_case(v));
    qm_default_tuning(&run_tuning);
}

// A load of its own guard, account and settings.
void begin_own_load(void *v)
{
    sweep_case *c = as_case(v);
    c->guard = {};
    qm_default_tuning(&c->tuning);
    c->tuning.min_indexed_bytes = 0;
    c->tuning.row_store = c->row.stored;
    init_reader(&c->reader, &c->tuning, &c->account);
    init_alignment(&c->aln, &c->account);
    if (c->row.form == DESCRIPTOR)
        c->fd = open(c->path.c_str(), O_RDONLY);
}

void own_load(void *v)
{
    sweep_case *c = as_case(v);
    if (c->row.form == MAPPED_FILE)
        open_alignment_path(&c->reader, c->path.c_str());
    else if (c->row.form == DESCRIPTOR)
        open_alignment_fd(&c->reader, c->fd);
    else
        open_alignment_bytes(&c->reader, c->bytes.data(), (int64_t)c->bytes.size());
    read_alignment(&c->reader, &c->aln, c->row.threads);
}

void release_own_load(void *v)
{
    sweep_case *c = as_case(v);
    free_reader(&c->reader);
    free_alignment(&c->aln);
}

void end_own_load(void *v)
{
    sweep_case *c = as_case(v);
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
}

// The whole command in the child, its output to a file.
void begin_run(void *v)
{
    run_tuning.row_store = as_case(v)->row.stored;
}

void run_whole(void *v)
{
    sweep_case *c = as_case(v);
    run_program((int)c->argv.size() - 1, (char **)c->argv.data());
}

void release_run(void *)
{
    done_program();
}

class allocation_failures : public testing::TestWithParam<sweep_row>
{
};

// Where the input comes from; the random rows are the same in every
// child that reruns the row.
void prepare_input(sweep_case *c)
{
    const sweep_row &r = c->row;
    if (r.text == TYPICAL_FILE) {
        c->path = TEST_DATA_DIR "/typical.fasta";
        return;
    }
    if (r.text == TWO_GZIP_MEMBERS) {
        c->path = TEST_DATA_DIR "/gz/two_members.fasta.gz";
        return;
    }
    c->bytes = text_of(r);
    ASSERT_LT(c->bytes.size(), (size_t)65536) << "a pipe holds it whole";
    c->path = sweep_path(std::string(r.name) + (r.gzip ? ".fasta.gz" : ".fasta"));
    write_file(c->path, c->bytes);
}

// A whole run of the command, in a child, on the command's account.
void sweep_command_run(failure_stage *s)
{
    s->guard = &run_guard;
    s->accounts[0] = &run_account;
    s->begin = begin_run;
    s->work = run_whole;
    s->release = release_run;
    s->end = nullptr;
    s->in_child = true;
    s->least_requests = 20;
}

TEST_P(allocation_failures, every_request_failing_leaves_nothing_held)
{
    const sweep_row &r = GetParam();
    sweep_case c;
    c.row = r;
    c.te = new_test_engine();
    c.null = nullptr;
    c.fd = c.saved_stdin = -1;
    memset(&c.walk, 0, sizeof c.walk);
    init_matrix_writer(&c.writer, &c.te->account, &c.te->tuning, nullptr);
    c.account = new_account(&c.guard);
    failure_stage s = {r.name,
                       &c.te->guard,
                       {&c.te->account, nullptr},
                       &c,
                       nullptr,
                       nullptr,
                       free_engine_parts,
                       reset_engine,
                       0,
                       -1,
                       nullptr,
                       false};
    std::mt19937_64 rng(5);
    static const int32_t take_codes[] = {11, 10}, write_codes[] = {10};
    switch (r.stage) {
    case ENCODE_AND_COUNT:
        c.rows = copy_rows(random_rows({"", 40, 3000, 0.01, -1, 0}, rng));
        c.triangle.resize((size_t)triangle_size(c.rows.n));
        s.begin = begin_encode;
        s.work = encode_and_count;
        // The work arrays (and the rule's), the planes (and patches) and the
        // sweep.
        s.least_requests = r.rule == COUNT_ALL && r.sparse_limit >= 0 ? 5 : 3;
        break;
    case BANDS:
        c.rows = copy_rows(random_rows({"", 90, 2000, 0.01, 2, 9}, rng));
        name_rows(&c.row_names, c.rows.n);
        s.begin = begin_bands;
        s.work = encode_and_save_in_bands;
        s.least_requests = r.folding > 0 ? 11 : 6;
        break;
    case TAKE:
        c.rows = copy_rows(random_rows({"", 70, 2000, 0.01, 3, 0}, rng));
        prepare_take(&c);
        s.begin = begin_take;
        s.work = take_sent;
        // The planes, then the patch arrays.
        s.least_requests = s.most_requests = 2;
        s.codes = take_codes;
        break;
    case WRITE:
        s.begin = begin_write;
        s.work = write_small_triangle;
        // One block: the triangle is small.
        s.least_requests = s.most_requests = 1;
        s.codes = write_codes;
        break;
    case COMMAND_LOAD:
        prepare_input(&c);
        // The encoding of stored rows fails into the command's guard too.
        c.te->account.guard = &run_guard;
        s.guard = &run_guard;
        s.accounts[0] = &run_account;
        s.accounts[1] = r.stored ? &c.te->account : nullptr;
        s.begin = begin_command_load;
        s.work = command_load;
        s.release = release_command_load;
        s.end = end_command_load;
        s.least_requests = r.stored ? 11 : 6;
        break;
    case OWN_LOAD:
        prepare_input(&c);
        s.guard = &c.guard;
        s.accounts[0] = &c.account;
        s.begin = begin_own_load;
        s.work = own_load;
        s.release = release_own_load;
        s.end = end_own_load;
        s.least_requests = 4;
        break;
    case WHOLE_RUN:
        prepare_input(&c);
        c.out_path = sweep_path(std::string(r.name) + ".phylip");
        c.argv = {"quillmere", "-in", c.path.c_str(), "-out", c.out_path.c_str(), "-n-threads", "2", nullptr};
        sweep_command_run(&s);
        break;
    case REFERENCE_RUN:
        prepare_input(&c);
        c.out_path = sweep_path(std::string(r.name) + ".out");
        c.argv = {"quillmere",
                  "-in",
                  c.path.c_str(),
                  "-ref",
                  c.path.c_str(),
                  "-format",
                  r.layout == layout_tsv ? "tsv" : "pairs",
                  "-out",
                  c.out_path.c_str(),
                  "-n-threads",
                  "2",
                  nullptr};
        sweep_command_run(&s);
        break;
    }
    sweep_failures(&s);
    free_engine_parts(&c);
    reset_engine(&c);
    EXPECT_EQ(c.te->account.held, 0);
    if (!c.bytes.empty())
        unlink(c.path.c_str());
    if (!c.out_path.empty())
        unlink(c.out_path.c_str());
    delete c.te;
}

INSTANTIATE_TEST_SUITE_P(stages, allocation_failures, testing::ValuesIn(sweep_rows()),
                         [](const testing::TestParamInfo<sweep_row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
