// Plain forms of the counting rules: the base set of each byte, written out
// letter by letter, and the counts of a pair position by position.
#pragma once
#include <cstdint>

#include "distance/engine.h"

// Bits A 1, C 2, G 4, T 8; COUNT_ALL is not a set rule and gives 0.
uint32_t reference_base_set(count_rule rule, unsigned char c);
// Positions where neither byte stands for all four bases under the rule
// (all of them under COUNT_ALL).
int64_t reference_compared_sites(count_rule rule, int64_t len, const char *x, const char *y);
// The packed lower triangle of rows[0..n), len bytes each, under rule.
void reference_rule_counts(count_rule rule, int32_t n, int64_t len, const char *const *rows,
                           int32_t *triangle);
