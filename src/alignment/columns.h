// Column view of the alignment.
#pragma once

// The run's column stage: announces itself and builds the packed view the
// counting engine reads (released by free_encoded_columns).
void make_columns();
// The plain transposition into columns (one string per position), used by
// the column sweep and the dumps.
void make_column_strings();
