#!/usr/bin/env python3
"""Benchmark driver for quillmere.

Usage: run_benchmarks.py [BUILD_DIR]
Settings (environment):
  BUILD_DIR          build tree with quillmere, bench/gen_alignment, bench/count_forms
                     (default build-bench beside bench/; the first argument wins)
  QUILLMERE_BIN      binary to time (default BUILD_DIR/quillmere)
  DATA_DIR           generated alignments, reused across runs (default bench/data)
  OUT_DIR            matrices written by the runs, deleted after hashing; the write
                     floor copies them there too (default /tmp/quillmere-bench-out)
  QUICK=1            small cases, for a smoke run in seconds
  CASES              comma-separated case names to run (default all)
  THREADS            comma-separated thread counts (default 1,nproc)
  MAX_FORM_SECONDS   skip a reference form whose estimate exceeds this (default 240)
  REPEAT             repetitions of the whole-binary and floor timings, min is kept (default 1)
  WRITE_BASELINE     cases timed with the fprintf writer: "all" or names (default many_short)
  KEEP_OUTPUT=1      keep the matrices in OUT_DIR
  VARIANTS=0         leave out the runs of the counting rules and output layouts
  SCALE=1            the large cases instead of the default ones: 1,600 x 5,000,000
                     bacterial-like, the same shape of low diversity with each row on one
                     line (8.0 GB), 100,000 x 29,903 SARS-CoV-2-like with duplicates and
                     50,000 of the same kind; each run timed beside cat of its input, with
                     its peak resident memory (/usr/bin/time -v); SCALE=2 adds 3,745 x
                     5,000,000 (18.7 GB of disk), the one-line case with CR LF line
                     ends and 1,000,000 x 29,903 SARS-CoV-2-like, one line each (30 GB),
                     its clusters within 10 and 5 nearest under acgt (the nearest to
                     /dev/null: their lines take 34 GB); CASES may name any of them; a
                     case whose input does not fit on the disk is left out, with a line
                     that says so. Each run to a file is timed beside the write floor
                     (cat of its output into a new file); a rule's run beside the same
                     run under all; the 100,000-genome input also loaded alone
                     (bench/time_loading) beside a read of it
  SURVEY=1           the surveillance runs instead: -ref, -nearest, -format clusters and
                     -sites on 110,000 SARS-CoV-2-like genomes (11,000 with QUICK=1), each
                     against the run it is measured by (bench/surveillance.py)
  SCALE_TIMEOUT      seconds before a large run is stopped (default 1800)
  SCALE_MEM_LIMIT    address space of each large run, GiB (default 3/4 of the memory;
                     0: none), so that a run too large fails itself instead of waking
                     the kernel's out-of-memory killer on a shared machine
  RESULTS            where the tables go (default bench/RESULTS.md, or bench/RESULTS-large.md
                     with SCALE), stamped with the commit, the date, the machine and its load
Every speed figure is a ratio of two timings taken in this same run. Beside each
whole run: its CPU seconds (user + system of the process, all threads), the read
floor (cat FILE > /dev/null) and the write floor (cat of its matrix into a new
file in OUT_DIR).
"""
import hashlib
import io
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL_TIMEOUT = 3600
PROBE_TARGET = 1e9  # pair-positions per estimation probe


def env_int(name, default):
    return int(os.environ.get(name, default))


def full_cases():
    return [
        dict(name="low_diversity", n=2000, len=29903,
             args="-var 0.03 -extra-hits 0.3 -n-runs 3 -n-run-len 250 -ragged 0.9 -ragged-len 50 "
                  "-gaps 15 -gap-len 6 -ambig 1e-4 -lower 0.02 -lower-len 300"),
        dict(name="bacterial", n=400, len=2000000,
             args="-var 0.01 -extra-hits 0.2 -n-runs 5 -n-run-len 500 -ragged 0.2 -ragged-len 200 "
                  "-gaps 1000 -gap-len 10 -ambig 1e-5 -lower 0.02 -lower-len 2000"),
        dict(name="high_diversity", n=3000, len=1500,
             args="-var 0.2 -extra-hits 1.0 -n-runs 0.3 -n-run-len 30 -ragged 0.7 -ragged-len 20 "
                  "-gaps 150 -gap-len 9 -ambig 1e-4 -lower 0.05 -lower-len 100"),
        dict(name="many_short", n=20000, len=1000,
             args="-var 0.05 -extra-hits 0.3 -n-runs 0.2 -n-run-len 50 -ragged 0.3 -ragged-len 10 "
                  "-gaps 5 -gap-len 6 -ambig 1e-4 -lower 0.01 -lower-len 50 -width 0"),
        # Each row on one line of 5,000,000, past the size from which rows go
        # to the row store; low diversity, so that reading is what is timed.
        dict(name="one_line", n=220, len=5000000, args=ONE_LINE_ARGS),
    ]


# Bacterial-like rows of low diversity, each on one line.
ONE_LINE_ARGS = ("-var 0.001 -extra-hits 0.2 -n-runs 1 -n-run-len 500 -ragged 0.2 -ragged-len 200 "
                 "-gaps 100 -gap-len 10 -ambig 1e-6 -lower 0.02 -lower-len 2000 -width 0")


def quick_sizes():
    return dict(low_diversity=(200, 2990), bacterial=(40, 200000),
                high_diversity=(300, 1500), many_short=(2000, 200), one_line=(22, 200000))


def memory_bytes():
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def results_name():
    if os.environ.get("SURVEY", "0") == "1":
        return "RESULTS-surveillance.md"
    return "RESULTS-large.md" if env_int("SCALE", 0) else "RESULTS.md"


def make_config():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(HERE), "build-bench"))
    quick = os.environ.get("QUICK", "0") == "1"
    ncores = len(os.sched_getaffinity(0))
    threads = os.environ.get("THREADS")
    thread_list = [int(t) for t in threads.split(",")] if threads else sorted({1, ncores})
    cases = full_cases()
    if quick:
        for c in cases:
            c["n"], c["len"] = quick_sizes()[c["name"]]
    wanted = os.environ.get("CASES")
    if wanted:
        cases = [c for c in cases if c["name"] in wanted.split(",")]
    wb = os.environ.get("WRITE_BASELINE", "many_short")
    return dict(
        build=build,
        binary=os.environ.get("QUILLMERE_BIN", os.path.join(build, "quillmere")),
        gen=os.path.join(build, "bench", "gen_alignment"),
        forms=os.path.join(build, "bench", "count_forms"),
        loading=os.path.join(build, "bench", "time_loading"),
        data=os.environ.get("DATA_DIR", os.path.join(HERE, "data")) + ("/quick" if quick else ""),
        out=os.environ.get("OUT_DIR", "/tmp/quillmere-bench-out"),
        quick=quick, threads=thread_list, cases=cases, ncores=ncores,
        max_form=float(os.environ.get("MAX_FORM_SECONDS", "240")),
        repeat=max(1, env_int("REPEAT", 1)),
        write_baseline=None if wb == "all" else wb.split(","),
        keep=os.environ.get("KEEP_OUTPUT", "0") == "1",
        variants=os.environ.get("VARIANTS", "1") == "1",
        scale=env_int("SCALE", 0),
        scale_data=os.environ.get("DATA_DIR", os.path.join(HERE, "data")),
        scale_timeout=float(os.environ.get("SCALE_TIMEOUT", "1800")),
        scale_mem=float(os.environ.get("SCALE_MEM_LIMIT", 0.75 * memory_bytes() / (1 << 30))),
        results=os.environ.get("RESULTS", os.path.join(HERE, results_name())),
    )


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- the results file ----

def git_commit():
    try:
        head = subprocess.run(["git", "-C", HERE, "rev-parse", "--short=12", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown (not a git checkout)"
    return head + (" with uncommitted changes" if dirty else "")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return os.uname().machine


def load_text(load):
    return ", ".join(f"{x:.2f}" for x in load) + " (1, 5, 15 minutes)"


# The tables as one run wrote them: the file is never edited by hand, so
# that every figure in it comes from the run its stamp describes.
def write_results(cfg, path, title, load_before, body):
    kind = "QUICK=1 (small cases, a smoke run: not for comparing speeds)" if cfg["quick"] else \
        (f"SCALE={cfg['scale']}" if cfg["scale"] else "the default cases")
    if os.environ.get("SURVEY", "0") == "1":
        kind = "SURVEY=1, " + kind
    lines = [
        f"# {title}",
        "",
        "Written by `./build.sh bench` (bench/run_benchmarks.py); not edited by hand. Run it again",
        "to replace this file.",
        "",
        f"- commit: {git_commit()}",
        f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"- run: {kind}",
        f"- machine: {cpu_model()}, {os.cpu_count()} cores ({cfg['ncores']} usable by the run), "
        f"{memory_bytes() / (1 << 30):.1f} GiB of memory",
        f"- load average: {load_text(load_before)} before the run, {load_text(os.getloadavg())} after",
        "",
        "```",
        body.rstrip("\n"),
        "```",
        "",
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines))
    log(f"results written to {path}")


# ---- data generation ----

def ensure_alignment(cfg, path, n, length, args, seed):
    argv = [cfg["gen"], "-n", str(n), "-len", str(length), "-seed", str(seed)] + args.split()
    stamp = path + ".args"
    wanted = " ".join(argv[1:])
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == wanted:
        return
    log(f"  generating {os.path.basename(path)} ({n} x {length})")
    t0 = time.perf_counter()
    subprocess.run(argv + ["-out", path], check=True)
    with open(stamp, "w") as f:
        f.write(wanted)
    log(f"    {time.perf_counter() - t0:.1f} s, {os.path.getsize(path) / 1e6:.0f} MB")


def case_path(cfg, case):
    return os.path.join(cfg["data"], case["name"] + ".fa")


def case_seed(case):
    return 1000 + [c["name"] for c in full_cases()].index(case["name"])


# ---- timing helpers ----

def time_cat(path, repeat):
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 24)
            if not chunk:
                break
            h.update(chunk)
    return h.hexdigest()


STAGE_MARKS = [("columns", "Converting alignment to columns"),
               ("count", "Computing distances"),
               ("write", "Saving distances")]


def run_tool_once(binary, inp, out, threads, extra=()):
    argv = [binary, "-in", inp, "-out", out, "-n-threads", str(threads)] + list(extra)
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, bufsize=0)
    fd = p.stderr.fileno()
    pending, lines = b"", []
    while True:
        chunk = os.read(fd, 65536)
        now = time.perf_counter()
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines.append((now - t0, line.decode(errors="replace")))
    # Standard error closes at exit, so the wait is short; wait4 gives the
    # CPU time of this child alone, every thread included.
    p.stderr.close()
    _, status, usage = os.wait4(p.pid, 0)
    total = time.perf_counter() - t0
    p.returncode = rc = os.waitstatus_to_exitcode(status)
    cpu = usage.ru_utime + usage.ru_stime
    if rc != 0:
        tail = " | ".join(text for _, text in lines[-3:])
        return dict(error=f"exit {rc}: {tail}")
    marks = {}
    for stage, prefix in STAGE_MARKS:
        hit = [t for t, text in lines if text.startswith(prefix)]
        if not hit:
            return dict(error=f"no stderr line '{prefix}'")
        marks[stage] = hit[0]
    return dict(whole=total, cpu=cpu, read=marks["columns"], columns=marks["count"] - marks["columns"],
                count=marks["write"] - marks["count"], write=total - marks["write"])


def time_write_floor(src, copy):
    """Seconds to pass a file already in the page cache into a new file."""
    if os.path.exists(copy):
        os.remove(copy)
    with open(copy, "wb") as f:
        t0 = time.perf_counter()
        subprocess.run(["cat", src], stdout=f, check=True)
        dt = time.perf_counter() - t0
    os.remove(copy)
    return dt


def run_tool(cfg, inp, case, threads):
    if not os.access(cfg["binary"], os.X_OK):
        return dict(error="no binary")
    out = os.path.join(cfg["out"], f"{case['name']}_t{threads}.phy")
    copy = os.path.join(cfg["out"], f"{case['name']}_t{threads}.write-floor")
    best, floor = None, None
    for _ in range(cfg["repeat"]):
        r = run_tool_once(cfg["binary"], inp, out, threads)
        if "error" in r:
            return r
        if best is None or r["whole"] < best["whole"]:
            best = r
        dt = time_write_floor(out, copy)
        floor = dt if floor is None else min(floor, dt)
    best["write_floor"] = floor
    best["sha"] = file_hash(out)
    if not cfg["keep"]:
        os.remove(out)
    return best


def parse_fields(text):
    line = [ln for ln in text.splitlines() if ln.startswith("form=")][-1]
    return dict(kv.split("=", 1) for kv in line.split())


def run_form(cfg, path, form, threads, extra=(), timeout=None):
    argv = [cfg["forms"], path, form, str(threads)] + list(extra)
    try:
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        return dict(error=f"timeout after {timeout:.0f} s")
    if p.returncode != 0:
        return dict(error=f"exit {p.returncode}: {p.stderr.strip()[-200:]}")
    f = parse_fields(p.stdout)
    return dict(build=float(f["build_s"]), count=float(f["count_s"]), write=float(f["write_s"]),
                checksum=f["checksum"])


# ---- estimating the slow reference forms ----

def estimate_form(cfg, case, form, threads):
    """Seconds the form would take on the case, fitted as a + b*len on two short probes."""
    pairs = case["n"] * (case["n"] - 1) / 2
    work = pairs * case["len"]
    if work <= 4 * PROBE_TARGET:
        return 0.0
    l1 = max(4, int(PROBE_TARGET / pairs))
    l2 = 2 * l1
    if l2 >= case["len"] // 2:
        return 0.0
    times = []
    for probe_len in (l1, l2):
        probe = os.path.join(cfg["data"], f"probe_{case['name']}_{probe_len}.fa")
        ensure_alignment(cfg, probe, case["n"], probe_len, case["args"], case_seed(case))
        r = run_form(cfg, probe, form, threads, timeout=cfg["max_form"])
        if "error" in r:
            return float("inf")
        times.append(r["count"])
    slope = (times[1] - times[0]) / (l2 - l1)
    if slope <= 0:
        return times[1] * case["len"] / l2
    return max(0.0, times[0] - slope * l1) + slope * case["len"]


def run_reference(cfg, case, path, form, threads):
    est = estimate_form(cfg, case, form, threads)
    if est > cfg["max_form"]:
        log(f"    {form} t={threads}: skipped, estimated {est:.0f} s")
        return dict(skipped=est)
    log(f"    {form} t={threads} (estimated {est:.1f} s)")
    return run_form(cfg, path, form, threads, timeout=max(3 * cfg["max_form"], 3 * est))


# ---- one case ----

# Counting rules and output layouts, each against the default run of the
# same input: (name, extra arguments).
VARIANTS = [("all", []), ("acgt", ["-count", "acgt"]), ("iupac", ["-count", "iupac"]),
            ("phylip-lower", ["-format", "phylip-lower"]), ("tsv", ["-format", "tsv"]),
            ("csv", ["-format", "csv"]), ("pairs", ["-format", "pairs"]),
            ("pairs<=20", ["-format", "pairs", "-max-dist", "20"])]


def run_variant(cfg, inp, case, name, extra, threads, repeat, with_null=True):
    out = os.path.join(cfg["out"], f"{case['name']}_{name.replace('<=', 'le')}_t{threads}.out")
    best = None
    for _ in range(repeat):
        r = run_tool_once(cfg["binary"], inp, out, threads, extra)
        if "error" in r:
            return r
        if best is None or r["whole"] < best["whole"]:
            best = r
    best["bytes"] = os.path.getsize(out)
    best["sha"] = file_hash(out)
    os.remove(out)
    # The writer alone: to /dev/null the disk's write-back limit, which a
    # large output meets and a small one does not, drops out.
    null = None
    for _ in range(repeat if with_null else 0):
        r = run_tool_once(cfg["binary"], inp, os.devnull, threads, extra)
        if "error" not in r and (null is None or r["whole"] < null["whole"]):
            null = r
    if null is not None:
        best["write_null"], best["whole_null"] = null["write"], null["whole"]
    return best


def bench_variants(cfg, case, path):
    top = max(cfg["threads"])
    found = {}
    for name, extra in VARIANTS:
        log(f"  variant {name}")
        found[name] = dict(top=run_variant(cfg, path, case, name, extra, top, cfg["repeat"]),
                           one=run_variant(cfg, path, case, name, extra, 1, 1, with_null=False))
    return found


def bench_case(cfg, case):
    log(f"case {case['name']}: {case['n']} x {case['len']}")
    path = case_path(cfg, case)
    ensure_alignment(cfg, path, case["n"], case["len"], case["args"], case_seed(case))
    have_forms = os.access(cfg["forms"], os.X_OK)
    res = dict(tool={}, cat={}, engine={}, columns={}, pairs=None, fprintf=None)
    for t in cfg["threads"]:
        res["cat"][t] = time_cat(path, cfg["repeat"])
        log(f"  quillmere t={t}")
        res["tool"][t] = run_tool(cfg, path, case, t)
    if cfg["variants"]:
        res["variants"] = bench_variants(cfg, case, path)
    if not have_forms:
        return res
    for t in cfg["threads"]:
        log(f"  engine t={t}")
        res["engine"][t] = run_form(cfg, path, "engine", t, timeout=TOOL_TIMEOUT)
    for t in cfg["threads"]:
        res["columns"][t] = run_reference(cfg, case, path, "columns", t)
    res["pairs"] = run_reference(cfg, case, path, "pairs", 1)
    if cfg["write_baseline"] is None or case["name"] in cfg["write_baseline"]:
        log("  fprintf writer")
        out = os.path.join(cfg["out"], f"{case['name']}_fprintf.phy")
        r = run_form(cfg, path, "fprintf", max(cfg["threads"]), [out], timeout=TOOL_TIMEOUT)
        if "error" not in r:
            r["sha"] = file_hash(out)
            os.remove(out)
        res["fprintf"] = r
    return res


# ---- report ----

def secs(r, key="count"):
    if r is None:
        return "-"
    if "skipped" in r:
        return "skipped"
    if "error" in r:
        return "error"
    return f"{r[key]:.3f}"


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def fmt_ratio(x):
    return "-" if x is None else f"{x:.2f}"


def value(r, key="count"):
    if r is None or "error" in r or "skipped" in r:
        return None
    return r[key]


def case_rows(cfg, case, res):
    rows = []
    cpu1 = value(res["tool"].get(1), "cpu")
    for t in cfg["threads"]:
        tool, eng = res["tool"].get(t), res["engine"].get(t)
        cols, pairs, fpr = res["columns"].get(t), res["pairs"], res["fprintf"]
        whole = value(tool, "whole")
        write_floor = value(tool, "write_floor")
        floors = res["cat"][t] + write_floor if write_floor is not None else None
        eng_c = value(eng)
        rows.append(dict(
            case=case["name"], threads=t,
            whole=secs(tool, "whole"), cpu=secs(tool, "cpu"),
            cpu_cpu1=ratio(value(tool, "cpu"), cpu1) if t > 1 else None,
            read=secs(tool, "read"), cols=secs(tool, "columns"),
            count=secs(tool, "count"), write=secs(tool, "write"),
            cat=f"{res['cat'][t]:.3f}", write_floor=secs(tool, "write_floor"),
            whole_floors=ratio(whole, floors),
            whole_cat=ratio(whole, res["cat"][t]),
            engine=secs(eng), sweep=secs(cols), sweep_eng=ratio(value(cols), eng_c),
            pairs=secs(pairs), pairs_eng=ratio(value(pairs), eng_c),
            fprintf=secs(fpr, "write") if fpr else "-",
            fpr_tool=ratio(value(fpr, "write"), value(tool, "write")) if fpr else None))
    return rows


HEADERS = [("case", "case"), ("threads", "thr"), ("whole", "whole s"), ("cpu", "cpu s"),
           ("cpu_cpu1", "cpu/cpu1"), ("read", "read"),
           ("cols", "columns"), ("count", "count"), ("write", "write"), ("cat", "cat s"),
           ("write_floor", "wfloor s"), ("whole_floors", "whole/floors"),
           ("whole_cat", "whole/cat"), ("engine", "engine"), ("sweep", "col-sweep"),
           ("sweep_eng", "sweep/eng"), ("pairs", "pairs(1t)"), ("pairs_eng", "pairs/eng"),
           ("fprintf", "fprintf-w"), ("fpr_tool", "fprintf/tool-w")]


def print_table(rows, out):
    cells = [[h for _, h in HEADERS]]
    for r in rows:
        cells.append([fmt_ratio(r[k]) if isinstance(r[k], float) or r[k] is None else str(r[k])
                      for k, _ in HEADERS])
    widths = [max(len(row[i]) for row in cells) for i in range(len(HEADERS))]
    for k, row in enumerate(cells):
        print("  ".join(c.rjust(w) if i > 1 else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))),
              file=out)
        if k == 0:
            print("  ".join("-" * w for w in widths), file=out)


def checks(cfg, case, res):
    out = []
    shas = {t: r.get("sha") for t, r in res["tool"].items() if "sha" in r}
    if len(shas) > 1:
        same = len(set(shas.values())) == 1
        out.append((case["name"], "matrix 1 thread == all threads", "OK" if same else "MISMATCH"))
    sums = [(f"engine t={t}", r["checksum"]) for t, r in res["engine"].items() if "checksum" in r]
    sums += [(f"columns t={t}", r["checksum"]) for t, r in res["columns"].items() if "checksum" in r]
    if res["pairs"] and "checksum" in res["pairs"]:
        sums.append(("pairs", res["pairs"]["checksum"]))
    if len(sums) > 1:
        same = len({s for _, s in sums}) == 1
        out.append((case["name"], "triangle checksums of " + ", ".join(k for k, _ in sums),
                    "OK" if same else "MISMATCH " + " ".join(f"{k}:{s}" for k, s in sums)))
    fpr = res["fprintf"]
    if fpr and "sha" in fpr and shas:
        same = fpr["sha"] == next(iter(shas.values()))
        out.append((case["name"], "tool matrix == fprintf-per-cell matrix", "OK" if same else "MISMATCH"))
    return out


def floors_reason(r):
    """Where a run's time goes against its floors, from its own stages, which follow one
    another: the matrix is written once it is whole."""
    try:
        read, cols, count, write, cat, wfloor = (float(r[k]) for k in
                                                 ("read", "cols", "count", "write", "cat", "write_floor"))
    except ValueError:
        return None
    return (f"the stages before the writing take {read + cols + count:.3f} s (read {read:.3f} against cat "
            f"{cat:.3f}, columns {cols:.3f}, count {count:.3f}) against a budget of "
            f"{1.2 * (cat + wfloor):.3f} s for the whole run; the writing {write:.3f} s against its "
            f"floor {wfloor:.3f}")


def targets(cfg, rows):
    top = max(cfg["threads"])
    by_case = {r["case"]: r for r in rows if r["threads"] == top}
    found = []

    def judge(case, label, key, ok, reason=None):
        r = by_case.get(case)
        x = r[key] if r else None
        verdict = "n/a" if x is None else ("met" if ok(x) else "NOT met")
        why = reason(r) if reason and verdict == "NOT met" else None
        found.append((f"{label} [{case}, {top} threads]", fmt_ratio(x), verdict, why))

    judge("bacterial", "whole/cat <= 2", "whole_cat", lambda x: x <= 2)
    judge("one_line", "whole/cat <= 1.5", "whole_cat", lambda x: x <= 1.5)
    for case in ("low_diversity", "high_diversity", "bacterial"):
        judge(case, "whole/floors <= 2", "whole_floors", lambda x: x <= 2)
        judge(case, "whole/floors <= 1.2", "whole_floors", lambda x: x <= 1.2, floors_reason)
        judge(case, "cpu/cpu1 <= 2", "cpu_cpu1", lambda x: x <= 2)
    judge("low_diversity", "cpu/cpu1 <= 1.5", "cpu_cpu1", lambda x: x <= 1.5)
    judge("low_diversity", "sweep/engine >= 30", "sweep_eng", lambda x: x >= 30)
    judge("bacterial", "sweep/engine >= 30", "sweep_eng", lambda x: x >= 30)
    judge("many_short", "fprintf/tool write >= 5", "fpr_tool", lambda x: x >= 5)
    return found


def variant_rows(results):
    """Per case and variant: whole s, its ratio to the default run, bytes, and
    the writing stage's seconds per byte against the default square's."""
    rows = []
    for name, res in results.items():
        found = res.get("variants")
        if not found or "error" in found["all"]["top"]:
            continue
        base = found["all"]["top"]
        base_per_byte = base["write"] / base["bytes"] if base["bytes"] else None
        base_null = base["write_null"] / base["bytes"] if base["bytes"] and "write_null" in base else None
        for v, r in found.items():
            top = r["top"]
            if "error" in top:
                rows.append(dict(case=name, variant=v, error=top["error"]))
                continue
            per_byte = top["write"] / top["bytes"] if top["bytes"] else None
            null_per_byte = top["write_null"] / top["bytes"] if top["bytes"] and "write_null" in top else None
            rows.append(dict(case=name, variant=v, whole=top["whole"], vs_all=ratio(top["whole"], base["whole"]),
                             bytes=top["bytes"], write_per_byte=ratio(per_byte, base_per_byte),
                             null_per_byte=ratio(null_per_byte, base_null),
                             null_vs_all=ratio(top.get("whole_null"), base.get("whole_null")),
                             same=top["sha"] == r["one"].get("sha")))
    return rows


def print_variants(rows, out):
    print("rules and layouts (all threads; vs all: whole / the default run's; write/byte: the writing "
          "stage per byte written / the default square's; null: the same with the output to /dev/null; "
          "1t==all: same output on 1 thread):", file=out)
    print(f"{'case':14s}  {'variant':12s}  {'whole s':>8s}  {'vs all':>7s}  {'null vs all':>11s}  {'bytes':>12s}  "
          f"{'write/byte':>10s}  {'null w/byte':>11s}  1t==all", file=out)
    for r in rows:
        if "error" in r:
            print(f"{r['case']:14s}  {r['variant']:12s}  error: {r['error']}", file=out)
            continue
        print(f"{r['case']:14s}  {r['variant']:12s}  {r['whole']:8.3f}  {fmt_ratio(r['vs_all']):>7s}  "
              f"{fmt_ratio(r['null_vs_all']):>11s}  {r['bytes']:12d}  {fmt_ratio(r['write_per_byte']):>10s}  "
              f"{fmt_ratio(r['null_per_byte']):>11s}  {'yes' if r['same'] else 'NO'}", file=out)


def variant_targets(rows):
    found = []
    for r in rows:
        if "error" in r:
            continue
        if r["variant"] in ("acgt", "iupac"):
            x, label = r["vs_all"], f"{r['variant']} whole / all <= 1.2 [{r['case']}]"
            met = x is not None and x <= 1.2
            why = None if met or r["null_vs_all"] is None else \
                f"with the output to /dev/null, {fmt_ratio(r['null_vs_all'])} times the run under all"
            found.append((label, fmt_ratio(x), "met" if met else "NOT met", why))
        elif r["variant"] in ("phylip-lower", "tsv", "csv", "pairs"):
            x, label = r["write_per_byte"], f"{r['variant']} write per byte / square <= 1.5 [{r['case']}]"
            found.append((label, fmt_ratio(x), "met" if x is not None and x <= 1.5 else "NOT met", None))
            x, label = r["null_per_byte"], f"{r['variant']} write per byte / square, to /dev/null <= 1.5 [{r['case']}]"
            found.append((label, fmt_ratio(x), "met" if x is not None and x <= 1.5 else "NOT met", None))
        elif r["variant"] == "pairs<=20" and r["case"] == "many_short":
            x, label = r["vs_all"], f"pairs -max-dist 20 whole / square <= 0.25 [{r['case']}]"
            found.append((label, fmt_ratio(x), "met" if x is not None and x <= 0.25 else "NOT met", None))
    return found


def report(cfg, all_rows, all_checks, results, out):
    print(f"quillmere benchmarks{' (QUICK)' if cfg['quick'] else ''}: {cfg['ncores']} cores, "
          f"threads {cfg['threads']}, binary {cfg['binary']}", file=out)
    print("seconds; cpu: user+system of the whole run, all threads; cpu/cpu1: over the 1-thread run's; "
          "read/columns/count/write: stages of the whole run from its stderr; "
          "cat: read floor, cat FILE > /dev/null; wfloor: write floor, cat of the matrix into a new file "
          "beside it; whole/floors: whole / (cat + wfloor); "
          "engine, col-sweep, pairs: counting only (count_forms); "
          "ratios taken within this run", file=out)
    if cfg.get("disk_warning"):
        print(cfg["disk_warning"], file=out)
    print_table(all_rows, out)
    skipped = [(name, form, t, r["skipped"]) for name, res in results.items()
               for form, t, r in [("columns", t, r) for t, r in res["columns"].items()] + [("pairs", 1, res["pairs"])]
               if r and "skipped" in r]
    for name, form, t, est in skipped:
        print(f"skipped: {name} {form} t={t}, estimated {est:.0f} s > {cfg['max_form']:.0f} s", file=out)
    errors = [(name, what, r["error"]) for name, res in results.items()
              for what, r in [(f"quillmere t={t}", r) for t, r in res["tool"].items()]
              + [(f"engine t={t}", r) for t, r in res["engine"].items()]
              + [(f"columns t={t}", r) for t, r in res["columns"].items()]
              + [("pairs", res["pairs"]), ("fprintf", res["fprintf"])]
              if r and "error" in r]
    for name, what, err in errors:
        print(f"error: {name} {what}: {err}", file=out)
    vrows = variant_rows(results)
    if vrows:
        print_variants(vrows, out)
    print("checks:", file=out)
    for r in vrows:
        print(f"  {'OK' if r.get('same') else 'MISMATCH':8s} {r['case']}: {r['variant']} on 1 thread == all threads",
              file=out)
    for name, what, verdict in all_checks:
        print(f"  {verdict:8s} {name}: {what}", file=out)
    print("targets:", file=out)
    for label, x, verdict, why in targets(cfg, all_rows) + variant_targets(vrows):
        print(f"  {verdict:8s} {label}: {x}", file=out)
        if why:
            print(f"  {'':8s}   measured: {why}", file=out)


# ---- large cases (SCALE) ----

GB = 1e9
GIB = float(1 << 30)


def case_args(name):
    return next(c["args"] for c in full_cases() if c["name"] == name)


def scale_cases():
    """The large cases: (name, shape, generator arguments, runs, targets). A run
    is (label, extra arguments, where its output goes: "file" or "null")."""
    bacterial = case_args("bacterial")
    # Epidemic-like: a star-like tree (growth) with enough mutations for some
    # tens of SNPs between two genomes, and a fifth of the genomes repeating an
    # earlier one, so that about a third have an identical twin.
    sars = case_args("low_diversity").replace("-var 0.03", "-var 0.25") + " -growth 100 -dup-fraction 0.2"
    rules = [("all", []), ("acgt", ["-count", "acgt"])]
    pairs = [(f"pairs<=10 {r}", ["-format", "pairs", "-max-dist", "10"] + (["-count", r] if r != "all" else []),
              "file") for r in ("all", "acgt", "iupac")]
    return [
        dict(name="bacterial_1600", n=1600, len=5000000, args=bacterial, seed=2000, level=1,
             runs=[(r, extra, "file") for r, extra in rules], cat_ratio=1.5, rss_gb=2,
             rule_base="all", rule_ratio=1.2),
        dict(name="bacterial_3745", n=3745, len=5000000, args=bacterial, seed=2001, level=2,
             runs=[(r, extra, "file") for r, extra in rules], rss_gb=4, rule_base="all", rule_ratio=1.2),
        # Reading at the speed of cat whatever the line length: one line per
        # row, and the same with CR LF; the counting is light.
        dict(name="one_line_1600", n=1600, len=5000000, args=ONE_LINE_ARGS, seed=2003, level=1,
             runs=[("all", [], "file")], cat_ratio=1.5, rss_gb=2),
        dict(name="one_line_crlf_1600", n=1600, len=5000000, args=ONE_LINE_ARGS + " -crlf", seed=2003,
             level=2, runs=[("all", [], "file")], cat_ratio=1.5, rss_gb=2),
        dict(name="sars_100k", n=100000, len=29903, args=sars, seed=2002, level=1,
             runs=pairs, seconds=60, rss_gb=4, rule_base="pairs<=10 all", rule_ratio=1.2, load_ratio=2),
        dict(name="sars_50k", n=50000, len=29903, args=sars, seed=2002, level=1,
             runs=[("phylip", [], "null")], rss_gb=3),
        # A million genomes, one line each: larger than the memory of most
        # machines, so read from disk.
        dict(name="sars_1m", n=1000000, len=29903, args=sars + " -width 0", seed=2004, level=2,
             runs=[("clusters<=10 acgt", ["-count", "acgt", "-format", "clusters", "-max-dist", "10"], "file"),
                   ("nearest 5 acgt", ["-count", "acgt", "-nearest", "5"], "null")],
             seconds=300, rss_gb=16),
    ]


def chosen_scale_cases(cfg):
    wanted = os.environ.get("CASES")
    if wanted:
        return [c for c in scale_cases() if c["name"] in wanted.split(",")]
    return [c for c in scale_cases() if c["level"] <= cfg["scale"]]


def expected_bytes(case):
    words = case["args"].split()
    width = int(words[words.index("-width") + 1]) if "-width" in words else 60
    lines = -(-case["len"] // width) if width > 0 else 1
    ends = 2 if "-crlf" in words else 1
    return case["n"] * (case["len"] + ends * (lines + 1) + 40)


def has_alignment(cfg, case):
    path = os.path.join(cfg["scale_data"], case["name"] + ".fa")
    return os.path.exists(path) and os.path.exists(path + ".args")


# Room for the largest output beside the inputs.
OUTPUT_ROOM = 8 * GB


def check_disk(cfg, cases):
    """Cases whose input still has to be generated, without room for it, are left out."""
    free = shutil.disk_usage(cfg["scale_data"]).free
    kept = []
    for case in cases:
        need = 0 if has_alignment(cfg, case) else expected_bytes(case)
        if need + OUTPUT_ROOM > free:
            log(f"case {case['name']}: left out, needs {(need + OUTPUT_ROOM) / GB:.1f} GB of disk, "
                f"{free / GB:.1f} GB free")
            case["left_out"] = f"{(need + OUTPUT_ROOM) / GB:.1f} GB of disk needed, {free / GB:.1f} GB free"
        else:
            free -= need
        kept.append(case)
    return kept


def parse_time_report(path):
    found = {}
    with open(path) as f:
        for line in f:
            key, _, val = line.strip().rpartition(": ")
            if key == "Maximum resident set size (kbytes)":
                found["rss"] = int(val) * 1024
            elif key == "Exit status":
                found["exit"] = int(val)
            elif line.strip().startswith("Command terminated by signal"):
                found["signal"] = int(line.split()[-1])
    return found


def address_limit(gib):
    def apply():
        if gib > 0:
            limit = int(gib * (1 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def run_measured(cfg, argv, timeout):
    """Wall seconds, peak resident bytes and exit of one run under /usr/bin/time -v;
    a failure is returned as a result, not raised."""
    report = os.path.join(cfg["out"], "time-report.txt")
    t0 = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-v", "-o", report] + argv, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True,
                         preexec_fn=address_limit(cfg["scale_mem"]))
    try:
        _, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return dict(error=f"timeout after {timeout:.0f} s")
    whole = time.perf_counter() - t0
    found = parse_time_report(report) if os.path.exists(report) else {}
    if os.path.exists(report):
        os.remove(report)
    # the error message, not the closing time line after it
    lines = err.decode(errors="replace").strip().splitlines()
    errors = [ln for ln in lines if ln.startswith("Error")]
    last = (errors or lines or [""])[-1]
    rss = found.get("rss")
    if "signal" in found:
        return dict(error=f"signal {found['signal']}: {last}", whole=whole, rss=rss)
    rc = found.get("exit", p.returncode)
    if rc != 0:
        return dict(error=f"exit {rc}: {last}", whole=whole, rss=rss)
    return dict(whole=whole, rss=rss)


def write_floor(path):
    """Seconds of cat PATH into a new file beside it."""
    copy = path + ".floor"
    t0 = time.perf_counter()
    with open(copy, "wb") as f:
        subprocess.run(["cat", path], stdout=f, check=True)
    dt = time.perf_counter() - t0
    os.remove(copy)
    return dt


def time_loading(cfg, path):
    """The reader alone against a read of the file, medians of three of each (bench/time_loading)."""
    if not os.access(cfg["loading"], os.X_OK):
        return None
    p = subprocess.run([cfg["loading"], path, str(cfg["ncores"]), "3"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        return None
    fields = dict(kv.split("=") for kv in p.stdout.decode().strip().splitlines()[-1].split())
    return dict(load=float(fields["median_load_s"]), cat=float(fields["median_cat_s"]))


def count_lines(path):
    lines = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 24)
            if not chunk:
                return lines
            lines += chunk.count(b"\n")


def scale_run(cfg, case, path, label, extra, sink):
    out = "/dev/null" if sink == "null" else os.path.join(
        cfg["out"], f"{case['name']}_{label.replace('<=', 'le').replace(' ', '_')}.out")
    argv = [cfg["binary"], "-in", path, "-out", out, "-n-threads", str(cfg["ncores"])] + extra
    log(f"  {label}")
    runs = []
    for _ in range(cfg["repeat"]):
        r = run_measured(cfg, argv, cfg["scale_timeout"])
        if sink == "file" and os.path.exists(out):
            r["bytes"] = os.path.getsize(out)
            if label.startswith("pairs") and "error" not in r:
                r["lines"] = count_lines(out)
            if "error" not in r:
                r["wfloor"] = write_floor(out)
            os.remove(out)
        if sink == "file":
            # a killed run leaves its new file (".NAME.XXXXXX") behind
            hidden = "." + os.path.basename(out) + "."
            for name in os.listdir(cfg["out"]):
                if name.startswith(hidden):
                    os.remove(os.path.join(cfg["out"], name))
        if "error" in r:
            return r
        runs.append(r)
    peaks = [r["rss"] for r in runs if r["rss"] is not None]
    return dict(min(runs, key=lambda r: r["whole"]), rss=max(peaks) if peaks else None)


def bench_scale_case(cfg, case):
    log(f"case {case['name']}: {case['n']} x {case['len']}")
    if "left_out" in case:
        return dict(left_out=case["left_out"])
    path = os.path.join(cfg["scale_data"], case["name"] + ".fa")
    try:
        ensure_alignment(cfg, path, case["n"], case["len"], case["args"], case["seed"])
    except subprocess.CalledProcessError as e:
        return dict(left_out=f"generator failed: exit {e.returncode}")
    res = dict(bytes=os.path.getsize(path), cat=time_cat(path, cfg["repeat"]), runs={})
    if not os.access(cfg["binary"], os.X_OK):
        return dict(res, left_out="no binary")
    if "load_ratio" in case:
        res["loading"] = time_loading(cfg, path)
    for label, extra, sink in case["runs"]:
        res["runs"][label] = scale_run(cfg, case, path, label, extra, sink)
    return res


def less_writing(r):
    return r["whole"] - r.get("wfloor", 0.0)


def scale_targets(case, r, cat, runs=None):
    """The targets for one run: [(text, met)]; a rule's run against the run under all of
    the same case, whole and less the write floors."""
    found = []
    base = (runs or {}).get(case.get("rule_base"))
    if base is not None and r is not base and "error" not in r and "error" not in base:
        x = r["whole"] / base["whole"]
        y = less_writing(r) / less_writing(base) if less_writing(base) > 0 else None
        found.append((f"vs all {x:.2f} <= {case['rule_ratio']}", x <= case["rule_ratio"]))
        if y is not None:
            found.append((f"less writing {y:.2f} <= {case['rule_ratio']}", y <= case["rule_ratio"]))
    if "cat_ratio" in case:
        x = r["whole"] / cat if "error" not in r and cat > 0 else None
        found.append((f"whole/cat <= {case['cat_ratio']}", x is not None and x <= case["cat_ratio"]))
    if "seconds" in case:
        found.append((f"<= {case['seconds']} s", "error" not in r and r["whole"] <= case["seconds"]))
    if "rss_gb" in case:
        found.append((f"peak <= {case['rss_gb']} GB", "error" not in r and r.get("rss") is not None
                      and r["rss"] <= case["rss_gb"] * GB))
    return found


def scale_report(cfg, cases, results, out):
    limit = f"{cfg['scale_mem']:.1f} GiB" if cfg["scale_mem"] > 0 else "none"
    print(f"quillmere large cases: {cfg['ncores']} cores, {cfg['ncores']} threads, binary {cfg['binary']}, "
          f"address space limit {limit}", file=out)
    print(f"whole: wall seconds of the run, best of {cfg['repeat']}; cat: cat FILE > /dev/null of its input, "
          "page cache warm, best of as many; "
          "peak: maximum resident set of the run (/usr/bin/time -v), GiB, highest of its repetitions; "
          "targets in GB (10^9 bytes); "
          "out: bytes written (to /dev/null: not counted); wfloor: cat of the output into a new file; "
          "vs all: whole / the same case's run under all, less writing: the same less each run's wfloor; "
          "loading: the reader alone (bench/time_loading, median of 3) / a read of the file beside it",
          file=out)
    head = f"{'case':15s}  {'run':17s}  {'input GB':>8s}  {'whole s':>8s}  {'cat s':>7s}  {'whole/cat':>9s}  " \
           f"{'peak GiB':>8s}  {'out GB':>7s}  {'wfloor s':>8s}  targets"
    print(head, file=out)
    print("-" * len(head), file=out)
    for case in cases:
        res = results[case["name"]]
        if "left_out" in res:
            print(f"{case['name']:15s}  left out: {res['left_out']}", file=out)
            continue
        for label, r in res["runs"].items():
            whole = f"{r['whole']:8.2f}" if "whole" in r else f"{'-':>8s}"
            ratio_text = f"{r['whole'] / res['cat']:9.2f}" if "whole" in r and "error" not in r else f"{'-':>9s}"
            rss = f"{r['rss'] / GIB:8.2f}" if r.get("rss") is not None else f"{'-':>8s}"
            size = f"{r['bytes'] / GB:7.2f}" if "bytes" in r and "error" not in r else f"{'-':>7s}"
            wfloor = f"{r['wfloor']:8.2f}" if "wfloor" in r else f"{'-':>8s}"
            verdicts = ", ".join(f"{t}: {'met' if ok else 'NOT met'}"
                                 for t, ok in scale_targets(case, r, res["cat"], res["runs"]))
            print(f"{case['name']:15s}  {label:17s}  {res['bytes'] / GB:8.2f}  {whole}  {res['cat']:7.2f}  "
                  f"{ratio_text}  {rss}  {size}  {wfloor}  {verdicts}", file=out)
            if "error" in r:
                print(f"{'':15s}  {'':17s}  FAILED {r['error']}", file=out)
            base = res["runs"].get(case.get("rule_base"))
            if base is not None and base is not r and "lines" in r and "lines" in base and \
                    not all(ok for _, ok in scale_targets(case, r, res["cat"], res["runs"])):
                times = f" ({r['lines'] / base['lines']:,.0f} times)" if base["lines"] else ""
                print(f"{'':15s}  {'':17s}  measured: {r['lines']:,} pairs in its output against "
                      f"{base['lines']:,} under all{times}", file=out)
        if "load_ratio" in case:
            ld = res.get("loading")
            if ld is None:
                print(f"{case['name']:15s}  {'loading':17s}  not timed (bench/time_loading missing or failed)",
                      file=out)
            else:
                x = ld["load"] / ld["cat"]
                print(f"{case['name']:15s}  {'loading':17s}  {res['bytes'] / GB:8.2f}  {ld['load']:8.2f}  "
                      f"{ld['cat']:7.2f}  {x:9.2f}  {'-':>8s}  {'-':>7s}  {'-':>8s}  "
                      f"loading/read <= {case['load_ratio']}: {'met' if x <= case['load_ratio'] else 'NOT met'}",
                      file=out)


def run_scale(cfg, load_before):
    os.makedirs(cfg["scale_data"], exist_ok=True)
    os.makedirs(cfg["out"], exist_ok=True)
    cases = check_disk(cfg, chosen_scale_cases(cfg))
    results = {c["name"]: bench_scale_case(cfg, c) for c in cases}
    scale_report(cfg, cases, results, sys.stdout)
    with open(os.path.join(cfg["scale_data"], "last_scale_results.txt"), "w") as f:
        scale_report(cfg, cases, results, f)
    body = io.StringIO()
    scale_report(cfg, cases, results, body)
    write_results(cfg, cfg["results"], "quillmere benchmarks: large cases", load_before, body.getvalue())
    with open(os.path.join(cfg["scale_data"], "last_scale_results.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)


def run_survey(cfg):
    import io
    import surveillance
    os.makedirs(cfg["out"], exist_ok=True)
    load_before = os.getloadavg()
    sars = next(c for c in scale_cases() if c["name"] == "sars_100k")
    res = surveillance.run_all(cfg, ensure_alignment, run_measured, sars["args"], 2003, log)
    body = io.StringIO()
    surveillance.report(res, body)
    sys.stdout.write(body.getvalue())
    write_results(cfg, cfg["results"], "quillmere benchmarks: surveillance runs", load_before, body.getvalue())


# A pairs line of the generator's names, with its count, at most.
PAIR_LINE_BYTES = 40


def disk_warning(cfg):
    """A warning where the disk may not hold the largest output and its write floor's copy
    (the pairs layout of the largest case), with the inputs still to generate; or None."""
    need = 2 * max(PAIR_LINE_BYTES * c["n"] * (c["n"] - 1) // 2 for c in cfg["cases"])
    for c in cfg["cases"]:
        if not os.path.exists(os.path.join(cfg["data"], c["name"] + ".fa")):
            need += c["n"] * (c["len"] + c["len"] // 60 + 40)
    free = shutil.disk_usage(cfg["out"]).free
    if free >= need:
        return None
    return (f"disk: {free / 1e9:.1f} GB free where the runs' outputs and their copies may need "
            f"{need / 1e9:.1f} GB; a run that fills it fails and is reported as an error")


def main():
    cfg = make_config()
    load_before = os.getloadavg()
    if not os.access(cfg["gen"], os.X_OK):
        sys.exit(f"missing {cfg['gen']}: build with -DQUILLMERE_BENCH=ON")
    if os.environ.get("SURVEY", "0") == "1":
        run_survey(cfg)
        return
    if cfg["scale"]:
        run_scale(cfg, load_before)
        return
    os.makedirs(cfg["data"], exist_ok=True)
    os.makedirs(cfg["out"], exist_ok=True)
    cfg["disk_warning"] = warning = disk_warning(cfg)
    if warning:
        log(warning)
    all_rows, all_checks, results = [], [], {}
    for case in cfg["cases"]:
        res = bench_case(cfg, case)
        results[case["name"]] = res
        all_rows += case_rows(cfg, case, res)
        all_checks += checks(cfg, case, res)
    report(cfg, all_rows, all_checks, results, sys.stdout)
    with open(os.path.join(cfg["data"], "last_results.txt"), "w") as f:
        report(cfg, all_rows, all_checks, results, f)
    body = io.StringIO()
    report(cfg, all_rows, all_checks, results, body)
    write_results(cfg, cfg["results"], "quillmere benchmarks", load_before, body.getvalue())
    with open(os.path.join(cfg["data"], "last_results.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)
    bad = [c for c in all_checks if c[2] != "OK"] + [r for r in variant_rows(results) if not r.get("same")]
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
