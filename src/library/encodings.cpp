// Encodings of the public interface, their counts and the writers: the
// engine's, the bands' and the writer's calls, each guarded, every block
// on the encoding's own account (or, for a triangle written alone, on an
// account of the call's).
#include <omp.h>

#include <cstdlib>

#include "alignment/row_view.h"
#include "base/tuning.h"
#include "distance/banded_matrix.h"
#include "distance/difference_count.h"
#include "distance/phylip_writer.h"
#include "library/public_call.h"
#include "library/public_objects.h"

// The encoding starts without progress hooks; qm_encoding_watch can set them later.
static qm_encoding *new_encoding(const qm_tuning *tuning, qm_error *error)
{
    qm_encoding *e = (qm_encoding *)new_object(sizeof(qm_encoding), tuning, error);
    if (!e)
        return nullptr;
    init_encoding(&e->enc, &e->base.account, &e->base.tuning, nullptr);
    return e;
}

static qm_encoding *failed(qm_encoding *e, qm_error *error)
{
    // The engine's blocks go back before the object that holds their account is dropped.
    free_encoding(&e->enc);
    drop_failed_object(&e->base, error);
    return nullptr;
}

// False when the encoding failed; the guard then holds why. references
// null: the pairs of the queries.
static bool guarded_encode(qm_encoding *e, const alignment *queries, const alignment *references,
                           qm_rule rule, int32_t threads)
{
    if (setjmp(e->base.guard.jump))
        return false;
    // Checked inside the guard, as fail_call leaves by the jump, and before the view is made,
    // since the two sets are compared column by column.
    if (references && queries->aln_len != references->aln_len)
        fail_call(&e->base.guard, 1,
                  "Queries of length %lld and references of length %lld can't be compared\n",
                  (long long)queries->aln_len, (long long)references->aln_len);
    row_view view = references ? view_of_pair(queries, references) : view_of(queries);
    // Both numbers are kept for the later calls: rows bounds the bands, and queries equal to rows
    // is read as an encoding without references.
    e->rows = view.n;
    e->queries = view.split;
    encode_view(&e->enc, &view, threads, (count_rule)rule);
    return true;
}

static qm_encoding *encode(const alignment *queries, const alignment *references, qm_rule rule, int threads,
                           const qm_tuning *tuning, qm_error *error)
{
    qm_encoding *e = new_encoding(tuning, error);
    if (!e)
        return nullptr;
    // From here a failure frees the whole encoding, while a later count's failure keeps it.
    if (!guarded_encode(e, queries, references, rule, team_of(threads)))
        return failed(e, error);
    // The tuning's failing request belongs to the encoding alone.
    e->base.account.fail_countdown = -1;
    return e;
}

qm_encoding *qm_encode(const qm_alignment *alignment, qm_rule rule, int threads, const qm_tuning *tuning,
                       qm_error *error)
{
    return encode(&alignment->rows, nullptr, rule, threads, tuning, error);
}

qm_encoding *qm_encode_pair(const qm_alignment *queries, const qm_alignment *references, qm_rule rule,
                            int threads, const qm_tuning *tuning, qm_error *error)
{
    return encode(&queries->rows, &references->rows, rule, threads, tuning, error);
}

int32_t qm_encoding_rows(const qm_encoding *encoding)
{
    return encoding->rows;
}

int32_t qm_encoding_queries(const qm_encoding *encoding)
{
    return encoding->queries;
}

void qm_encoding_watch(qm_encoding *encoding, const qm_progress *progress)
{
    encoding->watched = progress != nullptr;
    // The hooks are copied, so the caller's struct need not outlive this call; the engine gets the
    // address of the copy, which lives as long as the encoding.
    encoding->hooks = progress ? *progress : qm_progress{};
    encoding->enc.progress = progress ? &encoding->hooks : nullptr;
}

int64_t qm_encoding_free(qm_encoding *encoding)
{
    if (!encoding)
        return 0;
    free_encoding(&encoding->enc);
    return release_object(&encoding->base);
}

// A count's failure: what the count took is released, the encoding kept.
static int failed_count(qm_encoding *e, qm_error *error)
{
    // Released before the subtraction below, so that the difference shows only what is still held
    // beyond the count's start.
    end_band_count(&e->enc);
    int code = e->base.guard.code;
    hand_on_failure(&e->base.guard, e->base.account.held - e->held_before, error);
    return code;
}

int qm_count_triangle(qm_encoding *encoding, int32_t *triangle, int threads, qm_error *error)
{
    qm_encoding *e = encoding;
    // Kept in the object, where failed_count finds it after a jump.
    e->held_before = e->base.account.held;
    if (setjmp(e->base.guard.jump))
        return failed_count(e, error);
    count_encoded(&e->enc, triangle, team_of(threads));
    return 0;
}

int qm_count_band(qm_encoding *encoding, int64_t first_row, int64_t rows, int32_t *band, int threads,
                  qm_error *error)
{
    qm_encoding *e = encoding;
    e->held_before = e->base.account.held;
    if (setjmp(e->base.guard.jump))
        return failed_count(e, error);
    // An empty band is allowed, even right after the last row. Of 10 rows, 3 from row 8 would end
    // at 11 and are refused.
    if (first_row < 0 || rows < 0 || first_row + rows > e->rows)
        fail_call(&e->base.guard, 1, "Rows %lld to %lld are not rows of the encoding's %d\n",
                  (long long)first_row, (long long)(first_row + rows), e->rows);
    // Of any height: identical rows are counted apart.
    band_request want = {BAND_ALL, UINT32_MAX, 0, 0, nullptr, nullptr};
    int32_t team = team_of(threads);
    int64_t b0 = first_row, b1 = first_row + rows;
    // The count must be started before its tiles are numbered or counted, and each start is
    // matched by an end on both the good and the failing path.
    start_band_count(&e->enc, &want, team);
    int64_t tiles = band_tiles(&e->enc, &want, b0, b1);
    stop_watch watch = start_watch(e->enc.progress);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    // Threads write parts of the same band, and the loop's end waits for all of them before the
    // fills begin.
    for (int64_t t = 0; t < tiles; t++)
        if (!stop_now(&watch))
            count_band_part(&e->enc, &want, b0, b1, t, band);
    // After a stop the tiles are incomplete, so no fills are made from them.
    int64_t fills = watch.stopped ? 0 : band_fills(&e->enc, b0, b1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (int64_t t = 0; t < fills; t++)
        fill_band_part(&e->enc, &want, b0, b1, t, band);
    // Ended before the stop is reported, as fail_if_stopped may jump away. failed_count then ends
    // the count again, so end_band_count must bear being called twice.
    end_band_count(&e->enc);
    fail_if_stopped(&e->enc, &watch);
    return 0;
}

int qm_count_rectangle(qm_encoding *encoding, int32_t *out, int threads, qm_error *error)
{
    qm_encoding *e = encoding;
    e->held_before = e->base.account.held;
    if (setjmp(e->base.guard.jump))
        return failed_count(e, error);
    // Without references there are no columns for a rectangle, so the call is refused before
    // anything is written to out.
    if (e->queries == e->rows)
        fail_call(&e->base.guard, 1, "The encoding has no references to count the queries against\n");
    count_rectangle(&e->enc, e->queries, out, team_of(threads));
    return 0;
}

// A triangle's write: the writer's blocks on an account of the call.
struct triangle_write {
    // new_object is told only a size, so the base has to come first in the struct.
    object_base base;
    matrix_writer writer;
};

static bool guarded_write(triangle_write *c, FILE *stream, qm_layout layout, uint32_t max_dist,
                          const alignment *a, const int32_t *triangle, int32_t threads)
{
    // The jump returns here and not to qm_write_triangle, which can then free the writer in one
    // place for both outcomes.
    if (setjmp(c->base.guard.jump))
        return false;
    save_distance_matrix(&c->writer, stream, layout, max_dist, a->seq_count, a->name_sizes, a->names,
                         triangle, threads);
    return true;
}

int qm_write_triangle(FILE *stream, qm_layout layout, uint32_t max_dist, const qm_alignment *names,
                      const int32_t *triangle, int threads, const qm_tuning *tuning,
                      const qm_progress *progress, qm_error *error)
{
    triangle_write *c = (triangle_write *)new_object(sizeof(triangle_write), tuning, error);
    // The code comes from error where the caller gave one; without it, 10 stands for the failure.
    if (!c)
        return error ? error->code : 10;
    init_matrix_writer(&c->writer, &c->base.account, &c->base.tuning, progress);
    bool written = guarded_write(c, stream, layout, max_dist, &names->rows, triangle, team_of(threads));
    // Must come before either branch, since the writer's blocks are on the account inside c.
    free_matrix_writer(&c->writer);
    if (written) {
        free(c);
        return 0;
    }
    // Taken out now, because c is gone after the next call.
    int code = c->base.guard.code;
    drop_failed_object(&c->base, error);
    return code;
}

int qm_write_in_bands(FILE *stream, qm_layout layout, uint32_t max_dist, const qm_alignment *names,
                      qm_encoding *encoding, int threads, const qm_tuning *tuning,
                      const qm_progress *progress, qm_error *error)
{
    qm_encoding *e = encoding;
    // The encoding's own tuning is set aside for this call. The copy is made before setjmp and not
    // changed after it, so its value still holds after a jump.
    qm_tuning kept = e->base.tuning;
    // Changed in place, because the engine was given the address of this tuning when the encoding
    // was made. A null tuning leaves the encoding's own in force.
    if (tuning)
        e->base.tuning = *tuning;
    e->enc.progress = progress;
    e->held_before = e->base.account.held;
    // Set on each call, as the encoding had turned its countdown off with -1 once it was made.
    e->base.account.fail_countdown = e->base.tuning.fail_after;
    int code = 0;
    if (setjmp(e->base.guard.jump)) {
        // The walk is freed before failed_count measures what is still held. A refusal over the
        // number of names also comes here, before this call has begun a walk, so free_band_walk
        // must accept one that holds nothing.
        free_band_walk(&e->walk);
        code = failed_count(e, error);
    } else {
        const alignment *a = &names->rows;
        // Names are matched to rows by position, so the numbers must agree; for a pair encoding,
        // rows includes the references.
        if (a->seq_count != e->rows)
            fail_call(&e->base.guard, 1, "%d names can't name the %d rows of the encoding\n", a->seq_count,
                      e->rows);
        init_band_walk(&e->walk, &e->enc);
        count_and_save_in_bands(&e->walk, stream, layout, max_dist, a->seq_count, a->name_sizes, a->names,
                                team_of(threads));
        free_band_walk(&e->walk);
    }
    // Both paths meet here, so the encoding gets back its disabled countdown, its own watch and
    // its own tuning even after a failed write.
    e->base.account.fail_countdown = -1;
    e->enc.progress = e->watched ? &e->hooks : nullptr;
    e->base.tuning = kept;
    return code;
}
