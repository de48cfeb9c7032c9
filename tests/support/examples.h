// Small inputs and the texts the program answers them with, shared by the
// tests that run it.
#pragma once
#include <string>

static const std::string banner = "quillmere " QUILLMERE_VERSION
                                  "\nPairwise differences of a FASTA alignment as a PHYLIP distance matrix\n";
// The elapsed line as mask_elapsed leaves it.
static const std::string elapsed = "Seconds elapsed: S\n";
static const std::string two_seqs = ">a\nACGT\n>bb\nACGA\n";
static const std::string two_matrix = "    2\n"
                                      "a                0       1\n"
                                      "bb               1       0\n";
