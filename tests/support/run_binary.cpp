#include "support/run_binary.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// A death test's child is a new process of the test program: it takes its
// parent's names, so that the files it leaves are the ones the parent
// removes.
std::string temp_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    std::string base = dir ? dir : "/tmp";
    pid_t owner = testing::internal::InDeathTestChild() ? getppid() : getpid();
    return base + "/quillmere_test_" + std::to_string(owner) + "_" + name;
}

// A writer process of its own fills the pipe, so that input of any size
// cannot stall the program reading it.
static int piped_input(int file_fd)
{
    int ends[2];
    if (pipe(ends) != 0)
        _exit(126);
    if (fork() == 0) {
        close(ends[0]);
        char buf[65536];
        ssize_t n;
        while ((n = read(file_fd, buf, sizeof buf)) > 0)
            if (write(ends[1], buf, (size_t)n) != n)
                break;
        _exit(0);
    }
    close(ends[1]);
    close(file_fd);
    return ends[0];
}

// Root may write any file, so a refusal of permissions is seen only by an
// ordinary user: the child gives up root for nobody once its standard
// streams are open.
#define NOBODY 65534

void become_unprivileged()
{
    if (geteuid() != 0)
        return;
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
        _exit(126);
}

static void start_child(const run_request &request, const std::string &binary, const std::string &in_file,
                        const std::string &out_file, const std::string &err_file)
{
    int in_fd = open(in_file.c_str(), O_RDONLY);
    lseek(in_fd, (off_t)request.input_offset, SEEK_SET);
    if (request.input_piped)
        in_fd = piped_input(in_fd);
    const std::string &out = request.stdout_path.empty() ? out_file : request.stdout_path;
    int out_fd = request.stdout_in_place ? open(out.c_str(), O_RDWR)
                                         : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd > 2)
            close(fd);
    for (int fd : request.closed_fds)
        close(fd);
    if (request.address_space_mb > 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = (rlim_t)request.address_space_mb << 20;
        setrlimit(RLIMIT_AS, &limit);
    }
    for (const std::string &e : request.env)
        putenv((char *)e.c_str());
    if (request.cwd_removed) {
        std::string dir = temp_path("gone");
        mkdir(dir.c_str(), 0700);
        if (chdir(dir.c_str()) != 0 || rmdir(dir.c_str()) != 0)
            _exit(126);
    }
    if (request.file_size_limit > 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = (rlim_t)request.file_size_limit;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (request.unprivileged)
        become_unprivileged();
    std::vector<char *> argv;
    argv.push_back((char *)QUILLMERE_BINARY);
    for (const std::string &a : request.args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

// The build may lie in a folder nobody may enter (root's home): a copy in
// the temporary folder is run instead.
static std::string runnable_copy()
{
    std::string copy = temp_path("program");
    write_file(copy, read_file(QUILLMERE_BINARY));
    chmod(copy.c_str(), 0755);
    return copy;
}

std::string program_for_unprivileged()
{
    return geteuid() == 0 ? runnable_copy() : QUILLMERE_BINARY;
}

// Input, output and error go through files so that no pipe can fill up and
// stall either side.
run_result run_binary(const run_request &request)
{
    std::string in_file = temp_path("stdin"), out_file = temp_path("stdout"), err_file = temp_path("stderr");
    write_file(in_file, request.input);
    bool copied = request.unprivileged && geteuid() == 0;
    std::string binary = copied ? runnable_copy() : QUILLMERE_BINARY;
    pid_t pid = fork();
    if (pid == 0)
        start_child(request, binary, in_file, out_file, err_file);
    int status = 0;
    waitpid(pid, &status, 0);
    run_result result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_file);
    result.err = read_file(err_file);
    unlink(in_file.c_str());
    unlink(out_file.c_str());
    unlink(err_file.c_str());
    if (copied)
        unlink(binary.c_str());
    return result;
}

run_result run_binary(const std::vector<std::string> &args, const std::string &input)
{
    run_request request;
    request.args = args;
    request.input = input;
    return run_binary(request);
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

int link_file(const std::string &from, const std::string &to)
{
    unlink(to.c_str());
    return link(from.c_str(), to.c_str());
}
