"""The surveillance runs of the benchmarks: new samples against a reference
set (-ref), nearest neighbours (-nearest), clusters and the compared sites
(-sites), each timed against the run it is measured by, in the same run.

Inputs: one SARS-CoV-2-like collection of 110,000 genomes (11,000 with
QUICK=1), written by the generator; its last 10,000 are the queries, its first
100,000 the references, its first 44,722 an alignment with as many pairs as
queries x references (44,722 * 44,721 / 2 is about 10^9), and the whole of it
the union. Every run uses all cores and writes to a file whose size is
reported; peak memory comes from /usr/bin/time -v.
"""
import math
import os

# (label, input, extra arguments)
RUNS = [
    ("ref pairs<=20", "queries", ["-ref", "@references", "-count", "acgt", "-format", "pairs", "-max-dist", "20"]),
    ("same pairs<=20", "same", ["-count", "acgt", "-format", "pairs", "-max-dist", "20"]),
    ("union pairs<=20", "union", ["-count", "acgt", "-format", "pairs", "-max-dist", "20"]),
    ("pairs<=25", "references", ["-count", "acgt", "-format", "pairs", "-max-dist", "25"]),
    ("nearest 10", "references", ["-count", "acgt", "-nearest", "10"]),
    ("clusters 5,10,25", "references", ["-count", "acgt", "-format", "clusters", "-max-dist", "5,10,25"]),
    ("pairs<=10", "references", ["-count", "acgt", "-format", "pairs", "-max-dist", "10"]),
    ("pairs<=10 sites", "references", ["-count", "acgt", "-format", "pairs", "-max-dist", "10", "-sites", "yes"]),
    ("nearest 10 sites", "references", ["-count", "acgt", "-nearest", "10", "-sites", "yes"]),
]

# (run, measured against, at most this ratio of times, and of peak memory or None)
TARGETS = [
    ("ref pairs<=20", "same pairs<=20", 1.3, None),
    ("ref pairs<=20", "union pairs<=20", 0.5, None),
    ("nearest 10", "pairs<=25", 1.5, 1.25),
    ("clusters 5,10,25", "pairs<=25", 1.5, 1.25),
    ("pairs<=10 sites", "pairs<=10", 1.3, None),
    ("nearest 10 sites", "nearest 10", 1.3, None),
]


def sizes(quick):
    scale = 10 if quick else 1
    queries, references = 10000 // scale, 100000 // scale
    same = math.ceil((1 + math.sqrt(1 + 8 * queries * references)) / 2)
    return dict(queries=queries, references=references, same=same, total=queries + references)


def split_records(source, parts):
    """parts: [(path, first, end)], record numbers; one pass over source."""
    outs = [(open(p, "w"), a, b) for p, a, b in parts]
    k = -1
    with open(source) as f:
        for line in f:
            if line.startswith(">"):
                k += 1
            for out, a, b in outs:
                if a <= k < b:
                    out.write(line)
    for out, _, _ in outs:
        out.close()


def make_inputs(cfg, ensure_alignment, args, seed):
    s = sizes(cfg["quick"])
    folder = cfg["scale_data"] + ("/quick" if cfg["quick"] else "")
    os.makedirs(folder, exist_ok=True)
    union = os.path.join(folder, f"survey_{s['total']}.fa")
    ensure_alignment(cfg, union, s["total"], 29903, args, seed)
    paths = dict(union=union)
    parts = []
    for name, first, end in (("queries", s["references"], s["total"]), ("references", 0, s["references"]),
                             ("same", 0, s["same"])):
        paths[name] = union[:-3] + f"_{name}.fa"
        stamp = paths[name] + ".from"
        mark = f"{os.path.getmtime(union)} {first} {end}"
        if not (os.path.exists(paths[name]) and os.path.exists(stamp) and open(stamp).read() == mark):
            parts.append((paths[name], first, end, stamp, mark))
    if parts:
        split_records(union, [(p, a, b) for p, a, b, _, _ in parts])
        for _, _, _, stamp, mark in parts:
            with open(stamp, "w") as f:
                f.write(mark)
    return paths, s


def run_all(cfg, ensure_alignment, run_measured, args, seed, log):
    paths, s = make_inputs(cfg, ensure_alignment, args, seed)
    results = {}
    for label, source, extra in RUNS:
        out = os.path.join(cfg["out"], "survey.out")
        argv = [cfg["binary"], "-in", paths[source], "-out", out, "-n-threads", str(cfg["ncores"])]
        argv += [paths[a[1:]] if a.startswith("@") else a for a in extra]
        log(f"  {label}")
        best = None
        for _ in range(cfg["repeat"]):
            r = run_measured(cfg, argv, cfg["scale_timeout"])
            if os.path.exists(out):
                r["bytes"] = os.path.getsize(out)
                os.remove(out)
            if "error" in r:
                best = r
                break
            best = r if best is None or r["whole"] < best["whole"] else best
        results[label] = best
    return dict(sizes=s, runs=results)


def report(res, out):
    s = res["sizes"]
    print(f"surveillance runs: {s['queries']} queries, {s['references']} references, "
          f"{s['same']} sequences for as many pairs, union {s['total']}; 29,903 bp, all cores", file=out)
    head = f"{'run':18s}  {'whole s':>8s}  {'peak GiB':>8s}  {'out MB':>8s}"
    print(head, file=out)
    print("-" * len(head), file=out)
    for label, r in res["runs"].items():
        whole = f"{r['whole']:8.2f}" if "whole" in r else f"{'-':>8s}"
        rss = f"{r['rss'] / float(1 << 30):8.2f}" if r.get("rss") is not None else f"{'-':>8s}"
        size = f"{r['bytes'] / 1e6:8.1f}" if "bytes" in r and "error" not in r else f"{'-':>8s}"
        print(f"{label:18s}  {whole}  {rss}  {size}" + (f"  FAILED {r['error']}" if "error" in r else ""), file=out)
    print("targets:", file=out)
    for run, base, time_ratio, rss_ratio in TARGETS:
        a, b = res["runs"].get(run, {}), res["runs"].get(base, {})
        if "error" in a or "error" in b or "whole" not in a or "whole" not in b:
            print(f"  {run} / {base}: not measured", file=out)
            continue
        x = a["whole"] / b["whole"]
        text = f"  {run} / {base}: time {x:.2f} (at most {time_ratio}: {'met' if x <= time_ratio else 'NOT met'})"
        if rss_ratio is not None and a.get("rss") and b.get("rss"):
            m = a["rss"] / b["rss"]
            text += f", peak {m:.2f} (at most {rss_ratio}: {'met' if m <= rss_ratio else 'NOT met'})"
        print(text, file=out)
