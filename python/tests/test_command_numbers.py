"""The module's numbers against the command's, on the same files, for every
rule and every layout."""
import csv
import io

import numpy as np
import pytest

import quillmere
from conftest import run_command

RULES = ["all", "acgt", "iupac"]


def phylip_square(text, lower):
    lines = text.splitlines()
    n = int(lines[0])
    rows = []
    for i, line in enumerate(lines[1:]):
        k = i if lower else n
        rows.append([int(v) for v in line.split()[len(line.split()) - k:]] if k else [])
    assert len(rows) == n
    return rows


def table_square(text, delimiter):
    rows = list(csv.reader(io.StringIO(text), delimiter=delimiter))
    return rows[0][1:], [[int(v) for v in row[1:]] for row in rows[1:]]


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("which", ["typical_path", "random_path"])
def test_every_layout_holds_the_module_numbers(rule, which, request):
    path = request.getfixturevalue(which)
    aln = quillmere.read(path)
    square = quillmere.distances(aln, rule=rule)
    n = len(aln)
    assert square.shape == (n, n) and square.dtype == np.int32

    assert phylip_square(run_command(path, "-count", rule), False) == square.tolist()
    lower = phylip_square(run_command(path, "-count", rule, "-format", "phylip-lower"), True)
    assert lower == [square[i, :i].tolist() for i in range(n)]
    for layout, delimiter in [("tsv", "\t"), ("csv", ",")]:
        names, values = table_square(run_command(path, "-count", rule, "-format", layout), delimiter)
        assert names == aln.names
        assert values == square.tolist()

    for max_dist in [None, 0, int(np.median(square)), 2**32 - 1]:
        args = ["-count", rule, "-format", "pairs"] + ([] if max_dist is None else ["-max-dist", str(max_dist)])
        expected = [tuple(line.split("\t")) for line in run_command(path, *args).splitlines()]
        i, j, d = quillmere.pairs(aln, 2**32 - 1 if max_dist is None else max_dist, rule=rule)
        assert (i < j).all()
        got = [(aln.names[a], aln.names[b], str(c)) for a, b, c in zip(i.tolist(), j.tolist(), d.tolist())]
        assert got == expected


@pytest.mark.parametrize("rule", RULES)
def test_queries_against_references_are_the_square_s_block(rule, random_path):
    text = open(random_path).read().split(">")[1:]
    aln = quillmere.read(random_path)
    square = quillmere.distances(aln, rule=rule)
    for split in [1, 33, len(text) - 1]:
        queries = quillmere.read((">" + ">".join(text[:split])).encode())
        references = quillmere.read((">" + ">".join(text[split:])).encode())
        got = quillmere.distances(queries, ref=references, rule=rule)
        assert got.shape == (split, len(text) - split)
        assert (got == square[:split, split:]).all()


def test_condensed_is_scipy_s_order(random_path):
    distance = pytest.importorskip("scipy.spatial.distance")
    hierarchy = pytest.importorskip("scipy.cluster.hierarchy")
    aln = quillmere.read(random_path)
    for rule in RULES:
        square = quillmere.distances(aln, rule=rule)
        condensed = quillmere.distances(aln, rule=rule, condensed=True)
        assert condensed.dtype == np.int32
        assert (condensed == distance.squareform(square)).all()
        assert (distance.squareform(condensed) == square).all()
    tree = hierarchy.linkage(condensed, method="average")
    assert tree.shape == (len(aln) - 1, 4)


def test_threads_change_no_number(random_path):
    aln = quillmere.read(random_path)
    for rule in RULES:
        one = quillmere.distances(aln, rule=rule, threads=1)
        for threads in [2, 7, None]:
            assert (quillmere.distances(aln, rule=rule, threads=threads) == one).all()
            assert (quillmere.distances(aln, rule=rule, threads=threads, condensed=True)
                    == quillmere.distances(aln, rule=rule, threads=1, condensed=True)).all()
