// Small inputs and the texts the program answers them with, shared by the
// tests that run it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

static const std::string banner = "quillmere " QUILLMERE_VERSION
                                  "\nPairwise differences of a FASTA alignment as a PHYLIP distance matrix\n";
// The elapsed line as mask_elapsed leaves it.
static const std::string elapsed = "Seconds elapsed: S\n";
static const std::string two_seqs = ">a\nACGT\n>bb\nACGA\n";
static const std::string two_matrix = "    2\n"
                                      "a                0       1\n"
                                      "bb               1       0\n";

// Rows and the triangle of their differences, (1,0), (2,0), (2,1), ...
struct count_example {
    std::vector<std::string> rows;
    std::vector<int32_t> triangle;
};

static const std::vector<count_example> count_examples = {
    {{"ACGT", "ACGA"}, {1}},
    {{"AAAA", "AAAT", "TTTT"}, {1, 4, 3}},
    {{"a", "A"}, {1}},
    {{"A-N.", "A-n,"}, {2}},
    {{std::string("-N\0x", 4), std::string("-n\0\xff", 4)}, {2}},
    {{"ACGT", "ACGT", "ACGT"}, {0, 0, 0}},
    {{"ACGT"}, {}},
};
