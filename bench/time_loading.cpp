// Times the reader alone on a FASTA file, each load beside a read of the
// same file as cat makes it (128 KiB reads), so that both see the page
// cache in the same state. Nothing is counted: a load that stops here
// shows the reader's own peak memory under /usr/bin/time -v.
//   time_loading FILE THREADS REPEAT [STORE]
// (REPEAT 0: one load and no read; STORE 1 sends every later row to the
// row store.) Prints one line per load and a last line of key=value
// fields on stdout.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "alignment/alignment.h"
#include "alignment/fasta_reader.h"
#include "base/failure.h"
#include "base/memory.h"
#include "base/tuning.h"

static double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static double read_file(const char *path)
{
    static char buf[1 << 17];
    double t0 = now_seconds();
    int in = open(path, O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "time_loading: can't open \"%s\"\n", path);
        exit(1);
    }
    while (read(in, buf, sizeof buf) > 0) {
    }
    close(in);
    return now_seconds() - t0;
}

static double load_once(const char *path, int32_t threads, const qm_tuning *tuning, int32_t *count,
                        int64_t *held)
{
    call_guard guard = {};
    mem_account account = new_account(&guard);
    fasta_reader reader;
    alignment a;
    init_reader(&reader, tuning, &account);
    init_alignment(&a, &account);
    double t0 = now_seconds();
    if (setjmp(guard.jump)) {
        fprintf(stderr, "time_loading: %s", guard.message ? guard.message : "failed\n");
        exit(1);
    }
    open_alignment_path(&reader, path);
    read_alignment(&reader, &a, threads);
    double t = now_seconds() - t0;
    free_reader(&reader);
    *count = a.seq_count;
    *held = account.held;
    free_alignment(&a);
    return t;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: time_loading FILE THREADS REPEAT [STORE]\n");
        return 1;
    }
    int32_t threads = atoi(argv[2]), repeat = atoi(argv[3]);
    qm_tuning tuning = default_tuning;
    if (argc > 4)
        tuning.row_store = atoi(argv[4]);
    std::vector<double> loads, reads;
    int32_t count = 0;
    int64_t held = 0;
    for (int r = 0; r < (repeat > 0 ? repeat : 1); r++) {
        double c = repeat > 0 ? read_file(argv[1]) : 0;
        double l = load_once(argv[1], threads, &tuning, &count, &held);
        printf("load_s=%.4f cat_s=%.4f\n", l, c);
        loads.push_back(l);
        reads.push_back(c);
    }
    double ml = median(loads), mc = median(reads);
    printf("threads=%d n=%d held=%lld median_load_s=%.4f median_cat_s=%.4f to_cat=%.2f\n", threads, count,
           (long long)held, ml, mc, mc > 0 ? ml / mc : 0);
    return 0;
}
