/*
 * Maps a byte to a set of bases held in four bits and counts a pair's differences by intersecting
 * the sets position by position. Two bytes differ when their sets share no bit, so an ambiguity
 * code agrees with each base it includes. COUNT_ALL bypasses the sets and compares raw bytes, case
 * included.
 */
#include "support/reference_rules.h"

#include "distance/difference_count.h"

static uint32_t letter_set(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        c = (unsigned char)(c - 'a' + 'A');
    switch (c) {
    case 'A':
        return 1;
    case 'C':
        return 2;
    case 'G':
        return 4;
    case 'T':
    case 'U':
        return 8;
    case 'R':
        return 1 | 4;
    case 'Y':
        return 2 | 8;
    case 'S':
        return 2 | 4;
    case 'W':
        return 1 | 8;
    case 'K':
        return 4 | 8;
    case 'M':
        return 1 | 2;
    case 'B':
        return 2 | 4 | 8;
    case 'D':
        return 1 | 4 | 8;
    case 'H':
        return 1 | 2 | 8;
    case 'V':
        return 1 | 2 | 4;
    default:
        // Gaps, N and unlisted bytes get all four bits, so they differ from nothing.
        return 15;
    }
}

uint32_t reference_base_set(count_rule rule, unsigned char c)
{
    if (rule == COUNT_ALL)
        return 0;
    uint32_t set = letter_set(c);
    // Only single bases keep their set here: R is 1 | 4 = 5 and becomes 15.
    if (rule == COUNT_ACGT && set != 1 && set != 2 && set != 4 && set != 8)
        return 15;
    return set;
}

int64_t reference_compared_sites(count_rule rule, int64_t len, const char *x, const char *y)
{
    int64_t compared = 0;
    for (int64_t p = 0; p < len; p++)
        compared += rule == COUNT_ALL || (reference_base_set(rule, (unsigned char)x[p]) != 15 &&
                                          reference_base_set(rule, (unsigned char)y[p]) != 15);
    return compared;
}

void reference_rule_counts(count_rule rule, int32_t n, int64_t len, const char *const *rows,
                           int32_t *triangle)
{
    for (int64_t i = 1; i < n; i++)
        for (int64_t j = 0; j < i; j++) {
            int32_t d = 0;
            for (int64_t p = 0; p < len; p++) {
                unsigned char x = (unsigned char)rows[i][p], y = (unsigned char)rows[j][p];
                // Where R keeps its set 5, A gives 1 & 5 = 1 and no difference, while C gives 2 &
                // 5 = 0 and adds one.
                d += rule == COUNT_ALL ? x != y
                                       : (reference_base_set(rule, x) & reference_base_set(rule, y)) == 0;
            }
            triangle[pair_index(i, j)] = d;
        }
}
