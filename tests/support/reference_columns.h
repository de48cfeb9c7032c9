// The plain transposition of an alignment into column strings.
#pragma once

struct alignment;

// Fills the alignment's columns: one string of seq_count bytes per
// position, released by free_alignment.
void make_column_strings(alignment *a);
