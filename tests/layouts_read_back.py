#!/usr/bin/env python3
"""Reads every layout back as its consumers do and checks it holds the
numbers and names of the square from the same alignment: tsv and csv through
Python's csv module, pairs (with and without -max-dist) line by line, and the
lower triangle through PHYLIP's neighbor, whose tree must be the square's."""
import csv
import os
import shutil
import subprocess
import sys
import tempfile

binary = sys.argv[1]
failures = []


def check(what, ok):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def run(fasta, *args):
    r = subprocess.run([binary, "-in", fasta, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise SystemExit("quillmere %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout.decode()


def square_of(text, names):
    lines = text.split("\n")
    assert lines[-1] == ""
    n = int(lines[0])
    width = max([10] + [len(s) for s in names])
    rows = lines[1:-1]
    got_names = [row[:width].rstrip(" ") for row in rows]
    values = [[int(v) for v in row[width:].split()] for row in rows]
    assert len(rows) == n and all(len(v) == n for v in values)
    return got_names, values


def table_of(text, **dialect):
    rows = list(csv.reader(text.splitlines(True), **dialect))
    header, body = rows[0], rows[1:]
    return header, [r[0] for r in body], [[int(v) for v in r[1:]] for r in body]


def alignment(path, names, rows):
    with open(path, "w") as f:
        for name, row in zip(names, rows):
            f.write(">%s\n%s\n" % (name, row))


def random_rows(n, length, seed):
    state = seed
    rows = []
    for _ in range(n):
        row = []
        for _ in range(length):
            state = (state * 1103515245 + 12345) % 2**31
            row.append("ACGT-N"[(state >> 16) % (2 + (state >> 8) % 5)])
        rows.append("".join(row))
    return rows


work = tempfile.mkdtemp()
try:
    names = ["plain", "with space", 'with "quotes"', "with,comma", '",', "trailing ,", "x"]
    names += ["seq%d" % i for i in range(len(names), 40)]
    fasta = os.path.join(work, "a.fasta")
    # Long rows give counts of several widths.
    alignment(fasta, names, random_rows(len(names), 3000, 7))
    square_names, square = square_of(run(fasta), names)
    check("the square keeps the names", square_names == names)

    header, row_names, values = table_of(run(fasta, "-format", "tsv", "-n-threads", "2"), delimiter="\t",
                                         quoting=csv.QUOTE_NONE)
    check("tsv read by csv: names", header == [""] + names and row_names == names)
    check("tsv read by csv: numbers", values == square)

    header, row_names, values = table_of(run(fasta, "-format", "csv", "-n-threads", "3"))
    check("csv read by csv: names", header == [""] + names and row_names == names)
    check("csv read by csv: numbers", values == square)

    n = len(names)
    for limit in [None, 0, 1200, 1800, 2300, 4294967295]:
        args = ["-format", "pairs"] + ([] if limit is None else ["-max-dist", str(limit)])
        lines = run(fasta, *args).splitlines()
        got = [tuple(line.split("\t")) for line in lines]
        want = [(names[i], names[j], str(square[i][j])) for i in range(n) for j in range(i + 1, n)
                if limit is None or square[i][j] <= limit]
        check("pairs %s are the square's pairs%s" % (" ".join(args), "" if limit is None else " within it"),
              got == want)

    if shutil.which("phylip"):
        short = ["a%d" % i for i in range(12)]
        alignment(fasta, short, random_rows(len(short), 500, 3))
        trees = []
        for layout, menu in [("phylip", "Y\n"), ("phylip-lower", "L\nY\n")]:
            d = os.path.join(work, layout)
            os.mkdir(d)
            with open(os.path.join(d, "infile"), "w") as f:
                f.write(run(fasta, "-format", layout))
            subprocess.run(["phylip", "neighbor"], cwd=d, input=menu.encode(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            tree = os.path.join(d, "outtree")
            trees.append(open(tree).read() if os.path.exists(tree) else None)
        check("neighbor reads the lower triangle into the square's tree", trees[0] is not None and trees[0] == trees[1])
    else:
        check("phylip is installed", False)
finally:
    shutil.rmtree(work)

sys.exit(1 if failures else 0)
