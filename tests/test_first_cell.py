"""A first cell as a newcomer writes it: the README's quick start run as
printed in a fresh interpreter, the map `help(zorvane)` shows, and the
refusals that name what went wrong instead of failing later."""

from __future__ import annotations

import json
import os
import pathlib
import pkgutil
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


def test_what_the_readme_says_it_does_not_do_is_so(tmp_path):
    """Each limit the README lists that a call can show, shown."""
    limits = README.read_text(encoding="utf-8").split("## What it does not do", 1)[1]
    scene = arm_cell()
    trajectory = scene.plan([0.4, 0.6, 0.0, -1.0, 0.0, 0.8, 0.0])
    refused = [
        (".usdz", lambda: scene.export_usd(tmp_path / "cell.usdz")),
        ("4,000,000 poses", lambda: scene.export_usd(tmp_path / "long.usda", trajectory=trajectory, fps=1e6)),
        ("URScript", lambda: trajectory.to_script(dialect="krl")),
        ('"tarvex"', lambda: zv.Physics(engine="mujoco")),
        ("$(env)", lambda: zv.Robot.from_xacro(xacro(tmp_path, '<link name="$(env HOME)"/>'))),
        ("no lists", lambda: zv.Robot.from_xacro(xacro(tmp_path, '<link name="a${[1][0]}"/>'))),
        ("tool changes", lambda: zv.toolpath.from_gcode("G1 X1 F100\nM6 T2\n")),
        ("canned cycles", lambda: zv.toolpath.from_gcode("G81 X1 Y1 Z-1 R1 F100\n")),
        ("`CIRCLE`", lambda: zv.toolpath.from_apt("CIRCLE/0,0,0,0,0,1,5\n")),
    ]
    # The same xacro file reads once it holds what the subset covers.
    assert zv.Robot.from_xacro(xacro(tmp_path, '<link name="a${1 + 1}"/>')).link_names == ["a2"]
    for said, call in refused:
        assert said in limits, said
        with pytest.raises(ValueError):
            call()
    assert not (tmp_path / "cell.usdz").exists() and not (tmp_path / "long.usda").exists()
    dae = tmp_path / "part.dae"
    dae.write_text("<COLLADA/>")
    urdf = f'<robot name="r"><link name="a"><collision><geometry><mesh filename="{dae}"/></geometry></collision></link></robot>'
    assert "Collada" in limits
    assert any("unsupported mesh format `dae`" in w for w in zv.Scene(zv.Robot.from_urdf_string(urdf)).collision_warnings)


def xacro(folder: pathlib.Path, body: str) -> pathlib.Path:
    path = folder / "robot.xacro"
    path.write_text(f'<robot xmlns:xacro="http://www.ros.org/wiki/xacro" name="r">{body}</robot>')
    return path


def test_help_maps_the_package():
    page = pydoc.render_doc(zv, renderer=pydoc.plaintext)
    for cls in ("Robot", "Scene", "SequenceTimeline", "Trajectory", "CellReport", "InterlockTable", "IoMap"):
        assert f"class {cls}(" in page, cls
    for where in ("Where to start", "zorvane.seq", "zorvane.io", "x, y, z, w"):
        assert where in page
    # Every public module of the package has its line in the map.
    modules = [m.name for m in pkgutil.iter_modules(zv.__path__) if not m.name.startswith("_")]
    assert {"select", "trace", "catalog"} <= set(modules)
    assert [m for m in modules if f"\n    zorvane.{m} " not in zv.__doc__] == []
    assert "name= names the robot" in zv.__doc__
    # The first example saves as the README's does, and Robot names every
    # source a robot comes from.
    assert 'save_project("cell.zorvane")' in zv.__doc__ and "cell.json" not in zv.__doc__
    robot = zv.__doc__.split("\n    Robot ", 1)[1].split("\n    Scene ", 1)[0]
    for source in ("URDF", "xacro", "USD", "catalog", "package"):
        assert source in robot, source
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


def test_an_empty_name_is_refused_unless_it_has_a_default():
    """A declaration under the empty name is refused with the text every
    declaration uses, and nothing is stored; robots and obstacles, whose
    empty names have documented defaults, take those."""
    scene = arm_cell()
    scene.define_signal("go")
    program = scene.sequence("cycle")
    program.step("wait", transition=zv.seq.signal("go", True))
    before = scene._project_json()
    gun = {"standoff": 0.25, "pattern": {"kind": "round", "diameter": 0.2, "beta": 2}, "flow": 1e-6,
           "transfer_efficiency": 0.6, "max_range": 1.0}
    path = zv.toolpath.builder().rapid_to((0.5, 0.0, 0.5)).build()
    cases = [
        (lambda: scene.define_applicator("", gun), "an applicator needs a name"),
        (lambda: scene.add_toolpath("", path), "a toolpath needs a name"),
        (lambda: program.step(""), "a step needs a name"),
        (lambda: program.select(""), "a step needs a name"),
        (lambda: scene.add_weld_flash("", "go", "arm"), "an effect needs a name"),
        (lambda: scene.add_cut_trace("", "go", "arm"), "an effect needs a name"),
        (lambda: scene.add_spray_cone("", "go", "arm"), "an effect needs a name"),
        (lambda: scene.add_spin("", "go", "arm", "lbr_iiwa_link_7"), "an effect needs a name"),
        (lambda: zv.cloth.add(scene, "", size=(0.5, 0.5), position=(0.0, 0.0, 1.0)), "a cloth needs a name"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
    assert scene._project_json() == before and zv.cloth.names(scene) == []
    assert [s["name"] for s in json.loads(before)["sequences"][0]["steps"]] == ["wait"]
    # The same declarations under names are taken.
    scene.define_applicator("gun", gun)
    scene.add_toolpath("pass", path)
    assert scene.applicator_names == ["gun"] and scene.toolpath_names == ["pass"]

    assert scene.add_box("", [0.1] * 3, [2, 0, 0.05]) == "obstacle"
    assert scene.add_box("", [0.1] * 3, [3, 0, 0.05]) == "obstacle_2"
    assert scene.add_robot(scene.robot, name="", base_position=[0, 2, 0]) == "robot"
    assert scene.rename_robot("arm", "") == "robot_2"
    assert scene.robots == ["robot_2", "robot"]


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
