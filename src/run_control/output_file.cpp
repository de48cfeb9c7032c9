#include "run_control/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "run_control/program.h"

// The path the matrix is put at (a symbolic link's target) and the new
// file that holds it until then; both null when the output is written
// directly. A new file elsewhere than beside the path is copied into it.
static char *final_path;
static size_t final_size;
static char *new_path;
static size_t new_size;
static int32_t copied_in;
static int32_t kept;
static volatile sig_atomic_t new_file_pending;
static int last_error;

int output_error()
{
    return last_error;
}

// The failing call's errno, kept for the message before later calls
// change it.
static bool note_error(bool ok)
{
    if (!ok && !last_error)
        last_error = errno;
    return ok;
}

static char *copy_text(const char *text, size_t length, size_t *size)
{
    *size = length + 1;
    char *copy = (char *)mem_alloc(&run_account, *size);
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

static void set_final_path(const char *text, size_t length)
{
    if (final_path)
        mem_free(&run_account, final_path, final_size);
    final_path = copy_text(text, length, &final_size);
}

// A relative link target is read from the link's own folder.
static void follow_link(const char *target, ssize_t length)
{
    const char *slash = strrchr(final_path, '/');
    if (target[0] == '/' || !slash) {
        set_final_path(target, (size_t)length);
        return;
    }
    size_t folder = (size_t)(slash - final_path) + 1;
    size_t size = folder + (size_t)length;
    char *joined = (char *)mem_alloc(&run_account, size + 1);
    memcpy(joined, final_path, folder);
    memcpy(joined + folder, target, (size_t)length);
    set_final_path(joined, size);
    mem_free(&run_account, joined, size + 1);
}

// The descriptor a link such as /dev/stdout or /proc/self/fd/3 stands
// for: a link in this process's folder of descriptors; -1 for any other.
static int descriptor_of_link(const char *link)
{
    const char *slash = strrchr(link, '/');
    char folder[PATH_MAX], real[PATH_MAX], own[64];
    size_t length = slash ? (size_t)(slash - link) : 0;
    if (!slash || length == 0 || length >= sizeof folder)
        return -1;
    memcpy(folder, link, length);
    folder[length] = 0;
    snprintf(own, sizeof own, "/proc/%d/fd", (int)getpid());
    if (!realpath(folder, real) || strcmp(real, own) != 0)
        return -1;
    char *end;
    long fd = strtol(slash + 1, &end, 10);
    return end != slash + 1 && !*end && fd >= 0 && fd <= INT_MAX ? (int)fd : -1;
}

// The file a chain of symbolic links ends at, existing or not; a loop is
// refused before. On the way, a descriptor of the process opened for
// appending is noted: a redirect with >> writes it in place.
static int resolve_links(const char *path)
{
    int appending = -1;
    set_final_path(path, strlen(path));
    for (int32_t hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(final_path, &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        int fd = descriptor_of_link(final_path);
        if (fd >= 0 && appending < 0) {
            int flags = fcntl(fd, F_GETFL);
            if (flags != -1 && (flags & O_APPEND))
                appending = fd;
        }
        size_t cap = (size_t)st.st_size + 2;
        char *target = (char *)mem_alloc(&run_account, cap);
        ssize_t length = readlink(final_path, target, cap - 1);
        if (length > 0)
            follow_link(target, length);
        mem_free(&run_account, target, cap);
        if (length <= 0)
            break;
    }
    return appending;
}

// Always: the interrupts a user sends. Where nothing else handles them:
// every other signal whose default action ends the process.
static const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};
static const int ending_signals[] = {SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                                     SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGSTKFLT,
                                     SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};

static void remove_new_file(int sig)
{
    if (new_file_pending)
        unlink(new_path);
    new_file_pending = 0;
    signal(sig, SIG_DFL);
    raise(sig);
}

// Every signal whose default ends the process; the interrupts are those
// the program has always taken, over any handler.
template <typename F> static void each_ending_signal(F take)
{
    for (int sig : interrupt_signals)
        take(sig, true);
    for (int sig : ending_signals)
        take(sig, false);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        take(sig, false);
}

static void ending_signal_set(sigset_t *set)
{
    sigemptyset(set);
    each_ending_signal([set](int sig, bool) { sigaddset(set, sig); });
}

static void watch_signal(int sig, bool over_handlers)
{
    struct sigaction action, old;
    memset(&action, 0, sizeof action);
    action.sa_handler = remove_new_file;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, nullptr, &old) != 0)
        return;
    bool plain = !(old.sa_flags & SA_SIGINFO);
    // A signal the caller chose to ignore stays ignored; a handler of a
    // runtime (MPI's, the mapping's) stays in place.
    if ((plain && old.sa_handler == SIG_IGN) || (!over_handlers && !(plain && old.sa_handler == SIG_DFL)))
        return;
    sigaction(sig, &action, nullptr);
}

static void watch_signals()
{
    each_ending_signal(watch_signal);
}

// The new file takes the old one's permission bits and, where allowed, its
// owner; a file that did not exist gets what the umask leaves of 0666.
static void copy_mode(int fd, const struct stat *old, bool existed)
{
    if (existed) {
        if (fchown(fd, old->st_uid, old->st_gid) != 0) {
            // Not the owner: the file then belongs to whoever wrote it.
        }
        fchmod(fd, old->st_mode & 07777);
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

// A hidden file named after the output, in `folder` (empty: the current
// one); -1 when the folder takes none.
static int create_new_file(const char *folder, size_t folder_length)
{
    static const char suffix[] = ".XXXXXX";
    const char *slash = strrchr(final_path, '/');
    const char *name = slash ? slash + 1 : final_path;
    size_t length = folder_length + 1 + strlen(name) + sizeof suffix - 1;
    new_size = length + 1;
    new_path = (char *)mem_alloc(&run_account, new_size);
    memcpy(new_path, folder, folder_length);
    new_path[folder_length] = '.';
    strcpy(new_path + folder_length + 1, name);
    strcat(new_path, suffix);
    int fd = mkostemp(new_path, O_CLOEXEC);
    if (fd < 0) {
        mem_free(&run_account, new_path, new_size);
        new_path = nullptr;
        new_size = 0;
    }
    return fd;
}

static int create_beside()
{
    const char *slash = strrchr(final_path, '/');
    return create_new_file(final_path, slash ? (size_t)(slash - final_path) + 1 : 0);
}

const char *temporary_folder()
{
    const char *folder = getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

static int create_in_temporary_folder()
{
    const char *folder = temporary_folder();
    size_t length = strlen(folder);
    bool slash = folder[length - 1] == '/';
    char *joined = (char *)mem_alloc(&run_account, length + 2);
    memcpy(joined, folder, length);
    joined[length] = '/';
    int fd = create_new_file(joined, length + (slash ? 0 : 1));
    mem_free(&run_account, joined, length + 2);
    return fd;
}

static FILE *open_in_place(const char *path)
{
    return fopen(path, "we");
}

static FILE *open_descriptor(int fd)
{
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    FILE *stream = copy >= 0 ? fdopen(copy, "a") : nullptr;
    if (copy >= 0 && !stream)
        close(copy);
    return stream;
}

// A signal between the file's creation and its handlers would leave it
// behind, so signals wait until both are in place.
static int create_watched(bool existed)
{
    sigset_t ending, before;
    ending_signal_set(&ending);
    sigprocmask(SIG_BLOCK, &ending, &before);
    int fd = create_beside();
    int create_errno = errno;
    copied_in = 0;
    // A folder that takes no new files can still hold a writable one.
    bool refused = create_errno == EACCES || create_errno == EPERM || create_errno == EROFS;
    if (fd < 0 && existed && refused) {
        fd = create_in_temporary_folder();
        copied_in = fd >= 0;
    }
    if (fd >= 0) {
        new_file_pending = 1;
        watch_signals();
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = create_errno;
    return fd;
}

FILE *open_output_file(const char *path, output_refusal *refusal)
{
    struct stat st;
    *refusal = OUTPUT_NOT_CREATABLE;
    if (!*path) {
        *refusal = OUTPUT_NAME_EMPTY;
        return nullptr;
    }
    int found = stat(path, &st);
    if (found != 0 && errno == ELOOP) {
        *refusal = OUTPUT_LINK_LOOP;
        return nullptr;
    }
    int appending = resolve_links(path);
    // Devices, pipes and folders are opened as named: a folder then fails.
    last_error = 0;
    if (found == 0 && !S_ISREG(st.st_mode)) {
        FILE *stream = open_in_place(path);
        note_error(stream);
        return stream;
    }
    if (found == 0 && appending >= 0) {
        FILE *stream = open_descriptor(appending);
        note_error(stream);
        return stream;
    }
    bool existed = stat(final_path, &st) == 0;
    if (existed) {
        int probe = open(final_path, O_WRONLY | O_CLOEXEC);
        if (!note_error(probe >= 0))
            return nullptr;
        close(probe);
    }
    int fd = create_watched(existed);
    if (!note_error(fd >= 0)) {
        bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
        if (existed && refused)
            *refusal = OUTPUT_NO_TEMPORARY;
        return nullptr;
    }
    if (!copied_in)
        copy_mode(fd, &st, existed);
    FILE *stream = fdopen(fd, "w");
    if (!note_error(stream))
        close(fd);
    return stream;
}

// The existing file takes the new one's bytes; it keeps its own owner and
// permissions. Signals wait until the copy is done, so that the new file
// is not removed while the path holds only part of it.
static bool copy_into_final(int from)
{
    struct stat st;
    int to = open(final_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = to >= 0 && fstat(from, &st) == 0;
    off_t offset = 0;
    note_error(ok);
    while (ok && offset < st.st_size) {
        ssize_t n = sendfile(to, from, &offset, (size_t)(st.st_size - offset));
        if (n < 0 && errno == EINTR)
            continue;
        ok = note_error(n > 0);
    }
    if (to >= 0)
        ok = note_error(close(to) == 0) && ok;
    return ok;
}

static bool put_in_place(int from)
{
    if (!copied_in) {
        if (rename(new_path, final_path) == 0)
            return true;
        int rename_error = errno;
        // Another user's file in a sticky folder may be written, though
        // not replaced.
        bool refused = errno == EPERM || errno == EACCES || errno == EBUSY;
        struct stat st;
        if (!refused || stat(final_path, &st) != 0) {
            errno = rename_error;
            return note_error(false);
        }
    }
    bool copied = copy_into_final(from);
    if (copied)
        unlink(new_path);
    else
        kept = 1;
    return copied;
}

bool close_output_file(FILE *stream)
{
    last_error = 0;
    bool ok = note_error(fflush(stream) == 0 && !ferror(stream));
    int from = ok && new_file_pending ? fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3) : -1;
    ok = note_error(fclose(stream) == 0) && ok;
    if (!ok || !new_file_pending) {
        if (from >= 0)
            close(from);
        return ok;
    }
    sigset_t ending, before;
    ending_signal_set(&ending);
    sigprocmask(SIG_BLOCK, &ending, &before);
    ok = from >= 0 && put_in_place(from);
    if (ok || kept)
        new_file_pending = 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (from >= 0)
        close(from);
    return ok;
}

const char *new_output_path()
{
    return new_file_pending && !copied_in ? new_path : nullptr;
}

const char *kept_output_path()
{
    return kept ? new_path : nullptr;
}

void discard_output_file()
{
    if (new_file_pending)
        unlink(new_path);
    new_file_pending = 0;
    if (new_path)
        mem_free(&run_account, new_path, new_size);
    if (final_path)
        mem_free(&run_account, final_path, final_size);
    new_path = final_path = nullptr;
    new_size = final_size = 0;
    copied_in = kept = 0;
}
