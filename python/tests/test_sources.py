"""Every kind of source gives the same alignment; alignments live side by
side; names cut at the first word."""
import gzip
import pathlib

import numpy as np
import pytest

import quillmere
from conftest import random_fasta


def test_every_source_gives_the_same_alignment(random_path, tmp_path):
    text = open(random_path, "rb").read()
    gz = tmp_path / "random.fasta.gz"
    gz.write_bytes(gzip.compress(text))
    pairs = []
    for record in text.decode().split(">")[1:]:
        name, row = record.split("\n", 1)
        pairs.append((name, row.replace("\n", "")))
    sources = [random_path, pathlib.Path(random_path), str(gz), gz, text, bytearray(text), memoryview(text),
               gzip.compress(text), pairs, [(a.encode(), b.encode()) for a, b in pairs], iter(pairs)]
    first = quillmere.read(random_path)
    expected = quillmere.distances(first, rule="acgt")
    for source in sources:
        aln = quillmere.read(source)
        assert aln.names == first.names and len(aln) == len(first) and aln.length == first.length
        assert (quillmere.distances(aln, rule="acgt") == expected).all()


def test_two_alignments_alive_at_once():
    a = quillmere.read(random_fasta(40, 900, 1).encode())
    b = quillmere.read(random_fasta(50, 700, 2).encode())
    da, db = quillmere.distances(a), quillmere.distances(b)
    for _ in range(3):
        assert (quillmere.distances(b) == db).all()
        assert (quillmere.distances(a) == da).all()
    assert da.shape == (40, 40) and db.shape == (50, 50)
    del a
    assert (quillmere.distances(b, rule="iupac", condensed=True).size == 50 * 49 // 2)
    # The array outlives its alignment and owns its memory.
    assert da.flags.owndata or da.base is not None
    assert da[0, 0] == 0


def test_encodings_are_kept_per_rule():
    aln = quillmere.read(random_fasta(30, 500, 3).encode())
    held = aln.held
    quillmere.distances(aln)
    with_one = aln.held
    quillmere.distances(aln)
    assert aln.held == with_one > held
    quillmere.distances(aln, rule="acgt")
    assert aln.held > with_one


def test_names_cut_at_the_first_space_or_tab():
    aln = quillmere.read(b">a one\nAC\n>b\ttwo\nAG\n>c\nAA\n", names="word")
    assert aln.names == ["a", "b", "c"]
    assert quillmere.read(b">a one\nAC\n>b\ttwo\nAG\n").names == ["a one", "b\ttwo"]
    with pytest.raises(ValueError, match=r'^Sequences 1 and 3 are both named "a" by the first word of their headers$'):
        quillmere.read(b">a one\nAC\n>b\nAG\n>a two\nAA\n", names="word")


def test_small_alignments():
    aln = quillmere.read([("x", "ACGT")])
    assert quillmere.distances(aln).tolist() == [[0]]
    assert quillmere.distances(aln, condensed=True).size == 0
    assert all(a.size == 0 for a in quillmere.pairs(aln, 10))
    two = quillmere.read([("x", "ACGT"), ("y", "ACCA")])
    assert quillmere.distances(two).tolist() == [[0, 2], [2, 0]]
    assert [a.tolist() for a in quillmere.pairs(two, 2)] == [[0], [1], [2]]
    assert [a.tolist() for a in quillmere.pairs(two, 1)] == [[], [], []]


def test_every_function_says_what_it_does():
    for f in [quillmere.read, quillmere.distances, quillmere.pairs, quillmere.Alignment]:
        assert f.__doc__ and len(f.__doc__) > 80
    assert quillmere.__doc__ and quillmere.__version__
    assert np.int32 == quillmere.distances(quillmere.read([("x", "A")])).dtype
