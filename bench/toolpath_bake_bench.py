#!/usr/bin/env python3
"""Baking a long machining program, beside reading it.

pybullet's iiwa carries a spindle (its tip 0.1 m past the flange, looking
back at it) through a zigzag of 0.5 mm G1 segments at F6000 (0.1 m/s):
each layer covers the same 40 x 53 mm patch in 12,000 segments, turning
90° at every segment, and the layers step down 0.5 mm, so 12,000 / 24,000
/ 48,000 segments are one / two / four layers of the same work. Timed per
size, best of `--repeat`: the G-code reader (`zv.toolpath.from_gcode`),
declaring the toolpath, and the bake (`Scene.simulate_sequence` of one
step that runs the toolpath: sampling, following, timing and ticking the
cycle). A bake linear in the program grows as the reader does: the last
columns are each figure's growth from the smallest size.

Before timing, each bake is checked against the program: its feed report
commands the program's cutting length over its feed, and the cycle
covers at least that.

Usage: python3 bench/toolpath_bake_bench.py [--sizes 12000 24000 48000] [--repeat 2]
"""

from __future__ import annotations

import argparse
import math
import pathlib
import sys
import warnings

import pybullet_data
from _timing import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from _machines import SPINDLE  # noqa: E402

import zorvane as zv

IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
LAYER = 12_000
STEP = 0.5 / math.sqrt(2)  # mm along each axis: 0.5 mm segments at ±45°
FEED = 6000.0  # mm/min


def zigzag(segments):
    """The program: rows along x of ±45° segments, 0.5 mm apart in y, back
    and forth; a new layer 0.5 mm down every LAYER segments, back at the
    first corner."""
    out = ["G21 G90", "G0 X-20 Y-20 Z5", f"G1 Z0 F{FEED:g}"]
    x = y = -20.0
    z = 0.0
    d, s = 1, 1
    for i in range(segments - 1):
        if i and i % LAYER == 0:
            z -= 0.5
            x, y, d, s = -20.0, -20.0, 1, 1
            out.append(f"G1 X{x:.4f} Y{y:.4f} Z{z:.4f}")
            continue
        if (d > 0 and x + STEP > 20) or (d < 0 and x - STEP < -20):
            y += 0.5
            d = -d
        else:
            x += d * STEP
            y += s * STEP
            s = -s
        out.append(f"G1 X{x:.4f} Y{y:.4f}")
    out.append("G0 Z5")
    return "\n".join(out) + "\n"


def cutting_length(toolpath):
    """The feed moves' length (m), from the targets the reader produced."""
    total, last = 0.0, None
    for move in toolpath["moves"]:
        for t in move["targets"]:
            p = t["position"]
            if last is not None and move["type"] == "feed":
                total += math.dist(p, last)
            last = p
    return total


def cell():
    robot = zv.Robot.from_urdf(str(IIWA)).attach_tool(zv.Robot.from_urdf_string(SPINDLE), flange="lbr_iiwa_link_7",
                                                      tcp="tip")
    scene = zv.Scene(robot, name="iiwa")
    scene.add_frame("part", [0.55, 0.0, 0.3], [0.0, 0.0, 0.0, 1.0])
    prog = scene.sequence("cycle")
    prog.step("cut", actions=[zv.seq.toolpath("job", robot="iiwa")], transition=zv.seq.done())
    return scene


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[12_000, 24_000, 48_000])
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    print(f"{'segments':>9}{'read s':>9}{'declare s':>11}{'bake s':>9}{'bake µs/seg':>13}{'cycle s':>10}"
          f"{'read ×':>8}{'bake ×':>8}")
    first = None
    for n in args.sizes:
        text = zigzag(n)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            read, toolpath = best_of(args.repeat, lambda: zv.toolpath.from_gcode(text, frame="part"))
        scene = cell()
        declare, _ = best_of(args.repeat, lambda: scene.add_toolpath("job", toolpath))
        bake, timeline = best_of(args.repeat, lambda: scene.simulate_sequence("cycle", max_duration=1e5))
        report = timeline.feed_report("job")
        commanded = cutting_length(toolpath) / (FEED / 60_000)
        if not math.isclose(report.commanded_cut_seconds, commanded, rel_tol=1e-9):
            raise SystemExit(f"{n}: the bake commands {report.commanded_cut_seconds} s of cutting, "
                             f"the program {commanded} s")
        if timeline.duration < commanded:
            raise SystemExit(f"{n}: the cycle ({timeline.duration} s) is shorter than its cutting ({commanded} s)")
        first = first or (read, bake)
        print(f"{n:>9,}{read:>9.3f}{declare:>11.3f}{bake:>9.3f}{bake / n * 1e6:>13.1f}{timeline.duration:>10.1f}"
              f"{read / first[0]:>8.2f}{bake / first[1]:>8.2f}")


if __name__ == "__main__":
    main()
