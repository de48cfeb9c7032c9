// The -out path holds either the file that was there or the whole new
// matrix: never a partial, empty or destroyed file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/examples.h"
#include "support/run_binary.h"


static std::string fresh_dir(const std::string &name)
{
    std::string dir = temp_path(name);
    system(("rm -rf '" + dir + "'").c_str());
    mkdir(dir.c_str(), 0755);
    return dir;
}

static std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d && (e = readdir(d));)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

static void remove_dir(const std::string &dir) { system(("rm -rf '" + dir + "'").c_str()); }

TEST(output_file, failed_runs_keep_the_old_file_and_leave_nothing_new)
{
    std::string dir = fresh_dir("keep");
    std::string old_out = dir + "/old.phylip", new_out = dir + "/new.phylip";
    write_file(old_out, "old matrix\n");
    for (const std::string &input : {std::string(""), std::string(">a\nACGT\n>b\nACG\n")}) {
        for (const std::string &out : {old_out, new_out}) {
            SCOPED_TRACE(out);
            run_result r = run_binary({"-out", out}, input);
            EXPECT_EQ(r.exit_code, 1);
        }
    }
    EXPECT_EQ(read_file(old_out), "old matrix\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"old.phylip"});
    remove_dir(dir);
}

TEST(output_file, replaced_whole_with_its_permissions_and_links_kept)
{
    std::string dir = fresh_dir("replace");
    std::string out = dir + "/m.phylip", target = dir + "/target.phylip", link = dir + "/link.phylip";
    write_file(out, std::string(100000, 'x'));
    chmod(out.c_str(), 0640);
    write_file(target, "old\n");
    ASSERT_EQ(symlink("target.phylip", link.c_str()), 0);
    for (const std::string &path : {out, link}) {
        run_result r = run_binary({"-out", path}, two_seqs);
        EXPECT_EQ(r.exit_code, 0);
    }
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(out), two_matrix);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself must stay";
    EXPECT_EQ(read_file(target), two_matrix);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"link.phylip", "m.phylip", "target.phylip"}));
    remove_dir(dir);
}

TEST(output_file, devices_are_written_directly)
{
    run_result r = run_binary({"-out", "/dev/null"}, two_seqs);
    EXPECT_EQ(r.exit_code, 0);
}

// The run waits for standard input that never comes, with its new output
// file already open; the signal must take that file away with the run.
static int interrupted_run(const std::string &out, int sig)
{
    int feed[2];
    if (pipe(feed) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(feed[0], 0);
        close(feed[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(QUILLMERE_BINARY, QUILLMERE_BINARY, "-out", out.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(feed[0]);
    std::string dir = out.substr(0, out.rfind('/'));
    for (int tries = 0; entries(dir).size() < 2 && tries < 10000; tries++)
        usleep(1000);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(feed[1]);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(output_file, interrupted_runs_leave_the_old_file)
{
    std::string dir = fresh_dir("interrupt");
    std::string out = dir + "/m.phylip";
    write_file(out, "old matrix\n");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(interrupted_run(out, sig), sig);
        EXPECT_EQ(read_file(out), "old matrix\n");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"m.phylip"});
    }
    remove_dir(dir);
}

TEST(output_file, unwritable_existing_file_is_refused_before_reading)
{
    std::string dir = fresh_dir("unwritable");
    std::string out = dir + "/m.phylip";
    write_file(out, "old\n");
    chmod(out.c_str(), 0444);
    run_request request;
    request.args = {"-out", out};
    request.input = two_seqs;
    request.unprivileged = true;
    run_result r = run_binary(request);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("\nCan't create output file \"" + out + "\"\n"), std::string::npos);
    EXPECT_EQ(r.err.find("Reading alignment"), std::string::npos);
    EXPECT_EQ(read_file(out), "old\n");
    remove_dir(dir);
}
