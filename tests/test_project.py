"""Project files as users meet them: a whole cell saved, loaded in a fresh
process with another working folder, baked to the same timeline bit for bit
and saved again to the same bytes; every document the system writes valid
against the schema it publishes; broken and hostile documents refused with
the reader's texts, never a crash and never a scene; and a save that fails
leaving the earlier file whole."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import jsonschema
import pytest
from _build_tools import import_data
from _project_cell import build, bake_record

import zorvane as zv

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def cell():
    return build()


@pytest.fixture(scope="module")
def saved(cell, tmp_path_factory):
    path = tmp_path_factory.mktemp("project") / "cell.zorvane"
    cell.save_project(path)
    return path


def fresh_process(script: str, cwd: pathlib.Path, *args: str) -> str:
    """Runs `script` in a new interpreter that finds the tests' helpers,
    from another working folder and with another home."""
    env = dict(os.environ, HOME=str(cwd), PYTHONPATH=str(HERE))
    done = subprocess.run([sys.executable, "-c", script, *args], cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_cell_loads_in_a_fresh_process_bakes_the_same_and_saves_the_same_bytes(cell, saved, tmp_path):
    text = saved.read_bytes()
    assert text == cell._project_json().encode()
    assert text.startswith(b'{\n  "version": 2,\n') and text.endswith(b"}")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = fresh_process(
        "import sys, zorvane as zv, _project_cell as c\n"
        "scene = zv.Scene.load_project(sys.argv[1])\n"
        "scene.save_project('again.zorvane')\n"
        "print(c.bake_record(scene))\n"
        "print(c.bake_record(scene, scenario='late'))\n",
        elsewhere, str(saved))
    record, late = out.splitlines()
    assert record == bake_record(cell)
    assert late == bake_record(cell, scenario="late")
    assert (elsewhere / "again.zorvane").read_bytes() == text


def test_what_a_loaded_cell_holds(saved):
    scene = zv.Scene.load_project(saved)
    assert scene.robots == ["welder", "twin", "dog", "rover"]
    # The scene's own robot is its first.
    assert scene.robot.name == "arm"
    assert scene.joint_positions == [0.3, -0.4, 0.01]
    assert scene.attachments == [("peg", "g_finger")] or scene.attachments[0][0] == "peg"
    assert not scene.obstacle_visible("post")
    assert scene.obstacle_finish("table") == "wood"
    assert scene.robot_of("twin").groups == ["left", "right"]
    assert scene.scenario_names == ["late"]
    assert scene.frame("pick")[0] == [0.5, -1.5, 0.35]


def test_declared_groups_and_allowed_pairs_survive(tmp_path):
    """A group declared on a welded tool, whose weld produces groups of its
    own, and a link pair allowed by the user both come back."""
    arm = zv.Robot.from_urdf_string((HERE / "_project_cell.py").read_text().split('ARM = """')[1].split('"""')[0])
    grip = zv.Robot.from_urdf_string((HERE / "_project_cell.py").read_text().split('GRIPPER = """')[1].split('"""')[0])
    tool = arm.attach_tool(grip, flange="flange", prefix="g_", group="arm")
    tool = tool.define_group("wrist", "g_palm").allow_collisions([("upper", "g_finger")])
    scene = zv.Scene(tool)
    scene.set_joint_positions([0.0, 2.0, 0.0])
    scene.add_box("wall", [0.1, 1, 1], [0.25, 0, 0.4])
    path = tmp_path / "tool.zorvane"
    scene.save_project(path)
    loaded = zv.Scene.load_project(path)
    assert loaded.robot.groups == tool.groups
    assert loaded.robot.allowed_collisions == tool.allowed_collisions
    assert loaded.check_collisions() == scene.check_collisions()


def test_written_documents_validate_against_the_published_schema(cell):
    schema = json.loads(zv.project_schema())
    assert zv.project_schema() == json.dumps(schema, indent=2, ensure_ascii=False)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    for scene in (cell, zv.Scene()):
        validator.validate(json.loads(scene._project_json()))
    # A document the reader refuses is one the schema refuses too.
    broken = json.loads(cell._project_json())
    del broken["robots"][0]["source"]
    assert not validator.is_valid(broken)
    assert list(schema) == ["$id", "$schema", "title", "description", "type", "properties", "required", "$defs"]
    assert schema["title"] == "zorvane project (.zorvane)"
    assert {"RobotSourceMsg", "ProjectRobotMsg", "GaitMsg", "WheelDriveMsg", "ContactWindowMsg"} <= set(schema["$defs"])
    assert "ProjectFile" not in schema["$defs"]


# ---- refusals -------------------------------------------------------------------------


def minimal(**extra) -> dict:
    return {"version": 2, "robots": [], "obstacles": [], "motions": [], **extra}


ROBOT = {"source": {"kind": "urdf", "xml": '<robot name="r"><link name="a"/></robot>'},
         "base_pose": {"position": [0, 0, 0], "quaternion": [0, 0, 0, 1]}, "joint_positions": []}


@pytest.mark.parametrize("document, message", [
    (minimal(version="2"), 'invalid project JSON: invalid type: string "2", expected u32 at line 1 column 14'),
    (minimal(version=3), "unsupported project version 3 (expected <= 2)"),
    ({"robots": [], "obstacles": [], "motions": []},
     "invalid project JSON: missing field `version` at line 1 column 41"),
    (minimal(frames=None), "invalid project JSON: invalid type: null, expected a sequence at line 1 column 66"),
    (minimal(robots=[{**ROBOT, "source": {"xml": ""}}]), "invalid project JSON: missing field `kind` at line 1 column 43"),
    (minimal(robots=[{k: v for k, v in ROBOT.items() if k != "base_pose"}]),
     "invalid project JSON: missing field `base_pose` at line 1 column 123"),
    (minimal(robots=[["r", ROBOT["source"], ROBOT["base_pose"]]]),
     "invalid project JSON: invalid length 3, expected struct ProjectRobotMsg with 11 elements at line 1 column 141"),
    (minimal(robots=[{**ROBOT, "mount": {"device": "agv"}}]),
     "invalid project JSON: missing field `offset` at line 1 column 203"),
    (minimal(robots=[{**ROBOT, "mount": {"device": "agv", "offset": ROBOT["base_pose"], "drive": {"mode": "Roll"}}}]),
     "invalid project JSON: unknown variant `Roll`, expected one of `auto`, `roll`, `walk` at line 1 column 278"),
    (minimal(allowed_object_contacts=[{"object": "a", "obstacle": "b",
                                       "window": {"point": [0, 0], "axis": [0, 0, 1], "radius": 0, "angle": 0}}]),
     "invalid project JSON: invalid length 2, expected an array of length 3 at line 1 column 132"),
    (minimal(version=1), "invalid project JSON: missing field `robot_urdf` at line 1 column 53"),
])
def test_broken_documents_are_refused_with_the_path_and_the_reader_text(tmp_path, document, message):
    path = tmp_path / "p.zorvane"
    path.write_text(json.dumps(document, separators=(",", ":")))
    with pytest.raises(ValueError) as err:
        zv.Scene.load_project(path)
    assert str(err.value) == f"{path}: {message}"


def test_failures_after_reading_carry_no_path(tmp_path):
    cases = [
        (minimal(robots=[{**ROBOT, "source": {"kind": "urdf", "xml": "<robot"}}]),
         "embedded robot failed to parse: "),
        (minimal(robots=[{**ROBOT, "source": {"kind": "usd", "path": "/r.usda", "articulation_root": "/R"}}]),
         "embedded robot failed to parse: failed to open USD stage `/r.usda`: "),
        (minimal(robots=[{**ROBOT, "joint_positions": [1.0]}]),
         "project does not fit this scene: project robot 0 has 1 DOF, scene robot has 0"),
        # Unnamed robots keep the names the scene gave them (r, r_2); a name
        # given twice is refused.
        (minimal(robots=[ROBOT, {**ROBOT, "name": "r"}]),
         "project does not fit this scene: duplicate robot instance name `r`"),
        (minimal(toolpaths=[{"name": "t", "moves": [{"type": "feed", "feed": 0, "targets": []}]}]),
         "project does not fit this scene: toolpath `t`: toolpath `t`: move 0 has a non-positive feed"),
    ]
    for document, message in cases:
        path = tmp_path / "p.zorvane"
        path.write_text(json.dumps(document))
        with pytest.raises(ValueError) as err:
            zv.Scene.load_project(path)
        assert str(err.value).startswith(message), (str(err.value), message)


def test_files_that_are_not_projects(tmp_path):
    missing = tmp_path / "none.zorvane"
    with pytest.raises(OSError) as err:
        zv.Scene.load_project(missing)
    assert str(err.value) == f"{missing}: No such file or directory (os error 2)"
    cases = [
        (b'{"version":2,"robots":["\xff"]}', "invalid utf-8 sequence of 1 bytes from index 24"),
        (b'{"version":2,"robots":["\xe2\x82', "incomplete utf-8 byte sequence from index 24"),
        (b"", "invalid project JSON: EOF while parsing a value at line 1 column 0"),
        (b"PK\x03", "invalid project JSON: expected value at line 1 column 1"),
        (b"PK\x03\x04rest", "invalid Zip archive: Not a zip archive"),
    ]
    for data, message in cases:
        path = tmp_path / "p.zorvane"
        path.write_bytes(data)
        with pytest.raises(ValueError) as err:
            zv.Scene.load_project(path)
        assert str(err.value) == f"{path}: {message}"


def test_flipped_and_truncated_projects_never_crash(saved, tmp_path):
    """Every refusal is a ValueError, and whatever reads is a whole scene."""
    data = saved.read_bytes()
    path = tmp_path / "hurt.zorvane"
    step = max(1, len(data) // 400)
    loaded = refused = 0
    for i in range(0, len(data), step):
        for hurt in (data[:i], data[:i] + bytes([data[i] ^ 0x5A]) + data[i + 1:]):
            path.write_bytes(hurt)
            try:
                zv.Scene.load_project(path)
                loaded += 1
            except ValueError:
                refused += 1
    assert refused > loaded > 0


def test_numbers_json_cannot_hold_are_refused_where_they_are_given(tmp_path):
    """A NaN colour or material figure used to be taken and to make the next
    save fail; it is refused at the call, and the cell still saves."""
    nan = float("nan")
    scene = zv.Scene()
    scene.add_box("crate", [1, 1, 1], [0, 0, 0], color=[0.5, 0.5, 0.5])
    for call in (lambda: scene.add_box("other", [1, 1, 1], [0, 0, 0], color=[nan, 0, 0]),
                 lambda: scene.set_obstacle_color("crate", [nan, 0, 0]),
                 lambda: scene.set_obstacle_material("crate", metalness=nan),
                 lambda: scene.set_obstacle_material("crate", roughness=nan)):
        with pytest.raises(ValueError):
            call()
    path = tmp_path / "p.zorvane"
    scene.save_project(path)
    loaded = zv.Scene.load_project(path)
    assert loaded.obstacle_names == ["crate"] and loaded.obstacle_color("crate") == scene.obstacle_color("crate")


def test_a_mesh_the_project_cannot_carry_is_named_with_its_robot_and_link(tmp_path, monkeypatch):
    """pybullet's iiwa copied without its meshes, and with its meshes named
    by package://: the save names the robot, the link and the file; with
    the package root on ROS_PACKAGE_PATH the package:// copy loads with its
    meshes and saves."""
    data = pathlib.Path(import_data("pybullet_data").getDataPath())
    text = (data / "kuka_iiwa" / "model.urdf").read_text()
    bare = tmp_path / "bare" / "model.urdf"
    bare.parent.mkdir()
    bare.write_text(text)
    scene = zv.Scene(zv.Robot.from_urdf(bare), name="iiwa")
    with pytest.raises(ValueError) as err:
        scene.save_project(tmp_path / "bare.zorvane")
    assert str(err.value) == (f"robot `iiwa`, link `lbr_iiwa_link_0`: mesh file `{bare.parent}/meshes/link_0.obj`: "
                              "no such file")

    packaged = tmp_path / "description" / "model.urdf"
    packaged.parent.mkdir()
    packaged.write_text(text.replace('filename="meshes/', 'filename="package://kuka_iiwa/meshes/'))
    for var in ("ROS_PACKAGE_PATH", "AMENT_PREFIX_PATH", "COLCON_PREFIX_PATH"):
        monkeypatch.delenv(var, raising=False)
    with pytest.raises(ValueError) as err:
        zv.Scene(zv.Robot.from_urdf(packaged), name="iiwa").save_project(tmp_path / "unresolved.zorvane")
    assert str(err.value) == ("robot `iiwa`, link `lbr_iiwa_link_0`: mesh file `package://kuka_iiwa/meshes/link_0.obj`: "
                              "no such file")
    monkeypatch.setenv("ROS_PACKAGE_PATH", str(data))
    resolved = zv.Scene(zv.Robot.from_urdf(packaged), name="iiwa")
    assert sorted(resolved._asset_paths()) == sorted(zv.Scene(zv.Robot.from_urdf(data / "kuka_iiwa" / "model.urdf"))
                                                    ._asset_paths())
    resolved.save_project(tmp_path / "resolved.zorvane")
    assert zv.Scene.load_project(tmp_path / "resolved.zorvane").robots == ["iiwa"]


def test_a_failed_save_leaves_the_earlier_file_whole(cell, saved, tmp_path):
    """The file is written beside the target and renamed over it: with
    the process's file-size limit below the document, the write fails and
    the earlier, smaller project is still there."""
    path = tmp_path / "p.zorvane"
    small = zv.Scene()
    small.save_project(path)
    before = path.read_bytes()
    out = fresh_process(
        "import resource, signal, sys, zorvane as zv\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "scene = zv.Scene.load_project(sys.argv[1])\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
        "try:\n"
        "    scene.save_project(sys.argv[2])\n"
        "except OSError as e:\n"
        "    print(e)\n",
        tmp_path, str(saved), str(path))
    assert out.startswith(f"{path}: File too large")
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "p.zorvane") == []


def test_hand_edited_documents_are_refused_where_the_api_would_refuse(saved, tmp_path):
    """The saved cell edited by hand: what the API never writes (two I/O
    nodes of one name, a signal, sequence or step without a name, a
    rotation of all zeros anywhere) is refused naming where it stands; an
    unknown key is skipped and a repeated obstacle name takes `_2`."""
    document = json.loads(saved.read_text())
    plc = zv.Scene()
    plc.add_io_node("PLC", channels=zv.io.di8(base="%IX0.0"))
    (node,) = json.loads(plc._project_json())["io"]["nodes"]
    arm = {"condition": {"type": "immediately"}, "steps": [{"name": "", "actions": [],
                                                            "transition": {"type": "immediately"}}]}
    cases = [
        ("two I/O nodes", lambda d: d.update(io={"nodes": [node, {**node, "channels": []}]}),
         "duplicate I/O node name `PLC`"),
        ("unnamed signal", lambda d: d["signals"].append({"name": "", "initial": False}),
         f"signals[{len(document['signals'])}]: a signal needs a name"),
        ("unnamed sequence", lambda d: d["sequences"][1].update(name=""), "sequences[1]: a sequence needs a name"),
        ("unnamed step", lambda d: d["sequences"][0]["steps"][1].update(name=""),
         "sequences[0].steps[1]: a step needs a name"),
        ("unnamed step in an arm", lambda d: d["sequences"][0]["steps"][0].update(select=[arm]),
         "sequences[0].steps[0].select[0].steps[0]: a step needs a name"),
        ("zero base rotation", lambda d: d["robots"][1]["base_pose"].update(quaternion=[0, 0, 0, 0]),
         "robots[1].base_pose: quaternion must be non-zero"),
        ("zero obstacle rotation", lambda d: d["obstacles"][2]["pose"].update(quaternion=[0.0, -0.0, 0, 1e-10]),
         "obstacles[2].pose: quaternion must be non-zero"),
        ("zero frame rotation", lambda d: d["frames"][0]["pose"].update(quaternion=[0, 0, 0, 0]),
         "frames[0].pose: quaternion must be non-zero"),
    ]
    for case, change, message in cases:
        edited = json.loads(json.dumps(document))
        change(edited)
        path = tmp_path / "edited.zorvane"
        path.write_text(json.dumps(edited))
        with pytest.raises(ValueError) as err:
            zv.Scene.load_project(path)
        assert str(err.value) == f"project does not fit this scene: {message}", case
    # What stays as it was: an unknown key skipped, a repeated obstacle
    # renamed, a nearly unit quaternion normalised.
    edited = json.loads(json.dumps(document))
    edited["unknown"] = {"a": 1}
    edited["obstacles"].append(json.loads(json.dumps(edited["obstacles"][0])))
    edited["frames"][0]["pose"]["quaternion"] = [0, 0, 0, 2]
    path = tmp_path / "kept.zorvane"
    path.write_text(json.dumps(edited))
    loaded = json.loads(zv.Scene.load_project(path)._project_json())
    name = document["obstacles"][0]["name"]
    assert [o["name"] for o in loaded["obstacles"]] == [o["name"] for o in document["obstacles"]] + [f"{name}_2"]
    assert loaded["frames"][0]["pose"]["quaternion"] == [0, 0, 0, 1]
