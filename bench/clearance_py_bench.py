#!/usr/bin/env python3
"""Bake plus clearance of the example cell (examples/cell.py: the xArm 6
between a table, two fences and a fixture, a 2.05 s cycle) from Python, in
real-time multiples: the bake alone (`Scene.simulate_sequence`), the
clearance replay alone (`SequenceTimeline.min_clearance()`, a sample every
0.01 s), and both. Times are process CPU seconds, the best of 30 runs (the
machine is shared). Never fails on a figure.

Usage: python3 bench/clearance_py_bench.py
"""

from __future__ import annotations

import pathlib
import time

import pybullet_data

import zorvane as zv
from zorvane import seq


def example_cell() -> zv.Scene:
    """The cell and cycle of examples/cell.py."""
    xarm = pathlib.Path(pybullet_data.getDataPath()) / "xarm" / "xarm6_robot.urdf"
    cell = zv.Scene(zv.Robot.from_urdf(xarm), name="arm")
    cell.add_box("table", [1.2, 0.8, 0.04], [0.3, 0.0, -0.021])
    for side in (-1, 1):
        cell.add_box("fence", [1.2, 0.03, 1.0], [0.3, 0.45 * side, 0.5])
    cell.add_cylinder("fixture", 0.05, 0.15, [0.45, 0.2, 0.075])
    cell.add_frame("place", [0.35, -0.15, 0.25], [1.0, 0.0, 0.0, 0.0])
    cell.set_tcp_target(*cell.frame("place"))
    home = cell.joint_positions_of("arm")
    cell.define_signal("busy")
    cycle = cell.sequence("cycle")
    cycle.step("start", actions=[seq.set_signal("busy", True)], transition=seq.elapsed(0.25))
    cycle.step("swing", actions=[seq.ramp({"joint1": home[0] + 0.6, "joint2": home[1] - 0.2}, duration=1.0)],
               transition=seq.done())
    cycle.step("back", actions=[seq.ramp({"joint1": home[0], "joint2": home[1]}, duration=0.8)],
               transition=seq.done())
    cycle.step("stop", actions=[seq.set_signal("busy", False)], transition=seq.immediately())
    return cell


def best_cpu(fn, n: int = 30):
    best, out = float("inf"), None
    for _ in range(n):
        start = time.process_time()
        out = fn()
        best = min(best, time.process_time() - start)
    return best, out


def main() -> None:
    cell = example_cell()
    bake, timeline = best_cpu(lambda: cell.simulate_sequence("cycle"))
    clearance, answer = best_cpu(timeline.min_clearance)
    d = timeline.duration
    print(f"example cell, {d:.2f} s cycle: {answer}")
    print(f"  bake alone           {bake * 1e6:9.0f} us  {d / bake:9.0f}x real time")
    print(f"  clearance alone      {clearance * 1e6:9.0f} us  {d / clearance:9.0f}x real time")
    print(f"  bake + clearance     {(bake + clearance) * 1e6:9.0f} us  {d / (bake + clearance):9.0f}x real time")


if __name__ == "__main__":
    main()
