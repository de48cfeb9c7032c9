// Synthetic FASTA alignments for benchmarks: tips of a random coalescent
// tree with mutations and gap blocks along branches, then per-sample noise
// (missing-data runs, ragged ends, ambiguity codes, lower-case stretches).
// Deterministic for a given seed and option set.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

struct gen_options {
    int32_t n = 100;
    int64_t length = 10000;
    double var_fraction = 0.01;
    double extra_hits = 0.2;     // mean extra mutations per variable site (homoplasy)
    uint64_t seed = 1;
    double gc = 0.4;
    double n_runs = 1.0;         // mean missing-data runs per sample
    double n_run_len = 250;
    double gap_events = -1;      // gap blocks on the tree; <0: length/2000
    double gap_len = 6;
    double ragged = 0.5;         // share of samples with ragged ends
    double ragged_len = 40;
    double ambig = 1e-5;         // ambiguity codes per base
    double lower = 0.05;         // share of samples with lower-case stretches
    double lower_len = 500;
    int32_t width = 60;          // 0: whole sequence on one line
    bool tree_order = false;
    const char *out_path = nullptr;
};

struct mutation {
    int64_t pos;
    int64_t len;  // 0: substitution, >0: gap block
    char base;
};

struct tree_node {
    int32_t parent;
    double time;
    std::vector<mutation> muts;
};

static uint64_t rng_state[4];

static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static uint64_t next_u64()
{
    // xoshiro256**: fast and identical everywhere
    uint64_t *s = rng_state;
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

static void seed_rng(uint64_t seed)
{
    for (int k = 0; k < 4; k++) {
        seed += 0x9e3779b97f4a7c15ULL;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        rng_state[k] = z ^ (z >> 31);
    }
}

static double uniform() { return (double)(next_u64() >> 11) * (1.0 / 9007199254740992.0); }

static int64_t below(int64_t bound) { return bound <= 0 ? 0 : (int64_t)(next_u64() % (uint64_t)bound); }

static double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }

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
static int64_t run_length(double mean) { return 1 + (int64_t)exponential(std::max(0.0, mean - 1)); }

static void usage()
{
    fprintf(stderr,
        "gen_alignment: write a synthetic FASTA alignment\n"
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
        "  -tree-order       write tips in tree order instead of shuffled\n"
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
        if (!strcmp(a, "-help") || k + 1 >= argc)
            return false;
        const char *v = argv[++k];
        if (!strcmp(a, "-n")) o->n = atoi(v);
        else if (!strcmp(a, "-len")) o->length = atoll(v);
        else if (!strcmp(a, "-var")) o->var_fraction = atof(v);
        else if (!strcmp(a, "-extra-hits")) o->extra_hits = atof(v);
        else if (!strcmp(a, "-seed")) o->seed = strtoull(v, nullptr, 10);
        else if (!strcmp(a, "-gc")) o->gc = atof(v);
        else if (!strcmp(a, "-n-runs")) o->n_runs = atof(v);
        else if (!strcmp(a, "-n-run-len")) o->n_run_len = atof(v);
        else if (!strcmp(a, "-gaps")) o->gap_events = atof(v);
        else if (!strcmp(a, "-gap-len")) o->gap_len = atof(v);
        else if (!strcmp(a, "-ragged")) o->ragged = atof(v);
        else if (!strcmp(a, "-ragged-len")) o->ragged_len = atof(v);
        else if (!strcmp(a, "-ambig")) o->ambig = atof(v);
        else if (!strcmp(a, "-lower")) o->lower = atof(v);
        else if (!strcmp(a, "-lower-len")) o->lower_len = atof(v);
        else if (!strcmp(a, "-width")) o->width = atoi(v);
        else if (!strcmp(a, "-out")) o->out_path = v;
        else return false;
    }
    return o->n >= 1 && o->length >= 1 && o->width >= 0;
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

// Coalescent: join random pairs of lineages, waiting Exp(1 / C(k, 2)).
static std::vector<tree_node> make_tree(int32_t n)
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
        t += exponential(2.0 / ((double)k * (k - 1)));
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

static void fill_run(char *seq, int64_t length, int64_t start, int64_t len, char c)
{
    int64_t end = std::min(length, start + len);
    if (start < end)
        memset(seq + start, c, (size_t)(end - start));
}

static void apply_path(char *seq, const std::vector<tree_node> &nodes, int32_t tip, int64_t length,
                       std::vector<int32_t> &path)
{
    path.clear();
    for (int32_t v = tip; v >= 0; v = nodes[v].parent)
        path.push_back(v);
    // root first, so later mutations on the path win
    for (size_t k = path.size(); k-- > 0;)
        for (const mutation &m : nodes[path[k]].muts) {
            if (m.len == 0)
                seq[m.pos] = m.base;
            else
                fill_run(seq, length, m.pos, m.len, '-');
        }
}

static void add_sample_noise(char *seq, const gen_options &o)
{
    int64_t L = o.length;
    if (uniform() < o.ragged) {
        char c = uniform() < 0.5 ? 'N' : '-';
        fill_run(seq, L, 0, (int64_t)exponential(o.ragged_len), c);
        int64_t tail = (int64_t)exponential(o.ragged_len);
        fill_run(seq, L, L - std::min(L, tail), tail, uniform() < 0.5 ? 'N' : '-');
    }
    int64_t runs = poisson(o.n_runs);
    for (int64_t r = 0; r < runs; r++)
        fill_run(seq, L, below(L), run_length(o.n_run_len), 'N');
    static const char codes[] = "RYKMSWBDHV";
    int64_t amb = poisson(o.ambig * (double)L);
    for (int64_t a = 0; a < amb; a++)
        seq[below(L)] = codes[below(10)];
    if (uniform() < o.lower) {
        int64_t stretches = 1 + below(3);
        for (int64_t s = 0; s < stretches; s++) {
            int64_t start = below(L);
            int64_t end = std::min(L, start + run_length(o.lower_len));
            for (int64_t p = start; p < end; p++)
                seq[p] = (char)tolower((unsigned char)seq[p]);
        }
    }
}

static int format_name(char *buf, size_t size, int32_t index, uint64_t style_seed)
{
    static const char *countries[] = {"England", "USA", "Denmark", "India", "Brazil", "Japan", "SouthAfrica", "Wales"};
    static const char *labs[] = {"QEUH", "MILK", "CAMC", "ALDP", "PHEC", "NORT"};
    int style = (int)(style_seed % 6);
    switch (style) {
    case 0: return snprintf(buf, size, "hCoV-19/%s/%s-%X/%d", countries[style_seed / 7 % 8],
                            labs[style_seed / 61 % 6], 0x10000 + index, 2020 + (int)(style_seed / 11 % 4));
    case 1: return snprintf(buf, size, "SRR%08d", 10000000 + index);
    case 2: return snprintf(buf, size, "ERR%07d", 3000000 + index);
    case 3: return snprintf(buf, size, "GCA_%09d.%d", 900000000 + index * 7, 1 + (int)(style_seed / 13 % 3));
    case 4: return snprintf(buf, size, "S%d", index + 1);
    default: return snprintf(buf, size, "ST131_isolate_%05d", index);
    }
}

struct out_buffer {
    FILE *f;
    std::vector<char> data;
    size_t used;
};

static void flush_out(out_buffer *b)
{
    if (b->used && fwrite(b->data.data(), 1, b->used, b->f) != b->used) {
        perror("gen_alignment: write");
        exit(2);
    }
    b->used = 0;
}

static void put_bytes(out_buffer *b, const char *src, size_t len)
{
    while (len) {
        if (b->used == b->data.size())
            flush_out(b);
        size_t chunk = std::min(len, b->data.size() - b->used);
        memcpy(b->data.data() + b->used, src, chunk);
        b->used += chunk;
        src += chunk;
        len -= chunk;
    }
}

static void write_record(out_buffer *b, const char *name, int name_len, const char *seq, const gen_options &o)
{
    put_bytes(b, ">", 1);
    put_bytes(b, name, (size_t)name_len);
    put_bytes(b, "\n", 1);
    int64_t step = o.width > 0 ? o.width : o.length;
    for (int64_t p = 0; p < o.length; p += step) {
        put_bytes(b, seq + p, (size_t)std::min(step, o.length - p));
        put_bytes(b, "\n", 1);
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

int main(int argc, char **argv)
{
    gen_options o;
    if (!parse_args(argc, argv, &o)) {
        usage();
        return 1;
    }
    seed_rng(o.seed);
    std::vector<char> root((size_t)o.length);
    for (int64_t p = 0; p < o.length; p++)
        root[p] = random_base(o.gc);
    std::vector<tree_node> nodes = make_tree(o.n);
    place_mutations(nodes, root.data(), o);
    std::vector<int32_t> order = output_order(o.n, o.tree_order, nodes);

    FILE *f = o.out_path ? fopen(o.out_path, "wb") : stdout;
    if (!f) {
        perror(o.out_path);
        return 2;
    }
    out_buffer b = {f, std::vector<char>((size_t)8 << 20), 0};
    std::vector<char> seq((size_t)o.length);
    std::vector<int32_t> path;
    char name[128];
    for (int32_t k = 0; k < o.n; k++) {
        int32_t tip = order[k];
        memcpy(seq.data(), root.data(), (size_t)o.length);
        apply_path(seq.data(), nodes, tip, o.length, path);
        add_sample_noise(seq.data(), o);
        int len = format_name(name, sizeof name, k, next_u64() >> 8);
        write_record(&b, name, len, seq.data(), o);
    }
    flush_out(&b);
    if (f != stdout ? fclose(f) != 0 : fflush(f) != 0) {
        perror("gen_alignment: close");
        return 2;
    }
    return 0;
}
