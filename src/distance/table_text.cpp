/*
 * Translates between layout numbers and their names, checks that sequence names fit a layout, and
 * writes the parts of a table that depend on names. A name that would break the table is found by
 * first_unfit_name and either told on a stream or turned into the failure text of a call. The
 * writing functions don't check again, so names have to pass that check first. Throughout,
 * name_sizes[i] is one more than the bytes of the name.
 */
#include "distance/table_text.h"

#include <cstdlib>
#include <cstring>

#include "distance/phylip_writer.h"

// The index is the layout number, both ways: "csv" gives 3 and 3 gives "csv". The order must
// therefore match the layout constants.
static const char *const layout_names[] = {"phylip", "phylip-lower", "tsv", "csv", "pairs", "clusters"};

int32_t layout_by_name(const char *name)
{
    for (int32_t k = 0; k < (int32_t)(sizeof layout_names / sizeof *layout_names); k++)
        if (strcmp(name, layout_names[k]) == 0)
            return k;
    return -1;
}

const char *layout_name(int32_t layout)
{
    int32_t count = (int32_t)(sizeof layout_names / sizeof *layout_names);
    return layout >= 0 && layout < count ? layout_names[layout] : nullptr;
}

const char *layout_stage_line(int32_t layout)
{
    switch (layout) {
    case layout_phylip_lower:
        return "Saving distances in PHYLIP lower-triangular format\n";
    case layout_tsv:
        return "Saving distances as a tab-separated table\n";
    case layout_csv:
        return "Saving distances as a comma-separated table\n";
    case layout_pairs:
        return "Saving distances as a list of pairs\n";
    case layout_clusters:
        return "Saving single-linkage clusters\n";
    // Takes plain PHYLIP and also any number without a case of its own.
    default:
        return "Saving distances in PHYLIP format\n";
    }
}

// A line end splits a row of any table; a tab splits a cell where tabs
// separate them. In csv a comma or a quote is quoted instead.
static bool unfit_byte(int32_t layout, char b)
{
    if (b == '\n' || b == '\r')
        return true;
    return b == '\t' && (layout == layout_tsv || layout == layout_pairs || layout == layout_clusters);
}

// For the PHYLIP layouts first_unfit_name returns -1 without reading a name.
static bool checks_names(int32_t layout)
{
    return layout == layout_tsv || layout == layout_csv || layout == layout_pairs ||
           layout == layout_clusters;
}

int32_t first_unfit_name(int32_t layout, int32_t n, const int32_t *name_sizes, char *const *names)
{
    if (!checks_names(layout))
        return -1;
    // The first unfit name ends the search, so only one is ever reported. An empty name has size 1
    // and passes.
    for (int32_t i = 0; i < n; i++)
        for (int32_t k = 0; k < name_sizes[i] - 1; k++)
            if (unfit_byte(layout, names[i][k]))
                return i;
    return -1;
}

static const char *unfit_bytes(int32_t layout)
{
    // unfit_byte lets a tab through in csv, so the message must not blame one there.
    return layout == layout_csv ? "a line end" : "a tab or a line end";
}

// `kind` tells which alignment the sequence is of.
static void write_unfit(FILE *stream, const char *kind, int32_t layout, int32_t i, const int32_t *name_sizes,
                        char *const *names)
{
    fprintf(stream, "%s %d \"", kind, i + 1);
    // A carriage return written raw would overwrite the line it is told in.
    char *shown = shown_bytes(names[i], (size_t)(name_sizes[i] - 1));
    // Without the readable copy the raw bytes are written, so that the message still names the
    // sequence; free accepts the null.
    if (shown)
        fputs(shown, stream);
    else
        fwrite(names[i], 1, (size_t)(name_sizes[i] - 1), stream);
    free(shown);
    fprintf(stream, "\" has %s in its name, which -format %s can't hold\n", unfit_bytes(layout),
            layout_names[layout]);
}

void write_unfit_name(FILE *stream, int32_t layout, int32_t i, const int32_t *name_sizes, char *const *names)
{
    write_unfit(stream, "Sequence", layout, i, name_sizes, names);
}

void write_unfit_reference_name(FILE *stream, int32_t layout, int32_t i, const int32_t *name_sizes,
                                char *const *names)
{
    write_unfit(stream, "Reference sequence", layout, i, name_sizes, names);
}

static void refuse_unfit(call_guard *guard, const char *kind, int32_t layout, int32_t n,
                         const int32_t *name_sizes, char *const *names)
{
    int32_t i = first_unfit_name(layout, n, name_sizes, names);
    if (i < 0)
        return;
    char *text = nullptr;
    size_t size = 0;
    FILE *message = open_memstream(&text, &size);
    if (message) {
        write_unfit(message, kind, layout, i, name_sizes, names);
        // open_memstream sets text and size only on a flush or close, so the stream is closed
        // before text is passed on. If it could not be opened, text stays null.
        fclose(message);
    }
    fail_call_owned(guard, 1, text);
}

void refuse_unfit_names(call_guard *guard, int32_t layout, int32_t n, const int32_t *name_sizes,
                        char *const *names)
{
    refuse_unfit(guard, "Sequence", layout, n, name_sizes, names);
}

void refuse_unfit_reference_names(call_guard *guard, int32_t layout, int32_t n, const int32_t *name_sizes,
                                  char *const *names)
{
    refuse_unfit(guard, "Reference sequence", layout, n, name_sizes, names);
}

// Line ends are not looked for, because first_unfit_name already refuses them in csv.
static bool csv_needs_quotes(const char *name, int32_t size)
{
    for (int32_t k = 0; k < size - 1; k++)
        if (name[k] == '"' || name[k] == ',')
            return true;
    return false;
}

// RFC 4180: a cell holding a comma or a quote is quoted, its quotes
// doubled.
char *copy_csv_name(char *out, const char *name, int32_t size)
{
    if (!csv_needs_quotes(name, size)) {
        memcpy(out, name, (size_t)(size - 1));
        return out + size - 1;
    }
    *out++ = '"';
    // Each quote takes two bytes, so `out` needs room for up to 2 * (size - 1) + 2: a"b, of size
    // 4, becomes "a""b", 6 bytes, and three quotes would take 8.
    for (int32_t k = 0; k < size - 1; k++) {
        if (name[k] == '"')
            *out++ = '"';
        *out++ = name[k];
    }
    *out++ = '"';
    // Points just past the last byte written; no terminator is added, so the caller can go on from
    // here.
    return out;
}

// PHYLIP layouts begin with the count; tables with a row of names after an
// empty corner cell; pairs with nothing.
void write_first_line(FILE *stream, int32_t layout, int32_t n, const int32_t *name_sizes, char *const *names)
{
    if (layout == layout_phylip || layout == layout_phylip_lower) {
        fprintf(stream, "    %d\n", n);
        return;
    }
    if (layout == layout_pairs)
        return;
    // The separator goes before each name, which leaves the corner cell empty: names A and B in
    // csv give ",A,B".
    for (int32_t i = 0; i < n; i++) {
        fputc(layout == layout_tsv ? '\t' : ',', stream);
        // Tabs have no quoting in tsv, so names go out as they are. The csv quoting below has to
        // agree with copy_csv_name.
        if (layout == layout_tsv || !csv_needs_quotes(names[i], name_sizes[i])) {
            fwrite(names[i], 1, (size_t)(name_sizes[i] - 1), stream);
            continue;
        }
        fputc('"', stream);
        for (int32_t k = 0; k < name_sizes[i] - 1; k++) {
            if (names[i][k] == '"')
                fputc('"', stream);
            fputc(names[i][k], stream);
        }
        fputc('"', stream);
    }
    fputc('\n', stream);
}
