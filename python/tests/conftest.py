"""Shared pieces of the module's tests: the command built beside it, the
alignments both read, and readers of the command's layouts."""
import os
import random
import subprocess

import pytest

BINARY = os.environ.get("QUILLMERE_BINARY", "")
DATA = os.environ.get("QUILLMERE_DATA", os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data"))


def random_fasta(n, length, seed, bytes_of="ACGTACGTACGTNacgt-RYKM"):
    """Rows near one random row, with every kind of byte the rules tell
    apart (case, N, gaps, ambiguity codes), and a few duplicates."""
    rng = random.Random(seed)
    base = [rng.choice("ACGT") for _ in range(length)]
    rows = []
    for r in range(n):
        if rows and rng.random() < 0.1:
            rows.append(rng.choice(rows))
            continue
        row = list(base)
        for _ in range(rng.randint(0, length // 10)):
            row[rng.randrange(length)] = rng.choice(bytes_of)
        rows.append("".join(row))
    return "".join(">s%d sample %d\n%s\n" % (r, r, row) for r, row in enumerate(rows))


@pytest.fixture(scope="package")
def random_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("aln") / "random.fasta"
    path.write_text(random_fasta(75, 2500, 7))
    return str(path)


@pytest.fixture(scope="package")
def typical_path():
    return os.path.join(DATA, "typical.fasta")


def run_command(path, *args):
    if not BINARY:
        pytest.skip("QUILLMERE_BINARY names no quillmere command")
    r = subprocess.run([BINARY, "-in", path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return r.stdout.decode()
