// Synthetic FASTA alignments for benchmarks: tips of a random coalescent
// tree with mutations and gap blocks along branches, then per-sample noise
// (missing-data runs, ragged ends, ambiguity codes, lower-case stretches),
// optionally with clusters of samples identical to an earlier one.
// Deterministic for a given seed and option set, whatever the thread count.
//
// Every random draw is made first, on one thread and in a fixed order: the
// root, the tree and its mutations, then per record its noise as a short list
// of edits and its name. All threads then build the records from the root's
// text, chunk by chunk, and write each chunk at its offset (in order, to a
// pipe). The alignment is never held whole: memory is the tree, its
// mutations, the edit lists and one chunk per thread.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

struct gen_options {
    int32_t n = 100;
    int64_t length = 10000;
    double var_fraction = 0.01;
    double extra_hits = 0.2; // mean extra mutations per variable site (homoplasy)
    uint64_t seed = 1;
    double gc = 0.4;
    double n_runs = 1.0; // mean missing-data runs per sample
    double n_run_len = 250;
    double gap_events = -1; // gap blocks on the tree; <0: length/2000
    double gap_len = 6;
    double ragged = 0.5; // share of samples with ragged ends
    double ragged_len = 40;
    double ambig = 1e-5; // ambiguity codes per base
    double lower = 0.05; // share of samples with lower-case stretches
    double lower_len = 500;
    int32_t width = 60;      // 0: whole sequence on one line
    double growth = 0;       // exponential growth of the population
    double dup_fraction = 0; // share of samples repeating an earlier one
    int32_t threads = 0;     // 0: all cores
    bool tree_order = false;
    bool crlf = false; // lines end in "\r\n"
    const char *out_path = nullptr;
};

struct mutation {
    int64_t pos;
    int64_t len; // 0: substitution, >0: gap block
    char base;
};

struct tree_node {
    int32_t parent;
    double time;
    std::vector<mutation> muts;
};

static uint64_t rng_state[4];
// Duplicates draw from a stream of their own, so every other record is the
// same as without them.
static uint64_t dup_state[4];

static uint64_t rotl(uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

static uint64_t step_rng(uint64_t *s)
{
    // xoshiro256**: fast and identical everywhere
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

static uint64_t next_u64()
{
    return step_rng(rng_state);
}

static void seed_state(uint64_t *state, uint64_t seed)
{
    for (int k = 0; k < 4; k++) {
        seed += 0x9e3779b97f4a7c15ULL;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        state[k] = z ^ (z >> 31);
    }
}

static void seed_rng(uint64_t seed)
{
    seed_state(rng_state, seed);
    seed_state(dup_state, seed ^ 0xd1b54a32d192ed03ULL);
}

static double uniform()
{
    return (double)(next_u64() >> 11) * (1.0 / 9007199254740992.0);
}

static int64_t below(int64_t bound)
{
    return bound <= 0 ? 0 : (int64_t)(next_u64() % (uint64_t)bound);
}

static double exponential(double mean)
{
    return -mean * std::log(1.0 - uniform());
}

static int64_t poisson(double mean)
{
    if (mean <= 0)
        return 0;
    if (mean > 50) {
        double g = std::sqrt(-2 * std::log(1 - uniform())) * std::cos(6.283185307179586 * uniform());
        return std::max<int64_t>(0, (int64_t)std::llround(mean + g * std::sqrt(mean)));
    }
    double limit = std::exp(-mean), p = 1.0;
    int64_t k = 0;
    while ((p *= uniform()) > limit)
        k++;
    return k;
}

// Geometric-ish run length, at least 1.
static int64_t run_length(double mean)
{
    return 1 + (int64_t)exponential(std::max(0.0, mean - 1));
}

static void usage()
{
    fprintf(stderr, "gen_alignment: write a synthetic FASTA alignment\n"
                    "  -n N              sequences (100)\n"
                    "  -len L            alignment length (10000)\n"
                    "  -var F            expected fraction of variable sites (0.01)\n"
                    "  -extra-hits M     mean extra mutations per variable site (0.2)\n"
                    "  -seed S           random seed (1)\n"
                    "  -gc F             GC content of the root (0.4)\n"
                    "  -n-runs M         mean N runs per sample (1)\n"
                    "  -n-run-len M      mean N run length (250)\n"
                    "  -gaps M           gap blocks placed on the tree (length/2000)\n"
                    "  -gap-len M        mean gap block length (6)\n"
                    "  -ragged F         share of samples with ragged ends (0.5)\n"
                    "  -ragged-len M     mean ragged end length (40)\n"
                    "  -ambig F          ambiguity codes per base (1e-5)\n"
                    "  -lower F          share of samples with lower-case stretches (0.05)\n"
                    "  -lower-len M      mean lower-case stretch length (500)\n"
                    "  -width W          bases per line, 0 for one line (60)\n"
                    "  -growth G         exponential growth rate, star-like trees (0)\n"
                    "  -dup-fraction F   share of samples identical to an earlier one (0)\n"
                    "  -threads T        threads (all cores)\n"
                    "  -tree-order       write tips in tree order instead of shuffled\n"
                    "  -crlf             end lines in CR LF\n"
                    "  -out PATH         output file (stdout)\n");
}

static bool parse_args(int argc, char **argv, gen_options *o)
{
    for (int k = 1; k < argc; k++) {
        const char *a = argv[k];
        if (!strcmp(a, "-tree-order")) {
            o->tree_order = true;
            continue;
        }
        if (!strcmp(a, "-crlf")) {
            o->crlf = true;
            continue;
        }
        if (!strcmp(a, "-help") || k + 1 >= argc)
            return false;
        const char *v = argv[++k];
        if (!strcmp(a, "-n"))
            o->n = atoi(v);
        else if (!strcmp(a, "-len"))
            o->length = atoll(v);
        else if (!strcmp(a, "-var"))
            o->var_fraction = atof(v);
        else if (!strcmp(a, "-extra-hits"))
            o->extra_hits = atof(v);
        else if (!strcmp(a, "-seed"))
            o->seed = strtoull(v, nullptr, 10);
        else if (!strcmp(a, "-gc"))
            o->gc = atof(v);
        else if (!strcmp(a, "-n-runs"))
            o->n_runs = atof(v);
        else if (!strcmp(a, "-n-run-len"))
            o->n_run_len = atof(v);
        else if (!strcmp(a, "-gaps"))
            o->gap_events = atof(v);
        else if (!strcmp(a, "-gap-len"))
            o->gap_len = atof(v);
        else if (!strcmp(a, "-ragged"))
            o->ragged = atof(v);
        else if (!strcmp(a, "-ragged-len"))
            o->ragged_len = atof(v);
        else if (!strcmp(a, "-ambig"))
            o->ambig = atof(v);
        else if (!strcmp(a, "-lower"))
            o->lower = atof(v);
        else if (!strcmp(a, "-lower-len"))
            o->lower_len = atof(v);
        else if (!strcmp(a, "-width"))
            o->width = atoi(v);
        else if (!strcmp(a, "-growth"))
            o->growth = atof(v);
        else if (!strcmp(a, "-dup-fraction"))
            o->dup_fraction = atof(v);
        else if (!strcmp(a, "-threads"))
            o->threads = atoi(v);
        else if (!strcmp(a, "-out"))
            o->out_path = v;
        else
            return false;
    }
    return o->n >= 1 && o->length >= 1 && o->width >= 0 && o->threads >= 0 && o->dup_fraction >= 0 &&
           o->dup_fraction <= 1;
}

static char random_base(double gc)
{
    double u = uniform();
    if (u < gc)
        return u < gc / 2 ? 'G' : 'C';
    return u < gc + (1 - gc) / 2 ? 'A' : 'T';
}

static char other_base(char b)
{
    static const char bases[] = "ACGT";
    char c;
    do
        c = bases[below(4)];
    while (c == b);
    return c;
}

// Coalescent: join random pairs of lineages, waiting Exp(1 / C(k, 2)). With
// growth g the population shrinks back in time as exp(-g t), so lineages
// meet in a burst far back: a star-like tree, as in an epidemic.
static double wait_until(double t, double wait, double growth)
{
    if (growth <= 0)
        return t + wait;
    return t + std::log1p(growth * wait * std::exp(-growth * t)) / growth;
}

static std::vector<tree_node> make_tree(int32_t n, double growth)
{
    std::vector<tree_node> nodes(2 * (size_t)n - 1);
    std::vector<int32_t> active(n);
    for (int32_t i = 0; i < n; i++) {
        nodes[i].parent = -1;
        nodes[i].time = 0;
        active[i] = i;
    }
    double t = 0;
    for (int32_t next = n, k = n; k > 1; next++, k--) {
        t = wait_until(t, exponential(2.0 / ((double)k * (k - 1))), growth);
        int64_t a = below(k);
        int32_t left = active[a];
        active[a] = active[k - 1];
        int64_t b = below(k - 1);
        int32_t right = active[b];
        active[b] = next;
        nodes[left].parent = nodes[right].parent = next;
        nodes[next].parent = -1;
        nodes[next].time = t;
    }
    return nodes;
}

static int32_t pick_branch(const std::vector<double> &cumulative)
{
    double u = uniform() * cumulative.back();
    return (int32_t)(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
}

static std::vector<double> branch_weights(const std::vector<tree_node> &nodes)
{
    std::vector<double> cumulative(nodes.size() - 1);
    double sum = 0;
    for (size_t i = 0; i + 1 < nodes.size(); i++) {
        sum += nodes[nodes[i].parent].time - nodes[i].time;
        cumulative[i] = sum;
    }
    return cumulative;
}

static void place_mutations(std::vector<tree_node> &nodes, const char *root, const gen_options &o)
{
    if (nodes.size() < 2)
        return;
    std::vector<double> cumulative = branch_weights(nodes);
    for (int64_t pos = 0; pos < o.length; pos++) {
        if (uniform() >= o.var_fraction)
            continue;
        int64_t hits = 1 + poisson(o.extra_hits);
        for (int64_t h = 0; h < hits; h++)
            nodes[pick_branch(cumulative)].muts.push_back({pos, 0, other_base(root[pos])});
    }
    double events = o.gap_events < 0 ? o.length / 2000.0 : o.gap_events;
    int64_t gap_count = poisson(events);
    for (int64_t g = 0; g < gap_count; g++) {
        int64_t len = run_length(o.gap_len);
        nodes[pick_branch(cumulative)].muts.push_back({below(o.length), len, '-'});
    }
}

static int format_name(char *buf, size_t size, int32_t index, uint64_t style_seed)
{
    static const char *countries[] = {"England", "USA",   "Denmark",     "India",
                                      "Brazil",  "Japan", "SouthAfrica", "Wales"};
    static const char *labs[] = {"QEUH", "MILK", "CAMC", "ALDP", "PHEC", "NORT"};
    int style = (int)(style_seed % 6);
    switch (style) {
    case 0:
        return snprintf(buf, size, "hCoV-19/%s/%s-%X/%d", countries[style_seed / 7 % 8],
                        labs[style_seed / 61 % 6], 0x10000 + index, 2020 + (int)(style_seed / 11 % 4));
    case 1:
        return snprintf(buf, size, "SRR%08d", 10000000 + index);
    case 2:
        return snprintf(buf, size, "ERR%07d", 3000000 + index);
    case 3:
        return snprintf(buf, size, "GCA_%09d.%d", 900000000 + index * 7, 1 + (int)(style_seed / 13 % 3));
    case 4:
        return snprintf(buf, size, "S%d", index + 1);
    default:
        return snprintf(buf, size, "ST131_isolate_%05d", index);
    }
}

static std::vector<int32_t> output_order(int32_t n, bool tree_order, const std::vector<tree_node> &nodes)
{
    std::vector<int32_t> order;
    if (tree_order) {
        // depth-first from the root keeps clades together
        std::vector<std::vector<int32_t>> kids(nodes.size());
        for (size_t v = 0; v + 1 < nodes.size(); v++)
            kids[nodes[v].parent].push_back((int32_t)v);
        std::vector<int32_t> stack = {(int32_t)nodes.size() - 1};
        while (!stack.empty()) {
            int32_t v = stack.back();
            stack.pop_back();
            if (v < n)
                order.push_back(v);
            for (int32_t c : kids[v])
                stack.push_back(c);
        }
        return order;
    }
    order.resize(n);
    for (int32_t i = 0; i < n; i++)
        order[i] = i;
    for (int32_t i = n - 1; i > 0; i--)
        std::swap(order[i], order[below(i + 1)]);
    return order;
}

// One change a sample's noise makes to its sequence, in drawing order.
struct edit {
    int64_t start;
    int64_t end; // past the last position
    char kind;   // 'f': fill with c, 's': set c, 'l': lower case
    char c;
};

struct record_plan {
    int32_t tip;
    int32_t source; // record whose sequence this one repeats (itself if none)
    size_t edit_begin, edit_end;
    size_t name_begin;
    int32_t name_len;
};

struct gen_plan {
    std::vector<record_plan> records;
    std::vector<edit> edits;
    std::vector<char> names;
    std::vector<char> root_text; // the root's sequence lines, line breaks included
    int64_t step;                // bases per line
    int64_t lines;               // of a record, its header's included
    bool crlf;
};

static void note_fill(std::vector<edit> &edits, int64_t length, int64_t start, int64_t len, char c)
{
    int64_t end = std::min(length, start + len);
    if (start < end)
        edits.push_back({start, end, 'f', c});
}

// The draws and their order fix every generated file: changing either
// changes the cached benchmark inputs and the figures measured on them.
static void plan_sample_noise(std::vector<edit> &edits, const gen_options &o)
{
    int64_t L = o.length;
    if (uniform() < o.ragged) {
        char c = uniform() < 0.5 ? 'N' : '-';
        note_fill(edits, L, 0, (int64_t)exponential(o.ragged_len), c);
        int64_t tail = (int64_t)exponential(o.ragged_len);
        note_fill(edits, L, L - std::min(L, tail), tail, uniform() < 0.5 ? 'N' : '-');
    }
    int64_t runs = poisson(o.n_runs);
    for (int64_t r = 0; r < runs; r++)
        note_fill(edits, L, below(L), run_length(o.n_run_len), 'N');
    static const char codes[] = "RYKMSWBDHV";
    int64_t amb = poisson(o.ambig * (double)L);
    for (int64_t a = 0; a < amb; a++) {
        char code = codes[below(10)];
        int64_t pos = below(L);
        edits.push_back({pos, pos + 1, 's', code});
    }
    if (uniform() < o.lower) {
        int64_t stretches = 1 + below(3);
        for (int64_t s = 0; s < stretches; s++) {
            int64_t start = below(L);
            int64_t end = std::min(L, start + run_length(o.lower_len));
            if (start < end)
                edits.push_back({start, end, 'l', 0});
        }
    }
}

static int32_t dup_source(const gen_plan &p, int32_t k, double fraction)
{
    if (k == 0 || fraction <= 0)
        return k;
    double u = (double)(step_rng(dup_state) >> 11) * (1.0 / 9007199254740992.0);
    if (u >= fraction)
        return k;
    // an earlier record picked evenly: large clusters grow faster, as in surveillance
    int32_t earlier = (int32_t)(step_rng(dup_state) % (uint64_t)k);
    return p.records[earlier].source;
}

static void plan_root_text(gen_plan *p, const std::vector<char> &root, const gen_options &o)
{
    int64_t L = o.length;
    p->step = o.width > 0 ? o.width : L;
    p->root_text.reserve((size_t)(L + (L + p->step - 1) / p->step));
    for (int64_t at = 0; at < L; at += p->step) {
        int64_t end = std::min(L, at + p->step);
        p->root_text.insert(p->root_text.end(), root.begin() + at, root.begin() + end);
        p->root_text.push_back('\n');
    }
    p->lines = 1 + (L + p->step - 1) / p->step;
    p->crlf = o.crlf;
}

static void plan_records(gen_plan *p, const std::vector<int32_t> &order, const gen_options &o)
{
    char name[128];
    p->records.resize((size_t)o.n);
    for (int32_t k = 0; k < o.n; k++) {
        record_plan &r = p->records[k];
        r.tip = order[k];
        r.edit_begin = p->edits.size();
        plan_sample_noise(p->edits, o);
        r.edit_end = p->edits.size();
        int len = format_name(name, sizeof name, k, next_u64() >> 8);
        r.name_len = std::min(len, (int)sizeof name - 1);
        r.name_begin = p->names.size();
        p->names.insert(p->names.end(), name, name + r.name_len);
        r.source = dup_source(*p, k, o.dup_fraction);
    }
}

static int64_t record_bytes(const gen_plan &p, int32_t k)
{
    return 2 + p.records[k].name_len + (int64_t)p.root_text.size() + (p.crlf ? p.lines : 0);
}

// ---- building records from the plan (any thread) ----

static int64_t text_pos(int64_t pos, int64_t step)
{
    return pos + pos / step;
}

static void fill_text(char *text, int64_t start, int64_t end, char c, int64_t step)
{
    while (start < end) {
        int64_t line_end = std::min(end, (start / step + 1) * step);
        memset(text + text_pos(start, step), c, (size_t)(line_end - start));
        start = line_end;
    }
}

static void lower_text(char *text, int64_t start, int64_t end, int64_t step)
{
    // tolower leaves the line breaks in between as they are
    char *stop = text + text_pos(end - 1, step) + 1;
    for (char *t = text + text_pos(start, step); t < stop; t++)
        *t = (char)tolower((unsigned char)*t);
}

static void apply_path(char *text, const std::vector<tree_node> &nodes, int32_t tip, int64_t length,
                       int64_t step, std::vector<int32_t> &path)
{
    path.clear();
    for (int32_t v = tip; v >= 0; v = nodes[v].parent)
        path.push_back(v);
    // root first, so later mutations on the path win
    for (size_t k = path.size(); k-- > 0;)
        for (const mutation &m : nodes[path[k]].muts) {
            if (m.len == 0)
                text[text_pos(m.pos, step)] = m.base;
            else
                fill_text(text, m.pos, std::min(length, m.pos + m.len), '-', step);
        }
}

static void apply_edits(char *text, const edit *e, const edit *end, int64_t step)
{
    for (; e < end; e++) {
        if (e->kind == 'f')
            fill_text(text, e->start, e->end, e->c, step);
        else if (e->kind == 's')
            text[text_pos(e->start, step)] = e->c;
        else
            lower_text(text, e->start, e->end, step);
    }
}

static char *build_record(char *out, const gen_plan &p, const std::vector<tree_node> &nodes, int32_t k,
                          int64_t length, std::vector<int32_t> &path)
{
    const record_plan &r = p.records[k];
    *out++ = '>';
    memcpy(out, p.names.data() + r.name_begin, (size_t)r.name_len);
    out += r.name_len;
    *out++ = '\n';
    memcpy(out, p.root_text.data(), p.root_text.size());
    const record_plan &s = p.records[r.source];
    apply_path(out, nodes, s.tip, length, p.step, path);
    apply_edits(out, p.edits.data() + s.edit_begin, p.edits.data() + s.edit_end, p.step);
    return out + p.root_text.size();
}

// ---- writing ----

// Consecutive records of about chunk_target bytes, built and written together.
struct chunk {
    int32_t first, last; // records [first, last)
    int64_t offset;      // of the first record in the output
    int64_t bytes;
};

static const int64_t chunk_target = (int64_t)4 << 20;

static std::vector<chunk> make_chunks(const gen_plan &p)
{
    std::vector<chunk> chunks;
    int32_t n = (int32_t)p.records.size();
    int64_t offset = 0;
    for (int32_t k = 0; k < n;) {
        chunk c = {k, k, offset, 0};
        while (c.last < n && c.bytes < chunk_target)
            c.bytes += record_bytes(p, c.last++);
        chunks.push_back(c);
        offset += c.bytes;
        k = c.last;
    }
    return chunks;
}

static void build_chunk(std::vector<char> &buf, const chunk &c, const gen_plan &p,
                        const std::vector<tree_node> &nodes, int64_t length, std::vector<int32_t> &path)
{
    if ((int64_t)buf.size() < c.bytes)
        buf.resize((size_t)c.bytes);
    char *out = buf.data();
    for (int32_t k = c.first; k < c.last; k++)
        out = build_record(out, p, nodes, k, length, path);
    // Built with "\n" alone, then spread out from the end.
    if (p.crlf)
        for (char *src = out, *dst = buf.data() + c.bytes; src > buf.data();) {
            *--dst = *--src;
            if (*dst == '\n')
                *--dst = '\r';
        }
}

// offset < 0: at the current position
static bool write_all(int fd, const char *buf, int64_t len, int64_t offset)
{
    while (len > 0) {
        ssize_t w = offset < 0 ? write(fd, buf, (size_t)len) : pwrite(fd, buf, (size_t)len, (off_t)offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        buf += w;
        len -= w;
        if (offset >= 0)
            offset += w;
    }
    return true;
}

// A regular file takes each chunk at its offset, from every thread at once;
// anything else (a pipe, a terminal) takes them in order, from a few threads:
// one builds faster than a pipe drains, and more only wait their turn. Returns
// 0 or the errno of the first failed write.
static int write_chunks(int fd, bool at_offsets, const gen_plan &p, const std::vector<tree_node> &nodes,
                        const gen_options &o)
{
    std::vector<chunk> chunks = make_chunks(p);
    int64_t count = (int64_t)chunks.size();
    std::atomic<int> failure{0};
    int threads = at_offsets ? o.threads : std::min(o.threads, 3);
#pragma omp parallel num_threads(threads)
    {
        std::vector<char> buf;
        std::vector<int32_t> path;
        if (at_offsets) {
#pragma omp for schedule(dynamic, 1)
            for (int64_t c = 0; c < count; c++) {
                if (failure.load())
                    continue;
                build_chunk(buf, chunks[c], p, nodes, o.length, path);
                if (!write_all(fd, buf.data(), chunks[c].bytes, chunks[c].offset))
                    failure = errno ? errno : EIO;
            }
        } else {
#pragma omp for schedule(dynamic, 1) ordered
            for (int64_t c = 0; c < count; c++) {
                if (!failure.load())
                    build_chunk(buf, chunks[c], p, nodes, o.length, path);
#pragma omp ordered
                if (!failure.load() && !write_all(fd, buf.data(), chunks[c].bytes, -1))
                    failure = errno ? errno : EIO;
            }
        }
    }
    return failure.load();
}

int main(int argc, char **argv)
{
    gen_options o;
    if (!parse_args(argc, argv, &o)) {
        usage();
        return 1;
    }
    if (o.threads == 0)
        o.threads = omp_get_max_threads();
    seed_rng(o.seed);
    gen_plan p;
    std::vector<char> root((size_t)o.length);
    for (int64_t at = 0; at < o.length; at++)
        root[at] = random_base(o.gc);
    plan_root_text(&p, root, o);
    std::vector<tree_node> nodes = make_tree(o.n, o.growth);
    place_mutations(nodes, root.data(), o);
    std::vector<char>().swap(root);
    std::vector<int32_t> order = output_order(o.n, o.tree_order, nodes);
    plan_records(&p, order, o);

    int fd = o.out_path ? open(o.out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666) : STDOUT_FILENO;
    if (fd < 0) {
        perror(o.out_path);
        return 2;
    }
    struct stat st;
    bool at_offsets = o.out_path && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!at_offsets)
        fcntl(fd, F_SETPIPE_SZ, 1 << 20); // fewer wake-ups of the reader; refused by non-pipes
    int err = write_chunks(fd, at_offsets, p, nodes, o);
    if (err) {
        errno = err;
        perror("gen_alignment: write");
        return 2;
    }
    if (o.out_path && close(fd) != 0) {
        perror("gen_alignment: close");
        return 2;
    }
    return 0;
}
