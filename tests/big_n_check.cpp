// More sequences than 32-bit triangle arithmetic allows: writes an alignment
// whose distances are known in closed form, then checks every cell of the
// matrix read back from standard input.
//   big_n_check generate N > alignment.fasta
//   quillmere -in alignment.fasta | big_n_check verify N
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Sequence i spells i in base 4 over 9 positions, so two sequences differ
// exactly where their base-4 digits do.
#define DIGITS 9

static void spell(long i, char *out)
{
    for (int d = 0; d < DIGITS; d++, i /= 4)
        out[d] = "ACGT"[i % 4];
    out[DIGITS] = 0;
}

static int expected(long i, long j)
{
    int diff = 0;
    for (int d = 0; d < DIGITS; d++, i /= 4, j /= 4)
        diff += i % 4 != j % 4;
    return diff;
}

static int generate(long n)
{
    char seq[DIGITS + 1];
    for (long i = 0; i < n; i++) {
        spell(i, seq);
        printf(">s%ld\n%s\n", i, seq);
    }
    return 0;
}

static int fail(const char *what, long row, long col)
{
    fprintf(stderr, "mismatch: %s at row %ld, column %ld\n", what, row, col);
    return 1;
}

static int verify_row(long i, long n, int width)
{
    char name[32];
    snprintf(name, sizeof name, "s%ld", i);
    for (int k = 0; k < width; k++) {
        int c = getchar();
        int want = k < (int)strlen(name) ? name[k] : ' ';
        if (c != want)
            return fail("name", i, -1);
    }
    for (long j = 0; j < n; j++) {
        char cell[9];
        if (fread(cell, 1, 8, stdin) != 8)
            return fail("short row", i, j);
        char want[16];
        snprintf(want, sizeof want, "  %6d", i == j ? 0 : expected(i, j));
        if (memcmp(cell, want, 8) != 0)
            return fail("cell", i, j);
    }
    return getchar() == '\n' ? 0 : fail("line end", i, n);
}

static int verify(long n)
{
    long count = 0;
    if (scanf("    %ld", &count) != 1 || count != n || getchar() != '\n')
        return fail("count line", -1, -1);
    int width = 10;
    char name[32];
    for (long i = 0; i < n; i++) {
        int len = snprintf(name, sizeof name, "s%ld", i);
        width = len > width ? len : width;
    }
    for (long i = 0; i < n; i++)
        if (verify_row(i, n, width))
            return 1;
    if (getchar() != EOF)
        return fail("trailing bytes", n, -1);
    printf("all %ld x %ld cells as expected\n", n, n);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    long n = atol(argv[2]);
    if (strcmp(argv[1], "generate") == 0)
        return generate(n);
    if (strcmp(argv[1], "verify") == 0)
        return verify(n);
    return 2;
}
