// Plain forms of the nearest sequences and of single-linkage clusters,
// read off a whole triangle of counts (pair_index order), pair by pair.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct neighbour {
    int32_t row, column;
    uint32_t distance;
};

// Each row's other rows by distance and then input order, cut after the
// k-th with every tie of the k-th kept, none past max_dist.
std::vector<neighbour> reference_nearest(int32_t n, const int32_t *triangle, int64_t k, uint32_t max_dist);
// The lines of the pairs layout for those.
std::string reference_nearest_text(const std::vector<neighbour> &found,
                                   const std::vector<std::string> &names);
// Each row's cluster at the threshold, numbered 1, 2, ... by first member,
// from a union-find joined by every pair within it.
std::vector<int32_t> reference_clusters(int32_t n, const int32_t *triangle, uint32_t threshold);
// The table: a header of the thresholds, then a line per row.
std::string reference_cluster_text(int32_t n, const int32_t *triangle,
                                   const std::vector<uint32_t> &thresholds,
                                   const std::vector<std::string> &names);
