#!/usr/bin/env python3
"""quillmere-mpi on K processes against quillmere on the same input: the
same output bytes (to a file or to standard output), the same exit code and
the same standard error lines, with the one line on the processes after the
thread line; mpirun's own banner lines are dropped.

    mpi_runs.py QUILLMERE QUILLMERE_MPI K FAULT_RUNNER [--sanitized]

FAULT_RUNNER is quillmere-mpi with a first argument k that makes the k-th
request of loading the alignment (reading and coding it, or taking it from
the first process) fail on its process (tests/mpi_fault_runner.cpp).
Exits with 77 (skipped) when mpirun or quillmere-mpi is missing."""
import gzip
import os
import resource
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
single, parallel, processes, fault_runner = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sanitized = "--sanitized" in sys.argv[5:]
mpirun = shutil.which("mpirun")
if not mpirun or not os.path.exists(parallel):
    print("skipped: %s is missing" % ("mpirun" if not mpirun else "quillmere-mpi"))
    sys.exit(SKIPPED)
work = tempfile.mkdtemp(prefix="quillmere_mpi_")
# A failing job is ended at once rather than after mpirun's grace second.
# Each test keeps mpirun's session files apart: mpirun removes the folder it
# shares with other mpiruns of the user while they may still be creating
# theirs in it.
launch = [mpirun, "--oversubscribe", "--allow-run-as-root", "--mca", "odls_base_sigkill_timeout", "0",
          "--mca", "orte_tmpdir_base", work]
failures = []


def path(name):
    return os.path.join(work, name)


def random_fasta(name, n, length, letters, seed):
    state = seed
    with open(path(name), "w") as f:
        for i in range(n):
            row = []
            for _ in range(length):
                state = (state * 1103515245 + 12345) % 2**31
                row.append(letters[(state >> 16) % len(letters)])
            f.write(">s%04d\n%s\n" % (i, "".join(row)))
    return path(name)


# Every IUPAC letter in both cases, U, gaps and dots: each rule counts its own way.
rules_fa = random_fasta("rules.fa", 23, 300, "ACGTACGTACGTacgtNRYSWKMBDHVUn-.", 7)
# Few letters on many rows: -max-dist keeps some pairs, and the rows are
# shared out in several rounds.
many_fa = random_fasta("many.fa", 9000, 40, "AAAAAAAC", 11)
# Many rows with Ns and gaps: the positions each pair compares travel with
# the encoding.
blanks_fa = random_fasta("blanks.fa", 3000, 60, "AAAAAAAAACN-", 13)
with open(rules_fa, "rb") as f:
    rules_gz = gzip.compress(f.read())
with open(path("damaged.fa"), "w") as f:
    f.write(">a\nACGT\n>b\nACG\n")
with open(path("one.fa"), "w") as f:
    f.write(">only\nACGT\n")
with open(path("tab_name.fa"), "w") as f:
    f.write(">a\tz\nACGT\n>b\nACGA\n")
with open(path("padded.fa.gz"), "wb") as f:
    f.write(rules_gz + bytes(10000))
os.symlink("loop_b", path("loop_a"))
os.symlink("loop_a", path("loop_b"))
out_file = path("out.matrix")
OLD = b"old matrix\n"

# (what, arguments, standard input or None); "OUT" stands for a new output file.
cases = [
    ("square to a file", ["-in", rules_fa, "-out", "OUT", "-n-threads", "2"], None),
    ("square to standard output", ["-in", rules_fa], None),
    ("acgt, lower triangle", ["-in", rules_fa, "-count", "acgt", "-format", "phylip-lower", "-out", "OUT"], None),
    ("iupac, tsv", ["-in", rules_fa, "-count", "iupac", "-format", "tsv", "-n-threads", "1"], None),
    ("all, csv to a file", ["-in", rules_fa, "-format", "csv", "-out", "OUT"], None),
    ("acgt, pairs", ["-in", rules_fa, "-count", "acgt", "-format", "pairs", "-out", "OUT"], None),
    ("iupac, pairs within 40", ["-in", rules_fa, "-count", "iupac", "-format", "pairs", "-max-dist", "40"], None),
    ("many rows, pairs within 3, to a file",
     ["-in", many_fa, "-format", "pairs", "-max-dist", "3", "-out", "OUT", "-n-threads", "2"], None),
    ("many rows, pairs within 2", ["-in", many_fa, "-format", "pairs", "-max-dist", "2"], None),
    ("acgt, pairs with the compared positions",
     ["-in", rules_fa, "-count", "acgt", "-format", "pairs", "-sites", "yes", "-out", "OUT"], None),
    ("iupac, pairs within 40 with the compared positions",
     ["-in", rules_fa, "-count", "iupac", "-format", "pairs", "-max-dist", "40", "-sites", "yes"], None),
    ("many rows with blanks, pairs within 3 with the compared positions",
     ["-in", blanks_fa, "-count", "acgt", "-format", "pairs", "-max-dist", "3", "-sites", "yes", "-n-threads", "2"],
     None),
    ("compared positions with the square", ["-in", rules_fa, "-sites", "yes", "-out", "OUT"], None),
    ("one sequence, fewer rows than processes", ["-in", path("one.fa"), "-format", "csv", "-out", "OUT"], None),
    ("gzip through standard input", ["-n-threads", "2"], rules_gz),
    ("standard input to a file", ["-in", "-", "-format", "tsv", "-out", "OUT"], open(rules_fa, "rb").read()),
    ("damaged input", ["-in", path("damaged.fa"), "-out", "OUT"], None),
    ("damaged gzip through standard input", [], rules_gz[: len(rules_gz) // 2]),
    ("name the layout can't hold", ["-in", path("tab_name.fa"), "-format", "tsv"], None),
    ("unwritable output", ["-in", rules_fa, "-out", path("no/such/folder/x")], None),
    ("full device", ["-in", rules_fa, "-out", "/dev/full"], None),
    ("bad option", ["-in", rules_fa, "-count", "snp"], None),
    ("damaged input over an old file", ["-in", path("damaged.fa"), "-out", "OLD"], None),
    ("bad option over an old file", ["-in", rules_fa, "-count", "snp", "-out", "OLD"], None),
    ("a matrix over an old file", ["-in", rules_fa, "-out", "OLD"], None),
    ("empty -out", ["-in", rules_fa, "-out", ""], None),
    ("a loop of links as -out", ["-in", rules_fa, "-out", path("loop_a")], None),
    ("gzip padded with zeros", ["-in", path("padded.fa.gz"), "-out", "OUT"], None),
    ("gzip padded with zeros through standard input", [], rules_gz + bytes(10000)),
    ("gzip padded with zeros, then more", [], rules_gz + bytes(10000) + b"x"),
    ("control bytes in a name", ["-in", path("a\rb\x01")], None),
    ("help", ["-help"], None),
    ("version", ["-version"], None),
]


def check(what, ok, detail=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s %s" % (what, detail))


def drop_banners(err):
    """mpirun's banners are blocks between lines of dashes."""
    kept, inside = [], False
    for line in err.splitlines(True):
        if re.fullmatch(r"-{20,}\n?", line):
            inside = not inside
            continue
        if not inside:
            kept.append(line)
    return "".join(kept)


def masked(err):
    return re.sub(rb"Seconds elapsed: \d+", b"Seconds elapsed: S", err)


# The lines a run says first once its options are read.
AFTER_OPTIONS = (b"Loading alignment", b"Reading alignment", b"Can't create output file", b"Input and output are",
                 b"Can't open alignment file")


def expected_err(err, k):
    """The single run's lines with the process line after the thread lines,
    once the options are read."""
    line = b"Using 1 process\n" if k == 1 else b"Using %d processes\n" % k
    lines = err.splitlines(True)
    at = 2
    while at < len(lines) and re.match(rb"(Using \d+ threads?\n|Requested to use)", lines[at]):
        at += 1
    if at == len(lines) or not lines[at].startswith(AFTER_OPTIONS):
        return err
    return b"".join(lines[:at] + [line] + lines[at:])


# Open MPI leaves blocks of its own unreleased at exit; the program's own
# blocks are counted by its exit report, which the comparison sees.
mpi_env = dict(os.environ)
if sanitized:
    mpi_env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


def run(command, args, stdin, env=None, file_limit=None):
    if os.path.exists(out_file):
        os.unlink(out_file)
    if "OLD" in args:
        with open(out_file, "wb") as f:
            f.write(OLD)
    args = [out_file if a in ("OUT", "OLD") else a for a in args]
    r = subprocess.run(command + args, input=stdin if stdin is not None else b"", stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120, env=env or (mpi_env if command[0] == mpirun else None),
                       preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit)))
                       if file_limit else None)
    written = None
    if "OUT" in args or out_file in args:
        written = open(out_file, "rb").read() if os.path.exists(out_file) else None
    return r.returncode, r.stdout, masked(r.stderr), written


# On a loaded machine mpirun now and then takes a process that called
# MPI_Finalize and ended normally for one that ended without it (its own
# banner says "exiting improperly"); such a run is tried once more.
LAUNCH_HICCUP = b"exiting improperly"


def run_parallel(args, stdin, file_limit=None):
    got = run(launch + ["-n", str(processes), parallel], args, stdin, file_limit=file_limit)
    if LAUNCH_HICCUP in got[2]:
        print("note: mpirun reported a process exiting improperly; run again")
        got = run(launch + ["-n", str(processes), parallel], args, stdin, file_limit=file_limit)
    return got


def compare(what, args, stdin, file_limit=None):
    want = run([single], args, stdin, file_limit=file_limit)
    got = run_parallel(args, stdin, file_limit)
    name = "%s (%d processes)" % (what, processes)
    check(name + ": exit code", got[0] == want[0], "%d, not %d\n%s" % (got[0], want[0], got[2].decode(errors="replace")))
    check(name + ": standard output", got[1] == want[1], "%d bytes, not %d" % (len(got[1]), len(want[1])))
    check(name + ": output file", got[3] == want[3])
    if "OLD" in args and want[0] != 0:
        check(name + ": old file kept", got[3] == OLD and want[3] == OLD)
    err = drop_banners(got[2].decode(errors="replace")).encode(errors="replace")
    want_err = expected_err(want[2], processes)
    check(name + ": standard error", err == want_err, "\n--- got:\n%s--- expected:\n%s" % (
        err.decode(errors="replace"), want_err.decode(errors="replace")))


def check_alone(what, command, code, message, stdin=None):
    """A failure on one process alone ends every process with its code (or
    one of a tuple of codes) and its message (a pattern), told once by the
    first process, and the memory count balanced on every process. Returns
    the exit code."""
    r = subprocess.run(command, input=stdin if stdin is not None else b"", stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120, env=mpi_env)
    check_ended(what, r, code, message)
    return r.returncode


def check_ended(what, r, code, message):
    err = drop_banners(masked(r.stderr).decode(errors="replace"))
    codes = code if isinstance(code, tuple) else (code,)
    check(what + ": exit code", r.returncode in codes, "%d, not %s" % (r.returncode, code))
    check(what + ": message once", len(re.findall(message, err)) == 1, "\n" + err)
    check(what + ": ends the report", re.search("(%s)Seconds elapsed: S\n\\Z" % message, err) is not None, "\n" + err)
    check(what + ": memory balanced", "Memory" not in err, "\n" + err)


for what, args, stdin in cases:
    compare(what, args, stdin)

# Queries against references are the single-process program's: refused at
# once, told once, with nothing written at -out, while quillmere itself
# counts them.
REF_REFUSED = b"-ref is not available across MPI processes; use quillmere\n"
for what, args in [("-ref refused", ["-in", rules_fa, "-ref", rules_fa, "-format", "pairs", "-out", "OUT"]),
                   ("-ref refused over an old file", ["-in", rules_fa, "-ref", rules_fa, "-format", "tsv", "-out", "OLD"])]:
    want = run([single], args, None)
    got = run_parallel(args, None)
    name = "%s (%d processes)" % (what, processes)
    err = drop_banners(got[2].decode(errors="replace")).encode(errors="replace")
    banner = b"".join(want[2].splitlines(True)[:2])
    check(name + ": quillmere counts it", want[0] == 0, "%d\n%s" % (want[0], want[2].decode(errors="replace")))
    check(name + ": exit code", got[0] == 1, "%d\n%s" % (got[0], err.decode(errors="replace")))
    check(name + ": standard error", err == banner + REF_REFUSED + b"Seconds elapsed: S\n", "\n" + err.decode(errors="replace"))
    check(name + ": nothing written", got[1] == b"" and got[3] == (OLD if "OLD" in args else None))

# A file size limit (ulimit -f) is a write error like a full disk, and the
# old file stays. MPI's own shared files need some megabytes of the limit,
# and MPI-IO tells the error in a line of its own.
square_fa = random_fasta("square.fa", 2000, 20, "ACGT", 13)
for command in ([single], launch + ["-n", str(processes), parallel]):
    code, _, err, written = run(command, ["-in", square_fa, "-out", "OLD"], None, file_limit=16 << 20)
    name = "file size limit over an old file (%s)" % ("single" if command == [single] else "%d processes" % processes)
    check(name + ": exit code", code == 1, "%d\n%s" % (code, err.decode(errors="replace")))
    check(name + ": message", b'Can\'t write output file "%s"\n' % out_file.encode() in err)
    check(name + ": old file kept", written == OLD)
    check(name + ": nothing left", not [n for n in os.listdir(work) if n.startswith(".out.matrix.")])

# Only the first process reads the input: one that it alone cannot open
# ends every process, whatever the others were given.
if processes > 1:
    missing = path("missing.fa")
    check_alone("input missing for the first process",
                launch + ["-n", "1", parallel, "-in", missing, ":", "-n", str(processes - 1), parallel, "-in", rules_fa],
                1, re.escape("Can't open alignment file \"%s\"\n  No such file or directory\n" % missing))

# What only one process can do is refused before any output, the old file
# kept.
for what, args, message in [
        ("nearest", ["-nearest", "2"], "-nearest is not available across MPI processes; use quillmere\n"),
        ("clusters", ["-format", "clusters", "-max-dist", "1,2"],
         "-format clusters is not available across MPI processes; use quillmere\n")]:
    with open(out_file, "wb") as f:
        f.write(OLD)
    check_alone("%s refused (%d processes)" % (what, processes),
                launch + ["-n", str(processes), parallel, "-in", rules_fa, "-out", out_file] + args, 1,
                re.escape(message))
    check("%s refused (%d processes): old file kept" % (what, processes), open(out_file, "rb").read() == OLD)

# A request failing on the last process while it takes what the first one
# sends (the input on standard input, which the first process reads alone):
# the names' buffer, the slots (zeroed), a name, the planes (zeroed).
SEQUENCES = 23
with open(rules_fa, "rb") as f:
    rules_bytes = f.read()
if processes > 1 and os.path.exists(fault_runner):
    for what, k, code in [("the names' buffer", 0, 10), ("the name sizes", 1, 11), ("the rows' slots", 3, 11),
                          ("a name", 4 + SEQUENCES // 2, 10), ("the planes", 4 + SEQUENCES, 11)]:
        check_alone("allocation failing on one process: %s" % what,
                    launch + ["-n", str(processes - 1), parallel, ":", "-n", "1", fault_runner, str(k), "0", "0"],
                    code, r"Error: can't allocate \d+ bytes\n", rules_bytes)

# A request failing on the last process while it reads a file itself and
# codes its share of the rows: every other request (every fifth beyond two
# processes) until the run goes through, with the single run's output.
if processes > 1 and os.path.exists(fault_runner):
    step, k, failed, through = 2 if processes == 2 else 5, 0, 0, None
    while k < 1000:
        options = ["-in", rules_fa, "-out", out_file]
        command = launch + ["-n", str(processes - 1), parallel, *options, ":", "-n", "1", fault_runner, str(k), "0",
                            "0", *options]
        r = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120, env=mpi_env)
        if r.returncode == 0:
            with open(out_file, "rb") as f:
                through = f.read()
            break
        check_ended("allocation failing on one process while it reads: request %d" % k, r, (10, 11, 12),
                    r"Error: can't (re)?allocate \d+ bytes( into \d+ bytes)?\n")
        failed += 1
        k += step
    want = run([single], ["-in", rules_fa, "-out", "OUT"], None)
    check("allocation failing on one process while it reads: none fails at last", through == want[3])
    check("allocation failing on one process while it reads: some requests", failed * step > 30, "%d" % failed)

# Bands of 32 rows, more rounds of them than may wait at once, in a ring of
# 512 bytes: small bands wait for their round there, the ring fills, and larger
# ones are written from where they lie; every process so set.
if processes > 1 and os.path.exists(fault_runner):
    for what, args in [("many rows, pairs within 3", ["-in", many_fa, "-format", "pairs", "-max-dist", "3"]),
                       ("rules, tsv", ["-in", rules_fa, "-count", "iupac", "-format", "tsv"]),
                       ("many rows, pairs within 0", ["-in", many_fa, "-format", "pairs", "-max-dist", "0"])]:
        want = run([single], args + ["-out", "OUT"], None)
        got = run(launch + ["-n", str(processes), fault_runner, "-1", "512", "32"], args + ["-out", "OUT"], None)
        name = "%s, small ring (%d processes)" % (what, processes)
        check(name + ": exit code", got[0] == want[0], "%d, not %d\n%s" % (got[0], want[0], got[2].decode(errors="replace")))
        check(name + ": output file", got[3] is not None and got[3] == want[3])

# A signal to mpirun, which forwards it, while the first process waits for
# standard input with its new file open: the file goes with the run and
# the old one stays. mpirun's grace before it kills is kept here: nothing
# can remove a file when SIGKILL follows at once.
graceful_launch = [mpirun, "--oversubscribe", "--allow-run-as-root", "--mca", "orte_tmpdir_base", work]
signalled = path("signalled")
os.mkdir(signalled)
signalled_out = os.path.join(signalled, "m")
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGUSR2):
    with open(signalled_out, "wb") as f:
        f.write(OLD)
    p = subprocess.Popen(graceful_launch + ["-n", str(processes), parallel, "-out", signalled_out], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=mpi_env)
    # Signalled once the new file is open and the run waits for its input:
    # MPI's own lock probe beside it (NAME.locktest.RANK) comes and goes
    # while the file is opened, so the folder must hold the new file alone
    # for a tenth of a second.
    steady = 0
    for _ in range(6000):
        names = os.listdir(signalled)
        steady = steady + 1 if len(names) > 1 and not any(".locktest." in n for n in names) else 0
        if steady >= 20:
            break
        time.sleep(0.005)
    p.send_signal(sig)
    try:
        p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
    name = "signal %d to mpirun (%d processes)" % (sig, processes)
    check(name + ": nothing left", os.listdir(signalled) == ["m"], repr(os.listdir(signalled)))
    check(name + ": old file kept", open(signalled_out, "rb").read() == OLD)

# Another user's view, where the suite runs as root: a folder that takes
# no new files and another user's writable file in a sticky folder. The
# old bytes stay through a failed run; a whole matrix is written as the
# single run writes it; nothing is left in either folder or in TMPDIR.
setpriv = shutil.which("setpriv")
as_nobody = 0
if os.geteuid() == 0 and setpriv:
    os.chmod(work, 0o755)
    programs = path("programs")
    os.mkdir(programs)
    single_copy, parallel_copy = shutil.copy(single, programs), shutil.copy(parallel, programs)
    shared = path("shared")
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    nobody_env = dict(mpi_env, HOME=shared, TMPDIR=shared)
    nobody = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
    nobody_launch = nobody + [mpirun, "--oversubscribe", "--mca", "odls_base_sigkill_timeout", "0",
                              "--mca", "orte_tmpdir_base", shared]
    late_bad = random_fasta("late_bad.fa", 300, 50, "ACGT", 5)
    with open(late_bad, "a") as f:
        f.write(">late\nACG\n")
    for folder_mode in (0o555, 0o1777):
        folder = path("folder_%o" % folder_mode)
        os.mkdir(folder)
        target = os.path.join(folder, "m")
        for what, source in [("late bad record", late_bad), ("whole matrix", rules_fa)]:
            os.chmod(folder, 0o755)
            results = []
            for command in (nobody + [single_copy], nobody_launch + ["-n", str(processes), parallel_copy]):
                with open(target, "wb") as f:
                    f.write(OLD)
                os.chmod(target, 0o666)
                os.chmod(folder, folder_mode)
                r = subprocess.run(command + ["-in", source, "-out", target], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, env=nobody_env)
                results.append((r.returncode, open(target, "rb").read()))
                left = sorted(os.listdir(folder)) + [n for n in os.listdir(shared) if n.startswith(".m.")]
                name = "%s, folder %o, as nobody (%d processes)" % (what, folder_mode, processes)
                check(name + ": nothing left", left == ["m"], repr(left))
            as_nobody += 1
            check(name + ": exit code", results[0][0] == results[1][0], repr(results))
            check(name + ": output file", results[0][1] == results[1][1])
            if results[0][0] != 0:
                check(name + ": old file kept", results[1][1] == OLD)
        os.chmod(folder, 0o755)

shutil.rmtree(work)
if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("all %d cases alike on %d processes, %d of them as nobody" % (len(cases) + as_nobody, processes, as_nobody))
