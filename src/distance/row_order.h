// An order of an encoding's rows that keeps near ones together, so that
// groups of rows that follow one another have tight unions and band
// counts under a threshold pass by most pairs of groups (encoding.ordered,
// distance/engine.h).
// Data flows: planes under a rule -> per kept column, the rows whose set
// is one base other than row 0's -> the ORDER_COLUMNS most common such
// columns, the most common first -> per row a key, a bit per chosen column
// -> rows sorted by key, row 0 first and ties in input order. Rows of a
// tree then come close to a walk of it, each clade together.
#pragma once
#include <cstdint>

#include "distance/engine.h"

#define ORDER_COLUMNS 512

// order[k] is the row that goes k-th (order[0] is 0), for an encoding
// under the acgt or iupac rule. The working memory is taken into `work` on
// the encoding's account; the caller releases it, after a failure too.
void similarity_order(const encoding *enc, int32_t *order, held_block *work, int32_t threads);
