#!/usr/bin/env python3
"""quillmere-mpi on K processes of T threads each, every process bound to
cores of its own (an equal share of T cores), against one process with one
share, on one alignment, in one sitting; every output checked byte for byte
against a single quillmere run's.

    bench/mpi_runs.py BUILD_DIR ALIGNMENT [REPEATS] [extra quillmere options...]

T is $SHARE (default: the cores / 4), K each of $PROCESSES (default
"1 2 3 4"), K x T at most the cores. Each run writes into a new file in
$TMPDIR (default /tmp); the median of REPEATS (default 3) runs is shown, in
seconds of wall time: the whole run, and its stages from the times the
stage lines reach standard error (reading: from "Loading" to "Converting";
coding: to "Computing distances", the coded rows shared among the
processes included; counting: from there to the end, writing included).
MPIRUN_ARGS adds options to mpirun (e.g. "--mca pml ob1 --mca btl
self,vader"). Each K's counting stage is judged against 0.8 K times the
one process's. RESULTS=PATH also writes the table there, stamped with the
commit, the date, the machine and its load."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build, alignment = sys.argv[1], sys.argv[2]
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
extra = sys.argv[4:]
cores = os.cpu_count() or 1
share = int(os.environ.get("SHARE", max(cores // 4, 1)))
counts = [int(k) for k in os.environ.get("PROCESSES", "1 2 3 4").split() if int(k) * share <= cores]
work = tempfile.mkdtemp(prefix="quillmere_mpi_bench_")
# mpirun's session files apart from those of other mpiruns on the machine.
launch = ["mpirun", "--oversubscribe", "--allow-run-as-root", "--mca", "orte_tmpdir_base", work,
          *os.environ.get("MPIRUN_ARGS", "").split()]
STAGES = [("read", "Loading alignment", "Converting alignment to columns"),
          ("code", "Converting alignment to columns", "Computing distances"),
          ("count", "Computing distances", None)]


def timed_once(command):
    """Seconds of the whole run and of each stage seen on standard error."""
    start = time.monotonic()
    p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen, err = {}, []
    for line in p.stderr:
        text = line.decode(errors="replace")
        err.append(text)
        for _, first, _ in STAGES:
            if text.startswith(first) and first not in seen:
                seen[first] = time.monotonic() - start
    p.wait()
    whole = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("%s: exit %d\n%s" % (" ".join(command), p.returncode, "".join(err)))
    stages = {}
    for name, first, then in STAGES:
        if first in seen:
            stages[name] = (seen[then] if then in seen else whole) - seen[first]
    return whole, stages, "".join(err)


def timed(command, out):
    runs = []
    for _ in range(repeats):
        whole, stages, err = timed_once(command + ["-out", out])
        # mpirun now and then takes a finalized process for one that was not
        # (tests/mpi_runs.py); that run is taken again.
        if "exiting improperly" in err:
            whole, stages, err = timed_once(command + ["-out", out])
        runs.append((whole, stages))
    median = {name: statistics.median(r[1].get(name, 0.0) for r in runs) for name, _, _ in STAGES}
    with open(out, "rb") as f:
        return statistics.median(r[0] for r in runs), median, f.read()


lines = []


def show(text):
    print(text, flush=True)
    lines.append(text)


args = ["-in", alignment, *extra]
load_before = os.getloadavg()
show("quillmere-mpi on %s, %s; %d threads a process, each bound to cores of its own; medians of %d runs"
     % (os.path.basename(alignment), " ".join(extra) or "the default run", share, repeats))
_, _, want = timed([os.path.join(build, "quillmere"), *args, "-n-threads", str(cores)], os.path.join(work, "one"))
show("%-24s %8s %7s %7s %8s %9s %-11s %s" % ("run", "whole s", "read s", "code s", "count s", "count x",
                                             "same output", "target"))
base = None
for k in counts:
    program = launch + ["-n", str(k), "--map-by", "ppr:%d:node:pe=%d" % (k, share), "--bind-to", "core",
                        os.path.join(build, "quillmere-mpi")]
    whole, stages, got = timed(program + [*args, "-n-threads", str(share)], os.path.join(work, "mpi%d" % k))
    base = stages["count"] if base is None else base
    gain = base / stages["count"] if stages["count"] > 0 else 0.0
    target = "-" if k == 1 else "count x >= %.1f: %s" % (0.8 * k, "met" if gain >= 0.8 * k else "NOT met")
    show("%-24s %8.2f %7.2f %7.2f %8.2f %9.2f %-11s %s" % (
        "quillmere-mpi, %d x %d" % (k, share), whole, stages["read"], stages["code"], stages["count"],
        gain, "yes" if got == want else "NO", target))
shutil.rmtree(work)
results = os.environ.get("RESULTS")
if results:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import run_benchmarks as rb
    stamp = ["# quillmere benchmarks: MPI processes", "",
             "Written by bench/mpi_runs.py (RESULTS=PATH); not edited by hand. Run it again to replace this file.",
             "", "- commit: %s" % rb.git_commit(), "- date: %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
             "- machine: %s, %d cores, %.1f GiB of memory" % (rb.cpu_model(), cores, rb.memory_bytes() / (1 << 30)),
             "- load average: %s before the run, %s after" % (rb.load_text(load_before), rb.load_text(os.getloadavg())),
             "", "```"] + lines + ["```", ""]
    with open(results, "w") as f:
        f.write("\n".join(stamp))
