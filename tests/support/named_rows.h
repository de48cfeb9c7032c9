// Rows and their names held as strings, with the pointers and sizes the
// engine's and the writer's calls take.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct named_rows {
    std::vector<std::string> rows, names;
    std::vector<char *> row_ptrs, name_ptrs;
    std::vector<int32_t> name_sizes;
};

// The pointers point into the strings, which a move of the whole keeps.
inline named_rows named_rows_of(std::vector<std::string> rows, std::vector<std::string> names)
{
    named_rows a;
    a.rows = std::move(rows);
    a.names = std::move(names);
    for (std::string &r : a.rows)
        a.row_ptrs.push_back(&r[0]);
    for (std::string &s : a.names) {
        a.name_ptrs.push_back(&s[0]);
        a.name_sizes.push_back((int32_t)s.size() + 1);
    }
    return a;
}
