// Command-line options and the thread setting.
// Owns in_path, out_path, thread_count, output_layout, count_rule_setting,
// max_dist.
#pragma once
#include <cstdint>

extern const char *in_path;
extern const char *out_path;
extern int32_t thread_count;
// A matrix_layout (distance/phylip_writer.h).
extern int32_t output_layout;
// A count_rule (distance/engine.h): which differences count.
extern int32_t count_rule_setting;
// Pairs above it are not written; only with the pairs layout.
extern uint32_t max_dist;

void parse_command_line(int argc, char **argv);
int32_t parse_uint32(const char *text, uint32_t *out);
void set_thread_count(const char *value);
int32_t probe_thread_count();
void print_usage();
