#!/usr/bin/env python3
"""quillmere-mpi on K processes of T threads each (K x T about all cores) against
one quillmere run with all cores, on one alignment, in one sitting; every
output checked byte for byte against the single run's.

    bench/mpi_runs.py BUILD_DIR ALIGNMENT [REPEATS] [extra quillmere options...]

Each run writes into a new file in $TMPDIR (default /tmp); the median of
REPEATS (default 5) runs is shown, in seconds of wall time, beside the
cost of mpirun starting and ending the program alone. MPIRUN_ARGS adds
options to mpirun (e.g. "--mca pml ob1 --mca btl self,vader")."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build, alignment = sys.argv[1], sys.argv[2]
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
extra = sys.argv[4:]
cores = os.cpu_count() or 1
work = tempfile.mkdtemp(prefix="quillmere_mpi_bench_")
# mpirun's session files apart from those of other mpiruns on the machine.
launch = ["mpirun", "--oversubscribe", "--allow-run-as-root", "--bind-to", "none", "--mca", "orte_tmpdir_base", work,
          *os.environ.get("MPIRUN_ARGS", "").split()]


def median_seconds(command):
    times = []
    for _ in range(repeats):
        start = time.monotonic()
        r = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # mpirun now and then takes a finalized process for one that was not
        # (tests/mpi_runs.py); that run is taken again.
        if b"exiting improperly" in r.stderr:
            start = time.monotonic()
            r = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.monotonic() - start)
        if r.returncode != 0:
            sys.exit("%s: exit %d\n%s" % (" ".join(command), r.returncode, r.stderr.decode(errors="replace")))
    return statistics.median(times)


def timed(command, out):
    seconds = median_seconds(command + ["-out", out])
    with open(out, "rb") as f:
        return seconds, f.read()


args = ["-in", alignment, *extra]
base, want = timed([os.path.join(build, "quillmere"), *args, "-n-threads", str(cores)], os.path.join(work, "one"))
print("launch: mpirun starting and ending quillmere-mpi -version on K processes; beyond: whole - launch")
print("%-26s %8s %8s %8s %8s %12s %s" % ("run", "whole s", "vs one", "launch s", "beyond s", "beyond/one",
                                         "same output"))
print("%-26s %8.3f %8.2f %8s %8s %12s %s" % ("quillmere, %d threads" % cores, base, 1.0, "-", "-", "-", "-"))
# Where K does not divide the cores, K processes of the threads below and
# above the share: a few cores idle, or a thread more than there are cores.
for k in (1, 2, 4):
    program = launch + ["-n", str(k), os.path.join(build, "quillmere-mpi")]
    floor = median_seconds(program + ["-version"])
    for threads in sorted({max(cores // k, 1), max(-(-cores // k), 1)}):
        seconds, got = timed(program + [*args, "-n-threads", str(threads)], os.path.join(work, "mpi%d" % k))
        print("%-26s %8.3f %8.2f %8.3f %8.3f %12.2f %s" % (
            "quillmere-mpi, %d x %d" % (k, threads), seconds, seconds / base, floor, seconds - floor,
            (seconds - floor) / base, "yes" if got == want else "NO"))
shutil.rmtree(work)
