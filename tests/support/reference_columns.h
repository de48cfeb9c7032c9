// The plain transposition of the alignment store into column strings.
#pragma once

// Fills the store's columns: one string of seq_count bytes per position,
// released by free_alignment.
void make_column_strings();
