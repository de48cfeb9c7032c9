// An input file that shrinks while it is read (another process truncates
// it): the pages past its new end fault, in the reading pass, in the
// parallel row copy or inside gzip inflation. The run ends with the read
// failure, code 1 and a balanced count. Here the test truncates the file
// itself once it is mapped, so every case is exact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "alignment/input_source.h"
#include "alignment/read_fault.h"
#include "base/memory.h"
#include "support/command_state.h"
#include "support/cut_input.h"
#include "support/gzip_text.h"
#include "support/run_binary.h"

using testing::ExitedWithCode;
using testing::KilledBySignal;

// 60 records of 3,000 random characters in lines of 60: the first record
// ends inside the first page, the others span pages, and gzip leaves
// more than ten pages of it.
static std::string alignment_text()
{
    return wrapped_records(60, 3000, 1);
}

// What a refused load says; the path is matched by pattern.
static std::string failure_said(bool as_stdin)
{
    if (as_stdin)
        return "^Reading alignment\nCan't read standard input\n\\[left 0\\]$";
    return "^Loading alignment from \"[^\"]*\"\nCan't read alignment file \"[^\"]*\"\n\\[left 0\\]$";
}

struct cut_case {
    const char *what;
    bool gz;
    int64_t cut; // negative: that many bytes off the end
};

static std::vector<cut_case> cuts_before_reading()
{
    return {
        {"emptied", false, 0},
        {"inside the first record", false, 2000},
        {"at a page boundary", false, 4096 * 3},
        {"inside a later record", false, 50001},
        {"one byte off, inside the last page", false, -1},
        {"gzip emptied", true, 0},
        {"gzip halved", true, -20000},
        {"gzip one byte off", true, -1},
    };
}

TEST(read_faults, a_file_shrunk_before_the_reading_pass_is_unreadable)
{
    std::string text = alignment_text();
    std::string gz = gzip_text(text, 1);
    ASSERT_GT(gz.size(), 40000u);
    for (const cut_case &c : cuts_before_reading()) {
        SCOPED_TRACE(c.what);
        const std::string &bytes = c.gz ? gz : text;
        int64_t cut = c.cut < 0 ? (int64_t)bytes.size() + c.cut : c.cut;
        std::string path = temp_path(c.gz ? "shrinking.fasta.gz" : "shrinking.fasta");
        for (bool as_stdin : {false, true})
            for (int32_t threads : {1, 2})
                EXPECT_EXIT(load_cut_before_reading(path, bytes, cut, as_stdin, threads), ExitedWithCode(1),
                            failure_said(as_stdin));
        unlink(path.c_str());
    }
}

TEST(read_faults, a_file_shrunk_before_the_row_copy_is_unreadable)
{
    std::string text = alignment_text();
    std::string path = temp_path("shrinking_rows.fasta");
    for (const std::string &bytes : {text, text + ">"}) {
        for (int64_t cut : {(int64_t)4096 * 3, (int64_t)50001, (int64_t)bytes.size() - 4000}) {
            SCOPED_TRACE(cut);
            for (int32_t threads : {1, 2})
                EXPECT_EXIT(load_cut_before_copy(path, bytes, cut, threads), ExitedWithCode(1),
                            failure_said(false));
        }
    }
    unlink(path.c_str());
}

// Any other SIGBUS has the effect it had before the mapping was watched:
// one sent to the process, a fault outside the mapping, a fault in it on a
// thread that armed no jump (another one did).
enum other_bus_error { SENT, OUTSIDE, UNARMED };

static void raise_other_bus_error(other_bus_error kind)
{
    signal(SIGBUS, SIG_DFL);
    std::string path = temp_path("watched.fasta"), other = temp_path("unwatched.fasta");
    write_file(path, std::string(8192, 'A'));
    write_file(other, std::string(8192, 'A'));
    int fd = open(path.c_str(), O_RDONLY), other_fd = open(other.c_str(), O_RDONLY);
    const char *watched = (const char *)mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
    const char *unwatched = (const char *)mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, other_fd, 0);
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0))
        exit(3);
    // Unarmed here, armed over the same range on another thread.
    if (kind == UNARMED)
        std::thread([&] { arm_read_fault(&jump, watched, 8192); }).join();
    else
        arm_read_fault(&jump, watched, 8192);
    if (truncate(path.c_str(), 0) != 0 || truncate(other.c_str(), 0) != 0)
        exit(99);
    unlink(path.c_str());
    unlink(other.c_str());
    if (kind == SENT)
        raise(SIGBUS);
    volatile char c = kind == OUTSIDE ? unwatched[4096] : watched[4096];
    (void)c;
    exit(0);
}

TEST(read_faults, other_bus_errors_keep_their_effect)
{
    for (other_bus_error kind : {SENT, OUTSIDE, UNARMED})
        EXPECT_EXIT(raise_other_bus_error(kind), KilledBySignal(SIGBUS), "") << kind;
}

// Two threads, each with a mapping of its own that shrinks: each lands in
// its own jump, and its fault never reaches the other.
static void fault_on_two_threads()
{
    std::string paths[2] = {temp_path("first.fasta"), temp_path("second.fasta")};
    const char *maps[2];
    for (int k = 0; k < 2; k++) {
        write_file(paths[k], std::string(8192, 'A'));
        int fd = open(paths[k].c_str(), O_RDONLY);
        maps[k] = (const char *)mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (truncate(paths[k].c_str(), 0) != 0)
            exit(99);
        unlink(paths[k].c_str());
    }
    int landed[2] = {0, 0};
    auto touch = [&](int k) {
        sigjmp_buf jump;
        read_fault_arm before = arm_read_fault(&jump, maps[k], 8192);
        if (sigsetjmp(jump, 0)) {
            restore_read_fault(before);
            landed[k]++;
            return;
        }
        volatile char c = maps[k][4096];
        (void)c;
        restore_read_fault(before);
    };
    std::thread other(touch, 1);
    touch(0);
    other.join();
    exit(landed[0] == 1 && landed[1] == 1 ? 0 : 5);
}

TEST(read_faults, each_thread_takes_its_own_faults)
{
    EXPECT_EXIT(fault_on_two_threads(), ExitedWithCode(0), "");
}
