// Start-up, exit hook and the run's shared buffers.
// Owns out_stream, line_buf, start_dir, start_time, memory_report_fd.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#define LINE_BUF_SIZE 65536

extern FILE *out_stream;
extern char *line_buf;
extern char *start_dir;
extern int32_t start_dir_size;
extern time_t start_time;
// Where an unbalanced count is told: standard error, or the console of a
// process whose other lines are left to another process of the same run.
extern int memory_report_fd;

void init_program(int argc);
void check_console(int argc);
void reserve_standard_descriptors();
void done_program();
void print_banner();
void open_output();
void finish_output();
// The encoded alignment counted and written to out_stream, as the options say.
void count_and_save();
void run_program(int argc, char **argv);
