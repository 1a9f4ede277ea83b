#!/usr/bin/env python3
"""The cell's deliverable writers from Python, each beside a peer in the
same run.

PLCopen: 100 programs of 100 steps each, every step setting one signal and
waiting for another, over about 5,000 derived I/O points, exported with
`Scene.plcopen`; beside it lxml parses the same document (the first thing
a PLC tool does with it). Prints both times, the export's MB/s and the
ratio.

Cell report: `Scene.cell_report` of 10 baked cycles (clearance scan off,
so only the assembly is timed) beside one bake of that cycle by
`Scene.simulate_sequence`; then the report's Markdown and JSON texts.

Usage: python3 bench/deliverables_bench.py
Prints figures only; never fails on them.
"""

from __future__ import annotations

import pathlib

import pybullet_data
from _json_peer import best_of
from lxml import etree

import zorvane as zv
from zorvane import seq

PROGRAMS, STEPS, NAMES = 100, 100, 2500


def plc_cell() -> zv.Scene:
    scene = zv.Scene()
    for k in range(NAMES):
        scene.define_signal(f"out{k}")
        scene.define_signal(f"in{k}")
    for i in range(PROGRAMS):
        program = scene.sequence(f"p{i}")
        for j in range(STEPS):
            k = (i * STEPS + j) % NAMES
            program.step(f"s{j}", actions=[seq.set_signal(f"out{k}", True)], transition=seq.signal(f"in{k}", True))
    return scene


def report_cell() -> zv.Scene:
    data = pathlib.Path(pybullet_data.getDataPath())
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(data / "kuka_iiwa" / "model.urdf"), name="iiwa")
    scene.add_segment("out", goal=[0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot="iiwa")
    scene.add_segment("back", goal=[0.0] * 7, robot="iiwa")
    cycle = scene.sequence("cycle")
    for i in range(10):
        cycle.step(f"out{i}", actions=[seq.motion("out")], transition=seq.done())
        cycle.step(f"back{i}", actions=[seq.motion("back")], transition=seq.done())
    return scene


def main():
    scene = plc_cell()
    points = len(scene.io_points())
    text = scene.plcopen()
    size = len(text.encode("utf-8"))
    export = best_of(scene.plcopen, 3)
    parse = best_of(lambda: etree.fromstring(text.encode("utf-8")), 3)
    print(f"PLCopen: {PROGRAMS} programs x {STEPS} steps, {points} derived points, {size / 1e6:.1f} MB")
    print(f"  export (Scene.plcopen)   {export * 1e3:8.1f} ms  {size / 1e6 / export:7.1f} MB/s")
    print(f"  lxml parse of the output {parse * 1e3:8.1f} ms  {size / 1e6 / parse:7.1f} MB/s")
    print(f"  export / parse           {export / parse:8.2f}")

    cell = report_cell()
    bake = best_of(lambda: cell.simulate_sequence("cycle"), 3)
    timeline = cell.simulate_sequence("cycle")
    cycles = {f"c{i}": timeline for i in range(10)}

    assembly = best_of(lambda: cell.cell_report(cycles, clearance_dt=None), 20)
    report = cell.cell_report(cycles, clearance_dt=None)
    markdown = best_of(report.to_markdown, 20)
    json_text = best_of(report.to_json, 20)
    print(f"Cell report: 10 cycles of {timeline.duration:.2f} s")
    print(f"  one bake (simulate_sequence)  {bake * 1e3:8.3f} ms")
    print(f"  assembly of 10 cycles         {assembly * 1e3:8.3f} ms  ({assembly / bake * 100:.1f} % of the bake)")
    print(f"  to_markdown                   {markdown * 1e3:8.3f} ms")
    print(f"  to_json                       {json_text * 1e3:8.3f} ms")


if __name__ == "__main__":
    main()
