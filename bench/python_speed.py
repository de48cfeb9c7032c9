#!/usr/bin/env python3
"""The Python module against the command on a covid-like set (2,000 x
29,903): the command writing its matrix to /dev/null, and the module
reading the same file and counting the square into a numpy array, each
the best of a few runs on the same threads. Prints both and their ratio.

  bench/python_speed.py [BUILD_DIR]   (default: build; built with -DQUILLMERE_BENCH=ON)
  THREADS=N   threads of both (default: every core the process may use)
  RUNS=N      runs of each (default 5)
"""
import os
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
threads = int(os.environ.get("THREADS", len(os.sched_getaffinity(0))))
runs = int(os.environ.get("RUNS", 5))
gen = os.path.join(build, "bench", "gen_alignment")
command = os.path.join(build, "quillmere")
module_dir = os.path.join(build, "python")
for path, what in [(gen, "build with -DQUILLMERE_BENCH=ON"), (command, "build the command")]:
    if not os.access(path, os.X_OK):
        sys.exit(f"missing {path}: {what}")

# The low-diversity shape of the benchmarks (bench/run_benchmarks.py).
shape = ("-var 0.03 -extra-hits 0.3 -n-runs 3 -n-run-len 250 -ragged 0.9 -ragged-len 50 "
         "-gaps 15 -gap-len 6 -ambig 1e-4 -lower 0.02 -lower-len 300")

module_run = """
import sys, time
import quillmere
path, threads, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
best = None
for _ in range(runs):
    t = time.perf_counter()
    d = quillmere.distances(quillmere.read(path, threads=threads), threads=threads)
    t = time.perf_counter() - t
    best = t if best is None else min(best, t)
    del d
print(best)
"""

with tempfile.TemporaryDirectory() as work:
    fasta = os.path.join(work, "covid_like.fasta")
    subprocess.run([gen, "-n", "2000", "-len", "29903", "-seed", "2001", "-out", fasta] + shape.split(),
                   check=True, stdout=subprocess.DEVNULL)
    best = None
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run([command, "-in", fasta, "-out", "/dev/null", "-n-threads", str(threads)], check=True,
                       stderr=subprocess.DEVNULL)
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    env = dict(os.environ, PYTHONPATH=module_dir + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run(["/usr/bin/python3", "-c", module_run, fasta, str(threads), str(runs)], check=True,
                         stdout=subprocess.PIPE, env=env).stdout.decode()
    module = float(out)

print(f"covid-like 2000 x 29903, {threads} threads, best of {runs}")
print(f"command -out /dev/null : {best:.3f} s")
print(f"quillmere.distances    : {module:.3f} s (read included)")
print(f"ratio module / command : {module / best:.2f}")
