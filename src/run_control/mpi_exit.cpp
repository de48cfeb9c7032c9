#include "run_control/mpi_exit.h"

#include <fcntl.h>
#include <mpi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "run_control/mpi_input.h"
#include "run_control/mpi_output.h"
#include "run_control/mpi_run.h"
#include "run_control/program.h"
#include "run_control/progress.h"

int32_t mpi_rank = 0;
int32_t mpi_size = 1;

// -1 until a failure is settled at a check; then the code every process
// ends with.
static int settled_code = -1;
static int console_fd = -1;

#define MESSAGE_TAG 1

// What a process said since the last check is all that is kept.
static void forget_said()
{
    if (mpi_rank == 0)
        return;
    if (ftruncate(STDERR_FILENO, 0) == 0)
        lseek(STDERR_FILENO, 0, SEEK_SET);
}

// The last line said: a failure's message is the last thing a stage says.
static void last_line(const char *text, int64_t size, int64_t *from, int64_t *length)
{
    int64_t end = size;
    int64_t start = end > 0 && text[end - 1] == '\n' ? end - 1 : end;
    while (start > 0 && text[start - 1] != '\n')
        start--;
    *from = start;
    *length = end - start;
}

// Mapped rather than allocated: the heap may be what failed.
static void send_message()
{
    int64_t size = lseek(STDERR_FILENO, 0, SEEK_END), from = 0, length = 0;
    void *text = size > 0 ? mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, STDERR_FILENO, 0) : MAP_FAILED;
    if (text != MAP_FAILED)
        last_line((const char *)text, size, &from, &length);
    if (length > 0x7fffffff)
        length = 0;
    MPI_Send(&length, 1, MPI_INT64_T, 0, MESSAGE_TAG, MPI_COMM_WORLD);
    if (length > 0)
        MPI_Send((char *)text + from, (int)length, MPI_BYTE, 0, MESSAGE_TAG, MPI_COMM_WORLD);
    if (text != MAP_FAILED)
        munmap(text, (size_t)size);
}

static void tell_message(int from)
{
    int64_t length = 0;
    MPI_Recv(&length, 1, MPI_INT64_T, from, MESSAGE_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (length <= 0)
        return;
    void *text = mmap(nullptr, (size_t)length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (text == MAP_FAILED)
        return;
    MPI_Recv(text, (int)length, MPI_BYTE, from, MESSAGE_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (write(STDERR_FILENO, text, (size_t)length) < 0) {
        // Nowhere left to tell it.
    }
    munmap(text, (size_t)length);
}

// Open MPI's blocking calls poll without a pause: the processes waiting at
// a check while the first one loads would take the cores it loads on.
static void wait_quietly(MPI_Request *request)
{
    const struct timespec pause = {0, 150 * 1000};
    int done = 0;
    MPI_Test(request, &done, MPI_STATUS_IGNORE);
    while (!done) {
        nanosleep(&pause, nullptr);
        MPI_Test(request, &done, MPI_STATUS_IGNORE);
    }
}

// Every process gives its own code (0: none); the first failing one's code
// is returned to all, 0 when none failed. A nonblocking collective matches
// only its like, so every process settles this way.
static int settle(int own_code)
{
    int mine = own_code ? mpi_rank : mpi_size, first = mpi_size;
    MPI_Request request;
    MPI_Iallreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD, &request);
    wait_quietly(&request);
    if (first == mpi_size) {
        forget_said();
        return 0;
    }
    int code = own_code;
    MPI_Ibcast(&code, 1, MPI_INT, first, MPI_COMM_WORLD, &request);
    wait_quietly(&request);
    if (first != 0 && mpi_rank == first)
        send_message();
    if (first != 0 && mpi_rank == 0)
        tell_message(first);
    settled_code = code;
    return code;
}

void check_mpi_status()
{
    int code = settle(0);
    if (code != 0)
        exit(code);
}

// The exit hook of every process: a failure not yet settled is settled
// with the others first; then the single run's exit hook, which the exit
// then finds done; then MPI's end. The exit goes on as any MPI program's
// after its end, unless this process must end with another's code.
static void end_mpi_run(int status, void *)
{
    int code = status;
    if (settled_code < 0 && status != 0)
        code = settle(status);
    else if (settled_code >= 0)
        code = settled_code;
    fflush(stdout);
    free_mpi_output();
    free_shared_input();
    done_program();
    // mpirun ends the others once one process has ended with a failure, so
    // none ends before the first one has told the whole report.
    MPI_Request request;
    MPI_Ibarrier(MPI_COMM_WORLD, &request);
    wait_quietly(&request);
    MPI_Finalize();
    if (code != status) {
        fflush(nullptr);
        _exit(code);
    }
}

static void silence_other_processes()
{
    if (mpi_rank == 0)
        return;
    run_progress.enabled = 0;
    console_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (console_fd >= 0)
        memory_report_fd = console_fd;
    int said = memfd_create("quillmere-said", MFD_CLOEXEC);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (said >= 0) {
        dup2(said, STDERR_FILENO);
        close(said);
    } else if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
    }
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
}

void start_mpi(int *argc, char ***argv)
{
    int provided = 0;
    // Only the main thread calls MPI; the OpenMP threads never do.
    MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    mpi_rank = rank;
    mpi_size = size;
    silence_other_processes();
    on_exit(end_mpi_run, nullptr);
}
