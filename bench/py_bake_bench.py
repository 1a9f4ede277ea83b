#!/usr/bin/env python3
"""The same bake from Python beside the engine's own figure, in one run.

rollout_bench (Google Benchmark, built with ZORVANE_BUILD_BENCH=ON) times
the rollout engine alone: pybullet's KUKA iiwa and Franka Panda, two
programs hand-shaking over two signals for 50 cycles at dt 0.01, prepared
and run. Here the same cell and programs are written with zorvane.seq and
baked through `Scene.simulate_sequences`, which adds what a Python caller
pays: the scene copy, the timeline message every bake builds for the
studios, storing the last bake, and the SequenceTimeline handed back. Also
timed: reading the timeline back into Python (signals and step spans).
Prints simulated seconds per CPU second of the baking thread for both roads, bakes per second
from Python, and the ratio. Never fails on a figure.

Usage: python3 bench/py_bake_bench.py [--build-dir DIR]
"""

from __future__ import annotations

import argparse
import pathlib
import time

import pybullet_data
from _json_peer import google_bench
from _pin_peer import require_bench

import zorvane as zv
from zorvane import seq

CYCLES, DT = 50, 0.01


def handshake_cell() -> zv.Scene:
    """The cell of rollout_bench.cpp, step for step."""
    data = pathlib.Path(pybullet_data.getDataPath())
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(data / "kuka_iiwa" / "model.urdf"), name="kuka")
    scene.add_robot(zv.Robot.from_urdf(data / "franka_panda" / "panda.urdf"), name="panda",
                    base_position=[1.2, 0.0, 0.0])
    scene.define_signal("ready")
    scene.define_signal("taken")
    feeder, picker = scene.sequence("feeder"), scene.sequence("picker")
    for i in range(CYCLES):
        feeder.step(f"present{i}", actions=[seq.set_signal("ready", True)], transition=seq.rising("taken"))
        feeder.step(f"withdraw{i}", actions=[seq.set_signal("ready", False)], transition=seq.elapsed(0.5))
        picker.step(f"wait{i}", transition=seq.rising("ready"))
        picker.step(f"work{i}", transition=seq.elapsed(1.0))
        picker.step(f"ack{i}", actions=[seq.set_signal("taken", True)], transition=seq.falling("ready"))
        picker.step(f"reset{i}", actions=[seq.set_signal("taken", False)], transition=seq.immediately())
    return scene


def best_of(n, fn):
    """The least CPU time of n runs: Google Benchmark's rate counters (the
    engine's figure) divide by the CPU time of the timing thread, so the
    Python side is timed the same way (wall time on a loaded machine would
    count the time other processes held the core)."""
    best, out = float("inf"), None
    for _ in range(n):
        t0 = time.thread_time()
        out = fn()
        best = min(best, time.thread_time() - t0)
    return best, out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    fig = next(iter(google_bench(str(require_bench("rollout_bench", args.build_dir))).values()))
    engine = fig["sim_s_per_s"]

    cell = handshake_cell()
    cpu, timeline = best_of(5, lambda: cell.simulate_sequences(["feeder", "picker"], dt=DT))
    ours = timeline.duration / cpu
    read, _ = best_of(20, lambda: (timeline.signals, timeline.step_spans))
    print(f"two-robot hand-shake, {CYCLES} cycles, dt {DT} s ({timeline.duration:.2f} s of cell time)")
    print(f"  engine alone (prepare + run, C++)         {engine:12.0f} simulated s per CPU s")
    print(f"  Scene.simulate_sequences from Python      {ours:12.0f} simulated s per CPU s"
          f"  ({1.0 / cpu:.1f} bakes per CPU s)")
    print(f"  ratio {ours / engine:.2f} (the rest is the scene copy, the studio message and storing the bake)")
    print(f"  reading signals and step spans back       {read * 1e3:12.3f} ms"
          f" ({len(timeline.step_spans)} spans)")


if __name__ == "__main__":
    main()
