#!/usr/bin/env python3
"""Bake throughput of the rollout engine beside the same hand-shake scan
written as a plain Python loop, measured in the same run.

Runs bench/rollout_bench (Google Benchmark, built with ZORVANE_BUILD_BENCH=ON)
for our figure: a two-robot cell whose two programs hand-shake over two
declared signals for 50 cycles at dt 0.01, prepared (every check) and baked
into a timeline. The peer runs the same programs with the same scan rules
(clock = dt x ticks, programs scanned in order, Rising and Falling against
each program's image of its previous scan, writes seen at once, Elapsed
with a 1e-9 s tolerance) as a bare loop over lists: no checks, no robots,
no timeline beyond the lane edges and step spans. Prints simulated seconds
per processor second for both (Google Benchmark's rates are per processor
second; on a shared machine wall time counts other jobs' turns against
the side that happens to be preempted) and the ratio (above 1: zorvane is
faster). Never fails on a figure.

Usage: python3 bench/rollout_bench.py [--build-dir DIR]
"""

from __future__ import annotations

import argparse
import time

from _json_peer import best_of, google_bench
from _pin_peer import require_bench

CYCLES, DT = 50, 0.01


def programs():
    """(name, actions, condition) per step, as rollout_bench.cpp builds them."""
    feeder, picker = [], []
    for i in range(CYCLES):
        feeder += [(f"present{i}", [("ready", True)], ("rising", "taken")),
                   (f"withdraw{i}", [("ready", False)], ("elapsed", 0.5))]
        picker += [(f"wait{i}", [], ("rising", "ready")),
                   (f"work{i}", [], ("elapsed", 1.0)),
                   (f"ack{i}", [("taken", True)], ("falling", "ready")),
                   (f"reset{i}", [("taken", False)], ("now", None))]
    return [feeder, picker]


def bake() -> float:
    lanes = {"ready": [(0.0, False)], "taken": [(0.0, False)]}
    level = {"ready": False, "taken": False}
    progs = programs()
    cursor = [0] * len(progs)
    entered = [0.0] * len(progs)
    image = [dict(level) for _ in progs]
    spans = []

    def enter(p, clock):
        name, actions, _ = progs[p][cursor[p]]
        entered[p] = clock
        spans.append([name, clock, clock])
        for lane, value in actions:
            if level[lane] != value:
                level[lane] = value
                lanes[lane].append((clock, value))

    def holds(p, cond, clock):
        kind, arg = cond
        if kind == "now":
            return True
        if kind == "elapsed":
            return clock - entered[p] >= arg - 1e-9
        if kind == "rising":
            return level[arg] and not image[p][arg]
        return image[p][arg] and not level[arg]

    def advance(p, clock):
        while cursor[p] < len(progs[p]) and holds(p, progs[p][cursor[p]][2], clock):
            spans[-1][2] = clock
            cursor[p] += 1
            if cursor[p] < len(progs[p]):
                enter(p, clock)
        image[p] = dict(level)

    for p in range(len(progs)):
        enter(p, 0.0)
    for p in range(len(progs)):
        advance(p, 0.0)
    ticks = 0
    clock = 0.0
    while any(cursor[p] < len(progs[p]) for p in range(len(progs))):
        ticks += 1
        clock = DT * ticks
        for p in range(len(progs)):
            advance(p, clock)
    return clock


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    fig = next(iter(google_bench(str(require_bench("rollout_bench", args.build_dir))).values()))
    ours = fig["sim_s_per_s"]
    cycle = bake()
    peer = cycle / best_of(bake, 9, timer=time.process_time)
    print(f"two-robot hand-shake, {CYCLES} cycles, dt {DT} s ({fig['cycle_s']:.2f} s of cell time; peer {cycle:.2f} s)")
    print(f"  zorvane bake (prepare + run)        {ours:12.0f} simulated s per CPU s  ({fig['ticks_per_s']:.0f} ticks/s)")
    print(f"  plain Python scan loop              {peer:12.0f} simulated s per CPU s")
    print(f"  ratio {ours / peer:.1f}")


if __name__ == "__main__":
    main()
