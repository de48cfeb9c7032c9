"""Every failure raises its exception with the command's message, the
interpreter goes on, and nothing is held after it."""
import gzip
import os
import subprocess
import sys
import textwrap

import pytest

import quillmere
from conftest import random_fasta


def test_a_missing_path_is_file_not_found(tmp_path):
    path = str(tmp_path / "missing.fasta")
    with pytest.raises(FileNotFoundError) as e:
        quillmere.read(path)
    assert e.value.errno == 2 and e.value.filename == path
    assert e.value.strerror == 'Can\'t open alignment file "%s"\n  No such file or directory' % path


def test_a_folder_is_a_directory_error(tmp_path):
    with pytest.raises(IsADirectoryError) as e:
        quillmere.read(tmp_path)
    assert e.value.strerror == 'Can\'t read alignment file "%s"\n  Is a directory' % tmp_path


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_an_unreadable_file_is_a_permission_error(tmp_path):
    path = tmp_path / "closed.fasta"
    path.write_text(">a\nAC\n")
    path.chmod(0)
    with pytest.raises(PermissionError):
        quillmere.read(path)


@pytest.mark.parametrize("source, message", [
    (b">a\nACG\n>b\nAC\n", "Error: Sequences don't have same lengths\n  sequence 2 \"b\" has 2 bp, the first has 3 bp"),
    ([("a", "ACG"), ("b", "AC")], "Error: Sequences don't have same lengths\n  sequence 2 \"b\" has 2 bp, the first has 3 bp"),
    ([("a", "ACG"), ("b", "ACGT")],
     "Error: Sequences don't have same lengths\n  sequence 2 \"b\" has more than 3 bp, the first has 3 bp"),
    (b"ACGT\n", "Unrecognized alignment format\n  its first line does not start with '>'"),
    (b"@r\nACGT\n+\nIIII\n",
     "Unrecognized alignment format\n  it starts with '@', as FASTQ does; a FASTA alignment starts with '>'"),
    (b">a\n>b\nAC\n", "Error: Empty sequence in the alignment"),
    (gzip.compress(b">a\nAC\n>b\nAG\n")[:-9], "Damaged or truncated gzip data in the alignment in memory"),
])
def test_a_bad_alignment_is_a_value_error_with_the_command_s_message(source, message):
    with pytest.raises(ValueError) as e:
        quillmere.read(source)
    assert str(e.value) == message


def test_a_damaged_gzip_file_names_it(tmp_path):
    path = tmp_path / "cut.fasta.gz"
    path.write_bytes(gzip.compress(b">a\nAC\n>b\nAG\n")[:-9])
    with pytest.raises(ValueError, match='^Damaged or truncated gzip data in alignment file "%s"$' % path):
        quillmere.read(path)


def test_bad_arguments():
    aln = quillmere.read([("a", "AC"), ("b", "AG")])
    with pytest.raises(ValueError, match="rule"):
        quillmere.distances(aln, rule="snp")
    with pytest.raises(ValueError, match="threads"):
        quillmere.distances(aln, threads=0)
    with pytest.raises(ValueError, match="names"):
        quillmere.read([("a", "AC")], names="first")
    with pytest.raises(ValueError, match="max_dist"):
        quillmere.pairs(aln, -1)
    with pytest.raises(TypeError):
        quillmere.read([("a", 5)])
    other = quillmere.read([("c", "ACG")])
    with pytest.raises(ValueError, match="^Queries of length 2 and references of length 3 can't be compared$"):
        quillmere.distances(aln, ref=other)
    # The interpreter and the alignment go on.
    assert quillmere.distances(aln).tolist() == [[0, 1], [1, 0]]


def test_memory_running_out_is_a_memory_error(tmp_path):
    # A row of 400 MB from a small gzip file, under a limit on the address
    # space: the library's request fails, not the interpreter's.
    path = tmp_path / "long.fasta.gz"
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(b">a\n" + b"A" * (400 << 20) + b"\n")
    script = textwrap.dedent("""
        import resource, sys
        import quillmere
        def vm():
            return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm() + (200 << 20), resource.RLIM_INFINITY))
        try:
            quillmere.read(sys.argv[1], threads=1)
        except MemoryError as e:
            print("MemoryError:", e)
        print("alive")
    """)
    r = subprocess.run([sys.executable, "-c", script, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, OMP_NUM_THREADS="1"))
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr.decode()
    assert "MemoryError: Error: can't " in out and out.endswith("alive\n")


def test_a_thousand_calls_leave_the_resident_memory_flat():
    text = random_fasta(60, 800, 9).encode()

    def resident():
        return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def calls(k):
        for _ in range(k):
            aln = quillmere.read(text)
            quillmere.distances(aln)
            quillmere.distances(aln, rule="acgt", condensed=True)
            quillmere.pairs(aln, 20)
            try:
                quillmere.read(b">a\nAC\n>b\nA\n")
            except ValueError:
                pass

    calls(100)
    before = resident()
    calls(1000)
    assert resident() - before < 16 << 20
