// Command-line options and the thread setting: the command's settings are
// one struct, filled from the arguments.
#pragma once
#include <cstdint>

#include "distance/engine_terms.h"
#include "distance/phylip_writer.h"

struct run_settings {
    const char *in_path;  // null: standard input
    const char *out_path; // null: standard output
    int32_t thread_count;
    // A matrix_layout (distance/phylip_writer.h).
    int32_t output_layout;
    // A count_rule (distance/engine_terms.h): which differences count.
    int32_t rule;
    // Pairs above it are not written; only with the pairs layout and
    // -nearest. Clusters take a list of thresholds: its text, as given, and
    // how many it holds (max_dist is then the largest).
    uint32_t max_dist;
    bool max_dist_given;
    const char *max_dist_list;
    int32_t max_dist_count;
    bool format_given;
    // Above zero: each sequence's nearest this many, ties kept.
    uint32_t nearest;
    // Names are the first word of each header, not the whole line.
    bool names_by_word;
    // Each sequence of the input is counted against each of this reference
    // alignment's, and no other pair; null with ref_given: standard input.
    const char *ref_path;
    bool ref_given;
    // Pairs lines end in the positions each pair compares under the rule.
    bool sites;
};

// The settings of a command given no options; constant, so that the
// command's own are set before any code runs.
constexpr run_settings default_settings()
{
    return run_settings{nullptr, nullptr, 1, layout_phylip, COUNT_ALL, UINT32_MAX, false, nullptr,
                        0,       false,   0, false,         nullptr,   false,      false};
}
// Options and refusals end the process as the usage text says; the thread
// count is probed against what the runtime grants.
void parse_command_line(int argc, char **argv, run_settings *s);
int32_t parse_uint32(const char *text, uint32_t *out);
// The thresholds of a list as -max-dist takes it ("5,10,25"), already
// checked by the options: up to `count` of them into out; returns how many
// the text holds, or -1 where it is no such list (an item that is no
// number, or an empty one).
int32_t parse_max_dist_list(const char *text, uint32_t *out, int32_t count);
void set_thread_count(run_settings *s, const char *value);
// A value an option does not take ends the run with exit code 1: the
// message every option gives ("Can't parse -NAME option"), then a line with
// the value and what the option takes, e.g. "one of all, acgt, iupac".
[[noreturn]] void refuse_option_value(const char *option, const char *value, const char *accepted);
int32_t probe_thread_count();
void print_usage();
