// An input file written to while it is read (same size, different bytes;
// appended to; only touched) gives no matrix: the run ends with the file
// named as changed, code 1 and a balanced count. A file replaced at its
// path, or left alone, reads as it was. The test changes the file itself
// between the opening and the reading, so every case is exact; the file's
// time is set back first, so that the change shows on any clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "support/cut_input.h"
#include "support/gzip_text.h"
#include "support/held_run.h"

using testing::ExitedWithCode;

static std::string alignment_text()
{
    return wrapped_records(40, 2000, 7);
}

enum change_kind { OVERWRITTEN, LINE_STARTS_MADE_HEADERS, APPENDED, TOUCHED, REPLACED, UNTOUCHED };

static void write_at(const std::string &path, const std::string &bytes, off_t at, int flags)
{
    int fd = open(path.c_str(), O_WRONLY | flags);
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), at) != (ssize_t)bytes.size() || close(fd) != 0)
        exit(99);
}

static void change_file(const std::string &path, const std::string &bytes, change_kind kind)
{
    std::string other = bytes;
    switch (kind) {
    case OVERWRITTEN:
        for (size_t i = 100; i < other.size(); i += 97)
            if (other[i] != '\n' && other[i] != '>')
                other[i] = other[i] == 'A' ? 'C' : 'A';
        write_at(path, other, 0, 0);
        break;
    case LINE_STARTS_MADE_HEADERS:
        for (size_t i = 1; i < other.size(); i++)
            if (other[i - 1] == '\n' && other[i] != '>' && i % 5 == 0)
                other[i] = '>';
        write_at(path, other, 0, 0);
        break;
    case APPENDED:
        write_at(path, ">late\n" + std::string(2000, 'A') + "\n", 0, O_APPEND);
        break;
    case TOUCHED:
        if (utime(path.c_str(), nullptr) != 0)
            exit(99);
        break;
    case REPLACED:
        write_file(path + ".new", other);
        if (rename((path + ".new").c_str(), path.c_str()) != 0)
            exit(99);
        break;
    case UNTOUCHED:
        break;
    }
}

// The child names its file by its own process; it removes the file as it
// ends.
static char changing_path[4096];

static void remove_changing_file()
{
    unlink(changing_path);
}

static void load_changed(const std::string &path, const std::string &bytes, change_kind kind, bool as_stdin,
                         int32_t threads)
{
    GUARD_RUN();
    snprintf(changing_path, sizeof changing_path, "%s", path.c_str());
    atexit(remove_changing_file);
    run_tuning.min_indexed_bytes = 0;
    write_file(path, bytes);
    struct utimbuf long_ago = {1000000000, 1000000000};
    if (utime(path.c_str(), &long_ago) != 0)
        exit(99);
    count_left_at_exit();
    if (as_stdin)
        dup2(open(path.c_str(), O_RDONLY), STDIN_FILENO);
    open_run_input(as_stdin ? nullptr : path.c_str());
    change_file(path, bytes, kind);
    read_run_alignment(threads);
    exit(0);
}

static std::string changed_said(bool as_stdin)
{
    if (as_stdin)
        return "^Reading alignment\nStandard input changed while it was read\n\\[left 0\\]$";
    return "^Loading alignment from \"[^\"]*\"\nAlignment file \"[^\"]*\" changed while it was read\n"
           "\\[left 0\\]$";
}

static std::string read_said(bool as_stdin)
{
    if (as_stdin)
        return "^Reading alignment\n - 40 sequences, length: 2000 bp\n\\[left [0-9]+\\]$";
    return "^Loading alignment from \"[^\"]*\"\n - 40 sequences, length: 2000 bp\n\\[left [0-9]+\\]$";
}

struct change_case {
    const char *what;
    change_kind kind;
    bool gz;
    bool refused;
};

TEST(input_change, a_file_changed_while_read_gives_no_alignment)
{
    const change_case cases[] = {
        {"overwritten, same size", OVERWRITTEN, false, true},
        {"line starts made headers", LINE_STARTS_MADE_HEADERS, false, true},
        {"appended to", APPENDED, false, true},
        {"touched only", TOUCHED, false, true},
        {"gzip overwritten", OVERWRITTEN, true, true},
        {"gzip appended to", APPENDED, true, true},
        {"replaced at its path", REPLACED, false, false},
        {"untouched", UNTOUCHED, false, false},
        {"gzip untouched", UNTOUCHED, true, false},
    };
    std::string text = alignment_text();
    std::string gz = gzip_text(text, 1);
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = temp_path(c.gz ? "changing.fasta.gz" : "changing.fasta");
        for (bool as_stdin : {false, true})
            for (int32_t threads : {1, 3})
                EXPECT_EXIT(load_changed(path, c.gz ? gz : text, c.kind, as_stdin, threads),
                            ExitedWithCode(c.refused ? 1 : 0),
                            c.refused ? changed_said(as_stdin) : read_said(as_stdin));
        unlink(path.c_str());
    }
}

// The command is held at its first stage line, past the opening of its
// input, by a standard error pipe that the banner fills; the input is
// written over there, and the run let go.
TEST(input_change, the_command_writes_no_matrix_of_an_input_changed_while_read)
{
    std::string text = alignment_text();
    std::string in = temp_path("changing_run.fasta"), out = temp_path("changing_run.phylip");
    write_file(in, text);
    struct utimbuf long_ago = {1000000000, 1000000000};
    ASSERT_EQ(utime(in.c_str(), &long_ago), 0);
    write_file(out, "old matrix\n");
    const std::string banner = "quillmere " QUILLMERE_VERSION "\n"
                               "Pairwise differences of a FASTA alignment as a PHYLIP distance matrix\n";
    int err[2];
    std::string fill = filled_stderr_pipe(banner.size(), err);
    ASSERT_FALSE(fill.empty());
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        execl(QUILLMERE_BINARY, QUILLMERE_BINARY, "-in", in.c_str(), "-out", out.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(err[1]);
    wait_blocked_on_stderr(pid);
    change_file(in, text, OVERWRITTEN);
    int status;
    std::string said = release_held_run(pid, err[0], &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string expected = fill + banner + "Loading alignment from \"" + in + "\"\nAlignment file \"" + in +
                           "\" changed while it was read\nSeconds elapsed: S\n";
    EXPECT_EQ(mask_elapsed(said), expected);
    EXPECT_EQ(read_file(out), "old matrix\n");
    unlink(in.c_str());
    unlink(out.c_str());
}
