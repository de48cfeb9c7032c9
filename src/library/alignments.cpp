// Alignments of the public interface: the reader's and the store's calls,
// each load guarded, the alignment counted on its own account.
#include <cstdlib>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/tuning.h"
#include "library/public_call.h"
#include "library/public_objects.h"

// Null when the object could not be made; there is then nothing for the caller to free.
static qm_alignment *new_alignment(const qm_tuning *tuning, qm_error *error)
{
    qm_alignment *a = (qm_alignment *)new_object(sizeof(qm_alignment), tuning, error);
    if (!a)
        return nullptr;
    // Both parts are set up before any load begins, so failed can free them however far the load
    // got.
    init_alignment(&a->rows, &a->base.account);
    init_reader(&a->reader, &a->base.tuning, &a->base.account);
    return a;
}

static qm_alignment *failed(qm_alignment *a, qm_error *error)
{
    // The parts give their blocks back to the account first, since the account lies in the object
    // dropped last.
    free_reader(&a->reader);
    free_alignment(&a->rows);
    drop_failed_object(&a->base, error);
    return nullptr;
}

// The tuning's failing request belongs to the load alone.
static qm_alignment *loaded(qm_alignment *a)
{
    // Only the rows are needed after a load, so the reader's memory goes now rather than with the
    // alignment.
    free_reader(&a->reader);
    a->base.account.fail_countdown = -1;
    return a;
}

// Where a load reads from: one of the public calls' sources.
struct load_source {
    // Only the fields of the kind in use are read; the public calls fill the others with null, 0
    // or -1.
    enum { PATH, FD, BYTES, ROWS } kind;
    const char *path;
    int fd;
    const char *bytes;
    int64_t size;
    int32_t n;
    const char *const *names;
    const char *const *rows;
};

// False when the load failed; the guard then holds why.
static bool guarded_load(qm_alignment *a, const load_source *from, int32_t threads)
{
    // A failure deeper in the load jumps back here, so this frame must still be live while the
    // load runs. That is why the guarded part is a function of its own with a plain result.
    if (setjmp(a->base.guard.jump))
        return false;
    // Rows already in memory need no reader, and the thread count plays no part.
    if (from->kind == load_source::ROWS) {
        build_alignment(&a->rows, from->n, from->names, from->rows);
        return true;
    }
    if (from->kind == load_source::PATH)
        open_alignment_path(&a->reader, from->path);
    else if (from->kind == load_source::FD)
        open_alignment_fd(&a->reader, from->fd);
    else
        open_alignment_bytes(&a->reader, from->bytes, from->size);
    // The source must be opened first; from here on the three kinds are read alike.
    read_alignment(&a->reader, &a->rows, threads);
    return true;
}

static qm_alignment *load(const load_source *from, int threads, const qm_tuning *tuning, qm_error *error)
{
    qm_alignment *a = new_alignment(tuning, error);
    if (!a)
        return nullptr;
    // A failed load never hands out a half-built alignment: the object is dropped and the caller
    // gets null.
    if (!guarded_load(a, from, team_of(threads)))
        return failed(a, error);
    return loaded(a);
}

qm_alignment *qm_load_path(const char *path, int threads, const qm_tuning *tuning, qm_error *error)
{
    load_source from = {load_source::PATH, path, -1, nullptr, 0, 0, nullptr, nullptr};
    return load(&from, threads, tuning, error);
}

qm_alignment *qm_load_fd(int fd, int threads, const qm_tuning *tuning, qm_error *error)
{
    load_source from = {load_source::FD, nullptr, fd, nullptr, 0, 0, nullptr, nullptr};
    return load(&from, threads, tuning, error);
}

qm_alignment *qm_load_bytes(const void *bytes, size_t size, int threads, const qm_tuning *tuning,
                            qm_error *error)
{
    // The bytes are passed on by pointer, so they have to stay in place until the load returns.
    load_source from = {load_source::BYTES, nullptr, -1,      (const char *)bytes,
                        (int64_t)size,      0,       nullptr, nullptr};
    return load(&from, threads, tuning, error);
}

qm_alignment *qm_alignment_from_rows(int32_t n, const char *const *names, const char *const *rows,
                                     const qm_tuning *tuning, qm_error *error)
{
    // One thread is named only because load asks for a number; this source doesn't use it.
    load_source from = {load_source::ROWS, nullptr, -1, nullptr, 0, n, names, rows};
    return load(&from, 1, tuning, error);
}

static bool guarded_naming(qm_alignment *a)
{
    if (setjmp(a->base.guard.jump))
        return false;
    name_by_first_words(&a->rows);
    return true;
}

int qm_alignment_name_by_words(qm_alignment *alignment, qm_error *error)
{
    // Unlike a failed load, a failed naming leaves the alignment with the caller, who still has to
    // free it.
    if (guarded_naming(alignment))
        return 0;
    // Read before the failure is handed on, so the result doesn't depend on what that does to the
    // guard.
    int code = alignment->base.guard.code;
    hand_on_failure(&alignment->base.guard, 0, error);
    return code;
}

int32_t qm_alignment_count(const qm_alignment *alignment)
{
    return alignment->rows.seq_count;
}

int64_t qm_alignment_length(const qm_alignment *alignment)
{
    return alignment->rows.aln_len;
}

const char *qm_alignment_name(const qm_alignment *alignment, int32_t i)
{
    // A negative index or one past the last gives null. The name belongs to the alignment and must
    // not be used after it is freed.
    return i >= 0 && i < alignment->rows.seq_count ? alignment->rows.names[i] : nullptr;
}

int64_t qm_alignment_free(qm_alignment *alignment)
{
    if (!alignment)
        return 0;
    // After a good load the reader has been freed once already, so free_reader has to bear a
    // second call.
    free_reader(&alignment->reader);
    free_alignment(&alignment->rows);
    return release_object(&alignment->base);
}
