// Random alignments for the counting tests: rows near a random base, with
// every kind of byte, runs of one byte and duplicates, or copies of a few
// centres that differ only where the rules take two bytes as the same.
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

struct alignment_case {
    const char *what;
    int32_t n;
    int64_t len;
    double mutation;
    int32_t sparse_limit; // -1: by shape
    int32_t clusters;     // 0: few duplicates
};

// Bytes that the acgt rule (and, but for ambiguity codes, the iupac rule)
// takes as the same: a copy so changed is identical under the rule only.
static inline char same_under_rules(char b, std::mt19937_64 &rng)
{
    static const char unknown[] = "N-.n?0";
    if (strchr("ACGTacgt", b))
        return b ^ 0x20;
    return strchr(unknown, b) ? unknown[rng() % (sizeof(unknown) - 1)] : b;
}

// Rows copied from a few centres, some with every byte the same, some
// changed only where the rules take two bytes as the same.
static inline std::vector<std::string>
clustered_rows(const alignment_case &c, const std::vector<std::string> &centres, std::mt19937_64 &rng)
{
    std::vector<std::string> rows;
    for (int32_t i = 0; i < c.n; i++) {
        std::string r = centres[rng() % centres.size()];
        if (rng() % 2)
            for (char &b : r)
                if (rng() % 4 == 0)
                    b = same_under_rules(b, rng);
        rows.push_back(r);
    }
    return rows;
}

// IUPAC letters of both cases, gaps, Ns and any other byte; duplicates of
// earlier rows and runs of one byte.
static inline std::vector<std::string> random_rows(const alignment_case &c, std::mt19937_64 &rng)
{
    if (c.clusters > 0) {
        alignment_case centres = c;
        centres.n = c.clusters;
        centres.clusters = 0;
        return clustered_rows(c, random_rows(centres, rng), rng);
    }
    static const char letters[] = "ACGTURYSWKMBDHVNacgtn-.";
    auto any = [&]() {
        return rng() % 8 == 0 ? (char)(rng() % 256) : letters[rng() % (sizeof(letters) - 1)];
    };
    std::string base((size_t)c.len, 'A');
    for (char &b : base)
        b = "ACGT"[rng() % 4];
    std::vector<std::string> rows;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int32_t i = 0; i < c.n; i++) {
        if (i > 2 && rng() % 5 == 0) {
            rows.push_back(rows[rng() % rows.size()]);
            continue;
        }
        std::string r = base;
        double rate = c.mutation * unit(rng);
        for (char &b : r)
            if (unit(rng) < rate)
                b = any();
        if (rng() % 3 == 0) {
            size_t at = (size_t)(rng() % (uint64_t)c.len), run = 1 + rng() % 200;
            char fill = rng() % 2 ? 'N' : '-';
            for (size_t p = at; p < at + run && p < r.size(); p++)
                r[p] = fill;
        }
        rows.push_back(r);
    }
    return rows;
}
