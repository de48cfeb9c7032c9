#include "support/run_binary.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

std::string temp_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    std::string base = dir ? dir : "/tmp";
    return base + "/quillmere_test_" + std::to_string(getpid()) + "_" + name;
}

// Input, output and error go through files so that no pipe can fill up and
// stall either side.
run_result run_binary(const std::vector<std::string> &args, const std::string &input)
{
    std::string in_file = temp_path("stdin"), out_file = temp_path("stdout"), err_file = temp_path("stderr");
    write_file(in_file, input);
    pid_t pid = fork();
    if (pid == 0) {
        int in_fd = open(in_file.c_str(), O_RDONLY);
        int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char *> argv;
        argv.push_back((char *)QUILLMERE_BINARY);
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(QUILLMERE_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run_result result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_file);
    result.err = read_file(err_file);
    unlink(in_file.c_str());
    unlink(out_file.c_str());
    unlink(err_file.c_str());
    return result;
}

std::string mask_elapsed(const std::string &err)
{
    const std::string key = "Seconds elapsed: ";
    size_t at = err.rfind(key);
    if (at == std::string::npos)
        return err;
    size_t end = err.find('\n', at);
    return err.substr(0, at + key.size()) + "S" + (end == std::string::npos ? "" : err.substr(end));
}
