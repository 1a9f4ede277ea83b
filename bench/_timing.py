"""Timing shared by the process benches."""

from __future__ import annotations

import math
import time


def best_of(repeat, fn):
    """The shortest wall time of `repeat` calls of fn, with the last call's
    result (so a bench checks the very answer it timed)."""
    best, result = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result
