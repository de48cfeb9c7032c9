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
#include "support/held_run.h"
#include "support/run_binary.h"

// Runs the program as a child process against scratch folders and checks what is left at the -out
// path. A test seeds the path, lets the run succeed, fail or be cut short, then compares the exit
// status, the bytes of the file and the listing of its folder, where a forgotten temporary file
// shows up as an extra name. Plain runs go through run_binary; tests that must act while the run
// is under way, or hand it a certain descriptor, fork and exec it themselves. Folders closed with
// chmod are opened again before remove_dir, or a tester other than root could not empty them.
static std::string fresh_dir(const std::string &name)
{
    std::string dir = temp_path(name);
    // A test stopped by an ASSERT never reaches its remove_dir, so the folder of an earlier run
    // may still be here. The quotes let the path hold spaces, but it must hold no single quote.
    system(("rm -rf '" + dir + "'").c_str());
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Sorted because readdir promises no order and callers compare with exact lists. A folder that
// can't be opened gives the same empty list as an empty one.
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

static void remove_dir(const std::string &dir)
{
    system(("rm -rf '" + dir + "'").c_str());
}

TEST(output_file, failed_runs_keep_the_old_file_and_leave_nothing_new)
{
    std::string dir = fresh_dir("keep");
    std::string old_out = dir + "/old.phylip", new_out = dir + "/new.phylip";
    write_file(old_out, "old matrix\n");
    // An empty input and rows of four and three letters both fail. With an existing and a missing
    // output path that makes four runs, and the folder is checked once after them all.
    for (const std::string &input : {std::string(""), std::string(">a\nACGT\n>b\nACG\n")}) {
        for (const std::string &out : {old_out, new_out}) {
            SCOPED_TRACE(out);
            run_result r = run_binary({"-out", out}, input);
            EXPECT_EQ(r.exit_code, 1);
        }
    }
    EXPECT_EQ(read_file(old_out), "old matrix\n");
    // Proves two things at once: new.phylip was never created, and no temporary file stayed
    // behind.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"old.phylip"});
    remove_dir(dir);
}

TEST(output_file, replaced_whole_with_its_permissions_and_links_kept)
{
    std::string dir = fresh_dir("replace");
    std::string out = dir + "/m.phylip", target = dir + "/target.phylip", link = dir + "/link.phylip";
    // Far longer than the new matrix, so writing over it without cutting it short would leave a
    // tail of x's. Mode 0640 is unlike the usual 0644 of a new file, so a lost mode would show.
    write_file(out, std::string(100000, 'x'));
    chmod(out.c_str(), 0640);
    write_file(target, "old\n");
    // The target is relative and so resolves against the folder of the link, not the working
    // directory of the run.
    ASSERT_EQ(symlink("target.phylip", link.c_str()), 0);
    for (const std::string &path : {out, link}) {
        run_result r = run_binary({"-out", path}, two_seqs);
        EXPECT_EQ(r.exit_code, 0);
    }
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(out), two_matrix);
    // lstat looks at the link itself; stat would follow it and report the target, hiding a link
    // that had been replaced by a plain file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself must stay";
    EXPECT_EQ(read_file(target), two_matrix);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"link.phylip", "m.phylip", "target.phylip"}));
    remove_dir(dir);
}

TEST(output_file, devices_are_written_directly)
{
    // The exit code is all there is to check, since nothing can be read back from /dev/null.
    run_result r = run_binary({"-out", "/dev/null"}, two_seqs);
    EXPECT_EQ(r.exit_code, 0);
}

// The run waits for standard input that never comes, with its new output
// file already open (it shows up in new_dir as the entry past `before`);
// the signal must take that file away with the run. The child starts with
// every signal at its default, as a shell's foreground job does.
static int interrupted_run(const std::string &out, int sig, const std::string &new_dir, size_t before,
                           bool unprivileged = false)
{
    std::string program = unprivileged ? program_for_unprivileged() : QUILLMERE_BINARY;
    // The parent holds the write end open and sends nothing, so the child blocks on its read.
    // Closing it early would mean end of input, and the run would fail by itself before the signal
    // came.
    int feed[2];
    if (pipe(feed) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Ignored signals stay ignored across exec, so one inherited from the test runner would
        // make the child survive. The call fails for SIGKILL and SIGSTOP, which does no harm.
        for (int s = 1; s < NSIG; s++)
            signal(s, SIG_DFL);
        // The blocked mask also passes through exec; a signal blocked there would stay pending
        // instead of ending the run.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(feed[0], 0);
        // Left open, this copy would make the child a writer to its own standard input, which
        // could then never reach its end.
        close(feed[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (unprivileged)
            become_unprivileged();
        execl(program.c_str(), QUILLMERE_BINARY, "-out", out.c_str(), (char *)nullptr);
        // _exit skips the exit handlers and stdio buffers copied from the test process. Code 127
        // is no death by signal, so the caller gets -1.
        _exit(127);
    }
    close(feed[0]);
    // Polls about once a millisecond, for 10000 tries or some ten seconds; then the signal goes
    // out anyway. If the child has already ended, its pid can't have been reused, since waitpid
    // has not collected it yet.
    for (int tries = 0; entries(new_dir).size() <= before && tries < 10000; tries++)
        usleep(1000);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(feed[1]);
    // A path other than the built binary's was made for this run, and is removed only after the
    // child is gone.
    if (program != QUILLMERE_BINARY)
        unlink(program.c_str());
    // A run that catches the signal and exits with a code gives -1, which matches no signal
    // number, so dying by the signal itself is part of the test.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// Every signal whose default action ends the process, and a real-time one.
static const int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                     SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGRTMIN + 3};

TEST(output_file, signalled_runs_leave_the_old_file)
{
    std::string dir = fresh_dir("interrupt");
    std::string out = dir + "/m.phylip";
    write_file(out, "old matrix\n");
    for (int sig : ending_signals) {
        SCOPED_TRACE(sig);
        // The 1 counts the seeded m.phylip, so the wait ends when a second name appears. A file
        // left by one signal would satisfy the wait of the next at once, hence the listing check
        // in each round.
        EXPECT_EQ(interrupted_run(out, sig, dir, 1), sig);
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
    // Root may write a file of mode 0444, so as root the refusal would not happen.
    request.unprivileged = true;
    run_result r = run_binary(request);
    EXPECT_EQ(r.exit_code, 1);
    // The newlines at both ends pin the message to a whole line of its own.
    EXPECT_NE(r.err.find("\nCan't create output file \"" + out + "\"\n"), std::string::npos);
    EXPECT_EQ(r.err.find("Reading alignment"), std::string::npos);
    EXPECT_EQ(read_file(out), "old\n");
    remove_dir(dir);
}

// As many rows as make a matrix of some 300 KB.
static std::string rows_of(int count)
{
    std::string text;
    // Row 5 is named s5 and reads ACGTC, as 5 % 4 = 1 picks C. Each row has five letters, so the
    // input is valid until a caller appends a shorter one.
    for (int i = 0; i < count; i++)
        text += ">s" + std::to_string(i) + "\nACGT" + std::string(1, "ACGT"[i % 4]) + "\n";
    return text;
}

TEST(output_file, a_file_size_limit_is_a_write_error_that_keeps_the_old_file)
{
    std::string dir = fresh_dir("limited");
    std::string out = dir + "/m.phylip";
    write_file(out, "old matrix\n");
    run_request request;
    request.args = {"-out", out};
    request.input = rows_of(200);
    // Well below the size of the matrix, so it is the saving that fails, not the opening or the
    // reading.
    request.file_size_limit = 65536;
    run_result r = run_binary(request);
    // Passing a file size limit raises SIGXFSZ, which by default kills the process; an exit code
    // of 1 shows the run lived on to report the error.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Saving distances in PHYLIP format\nCan't write output file \"" + out + "\"\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(out), "old matrix\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"m.phylip"});
    remove_dir(dir);
}

TEST(output_file, a_loop_of_links_is_refused_before_reading)
{
    std::string dir = fresh_dir("loop");
    // Each link names the other, so neither path ever reaches a file.
    ASSERT_EQ(symlink("b", (dir + "/a").c_str()), 0);
    ASSERT_EQ(symlink("a", (dir + "/b").c_str()), 0);
    // The loop is once the last part of the path and once a folder on the way to it.
    for (const std::string &out : {dir + "/a", dir + "/a/m.phylip"}) {
        SCOPED_TRACE(out);
        run_result r = run_binary({"-out", out}, two_seqs);
        EXPECT_EQ(r.exit_code, 1);
        // All of standard error is compared, so a stage line such as the one for reading would
        // fail the test too.
        EXPECT_EQ(mask_elapsed(r.err), banner + "Can't create output file \"" + out +
                                           "\": its symbolic links make a loop\nSeconds elapsed: S\n");
    }
    struct stat st;
    EXPECT_TRUE(lstat((dir + "/a").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"a", "b"}));
    remove_dir(dir);
}

// A folder nobody may add files to, holding a file anyone may write: the
// file keeps its bytes until the whole matrix is in a new file in TMPDIR,
// which is then copied into it. Run as nobody, for whom the folder is
// closed.
struct closed_folder_case {
    const char *what;
    std::string input;
    bool temporary_open; // TMPDIR takes new files
    int code;
    // Whether the file must end up with the whole matrix; if not, it must still hold the old line.
    bool replaced;
    std::string said; // a line of standard error
};

TEST(output_file, a_folder_taking_no_new_files_keeps_the_file_until_the_matrix_is_whole)
{
    std::string dir = fresh_dir("closed"), temporary = fresh_dir("closed_tmp");
    std::string out = dir + "/m.phylip";
    std::string late_bad = rows_of(300) + ">late\nACG\n";
    const closed_folder_case cases[] = {
        {"a bad record late in the input", late_bad, true, 1, false,
         "Error: Sequences don't have same lengths\n"},
        {"a whole matrix", rows_of(300), true, 0, true, "Saving distances in PHYLIP format\n"},
        {"no new file in TMPDIR either", two_seqs, false, 1, false,
         "Can't create output file \"" + out + "\": its folder takes no new files, nor does \"" + temporary +
             "\"\n"},
    };
    // Without -out the matrix goes to standard output, which serves as the reference for the case
    // that succeeds.
    run_result whole = run_binary({}, rows_of(300));
    for (const closed_folder_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A case leaves the folder at 0555, so it is opened to lay down the file and closed again
        // only afterwards. The file needs 0666 because the run is a different user from its owner.
        chmod(dir.c_str(), 0755);
        write_file(out, "old matrix\n");
        chmod(out.c_str(), 0666);
        chmod(dir.c_str(), 0555);
        chmod(temporary.c_str(), c.temporary_open ? 0777 : 0555);
        run_request request;
        request.args = {"-out", out};
        request.input = c.input;
        request.env = {"TMPDIR=" + temporary};
        request.unprivileged = true;
        run_result r = run_binary(request);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(read_file(out), c.replaced ? whole.out : "old matrix\n");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"m.phylip"});
        EXPECT_EQ(entries(temporary), std::vector<std::string>{});
        // With no place for a new file the run must give up before it reads any input.
        if (!c.temporary_open) {
            EXPECT_EQ(r.err.find("Reading alignment"), std::string::npos);
        }
    }
    // The last case shut this folder and left the old matrix in place, so the signalled runs start
    // from an unchanged file.
    chmod(temporary.c_str(), 0777);
    for (int sig : {SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(interrupted_run(out, sig, temporary, 0, true), sig);
        EXPECT_EQ(read_file(out), "old matrix\n");
        EXPECT_EQ(entries(temporary), std::vector<std::string>{});
    }
    chmod(dir.c_str(), 0755);
    remove_dir(dir);
    remove_dir(temporary);
}

// A shared sticky folder: another user's writable file there may be
// written, not replaced; the whole matrix is then copied into it, and a
// failed run leaves it as it was.
TEST(output_file, another_users_file_in_a_sticky_folder_is_written_once_whole)
{
    std::string dir = fresh_dir("sticky");
    // With the sticky bit, only the owner of a file, the owner of the folder or root may rename or
    // delete an entry, though anyone may add one.
    chmod(dir.c_str(), 01777);
    std::string out = dir + "/m.phylip";
    write_file(out, "old matrix\n");
    chmod(out.c_str(), 0666);
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    // The failing run must come first: the good one overwrites the old line that the failing one
    // is checked against.
    for (bool bad : {true, false}) {
        SCOPED_TRACE(bad);
        run_request request;
        request.args = {"-out", out};
        request.input = bad ? two_seqs + ">c\nACG\n" : two_seqs;
        request.unprivileged = true;
        run_result r = run_binary(request);
        EXPECT_EQ(r.exit_code, bad ? 1 : 0) << r.err;
        EXPECT_EQ(read_file(out), bad ? "old matrix\n" : two_matrix);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"m.phylip"});
    }
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    // A file swapped for a new one would belong to the unprivileged user, so an unchanged owner
    // shows it was written in place.
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    remove_dir(dir);
}

// The path names a descriptor the run was given for appending: the matrix
// goes after what the file held, through that descriptor, in order with
// anything else written to it.
static std::string appended_run(const std::string &file, int fd, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        int appended = open(file.c_str(), O_WRONLY | O_APPEND);
        dup2(null, 1);
        dup2(null, 2);
        // Comes after the two lines for /dev/null so that the log wins when fd is 1 or 2. When fd
        // is 3 it may close the first descriptor opened above, which by then has been duplicated.
        dup2(appended, fd);
        int feed[2];
        // Nobody reads the pipe yet, so the input must fit in its buffer or the child would block
        // here. Code 126 tells a failed set-up from a failed exec, 127.
        if (pipe(feed) != 0 || write(feed[1], two_seqs.data(), two_seqs.size()) < 0)
            _exit(126);
        // The program sees the end of its input only when no write end is left open.
        close(feed[1]);
        dup2(feed[0], 0);
        execl(QUILLMERE_BINARY, QUILLMERE_BINARY, "-out", out.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
}

TEST(output_file, descriptors_opened_for_appending_are_appended_to)
{
    std::string dir = fresh_dir("appended");
    std::string file = dir + "/log";
    const std::string stages = "Reading alignment\n - 2 sequences, length: 4 bp\nConverting alignment to "
                               "columns\nComputing distances\nSaving distances in PHYLIP format\n";
    struct appended_case {
        int fd;
        std::string out;
        std::string after; // what the file holds past its old line, elapsed value masked
    };
    // Stage lines go to descriptor 2 as well, so that case expects the matrix between the last
    // stage and the elapsed time. In the others standard error is /dev/null and the matrix alone
    // is added.
    const appended_case cases[] = {
        {1, "/dev/stdout", two_matrix},
        {2, "/dev/stderr", banner + stages + two_matrix + "Seconds elapsed: S\n"},
        {3, "/proc/self/fd/3", two_matrix},
        {3, "/dev/fd/3", two_matrix},
    };
    for (const appended_case &c : cases) {
        SCOPED_TRACE(c.out);
        write_file(file, "earlier line\n");
        struct stat before, after;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        EXPECT_EQ(appended_run(file, c.fd, c.out), "0");
        EXPECT_EQ(mask_elapsed(read_file(file)), "earlier line\n" + c.after);
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file must not be replaced";
        EXPECT_EQ(entries(dir), std::vector<std::string>{"log"});
    }
    remove_dir(dir);
}

// The run is held at its last stage line by a standard error pipe that
// the lines before fill, and the file it is to copy the matrix into is
// made read-only there: the copy fails, and the new file, which holds the
// whole matrix, is kept and named.
TEST(output_file, a_failed_copy_keeps_the_whole_matrix_and_names_it)
{
    std::string dir = fresh_dir("copy_fails"), temporary = fresh_dir("copy_fails_tmp");
    std::string in = temporary + "/in.fasta", out = dir + "/m.phylip";
    std::string input = rows_of(300);
    // The input lies in the temporary folder, so the final listing there has two names, and mode
    // 0644 lets the unprivileged run read it.
    write_file(in, input);
    chmod(in.c_str(), 0644);
    write_file(out, "old matrix\n");
    chmod(out.c_str(), 0666);
    chmod(dir.c_str(), 0555);
    chmod(temporary.c_str(), 0777);
    // Must match the run's first lines byte for byte: its size is the room left in the pipe, so
    // the next line, the one about saving, is the one that blocks.
    std::string said_first = banner + "Loading alignment from \"" + in +
                             "\"\n - 300 sequences, length: 5 bp\nConverting alignment to columns\n"
                             "Computing distances\n";
    std::string program = program_for_unprivileged();
    int err[2];
    std::string fill = filled_stderr_pipe(said_first.size(), err);
    ASSERT_FALSE(fill.empty());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        // Set after the fork, so the environment of the test process stays as it was.
        setenv("TMPDIR", temporary.c_str(), 1);
        become_unprivileged();
        execl(program.c_str(), QUILLMERE_BINARY, "-in", in.c_str(), "-out", out.c_str(), (char *)nullptr);
        _exit(127);
    }
    // While the parent kept a write end, reading the pipe could never reach its end.
    close(err[1]);
    wait_blocked_on_stderr(pid);
    // Done only once the run is blocked. Any earlier and the run could refuse the file at its
    // start; after the release the copy might already have succeeded. Permission is checked at
    // open, so this bites because the copy opens the file afterwards.
    chmod(out.c_str(), 0444);
    int status;
    std::string said = release_held_run(pid, err[0], &status);
    if (program != QUILLMERE_BINARY)
        unlink(program.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::vector<std::string> left = entries(temporary);
    // Stops the test before left[0] is used. A dot sorts before the i of in.fasta, so the kept
    // file comes first.
    ASSERT_EQ(left.size(), 2u);
    std::string kept = temporary + "/" + left[0];
    EXPECT_EQ(left[0].rfind(".m.phylip.", 0), 0u) << left[0];
    EXPECT_EQ(mask_elapsed(said), fill + said_first +
                                      "Saving distances in PHYLIP format\nCan't write output file \"" + out +
                                      "\"; the whole matrix is kept in \"" + kept +
                                      "\"\n  Permission denied\nSeconds elapsed: S\n");
    EXPECT_EQ(read_file(kept), run_binary({}, input).out);
    EXPECT_EQ(read_file(out), "old matrix\n");
    chmod(dir.c_str(), 0755);
    remove_dir(dir);
    remove_dir(temporary);
}
