/*
 * Derives neighbour lists and clusters from a packed triangle of pair counts and formats both as
 * tab-separated text. Every lookup goes through distance_of, which takes a pair in either order.
 * The cluster table runs the clustering afresh for each threshold, while the neighbour text
 * formats a list made beforehand.
 */
#include "support/reference_neighbours.h"

#include <algorithm>

static uint32_t distance_of(const int32_t *triangle, int32_t i, int32_t j)
{
    if (i < j)
        std::swap(i, j);
    // The rows before i hold i * (i - 1) / 2 cells, so the pair (3, 1) is at 3 + 1 = 4. The two
    // rows must differ, as the diagonal has no cell.
    return (uint32_t)triangle[(int64_t)i * (i - 1) / 2 + j];
}

std::vector<neighbour> reference_nearest(int32_t n, const int32_t *triangle, int64_t k, uint32_t max_dist)
{
    std::vector<neighbour> found;
    for (int32_t r = 0; r < n; r++) {
        std::vector<neighbour> all;
        for (int32_t c = 0; c < n; c++)
            if (c != r)
                all.push_back({r, c, distance_of(triangle, r, c)});
        // Columns were added in ascending order, and a stable sort keeps that order among equal
        // distances.
        std::stable_sort(all.begin(), all.end(),
                         [](const neighbour &a, const neighbour &b) { return a.distance < b.distance; });
        for (size_t i = 0; i < all.size(); i++) {
            // With k = 2 and distances 1, 3, 3, 5, the third entry stays as a tie and 5 ends the
            // loop. k must be at least 1, since all[k - 1] is read.
            if ((int64_t)i >= k && all[i].distance != all[(size_t)k - 1].distance)
                break;
            if (all[i].distance <= max_dist)
                found.push_back(all[i]);
        }
    }
    return found;
}

std::string reference_nearest_text(const std::vector<neighbour> &found, const std::vector<std::string> &names)
{
    std::string text;
    for (const neighbour &x : found)
        text +=
            names[(size_t)x.row] + "\t" + names[(size_t)x.column] + "\t" + std::to_string(x.distance) + "\n";
    return text;
}

static int32_t root_of(std::vector<int32_t> &parent, int32_t x)
{
    while (parent[(size_t)x] != x)
        x = parent[(size_t)x];
    return x;
}

std::vector<int32_t> reference_clusters(int32_t n, const int32_t *triangle, uint32_t threshold)
{
    std::vector<int32_t> parent((size_t)n);
    for (int32_t r = 0; r < n; r++)
        parent[(size_t)r] = r;
    for (int32_t i = 1; i < n; i++)
        for (int32_t j = 0; j < i; j++)
            if (distance_of(triangle, i, j) <= threshold) {
                int32_t a = root_of(parent, i), b = root_of(parent, j);
                // The smaller root becomes the parent, so a root is its cluster's earliest row and
                // parent chains only lead downwards.
                if (a != b)
                    parent[(size_t)std::max(a, b)] = std::min(a, b);
            }
    // Zero marks a root that has no number yet.
    std::vector<int32_t> number((size_t)n, 0), cluster((size_t)n);
    int32_t next = 0;
    for (int32_t r = 0; r < n; r++) {
        int32_t root = root_of(parent, r);
        if (number[(size_t)root] == 0)
            number[(size_t)root] = ++next;
        cluster[(size_t)r] = number[(size_t)root];
    }
    return cluster;
}

std::string reference_cluster_text(int32_t n, const int32_t *triangle,
                                   const std::vector<uint32_t> &thresholds,
                                   const std::vector<std::string> &names)
{
    std::vector<std::vector<int32_t>> clusters;
    std::string text = "name";
    for (uint32_t t : thresholds) {
        text += "\t" + std::to_string(t);
        clusters.push_back(reference_clusters(n, triangle, t));
    }
    text += "\n";
    for (int32_t r = 0; r < n; r++) {
        text += names[(size_t)r];
        for (const std::vector<int32_t> &c : clusters)
            text += "\t" + std::to_string(c[(size_t)r]);
        text += "\n";
    }
    return text;
}
