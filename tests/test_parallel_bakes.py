"""Bakes from several Python threads at once, as a user spreading a sweep
over threads would run them.

While one thread bakes the line cell, another keeps running Python: the
bake holds the interpreter lock only to read its arguments and to hand the
timeline back. Four threads baking their own copies of the cell give the
timeline one bake alone gives.
"""

from __future__ import annotations

import threading
import time

from test_line_cell import _fingerprint as fingerprint
from test_line_cell import build

PROGRAMS = ["line", "shuttle"]


def test_a_bake_lets_other_threads_run_python():
    scene = build()
    span = {}
    done = threading.Event()

    def bake():
        span["start"] = time.perf_counter()
        scene.simulate_sequences(PROGRAMS)
        span["end"] = time.perf_counter()
        done.set()

    worker = threading.Thread(target=bake)
    samples = []
    worker.start()
    while not done.is_set():
        samples.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    inside = [t for t in samples if span["start"] <= t <= span["end"]]
    duration = span["end"] - span["start"]
    # Holding the lock for the whole bake, the sampling thread would stall
    # from the bake's first tick to its last: one gap as long as the bake.
    gaps = [b - a for a, b in zip([span["start"], *inside], [*inside, span["end"]])]
    assert len(inside) > 10, (len(inside), duration)
    assert max(gaps) < 0.5 * duration, (max(gaps), duration)


def test_four_threads_bake_what_one_bake_gives():
    alone = fingerprint(build().simulate_sequences(PROGRAMS))
    scenes = [build() for _ in range(4)]
    results = [None] * 4

    def bake(k):
        results[k] = fingerprint(scenes[k].simulate_sequences(PROGRAMS))

    threads = [threading.Thread(target=bake, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [alone] * 4
