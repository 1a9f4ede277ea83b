"""The generated Python script as users run it: a cell of two arms, a line
and three programs rebuilt in a fresh interpreter to the same project and
the same bake, hostile names and URDF texts that come back as they were,
and a name that tries to run code and cannot."""

from __future__ import annotations

import ast
import csv
import io
import json
import os
import pathlib
import subprocess
import sys

import pytest
from _project_cell import ARM, GRIPPER, add_line, add_motions_and_scenario, add_programs, bake_record

import zorvane as zv
from zorvane import seq

ROOT = pathlib.Path(__file__).resolve().parent

# Runs a script with zv.studio replaced by a function that writes the
# rebuilt cell's project JSON and bake record to the file named in argv[2].
RUNNER = """
import json, sys
sys.path.insert(0, {tests!r})
import zorvane as zv
from _project_cell import bake_record
def studio(scene):
    record = {{"project": scene._project_json(), "io_list": scene.io_list(format="csv")}}
    if {bake!r}:
        record["bake"] = bake_record(scene, programs={programs!r})
    with open(sys.argv[2], "w") as f:
        json.dump(record, f)
zv.studio = studio
source = open(sys.argv[1], encoding="utf-8").read()
exec(compile(source, sys.argv[1], "exec"), {{"__name__": "__main__"}})
"""

PROGRAMS = ["line", "robots", "pick"]


def round_trip_cell() -> zv.Scene:
    """Two arms (one with a welded tool, one a dual-arm composite), a line
    of devices and sensors, frames, an attachment, contacts, a scenario, a
    named motion and three programs: a select branch, signals and device
    commands."""
    arm = zv.Robot.from_urdf_string(ARM)
    tooled = arm.attach_tool(zv.Robot.from_urdf_string(GRIPPER), flange="flange", prefix="g_",
                             offset_position=(0, 0, 0.01))
    twin = zv.Robot.dual_arm(arm, arm, left_position=(0, 0.3, 0), right_position=(0, -0.3, 0))
    scene = zv.Scene(tooled, name="welder", base_position=[0, -1.5, 0])
    scene.add_robot(twin, name="twin", base_position=[0, 1.5, 0], base_quaternion=[0, 0, 0.3826834, 0.9238795])
    scene.set_joint_positions([0.3, -0.4, 0.01], robot="welder")
    scene.add_box("table", [1.0, 0.6, 0.05], [0.6, -1.5, 0.1], color=[0.6, 0.5, 0.3])
    scene.set_obstacle_material("table", 0.1, 0.7, opacity=0.9, finish="wood")
    scene.add_box("part", [0.1, 0.1, 0.1], [-1.0, -1.0, 0.05])
    scene.add_sphere("peg", 0.02, [0.5, -1.5, 0.6])
    scene.attach("peg", robot="welder")
    scene.allow_object_obstacle_contact("peg", "table", window=((0.6, -1.5, 0.3), (0, 0, 2), 0.01, 0.2))
    scene.allow_link_obstacle_contact("g_finger", "table", robot="welder")
    scene.add_cylinder("post", 0.05, 1.0, [2.0, 2.0, 0.5], quaternion=[0, 0, 0.7071068, 0.7071068])
    scene.set_obstacle_visible("post", False)
    scene.add_box("stair", [0.4, 0.4, 0.05], [8.0, 8.0, 0.025])
    scene.set_obstacle_walkable("stair")
    scene.add_frame("pick", [0.5, -1.5, 0.35], [0, 0, 0.7071068, 0.7071068])
    add_line(scene)
    add_programs(scene)
    pick = scene.sequence("pick")
    choose = pick.select("choose")
    on = choose.when(seq.signal("go", True))
    on.step("drive", actions=[seq.goto("agv", "far"), seq.set_speed("belt", 0.25)],
            transition=seq.device_done("agv"))
    off = choose.when(seq.any_of(seq.signal("go", False), seq.elapsed(5)))
    off.step("wait", transition=seq.elapsed(0.5))
    pick.step("stop", actions=[seq.stop("belt")], transition=seq.immediately())
    add_motions_and_scenario(scene)
    scene.add_io_node("plc", channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0"), place="cabinet",
                      programs=["line", "pick"])
    scene.add_io_node("rc", kind="robot_controller", robots=["welder"], uplink=("plc", "profinet"),
                      programs=["robots"], channels=zv.io.ur_standard())
    scene.bind_input("beam", "plc", "DI0", contact="nc", voltage=24.0, logic="pnp", note='a "quoted" note')
    scene.bind_output("part_seen", "plc", "DO1", invert=True, tag="seen")
    scene.declare_io("go", role="internal")
    # The rest of the IO map is placed by automatic assignment: a rebuilt
    # cell must hold those bindings as automatic too.
    scene.auto_assign_io()
    scene.add_scenario("jammed", faults=[zv.io.stuck("beam", True), zv.io.node_down("rc")])
    return scene


def run_script(script: str, tmp_path: pathlib.Path, bake: bool = False, programs=PROGRAMS) -> dict:
    src = tmp_path / "cell.py"
    src.write_text(script, encoding="utf-8")
    runner = tmp_path / "runner.py"
    runner.write_text(RUNNER.format(tests=str(ROOT), bake=bake, programs=programs))
    out = tmp_path / "out.json"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONSTARTUP"}
    done = subprocess.run([sys.executable, str(runner), str(src), str(out)], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(out.read_text())


def test_round_trip(tmp_path):
    scene = round_trip_cell()
    script = scene.generate_python()
    assert script == scene.generate_python(embed_catalog=False)
    assert script.startswith('"""Generated by zorvane studio \u2014 rebuilds the saved project."""\n\nimport json\n')
    assert script.endswith("\nzv.studio(scene)\n")
    ast.parse(script)
    rebuilt = run_script(script, tmp_path, bake=True)
    assert json.loads(rebuilt["project"]) == json.loads(scene._project_json())
    assert rebuilt["project"] == scene._project_json()
    assert rebuilt["bake"] == bake_record(scene, programs=PROGRAMS)
    # Automatic bindings come back automatic, and the IO list notes them so.
    bindings = json.loads(rebuilt["project"])["io"]["bindings"]
    assert [b["point"]["name"] for b in bindings if b.get("auto")] == ["agv", "agv", "belt", "twin", "twin"]
    assert [b["point"]["name"] for b in bindings if not b.get("auto")] == ["beam", "part_seen"]
    assert rebuilt["io_list"] == scene.io_list(format="csv")
    assert sum(row["note"] == "auto" for row in csv.DictReader(io.StringIO(rebuilt["io_list"]))) == 5


def test_the_script_runs_as_written_in_a_fresh_interpreter(tmp_path):
    src = tmp_path / "cell.py"
    src.write_text(round_trip_cell().generate_python(), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONSTARTUP", "ZORVANE_STUDIO_DIR")}
    done = subprocess.run([sys.executable, str(src)], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=600)
    assert done.returncode == 0, done.stderr


def test_motion_without_programs_is_planned():
    scene = zv.Scene(zv.Robot.from_urdf_string(ARM))
    scene.add_segment("swing", goal=[0.5, 0.2])
    script = scene.generate_python()
    assert '\ntrajectory = scene.plan_motion("swing")\n\nzv.studio(scene)\n' in script


HOSTILE = ['say "hi"', "back\\slash", "two\nlines", "nul\x00" + "7", "e\u0301", "zero\u200bwidth",
           "tab\tand\rcr", "caf\u00e9 'quoted'", "\\", '"', "'''"]


def test_hostile_names_come_back(tmp_path):
    scene = zv.Scene()
    for i, name in enumerate(HOSTILE):
        scene.add_box(name, [0.1, 0.1, 0.1], [i, 0, 0.05])
        scene.add_frame(name, [i, 1, 0])
    canary = '"); import os; os._exit(3); ("'
    scene.add_box(canary, [0.1, 0.1, 0.1], [0, 5, 0.05])
    scene.define_signal("x\"); os._exit(4) #")
    script = scene.generate_python()
    tree = ast.parse(script)
    calls = [n for n in ast.walk(tree) if isinstance(n, ast.Call) and getattr(n.func, "attr", "") == "add_box"]
    assert [ast.literal_eval(c.args[0]) for c in calls] == [*HOSTILE, canary]
    rebuilt = json.loads(run_script(script, tmp_path)["project"])
    assert rebuilt == json.loads(scene._project_json())


URDF_ENDINGS = ["\\", "'", "''", "'''", '"""', "\\'''"]


@pytest.mark.parametrize("ending", URDF_ENDINGS)
def test_urdf_text_comes_back(ending, tmp_path):
    xml = ARM.replace("<robot name=\"arm\">", f"<robot name=\"arm\"><!-- {ending} -->") + f"<!--{ending}-->"
    robot = zv.Robot.from_urdf_string(xml)
    scene = zv.Scene(robot)
    script = scene.generate_python()
    tree = ast.parse(script)
    assign = next(n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "URDF")
    assert ast.literal_eval(assign.value) == json.loads(scene._project_json())["robots"][0]["source"]["xml"]
    rebuilt = run_script(script, tmp_path)
    assert rebuilt["project"] == scene._project_json()


def test_generate_python_takes_a_flag():
    scene = zv.Scene()
    with pytest.raises(TypeError, match="argument 'embed_catalog'"):
        scene.generate_python(embed_catalog="yes")
