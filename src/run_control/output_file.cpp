#include "run_control/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "run_control/program.h"

// The path the matrix is renamed to (a symbolic link's target) and the new
// file beside it; both null when the output is written directly.
static char *final_path;
static size_t final_size;
static char *new_path;
static size_t new_size;
static volatile sig_atomic_t new_file_pending;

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

// The file a chain of symbolic links ends at, existing or not; a loop is
// left to the opening to refuse.
static void resolve_links(const char *path)
{
    set_final_path(path, strlen(path));
    for (int32_t hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(final_path, &st) != 0 || !S_ISLNK(st.st_mode))
            return;
        size_t cap = (size_t)st.st_size + 2;
        char *target = (char *)mem_alloc(&run_account, cap);
        ssize_t length = readlink(final_path, target, cap - 1);
        if (length > 0)
            follow_link(target, length);
        mem_free(&run_account, target, cap);
        if (length <= 0)
            return;
    }
}

static const int watched_signals[] = {SIGINT, SIGTERM, SIGHUP};

static void remove_new_file(int sig)
{
    if (new_file_pending)
        unlink(new_path);
    new_file_pending = 0;
    signal(sig, SIG_DFL);
    raise(sig);
}

static void watch_interrupts()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = remove_new_file;
    sigemptyset(&action.sa_mask);
    for (int sig : watched_signals) {
        struct sigaction old;
        // A signal the caller chose to ignore stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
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

static int create_new_file()
{
    static const char suffix[] = ".XXXXXX";
    const char *slash = strrchr(final_path, '/');
    size_t folder = slash ? (size_t)(slash - final_path) + 1 : 0;
    size_t length = strlen(final_path) + 1 + sizeof suffix - 1;
    new_path = (char *)mem_alloc(&run_account, length + 1);
    new_size = length + 1;
    memcpy(new_path, final_path, folder);
    new_path[folder] = '.';
    strcpy(new_path + folder + 1, final_path + folder);
    strcat(new_path, suffix);
    int fd = mkostemp(new_path, O_CLOEXEC);
    if (fd < 0) {
        mem_free(&run_account, new_path, new_size);
        new_path = nullptr;
    }
    return fd;
}

static FILE *open_in_place(const char *path)
{
    return fopen(path, "we");
}

FILE *open_output_file(const char *path)
{
    struct stat st;
    // Devices, pipes and folders are opened as named: a folder then fails.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return open_in_place(path);
    resolve_links(path);
    bool existed = stat(final_path, &st) == 0;
    if (existed) {
        int probe = open(final_path, O_WRONLY | O_CLOEXEC);
        if (probe < 0)
            return nullptr;
        close(probe);
    }
    // An interrupt between the file's creation and the handlers would
    // leave it behind, so interrupts wait until both are in place.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    for (int sig : watched_signals)
        sigaddset(&interrupts, sig);
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    int fd = create_new_file();
    int create_errno = errno;
    if (fd >= 0) {
        new_file_pending = 1;
        watch_interrupts();
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        // A folder that takes no new files can still hold a writable one.
        bool refused = create_errno == EACCES || create_errno == EPERM || create_errno == EROFS;
        return existed && refused ? open_in_place(final_path) : nullptr;
    }
    copy_mode(fd, &st, existed);
    FILE *stream = fdopen(fd, "w");
    if (!stream)
        close(fd);
    return stream;
}

bool close_output_file(FILE *stream)
{
    bool ok = fflush(stream) == 0 && !ferror(stream);
    ok = fclose(stream) == 0 && ok;
    if (!ok || !new_file_pending)
        return ok;
    if (rename(new_path, final_path) != 0)
        return false;
    new_file_pending = 0;
    return true;
}

const char *new_output_path()
{
    return new_file_pending ? new_path : nullptr;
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
}
