// Runs the built program as a user would and captures what it says.
#pragma once
#include <string>
#include <vector>

struct run_result {
    int exit_code;
    std::string out;
    std::string err;
};

struct run_request {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;  // extra NAME=VALUE settings
    std::string stdout_path;       // standard output goes here instead of being captured
    bool cwd_removed = false;      // start in a working directory that no longer exists
    bool stdout_in_place = false;  // stdout_path opened for update, not truncated (1<>path)
    std::vector<int> closed_fds;   // standard descriptors closed before the start (2>&-)
    long address_space_mb = 0;     // a limit on the process's address space, if not 0
    long long input_offset = 0;    // standard input starts this far into the input, as if partly read
    bool input_piped = false;      // standard input is a pipe delivering the input (from input_offset)
    bool unprivileged = false;     // started by root: run as nobody, from a copy of the program it may run
    long long file_size_limit = 0; // bytes the process may write to a file (ulimit -f), if not 0
};

run_result run_binary(const run_request &request);
// For a child started by hand: root becomes nobody (after its files are
// open), who runs the program from a copy it may reach; any other user
// runs as itself. The copy is the caller's to remove when it differs from
// QUILLMERE_BINARY.
void become_unprivileged();
std::string program_for_unprivileged();
run_result run_binary(const std::vector<std::string> &args, const std::string &input);
// Standard error with the elapsed-seconds value replaced by S, so that a
// slow machine cannot change the text compared.
std::string mask_elapsed(const std::string &err);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
std::string temp_path(const std::string &name);
int link_file(const std::string &from, const std::string &to);
