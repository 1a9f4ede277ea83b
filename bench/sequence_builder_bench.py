#!/usr/bin/env python3
"""What writing and baking a program costs as it grows.

1. zorvane.seq's builder: seconds per step for programs of 100, 1,000 and
   20,000 steps (the figure should stay flat), beside the peer measured in
   the same run: resubmitting the whole program after every step, as a
   builder that replaces the stored program does (100 and 1,000 steps; at
   20,000 it takes minutes).
2. Bake memory: how far the peak resident size of a child process grows
   over one bake (the peak reset just before it), against the cycle's
   length, and against the length of a ramp still running when a 0.5 s
   cycle ends (which should not matter).

Prints figures and ratios; never fails on a figure.

Usage: python3 bench/sequence_builder_bench.py
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import textwrap
import time

import zorvane as zv
from zorvane import seq

IIWA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "model" / "kuka_iiwa" / "model.urdf"


def build(n: int) -> float:
    scene = zv.Scene()
    scene.define_signal("go")
    builder = scene.sequence("cycle")
    t0 = time.perf_counter()
    for i in range(n):
        builder.step(f"s{i}", actions=[seq.set_signal("go", i % 2 == 0)], transition=seq.elapsed(0.001))
    return time.perf_counter() - t0


def build_resubmitting(n: int) -> float:
    scene = zv.Scene()
    scene.define_signal("go")
    steps = []
    t0 = time.perf_counter()
    for i in range(n):
        steps.append({"name": f"s{i}", "actions": [seq.set_signal("go", i % 2 == 0)],
                      "transition": seq.elapsed(0.001)})
        scene._upsert_sequence_json(json.dumps({"name": "cycle", "steps": steps}))
    return time.perf_counter() - t0


CHILD = textwrap.dedent("""
    import pathlib, sys
    import zorvane as zv
    from zorvane import seq
    cycle, ramp = float(sys.argv[2]), float(sys.argv[3])
    scene = zv.Scene(zv.Robot.from_urdf(pathlib.Path(sys.argv[1])), name="iiwa")
    s = scene.sequence("cycle")
    s.step("go", actions=[seq.ramp({"lbr_iiwa_joint_1": 1.0}, ramp)], transition=seq.elapsed(cycle))
    def status(key):
        return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key))
    open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
    before = status("VmRSS:")
    scene.simulate_sequence("cycle", max_duration=cycle + 1.0)
    print(before, status("VmHWM:"))
""")


def bake_peak_mib(cycle: float, ramp: float) -> float:
    out = subprocess.run([sys.executable, "-c", CHILD, str(IIWA), str(cycle), str(ramp)], capture_output=True,
                         text=True, check=True)
    before, after = (int(v) for v in out.stdout.split())
    return (after - before) / 1024.0


def main() -> None:
    print("builder: seconds per step")
    print(f"{'steps':>8} {'builder':>12} {'resubmitting':>14} {'ratio':>8}")
    for n in (100, 1_000, 20_000):
        ours = build(n) / n
        if n <= 1_000:
            peer = build_resubmitting(n) / n
            print(f"{n:>8} {ours:>12.2e} {peer:>14.2e} {peer / ours:>8.1f}")
        else:
            print(f"{n:>8} {ours:>12.2e} {'(minutes)':>14} {'':>8}")

    print("\nbake: peak resident growth (MiB)")
    print(f"{'cycle s':>8} {'ramp s':>10} {'MiB':>8}")
    for cycle, ramp in [(1.0, 1.0), (10.0, 10.0), (100.0, 100.0), (0.5, 1e3), (0.5, 1e5), (0.5, 1e7)]:
        print(f"{cycle:>8g} {ramp:>10g} {bake_peak_mib(cycle, ramp):>8.1f}")


if __name__ == "__main__":
    main()
