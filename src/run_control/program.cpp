/*
 * Runs the whole command: it takes the options, opens the output, loads the alignment and any
 * reference, encodes their rows, counts the differences and writes the result. The stages hand
 * their work on through the globals below, so each needs the ones before it to have run: encoding
 * reads the loaded rows, and counting reads the encoding. run_program gives the full order.
 * Refusals print a message and call exit, which reaches done_program through atexit; that one
 * function frees what the stages left, however far the run got.
 */
#include "run_control/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/row_view.h"
#include "base/memory.h"
#include "base/tuning.h"
#include "distance/banded_matrix.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "distance/row_order.h"
#include "distance/table_text.h"
#include "run_control/options.h"
#include "run_control/output_file.h"
#include "run_control/progress.h"

run_settings command_settings = default_settings();
call_guard run_guard;
// Memory taken through this account has to be given back with the size it was taken with:
// done_program reports a held count other than zero.
mem_account run_account = {0, -1, &run_guard};
qm_tuning run_tuning = DEFAULT_TUNING;
fasta_reader run_reader;
alignment run_alignment;
alignment run_references;
encoding run_encoding = {{}, {}, &run_account, &run_tuning, nullptr, false};
// count_and_save sets up just one of the band walk, nearest walk, clusters or triangle in a call,
// but done_program frees all of them, so each has to be fit to free while unused.
band_walk run_walk;
nearest_walk run_nearest;
cluster_state run_clusters;
// Null until save_clusters fills it. The count is also what gives the size to free, so the two
// change together.
uint32_t *run_thresholds = nullptr;
int32_t run_threshold_count = 0;
matrix_writer run_writer;
site_index run_sites;
int32_t *run_triangle = nullptr;
size_t run_triangle_bytes = 0;
// Where the rows are counted in another order: each encoded row's input
// row, and the view of the rows in that order.
int32_t *run_order = nullptr;
// The first block holds the array run_order points into and the arrays of the ordered view, so it
// stays until the end of the run. The second is working space for finding the order and is
// released straight after.
held_block run_order_block;
held_block run_order_work;

// Ends the run with the message and exit code stored in the guard. Both are used or copied before
// release_failure is handed the guard, and exit then runs the usual cleanup.
void end_failed_run()
{
    fputs(run_guard.message, stderr);
    int code = run_guard.code;
    release_failure(&run_guard);
    exit(code);
}

// Null when no output is open, stdout when no path was given, otherwise a stream that has to be
// closed. done_program tells the three cases apart by these values.
FILE *out_stream = nullptr;
char *line_buf = nullptr;
char *start_dir = nullptr;
int32_t start_dir_size = 0;
time_t start_time = 0;
int memory_report_fd = STDERR_FILENO;

// Nothing can be read or told without arguments and the three standard streams, so a missing one
// ends the run with code 2.
void check_console(int argc)
{
    if (argc > 0 && stdin && stdout && stderr)
        return;
    fprintf(stderr, "No console found\n");
    exit(2);
}

// A closed standard descriptor would be taken by the next file opened, and
// the stage lines or the matrix would land in it. Each is held by a
// descriptor that fails as the closed one would: reading standard input
// and writing the other two are errors.
void reserve_standard_descriptors()
{
    // Going upwards matters: open takes the lowest free descriptor, so with 0 already held and 1
    // closed it returns 1 itself and no dup2 is needed. An fcntl error other than EBADF does not
    // mean a closed descriptor and is passed over.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        // A descriptor that landed elsewhere is moved to fd and its first number closed. If
        // /dev/null cannot be opened, the standard descriptor stays closed and the run goes on.
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

// Prepares the globals, the streams and the start folder. It has to run before the options are
// read or anything is loaded.
void init_program(int argc)
{
    init_reader(&run_reader, &run_tuning, &run_account);
    init_alignment(&run_alignment, &run_account);
    init_alignment(&run_references, &run_account);
    init_site_index(&run_sites, &run_account);
    // Registered only after the objects above are initialised, because the very next check can
    // exit and done_program then frees them.
    atexit(done_program);
    check_console(argc);
    // Comes before the program opens files of its own, which could otherwise be given number 0, 1
    // or 2.
    reserve_standard_descriptors();
    start_time = time(nullptr);
    setbuf(stderr, nullptr);
    // A file size limit is then a write error, told as one, instead of a
    // silent end that leaves the new output file behind.
    signal(SIGXFSZ, SIG_IGN);
    progress_init(&run_progress);
    // The hooks are taken once run_progress is initialised, and before any encoding uses them.
    run_encoding.progress = progress_hooks(&run_progress);
    line_buf = (char *)mem_alloc(&run_account, LINE_BUF_SIZE);
    // line_buf serves as scratch space here. A folder whose path does not fit in LINE_BUF_SIZE
    // bytes fails like any other getcwd error and exits with code 3.
    if (!getcwd(line_buf, LINE_BUF_SIZE)) {
        fprintf(stderr, "Can't get current directory\n");
        exit(3);
    }
    // The size counts the ending zero: "/tmp" gives 5. done_program frees start_dir with this same
    // number.
    start_dir_size = (int32_t)strlen(line_buf) + 1;
    start_dir = (char *)mem_alloc(&run_account, start_dir_size);
    memcpy(start_dir, line_buf, start_dir_size);
}

void print_banner()
{
    fprintf(stderr, "quillmere " QUILLMERE_VERSION "\n");
    fprintf(stderr, "Pairwise differences of a FASTA alignment as a PHYLIP distance matrix\n");
}

// An inode number is unique only within its device, so both are compared. This also finds one file
// behind two spellings, a hard link or a symbolic link, which comparing paths would miss.
static bool same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// A name in a message, its control bytes escaped: a carriage return in it
// would overwrite the line it is told in.
void print_named(const char *format, const char *name)
{
    // The format must hold exactly one %s. Where shown_name gives null the name is printed as it
    // is, and free accepts that null.
    char *shown = shown_name(name);
    fprintf(stderr, format, shown ? shown : name);
    free(shown);
}

void print_two_named(const char *format, const char *first, const char *second)
{
    char *shown_first = shown_name(first), *shown_second = shown_name(second);
    fprintf(stderr, format, shown_first ? shown_first : first, shown_second ? shown_second : second);
    free(shown_first);
    free(shown_second);
}

static void refuse_same_file(const char *format, const char *shown)
{
    print_named(format, shown);
    exit(1);
}

// The matrix would replace an alignment it is computed from: the input at
// in_path (null: standard input), told with `format`.
static void refuse_output_over(const char *in_path, const char *format)
{
    struct stat out_st, in_st;
    // An input that cannot be examined is not refused here; this check is only about two names for
    // one file.
    if (in_path ? stat(in_path, &in_st) != 0 : fstat(STDIN_FILENO, &in_st) != 0)
        return;
    if (command_settings.out_path) {
        // An output path that does not exist yet fails stat and so cannot be the input. A named
        // output is compared whatever its type, unlike standard output below.
        if (stat(command_settings.out_path, &out_st) == 0 && same_file(&out_st, &in_st))
            refuse_same_file(format, command_settings.out_path);
        return;
    }
    // A terminal may well be both; only a file can be overwritten.
    if (fstat(STDOUT_FILENO, &out_st) == 0 && S_ISREG(out_st.st_mode) && same_file(&out_st, &in_st))
        refuse_same_file(format, in_path ? in_path : "-");
}

// Sets out_stream or ends the run with code 1. Both comparisons come before the output is opened,
// as they look at what the paths hold now.
void open_output()
{
    // A null in_path means standard input, so a redirected input file is compared too.
    refuse_output_over(command_settings.in_path, "Input and output are the same file \"%s\"\n");
    if (command_settings.ref_given)
        refuse_output_over(command_settings.ref_path, "Reference and output are the same file \"%s\"\n");
    if (!command_settings.out_path) {
        out_stream = stdout;
        return;
    }
    output_refusal refusal;
    out_stream = open_output_file(command_settings.out_path, &refusal);
    if (out_stream)
        return;
    const char *path = command_settings.out_path;
    if (refusal == OUTPUT_NAME_EMPTY)
        fprintf(stderr, "Can't create output file \"\": the name is empty\n");
    else if (refusal == OUTPUT_LINK_LOOP)
        print_named("Can't create output file \"%s\": its symbolic links make a loop\n", path);
    else if (refusal == OUTPUT_NO_TEMPORARY)
        print_two_named("Can't create output file \"%s\": its folder takes no new files, nor does \"%s\"\n",
                        path, temporary_folder());
    else
        print_named("Can't create output file \"%s\"\n", path);
    // Zero for a refusal made before a failing call was noted, such as an empty name; no cause
    // line is printed then.
    print_cause(output_error());
    exit(1);
}

void print_cause(int error)
{
    if (error)
        fprintf(stderr, "  %s\n", strerror(error));
}

// The reason standard output failed, as the failing call left it.
static int stdout_error = 0;

// A full disk or a vanished output must not pass for a written matrix.
void finish_output()
{
    bool ok;
    if (out_stream == stdout) {
        // fflush reports only what was still buffered; ferror adds a write that failed earlier in
        // the run. Standard output is flushed but not closed.
        ok = fflush(out_stream) == 0 && !ferror(out_stream);
        stdout_error = ok ? 0 : errno;
    } else {
        // For a regular file this is also the step that puts the new file at the path. Until it
        // succeeds, an exit leaves the old file as it was, except where the new file is copied
        // into it.
        ok = close_output_file(out_stream);
        // The stream is closed even when close_output_file fails, so it is cleared here before the
        // refusal below exits; done_program would otherwise close it a second time.
        out_stream = nullptr;
    }
    if (ok)
        return;
    refuse_output_write();
}

// Tells that the result could not be written and exits with code 1. The kept path has to be
// printed before exit, since done_program frees it through discard_output_file.
void refuse_output_write()
{
    const char *kept = kept_output_path();
    if (kept)
        print_two_named("Can't write output file \"%s\"; the whole matrix is kept in \"%s\"\n",
                        command_settings.out_path, kept);
    else if (command_settings.out_path)
        print_named("Can't write output file \"%s\"\n", command_settings.out_path);
    else
        fprintf(stderr, "Can't write to standard output\n");
    print_cause(command_settings.out_path ? output_error() : stdout_error);
    exit(1);
}

// Once only: a run across MPI processes calls it before MPI ends, and the
// process's exit then calls it again.
static int32_t program_done = 0;

// Frees in any state: pointers may still be null and the objects unused. Pointers and sizes are
// reset together, as each mem_free needs the size of its own allocation.
void done_program()
{
    if (program_done)
        return;
    program_done = 1;
    // A stream still open here belongs to a run that ended before finish_output. It is closed
    // first, and discard_output_file then removes the unfinished new file.
    if (out_stream && out_stream != stdout) {
        fclose(out_stream);
        out_stream = nullptr;
    }
    discard_output_file();
    free_distance_triangle(&run_account, &run_triangle, &run_triangle_bytes);
    free_band_walk(&run_walk);
    free_nearest_walk(&run_nearest);
    free_clusters(&run_clusters);
    if (run_thresholds) {
        mem_free(&run_account, run_thresholds, (size_t)run_threshold_count * sizeof(uint32_t));
        run_thresholds = nullptr;
        run_threshold_count = 0;
    }
    free_matrix_writer(&run_writer);
    free_encoding(&run_encoding);
    release_block(&run_account, &run_order_work);
    release_block(&run_account, &run_order_block);
    run_order = nullptr;
    free_site_index(&run_sites);
    free_reader(&run_reader);
    free_alignment(&run_alignment);
    free_alignment(&run_references);
    if (start_dir) {
        mem_free(&run_account, start_dir, start_dir_size);
        start_dir = nullptr;
        start_dir_size = 0;
    }
    if (line_buf) {
        mem_free(&run_account, line_buf, LINE_BUF_SIZE);
        line_buf = nullptr;
    }
    // Has to follow every release above, or memory about to be freed would be told as a leak.
    // Below zero means more bytes were given back than taken.
    int64_t held = run_account.held;
    if (held > 0)
        dprintf(memory_report_fd, "Memory leak! %lld bytes leaked\n", (long long)held);
    else if (held < 0)
        dprintf(memory_report_fd, "Memory error: %lld bytes allocated on exit\n", (long long)held);
    fprintf(stderr, "Seconds elapsed: %d\n", (int32_t)(time(nullptr) - start_time));
}

// The input being loaded, as named on the command line (null: standard
// input), for what is said once it is read.
static const char *run_input_path = nullptr;

// Opens the input and tells where it comes from, without reading the sequences. Only the pointer
// to the path is kept, so the text must last until read_run_input has used it.
void open_run_input(const char *path)
{
    run_input_path = path;
    open_alignment_path(&run_reader, path);
    if (path)
        print_named("Loading alignment from \"%s\"\n", path);
    else
        fprintf(stderr, "Reading alignment\n");
    // Otherwise a user who forgot -in sees a program that seems to hang.
    if (!path && isatty(STDIN_FILENO))
        fprintf(stderr,
                "Reading the alignment from the terminal: end it with Ctrl-D, or see quillmere -help\n");
}

static void read_run_input(alignment *a, int32_t threads)
{
    read_alignment(&run_reader, a, threads);
    // The padding flag is known only once the data has been read, so the warning follows the load.
    const char *path = run_input_path;
    if (run_reader.zero_padded && path)
        print_named("Warning: zero bytes after the gzip data in alignment file \"%s\" ignored\n", path);
    else if (run_reader.zero_padded)
        fprintf(stderr, "Warning: zero bytes after the gzip data on standard input ignored\n");
    fprintf(stderr, " - %d sequences, length: %lld bp\n", a->seq_count, (long long)a->aln_len);
}

void read_run_alignment(int32_t threads)
{
    read_run_input(&run_alignment, threads);
}

// Loads the input and, if asked, cuts its names to their first words. Later checks for unfit names
// therefore see the names as they will be written.
void load_run_alignment(const char *path, int32_t threads)
{
    open_run_input(path);
    read_run_alignment(threads);
    if (command_settings.names_by_word)
        name_by_first_words(&run_alignment);
}

// Needs the input loaded before it, since both the length and the total number of sequences are
// checked against it.
void load_run_references(const char *path, int32_t threads)
{
    // What the input's load left in the reader goes first.
    free_reader(&run_reader);
    open_run_input(path);
    read_run_input(&run_references, threads);
    // Differences are counted column by column, so the two alignments must have the same number of
    // columns.
    if (run_references.aln_len != run_alignment.aln_len) {
        fprintf(stderr, "Error: the reference's sequences have length %lld, the alignment's %lld\n",
                (long long)run_references.aln_len, (long long)run_alignment.aln_len);
        exit(1);
    }
    // Both are rows of one encoding.
    int64_t total = (int64_t)run_alignment.seq_count + run_references.seq_count;
    // The sum is taken in 64 bits: 2,000,000,000 and 200,000,000 sequences each fit an int32_t,
    // but their total does not.
    if (total > run_tuning.max_seq_count) {
        fprintf(
            stderr,
            "The input and the reference together have more than %lld sequences, which is not supported\n",
            (long long)run_tuning.max_seq_count);
        exit(1);
    }
    if (command_settings.names_by_word)
        name_by_first_words(&run_references);
}

// Nearest sequences and clusters under a rule keep only pairs within a
// threshold, most of which lie within clades: the rows are encoded again
// in an order that keeps clades together, so that tiles of rows of two
// clades apart are passed by.
static bool orders_rows(int32_t n)
{
    // A negative min_ordered_rows turns ordering off. With 1000, an input of 1000 rows is ordered
    // and one of 999 is not. References and the site index keep the input order.
    bool walk = command_settings.nearest || command_settings.output_layout == layout_clusters;
    return walk && command_settings.rule != COUNT_ALL && !command_settings.ref_given &&
           !command_settings.sites && run_tuning.min_ordered_rows >= 0 && n >= run_tuning.min_ordered_rows;
}

// Encodes the rows a second time, in similarity order. The first encoding must be complete,
// because similarity_order works from it.
static void encode_in_order(int32_t threads, count_rule rule)
{
    const alignment *a = &run_alignment;
    int64_t n = a->seq_count;
    block_layout layout = {0};
    // layout_part only adds up offsets; the four arrays exist once take_block has made one
    // allocation for them all. They are then freed together by releasing that block.
    size_t at_order = layout_part(&layout, (size_t)n * sizeof(int32_t));
    size_t at_seqs = layout_part(&layout, (size_t)n * sizeof(const unsigned char *));
    size_t at_stored = layout_part(&layout, (size_t)n * sizeof(stored_row));
    size_t at_store = layout_part(&layout, sizeof(row_store));
    char *block = take_block(&run_account, &run_order_block, &layout);
    run_order = (int32_t *)(block + at_order);
    // Afterwards run_order[0] == 7 means that encoded row 0 is input row 7. The walks get this
    // array so that results can be told by input row.
    similarity_order(&run_encoding, run_order, &run_order_work, threads);
    release_block(&run_account, &run_order_work);
    row_view rows = view_in_order(a, run_order, (const unsigned char **)(block + at_seqs),
                                  (row_store *)(block + at_store), (stored_row *)(block + at_stored));
    encode_view(&run_encoding, &rows, threads, rule);
    // Set only after encode_view has replaced the first encoding, whose rows were in input order.
    run_encoding.ordered = true;
}

// The rows of the input, and of the reference after them, into one
// encoding; the site index reads them first where it is asked for.
void encode_run_alignment(int32_t threads, const encoding_share *share)
{
    fprintf(stderr, "Converting alignment to columns\n");
    bool pair = command_settings.ref_given;
    count_rule rule = (count_rule)command_settings.rule;
    if (pair) {
        // Queries come first and references after them: with 3 queries and 5 references, the
        // reference rows start at row 3.
        encode_references(&run_encoding, &run_alignment, &run_references, threads, rule);
    } else {
        row_view rows = view_of(&run_alignment);
        encode_view_part(&run_encoding, &rows, threads, rule, share);
    }
    // A caller that passes a share keeps the input order, whatever the settings say.
    if (!share && orders_rows(run_alignment.seq_count))
        encode_in_order(threads, rule);
    if (command_settings.sites) {
        row_view rows = pair ? view_of_pair(&run_alignment, &run_references) : view_of(&run_alignment);
        index_sites(&run_sites, &rows, command_settings.rule, threads);
    }
    // The last step, because ordering and the site index both read the rows again. The names and
    // counts are still used when the result is written.
    release_rows_on_team(&run_alignment, threads);
    release_rows_on_team(&run_references, threads);
}

// Null tells the writers that no positions were asked for. Otherwise encode_run_alignment has to
// have filled the index first.
const site_index *run_sites_asked()
{
    return command_settings.sites ? &run_sites : nullptr;
}

// Ends the run with code 1 at the first name the layout cannot hold. Callers check before saving
// starts, so a refused name leaves no partial result on standard output.
void refuse_unfit_names_of_run(int32_t layout)
{
    const alignment *a = &run_alignment;
    int32_t i = first_unfit_name(layout, a->seq_count, a->name_sizes, a->names);
    if (i < 0)
        return;
    write_unfit_name(stderr, layout, i, a->name_sizes, a->names);
    exit(1);
}

static void refuse_unfit_reference_names(int32_t layout)
{
    const alignment *r = &run_references;
    int32_t i = first_unfit_name(layout, r->seq_count, r->name_sizes, r->names);
    if (i < 0)
        return;
    write_unfit_reference_name(stderr, layout, i, r->name_sizes, r->names);
    exit(1);
}

// Queries and references are counted in bands of queries whatever their
// number: the rectangle has no triangle path.
static void count_and_save_references()
{
    const alignment *q = &run_alignment, *r = &run_references;
    int32_t layout = command_settings.output_layout;
    fprintf(stderr, "Computing distances\n");
    refuse_unfit_names_of_run(layout);
    refuse_unfit_reference_names(layout);
    fputs(layout_stage_line(layout), stderr);
    init_band_walk(&run_walk, &run_encoding);
    set_matrix_sites(&run_walk.writer, run_sites_asked());
    count_and_save_rectangle(&run_walk, out_stream, layout, command_settings.max_dist, q->seq_count,
                             q->name_sizes, q->names, r->seq_count, r->name_sizes, r->names,
                             command_settings.thread_count);
}

// Both keep only what they need of the bands: memory grows with n times
// the band height, whatever n is.
static void save_nearest()
{
    const alignment *a = &run_alignment, *r = &run_references;
    fprintf(stderr, "Computing distances\n");
    // The list is written as pairs whatever output_layout says, so the names are checked against
    // that layout.
    refuse_unfit_names_of_run(layout_pairs);
    if (command_settings.ref_given)
        refuse_unfit_reference_names(layout_pairs);
    fprintf(stderr, "Saving the nearest sequences as a list of pairs\n");
    init_nearest_walk(&run_nearest, &run_encoding);
    run_nearest.sites = run_sites_asked();
    // Null when the rows were encoded in input order, which is so for every run with references.
    run_nearest.order = run_order;
    if (command_settings.ref_given) {
        count_and_save_nearest_references(
            &run_nearest, out_stream, command_settings.nearest, command_settings.max_dist, a->seq_count,
            a->name_sizes, a->names, r->seq_count, r->name_sizes, r->names, command_settings.thread_count);
        return;
    }
    count_and_save_nearest(&run_nearest, out_stream, command_settings.nearest, command_settings.max_dist,
                           a->seq_count, a->name_sizes, a->names, command_settings.thread_count);
}

static void save_clusters()
{
    const alignment *a = &run_alignment;
    fprintf(stderr, "Computing distances\n");
    refuse_unfit_names_of_run(layout_clusters);
    fputs(layout_stage_line(layout_clusters), stderr);
    // Set before the allocation, as it gives its size: "5,10,25" has a count of 3 and takes 12
    // bytes.
    run_threshold_count = command_settings.max_dist_count;
    run_thresholds = (uint32_t *)mem_alloc(&run_account, (size_t)run_threshold_count * sizeof(uint32_t));
    // The count returned is not needed: the options already checked this text and counted its
    // items.
    parse_max_dist_list(command_settings.max_dist_list, run_thresholds, run_threshold_count);
    init_clusters(&run_clusters, &run_encoding);
    run_clusters.order = run_order;
    count_and_save_clusters(&run_clusters, out_stream, run_thresholds, run_threshold_count, a->seq_count,
                            a->name_sizes, a->names, command_settings.thread_count);
}

// Picks one way of counting from the settings. Nearest is tested before the reference because
// save_nearest handles a reference itself; the other way round, -nearest would be ignored with
// one.
void count_and_save()
{
    const alignment *a = &run_alignment;
    if (command_settings.nearest) {
        save_nearest();
        return;
    }
    if (command_settings.ref_given) {
        count_and_save_references();
        return;
    }
    if (command_settings.output_layout == layout_clusters) {
        save_clusters();
        return;
    }
    // Bands are written while they are counted, so names are checked before counting. The triangle
    // below is counted in full first, and its names are checked between counting and saving.
    if (counts_in_bands(&run_tuning, a->seq_count, command_settings.output_layout)) {
        fprintf(stderr, "Computing distances\n");
        refuse_unfit_names_of_run(command_settings.output_layout);
        fputs(layout_stage_line(command_settings.output_layout), stderr);
        init_band_walk(&run_walk, &run_encoding);
        set_matrix_sites(&run_walk.writer, run_sites_asked());
        count_and_save_in_bands(&run_walk, out_stream, command_settings.output_layout,
                                command_settings.max_dist, a->seq_count, a->name_sizes, a->names,
                                command_settings.thread_count);
    } else {
        // The size in bytes is kept beside the pointer for done_program, which frees the triangle
        // after it is saved or when the run ends early.
        run_triangle = alloc_distance_triangle(&run_account, a->seq_count, &run_triangle_bytes);
        fprintf(stderr, "Computing distances\n");
        count_differences(&run_encoding, run_triangle, command_settings.thread_count);
        refuse_unfit_names_of_run(command_settings.output_layout);
        fputs(layout_stage_line(command_settings.output_layout), stderr);
        init_matrix_writer(&run_writer, &run_account, &run_tuning, progress_hooks(&run_progress));
        set_matrix_sites(&run_writer, run_sites_asked());
        save_distance_matrix(&run_writer, out_stream, command_settings.output_layout,
                             command_settings.max_dist, a->seq_count, a->name_sizes, a->names, run_triangle,
                             command_settings.thread_count);
    }
}

void run_program(int argc, char **argv)
{
    GUARD_RUN();
    init_program(argc);
    print_banner();
    parse_command_line(argc, argv, &command_settings);
    // Opened before the load, so that an output that cannot be written is refused before time is
    // spent on reading and counting.
    open_output();
    load_run_alignment(command_settings.in_path, command_settings.thread_count);
    if (command_settings.ref_given)
        load_run_references(command_settings.ref_path, command_settings.thread_count);
    encode_run_alignment(command_settings.thread_count, nullptr);
    count_and_save();
    // Until this returns, the result may still be in a buffer or in the new file; a failure here
    // ends the run with code 1.
    finish_output();
}
