#!/usr/bin/env python3
"""Scenario sweeps as the scenario count grows: `Scene.simulate_scenarios`
over pybullet's iiwa among 1,000 boxes, beside baking the same scenarios one
by one with `Scene.simulate_sequence` in the same process.

The cell: the iiwa ramps joint 1 through 0.5 rad in 0.2 s among 1,000 boxes
on a grid; scenario k moves box k mod 1,000 nearer the arm. Sweeps of
1,000, 3,000 and 12,000 scenarios each run in a fresh process: the figures
are the sweep's wall time, its time per scenario, and the memory it added
(peak resident memory during the call over the resident memory before it,
and what stays resident with the result held). The peer bakes the first 200
scenarios one at a time, keeping their timelines as the sweep keeps its
runs; its time and memory per scenario are scaled to the sweep's count.

Before timing, the answers are checked: for those 200 scenarios, the sweep's
timelines and the peer's agree on duration, step spans, joint samples and
the tightest clearance (which each sweep timeline measures on its own
scenario's world, made again when asked).

Then Ctrl-C: SIGINT sent from this process 0.3 s into the 12,000-scenario
sweep, and the time until KeyboardInterrupt reaches the sweeping process.

Ratios are peer time / our time (above 1: the sweep is faster).

Usage: python3 bench/sweep_py_bench.py [--sizes 1000 3000 12000]
Prints figures only; never fails on them.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

CELL = r"""
import pathlib, sys, time
import pybullet_data
import zorvane as zv
from zorvane import seq

def cell(scenarios):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"),
                    name="iiwa")
    for i in range(1000):
        scene.add_box(f"b{i}", [0.1, 0.1, 0.1], [1.5 + 0.25 * (i % 40), -3.0 + 0.25 * (i // 40), 0.05])
    scene.sequence("c").step("move", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.5}, 0.2)], transition=seq.done())
    for k in range(scenarios):
        scene.add_scenario(f"s{k}", obstacles={f"b{k % 1000}": [0.9 + 0.0001 * k, 0.4, 0.05]})
    return scene

def status(key):
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith(key + ":"))

def answers(t):
    return [t.duration, t.step_spans, [t.sample(k * t.duration / 8) for k in range(9)], repr(t.min_clearance(dt=0.02))]
"""

# One size in a fresh process: the sweep timed with its memory, then the
# peer on the first 200 scenarios, then both answers compared.
CHILD = CELL + r"""
import json
n = int(sys.argv[1])
scene = cell(n)
scene.simulate_scenarios(["c"], scenarios=[])  # the pool's threads start before the figures
open("/proc/self/clear_refs", "w").write("5")  # peak resident memory from here
before = status("VmRSS")
t0 = time.perf_counter()
runs = scene.simulate_scenarios(["c"])
swept = time.perf_counter() - t0
peak, held = status("VmHWM") - before, status("VmRSS") - before
k = min(200, n)
names = runs.names[1:k + 1]
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS")
t0 = time.perf_counter()
alone = [scene.simulate_sequence("c", scenario=name) for name in names]
peer = time.perf_counter() - t0
peer_held = status("VmRSS") - before
same = all(answers(runs[name]) == answers(t) for name, t in zip(names, alone))
print(json.dumps({"runs": len(runs), "errors": len(runs.errors), "swept": swept, "peak": peak, "held": held,
                  "peer": peer / k, "peer_held": peer_held / k, "same": same}))
"""

STOPPED = CELL + r"""
scene = cell(int(sys.argv[1]))
print("sweeping", flush=True)
try:
    scene.simulate_scenarios(["c"])
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
else:
    print("finished", time.monotonic(), flush=True)
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 3000, 12000])
    args = parser.parse_args()
    env = {**os.environ, "MALLOC_ARENA_MAX": "2"}
    print(f"{'scenarios':>9} {'sweep':>9} {'per run':>9} {'peak +':>8} {'held +':>8} {'peer per run':>13} "
          f"{'peer held':>10} {'ratio':>6}")
    for n in args.sizes:
        out = subprocess.run([sys.executable, "-c", CHILD, str(n)], check=True, capture_output=True, text=True,
                             env=env).stdout
        got = json.loads(out)
        if not got["same"] or got["errors"] or got["runs"] != n + 1:
            raise SystemExit(f"{n} scenarios: the sweep and the peer disagree: {got}")
        per_run = got["swept"] / got["runs"]
        print(f"{n:9,} {got['swept']:7.2f} s {per_run * 1e3:6.2f} ms {got['peak'] / 2**20:5.0f} MB "
              f"{got['held'] / 2**20:5.0f} MB {got['peer'] * 1e3:10.2f} ms {got['peer_held'] * got['runs'] / 2**20:7.0f} MB "
              f"{got['peer'] / per_run:6.2f}")
    n = max(args.sizes)
    child = subprocess.Popen([sys.executable, "-c", STOPPED, str(n)], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "sweeping"
        time.sleep(0.3)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        word, at = child.stdout.readline().split()
    finally:
        child.kill()
        child.wait()
    print(f"Ctrl-C 0.3 s into the {n:,}-scenario sweep: {word} after {(float(at) - sent) * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
