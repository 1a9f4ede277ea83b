"""A first cell as a newcomer writes it: the README's quick start run as
printed in a fresh interpreter, the map `help(zorvane)` shows, and the
refusals that name what went wrong instead of failing later."""

from __future__ import annotations

import os
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest
from _build_tools import import_data

import zorvane as zv

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
PB = pathlib.Path(import_data("pybullet_data").getDataPath())


def quick_start() -> str:
    text = README.read_text(encoding="utf-8")
    section = text.split("## Quick start", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_quick_start_runs_as_printed(tmp_path):
    code = quick_start()
    assert 25 <= len(code.splitlines()) <= 40
    env = {k: v for k, v in os.environ.items() if k != "PYTHONSTARTUP"}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("cycle time ") and lines[1].startswith("  reach: 0.00 .. ")
    assert lines[-1].startswith("Trajectory(duration=")
    again = zv.Scene.load_project(tmp_path / "cell.zorvane")
    assert again.robots == ["arm"] and again.sequence_names == ["cycle"] and "table" in again.obstacle_names


def test_help_maps_the_package():
    page = pydoc.render_doc(zv, renderer=pydoc.plaintext)
    for cls in ("Robot", "Scene", "SequenceTimeline", "Trajectory", "CellReport", "InterlockTable", "IoMap"):
        assert f"class {cls}(" in page, cls
    for where in ("Where to start", "zorvane.seq", "zorvane.io", "x, y, z, w"):
        assert where in page
    assert "name= names the robot" in zv.__doc__
    # Every name the package lists is there to be had, and every public
    # class and function of the core is listed, shown by help() and named
    # in the package's map.
    assert all(hasattr(zv, name) for name in zv.__all__)
    public = [n for n in vars(zv._core) if not n.startswith("_")]
    assert {"Bom", "FilmCoat", "PaintReport", "StockCarve"} <= set(public)
    assert set(public) <= set(zv.__all__), sorted(set(public) - set(zv.__all__))
    for name in public:
        shown = f"class {name}(" if isinstance(getattr(zv, name), type) else f"\n    {name}("
        assert shown in page, name
        assert re.search(rf"\b{name}\b", zv.__doc__), name


def arm_cell() -> zv.Scene:
    scene = zv.Scene(zv.Robot.from_urdf(PB / "kuka_iiwa" / "model.urdf"), name="arm")
    scene.add_box("part", [0.1, 0.1, 0.1], [0.6, 0.0, 0.05])
    return scene


REFUSALS = [
    (lambda s: zv.Robot.from_urdf("no_such.urdf"), ValueError,
     "failed to parse robot description: no_such.urdf: No such file or directory"),
    (lambda s: s.add_conveyor("belt", [0, 0, 0], [1, 0.4, 0.1], 0.2), TypeError,
     "argument 'velocity': expected a vector (vx, vy, vz) in m/s, got a number; "
     "a belt along +x at 0.2 m/s is velocity=(0.2, 0, 0)"),
    (lambda s: s.define_signal(""), ValueError, "a signal needs a name"),
    (lambda s: s.sequence(""), ValueError, "a sequence needs a name"),
    (lambda s: s.add_scenario("", signals={}), ValueError, "a scenario needs a name"),
    (lambda s: s.add_segment("", goal=[0.0] * 7), ValueError, "a motion needs a name"),
    (lambda s: s.add_frame("", [0, 0, 1]), ValueError, "a frame needs a name"),
    (lambda s: s.add_beam_sensor("", [0, 0, 0], [1, 0, 0]), ValueError, "a sensor needs a name"),
    (lambda s: s.add_sink("", [0, 0, 0], [1, 1, 1], "feeder"), ValueError, "a device needs a name"),
    (lambda s: s.add_lidar(""), ValueError, "a lidar needs a name"),
    (lambda s: s.robot.define_group("", "lbr_iiwa_link_7"), ValueError, "a group needs a name"),
]


@pytest.mark.parametrize(("call", "exc", "message"), REFUSALS)
def test_refusals_name_what_is_wrong(call, exc, message):
    scene = arm_cell()
    before = (scene.sensor_names, scene.device_names, scene.sequence_names, scene.scenario_names)
    with pytest.raises(exc) as err:
        call(scene)
    assert str(err.value) == message
    assert (scene.sensor_names, scene.device_names, scene.sequence_names, scene.scenario_names) == before


def test_what_the_docs_promise_holds():
    scene = arm_cell()
    # A watched part that exists, and the faults add_scenario names.
    scene.add_zone_sensor("seen", [0.6, 0, 0.1], [0.2, 0.2, 0.2], watch=["part"])
    faults = [zv.io.stuck("seen", True), zv.io.open("seen"), zv.io.node_down("plc")]
    assert faults == [{"target": "seen", "kind": "stuck", "value": True}, {"target": "seen", "kind": "open"},
                      {"target": "plc", "kind": "node_down"}]
    scene.add_scenario("jam", faults=faults[:1])
    assert scene.scenario_names == ["jam"]
    # Robot edits hand back a new robot and leave the one they were called on.
    robot = scene.robot
    grouped = robot.define_group("wrist", "lbr_iiwa_link_7")
    assert "wrist" in grouped.groups and "wrist" not in robot.groups
    # A sequence is listed as soon as its builder exists.
    scene.sequence("cycle")
    assert scene.sequence_names == ["cycle"]
