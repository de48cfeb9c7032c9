"""Ctrl-C stops a long count: KeyboardInterrupt within about a second,
nothing of the count held after it, and the alignment still counts.
The encoding itself is not stopped: it is made first."""
import _thread
import threading
import time

import numpy as np

import quillmere


def long_alignment(n, length):
    """Random printable bytes: every column of the widest codes, so that
    one thread counts for several seconds."""
    rng = np.random.default_rng(3)
    symbols = np.frombuffer(bytes(b for b in range(33, 127) if b != ord(">")), dtype=np.uint8)
    text = np.empty((n, 8 + length + 1), dtype=np.uint8)
    text[:, :8] = np.frombuffer(b"".join(b">s%05d\n" % r for r in range(n)), dtype=np.uint8).reshape(n, 8)
    text[:, 8:-1] = symbols[rng.integers(0, symbols.size, size=(n, length), dtype=np.uint8)]
    text[:, -1] = ord("\n")
    return text.tobytes()


def test_ctrl_c_stops_a_long_count():
    aln = quillmere.read(long_alignment(3000, 40000))
    # Encoded first, by a count on every core: the encoding is not watched.
    quillmere.pairs(aln, 0)
    held = aln.held
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        _thread.interrupt_main()

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        quillmere.pairs(aln, 0, threads=1)
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    ended = time.monotonic()
    timer.join()
    assert interrupted and sent
    assert ended - sent[0] < 2.0
    # The encoding kept, nothing of the count; and the alignment counts.
    assert aln.held == held
    assert all(a.size == 0 for a in quillmere.pairs(aln, 0))
