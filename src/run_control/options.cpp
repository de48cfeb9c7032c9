#include "run_control/options.h"

#include <omp.h>
#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "distance/table_text.h"

void print_usage()
{
    fprintf(
        stderr,
        "\nUsage: quillmere <options>\n"
        "Where <options> may include:\n"
        "   -in <path>      - Specify input alignment file (stdin if omitted)\n"
        "   -out <path>     - Specify the output file name (stdout if omitted)\n"
        "   -n-threads <N>  - Use N threads (cores) (1 by default).\n"
        "   -help           - Pring help message.\n"
        "   -format <form>  - Output layout: phylip (default), phylip-lower, tsv, csv, pairs, clusters.\n"
        "   -max-dist <D>   - With -format pairs or -nearest: only pairs at most D apart. With clusters: "
        "D1,D2,...\n"
        "   -version        - Print the version.\n"
        "   -count <rule>   - What counts: all bytes (default), acgt (SNPs), iupac (disjoint base sets).\n"
        "   -names <how>    - Names: the whole header line (whole, default) or its first word (word).\n"
        "   -ref <path>     - Count each input sequence against each sequence of this alignment (tsv, csv, "
        "pairs).\n"
        "   -sites <yes|no> - With -format pairs or -nearest, add the positions each pair compares (no by "
        "default).\n"

        "   -nearest <K>    - Each sequence's K nearest others (ties kept), as -format pairs writes them.\n");
}

// The number in [text, end): spaces before it and a plus sign allowed.
static int32_t parse_uint32_span(const char *text, const char *end, uint32_t *out)
{
    const char *p = text;
    while (p < end && isspace((unsigned char)*p))
        p++;
    if (p < end && *p == '+')
        p++;
    while (p < end && *p == '0')
        p++;
    if (p == end) {
        if (p == text)
            return 2;
        if (p[-1] != '0')
            return 2;
        *out = 0;
        return 0;
    }
    const char *digits = p;
    for (; p < end; p++)
        if (*p < '0' || *p > '9')
            return 3;
    size_t count = (size_t)(p - digits);
    if (count > 10 || (count == 10 && strncmp(digits, "4294967295", 10) > 0))
        return 5;
    uint32_t value = 0;
    for (p = digits; p < end; p++)
        value = value * 10 + (uint32_t)(*p - '0');
    *out = value;
    return 0;
}

void refuse_option_value(const char *option, const char *value, const char *accepted)
{
    char *shown = shown_name(value);
    fprintf(stderr, "Can't parse %s option\n  \"%s\" is not %s\n", option, shown ? shown : value, accepted);
    free(shown);
    exit(1);
}

int32_t parse_uint32(const char *text, uint32_t *out)
{
    if (!text || !out)
        return 1;
    return parse_uint32_span(text, text + strlen(text), out);
}

// Past this the runtime is not asked at all: no machine has so many cores,
// and the runtime itself fails or crashes long before its own limit.
#define MAX_THREADS 1024

static pthread_mutex_t probe_gate = PTHREAD_MUTEX_INITIALIZER;

static void *wait_at_gate(void *)
{
    pthread_mutex_lock(&probe_gate);
    pthread_mutex_unlock(&probe_gate);
    return nullptr;
}

// The runtime ends the process when it cannot start a thread, so first find
// how many threads the system lets this process hold at once (memory for
// their stacks, process limits), the calling thread included. Where the
// system stops short, only half are taken: the stacks of all of them would
// leave no memory for the alignment.
static int32_t startable_threads(int32_t want)
{
    pthread_t ids[MAX_THREADS];
    int32_t started = 0;
    pthread_mutex_lock(&probe_gate);
    while (started < want - 1 && pthread_create(&ids[started], nullptr, wait_at_gate, nullptr) == 0)
        started++;
    pthread_mutex_unlock(&probe_gate);
    for (int32_t k = 0; k < started; k++)
        pthread_join(ids[k], nullptr);
    if (started < want - 1)
        return started / 2 + 1;
    return started + 1;
}

static int32_t threads_to_ask(int32_t requested)
{
    int32_t ask = requested < MAX_THREADS ? requested : MAX_THREADS;
    int32_t limit = omp_get_thread_limit();
    if (limit > 0 && limit < ask)
        ask = limit;
    return startable_threads(ask);
}

int32_t probe_thread_count()
{
    int32_t granted = 1;
#pragma omp parallel shared(granted)
    {
        if (omp_get_thread_num() == 0)
            granted = omp_get_num_threads();
    }
    return granted;
}

void set_thread_count(run_settings *s, const char *value)
{
    uint32_t requested = 0;
    // A count above the signed range cannot be a thread count either.
    if (parse_uint32(value, &requested) != 0 || requested == 0 || requested > 2147483647u)
        refuse_option_value("-n-threads", value, "a whole number from 1 to 2147483647");
    s->thread_count = (int32_t)requested;
    if (s->thread_count == 1) {
        fprintf(stderr, "Using 1 thread\n");
        return;
    }
    omp_set_num_threads(threads_to_ask(s->thread_count));
    int32_t granted = probe_thread_count();
    if (granted == s->thread_count) {
        fprintf(stderr, "Using %d threads\n", s->thread_count);
        return;
    }
    fprintf(stderr, "Requested to use %d threads, but can use only %d\n", s->thread_count, granted);
    s->thread_count = granted;
}

static void set_format(run_settings *s, const char *value)
{
    int32_t layout = layout_by_name(value);
    if (layout < 0) {
        char accepted[256] = "one of";
        for (int32_t k = 0; layout_name(k); k++)
            snprintf(accepted + strlen(accepted), sizeof accepted - strlen(accepted), "%s %s", k ? "," : "",
                     layout_name(k));
        refuse_option_value("-format", value, accepted);
    }
    s->output_layout = layout;
    s->format_given = true;
}

static void set_count_rule(run_settings *s, const char *value)
{
    static const struct {
        const char *name;
        count_rule rule;
    } rules[] = {{"all", COUNT_ALL}, {"acgt", COUNT_ACGT}, {"iupac", COUNT_IUPAC}};
    for (const auto &r : rules)
        if (strcmp(value, r.name) == 0) {
            s->rule = r.rule;
            return;
        }
    refuse_option_value("-count", value, "one of all, acgt, iupac");
}

// The items of the list: how many (-1 where one is no number), whether
// each is above the one before, and the last.
static int32_t read_list(const char *text, uint32_t *out, int32_t room, bool *rising, uint32_t *last)
{
    *rising = true;
    for (int32_t items = 0;; items++) {
        const char *end = strchr(text, ',');
        const char *stop = end ? end : text + strlen(text);
        uint32_t value = 0;
        if (parse_uint32_span(text, stop, &value) != 0)
            return -1;
        if (items > 0 && value <= *last)
            *rising = false;
        if (items < room)
            out[items] = value;
        *last = value;
        if (!end)
            return items + 1;
        text = end + 1;
    }
}

int32_t parse_max_dist_list(const char *text, uint32_t *out, int32_t count)
{
    bool rising = true;
    uint32_t last = 0;
    return read_list(text, out, count, &rising, &last);
}

// Spaces alone make an item as empty as nothing does.
static bool has_empty_item(const char *text)
{
    for (const char *p = text;; p++) {
        const char *end = strchr(p, ',');
        const char *stop = end ? end : p + strlen(p);
        while (p < stop && isspace((unsigned char)*p))
            p++;
        if (p == stop)
            return true;
        if (!end)
            return false;
        p = end;
    }
}

// One threshold is read as it always was; a list (clusters) must rise.
static void set_max_dist(run_settings *s, const char *value)
{
    s->max_dist_given = true;
    s->max_dist_list = value;
    s->max_dist_count = 1;
    if (!strchr(value, ',')) {
        if (parse_uint32(value, &s->max_dist) != 0)
            refuse_option_value("-max-dist", value, "a whole number from 0 to 4294967295");
        return;
    }
    if (has_empty_item(value)) {
        fprintf(stderr, "-max-dist has an empty item in its list\n");
        exit(1);
    }
    bool rising = true;
    uint32_t last = 0;
    int32_t count = read_list(value, nullptr, 0, &rising, &last);
    if (count < 0)
        refuse_option_value("-max-dist", value, "a list of whole numbers from 0 to 4294967295");
    if (!rising) {
        fprintf(stderr, "-max-dist takes its distances in ascending order, each once\n");
        exit(1);
    }
    s->max_dist = last;
    s->max_dist_count = count;
}

static void set_nearest(run_settings *s, const char *value)
{
    if (parse_uint32(value, &s->nearest) != 0 || s->nearest == 0)
        refuse_option_value("-nearest", value, "a whole number from 1 to 4294967295");
}

static void set_names(run_settings *s, const char *value)
{
    if (strcmp(value, "whole") != 0 && strcmp(value, "word") != 0)
        refuse_option_value("-names", value, "one of whole, word");
    s->names_by_word = strcmp(value, "word") == 0;
}

static void set_sites(run_settings *s, const char *value)
{
    if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0)
        refuse_option_value("-sites", value, "one of yes, no");
    s->sites = strcmp(value, "yes") == 0;
}

// "-" names a standard stream, as most tools read it.
static const char *path_or_standard(const char *value)
{
    return strcmp(value, "-") == 0 ? nullptr : value;
}

static void set_reference(run_settings *s, const char *value)
{
    s->ref_path = path_or_standard(value);
    s->ref_given = true;
}

// Queries against references fill no square, and one standard input can't
// be read as two alignments.
static void refuse(const char *message)
{
    fputs(message, stderr);
    exit(1);
}

static void refuse_reference_combinations(const run_settings *s)
{
    if (!s->ref_given)
        return;
    if (s->output_layout == layout_clusters)
        refuse("-format clusters does not take -ref: give the new and the old samples as one alignment\n");
    if (s->output_layout == layout_phylip || s->output_layout == layout_phylip_lower)
        refuse("-ref works only with -format tsv, csv or pairs: phylip and phylip-lower are square\n");
    if (!s->ref_path && !s->in_path)
        refuse("-ref and the input can't both be standard input\n");
}

// Options that take or need others, once all are read.
static void check_combinations(run_settings *s)
{
    if (s->nearest && s->format_given && s->output_layout != layout_pairs)
        refuse("-nearest writes the pairs layout: use -format pairs or no -format\n");
    if (s->nearest)
        s->output_layout = layout_pairs;
    if (s->output_layout == layout_clusters && !s->max_dist_given)
        refuse("-format clusters needs -max-dist: the distances D1,D2,... to join samples within\n");
    if (s->max_dist_count > 1 && s->output_layout != layout_clusters)
        refuse("-max-dist takes a list of distances only with -format clusters\n");
    if (s->max_dist_given && s->output_layout != layout_pairs && s->output_layout != layout_clusters)
        refuse("-max-dist works only with -format pairs\n");
    refuse_reference_combinations(s);
    if (s->sites && s->output_layout != layout_pairs)
        refuse("-sites works only with -format pairs\n");
}

// The spellings other tools take for help and the version, besides ours.
static bool asks_help(const char *arg)
{
    return strcmp(arg, "-help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0;
}

static bool asks_version(const char *arg)
{
    return strcmp(arg, "-version") == 0 || strcmp(arg, "--version") == 0;
}

static void final_argument(const char *arg)
{
    if (asks_help(arg)) {
        print_usage();
        exit(0);
    }
    if (asks_version(arg)) {
        printf("quillmere " QUILLMERE_VERSION "\n");
        exit(0);
    }
    fprintf(stderr, "Unrecognized option: \"%s\" - Use \"-help\" for help", arg);
    exit(1);
}

// Options come as (name, value) pairs; a lone last argument can only be
// -help or -version, so it is never consumed as a name waiting for its
// value. Settings that depend on one another are checked once all are read.
void parse_command_line(int argc, char **argv, run_settings *s)
{
    if (argc <= 1)
        return;
    int i = 1;
    while (argc - i >= 2) {
        const char *name = argv[i];
        const char *value = argv[i + 1];
        if (strcmp(name, "-in") == 0)
            s->in_path = path_or_standard(value);
        else if (strcmp(name, "-out") == 0)
            s->out_path = path_or_standard(value);
        else if (strcmp(name, "-n-threads") == 0)
            set_thread_count(s, value);
        else if (strcmp(name, "-format") == 0)
            set_format(s, value);
        else if (strcmp(name, "-count") == 0)
            set_count_rule(s, value);
        else if (strcmp(name, "-max-dist") == 0)
            set_max_dist(s, value);
        else if (strcmp(name, "-names") == 0)
            set_names(s, value);
        else if (strcmp(name, "-ref") == 0)
            set_reference(s, value);
        else if (strcmp(name, "-sites") == 0)
            set_sites(s, value);
        else if (strcmp(name, "-nearest") == 0)
            set_nearest(s, value);
        else
            final_argument(name);
        i += 2;
    }
    if (i < argc)
        final_argument(argv[i]);
    check_combinations(s);
}
