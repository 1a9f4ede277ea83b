"""Part pinnings and the connection plan as users meet them: the plan's
reader and validation through `_set_connection_plan_json`, the project
schema checked by jsonschema, a cell of pybullet's robots saved, loaded in
a fresh process and saved again (as JSON and as a bundle), the generated
script run in a fresh interpreter, and pinnings of derived rows that go
with the rows."""

from __future__ import annotations

import ast
import json
import pathlib
import re
import subprocess
import sys

import jsonschema
import pytest

from _build_tools import import_data
from _studio_client import studio_client

import zorvane as zv

PB = pathlib.Path(import_data("pybullet_data").getDataPath())
FIXTURES = pathlib.Path(__file__).parent / "fixtures"

PORT = {"name": "p", "target": "plc", "target_kind": "io_node", "medium": "signal", "role": "input",
        "required": False}


def port(**changes):
    return {**PORT, **changes}


def plan_text(*ports, links=()):
    return json.dumps({"ports": list(ports), "links": list(links)})


# ---- the plan's reader and validation ------------------------------------------

READ_REFUSALS = [
    ('{"ports":null}', "invalid type: null, expected a sequence at line 1 column 13"),
    ('{"ports":[{"target":"t"}]}', "missing field `name` at line 1 column 24"),
    ('{"ports":[{"Name":"p"}]}', "unknown field `Name`, expected one of `name`, `target`, `target_kind`, `medium`, "
                                 "`role`, `required`, `specs`, `io`, `terminal`, `reference` at line 1 column 17"),
    ('{"ports":[],"ports":[]}', "duplicate field `ports` at line 1 column 19"),
    ('{"ports":[{"name":"p","target":"t","target_kind":"io_node","medium":"Power","role":"load","required":false}]}',
     "unknown variant `Power`, expected one of `power`, `pneumatic`, `signal`, `network` at line 1 column 75"),
    ('{"ports":[{"name":"p","target":"t","target_kind":"io_node","medium":3,"role":"load","required":false}]}',
     "expected value at line 1 column 69"),
    ('{"ports":[{"name":"p","target":"t","target_kind":"io_node","medium":null,"role":"load","required":false}]}',
     "expected value at line 1 column 69"),
    ('{"ports":[["p","t","io_node","signal","input"]]}',
     "invalid length 5, expected struct Port with 10 elements at line 1 column 46"),
    ('{"links":[["a","b"]]}', "invalid length 2, expected struct Connection with 5 elements at line 1 column 19"),
    ('{"ports":[["p","t","io_node","signal","input",false,{},["x","input"]]]}',
     "invalid length 2, expected struct IoRef with 4 elements at line 1 column 68"),
    ('{"ports":[["p","t","io_node","signal","input",false,{"foo":1}]]}',
     "unknown field `foo`, expected one of `voltage_v`, `voltage_min_v`, `voltage_max_v`, `current_a`, "
     "`capacity_a`, `pressure_bar`, `pressure_min_bar`, `pressure_max_bar`, `flow_l_min`, `capacity_l_min`, "
     "`flow_reference`, `protocol`, `signal_type`, `logic` at line 1 column 58"),
    ('{"ports":[["p","t","io_node","signal","input",false,{},{"point":"x","direction":"in","node":"n"}]]}',
     "unknown variant `in`, expected `input` or `output` at line 1 column 84"),
    ('{"ports":[["p","t","Robot","signal","input",false]]}',
     "unknown variant `Robot`, expected one of `robot`, `obstacle`, `group`, `sensor`, `device`, `camera`, `lidar`, "
     "`io_node`, `tool` at line 1 column 26"),
    ('{"ports":[]} x', "trailing characters at line 1 column 14"),
    ("3", "invalid type: integer `3`, expected struct ConnectionPlan at line 1 column 1"),
    ('{"ports":{}}', "invalid type: map, expected a sequence at line 1 column 9"),
]

VALIDATION_REFUSALS = [
    ([port(), port()], [], 'invalid or duplicate connection port: "p"'),
    ([port(name=""), ], [], 'invalid or duplicate connection port: ""'),
    ([port(name="q", target=" \u2003")], [], 'invalid or duplicate connection port: "q"'),
    ([port(medium="pneumatic", role="input", specs={"current_a": -1})], [], "p: role does not match the port medium"),
    ([port(medium="power", role="supply", specs={"voltage_v": -24})], [],
     "p: specifications must be finite and nonnegative"),
    ([port(medium="power", role="supply", specs={"signal_type": "foo"})], [], "p: unknown signal_type"),
    ([port(medium="power", role="supply", specs={"signal_type": "word"})], [],
     "p: signal_type is not a property of this medium"),
    ([port(specs={"logic": "PNP"})], [], "p: logic must be pnp or npn"),
    ([port(medium="pneumatic", role="supply", specs={"current_a": 1})], [],
     "p: consumption belongs to loads, capacity to supplies"),
    ([port(medium="power", role="load", specs={"protocol": "x", "flow_reference": "y"})], [],
     "p: flow_reference is not a property of this medium"),
    ([port(medium="pneumatic", role="load", specs={"flow_reference": " "})], [], "p: flow_reference must be nonempty"),
    ([port(medium="network", role="peer", specs={"protocol": ""})], [], "p: protocol must be nonempty"),
    ([port(specs={"voltage_min_v": 24, "voltage_max_v": 12})], [], "p: minimum exceeds maximum"),
    ([port(target_kind="device", io={"point": "x", "direction": "input", "node": "n"})], [],
     "p: io references belong to signal ports on I/O nodes"),
    ([port(io={"point": "x", "direction": "input", "node": " "})], [], "p: io point and node must be nonempty"),
    ([port(name="a")], [{"name": "a", "source": "a", "target": "b"}, {"name": "a", "source": "a", "target": "b"}],
     'invalid or duplicate connection: "a"'),
]

ACCEPTED = [
    [port(name="a"), port(name="a ")],
    [port(medium="power", role="supply", specs={"voltage_v": -0.0})],
    [port(specs={"voltage_min_v": 24, "voltage_max_v": 24})],
    [port(specs={"voltage_min_v": 24})],
    [port(medium={"power": None}, role="load", specs={"current_a": 2})],
]


def test_the_plan_reader_refuses_with_the_text_and_position_and_the_old_plan_stays():
    scene = zv.Scene()
    scene._set_connection_plan_json(plan_text(port(name="kept")))
    kept = scene._connection_plan_json()
    for text, message in READ_REFUSALS:
        with pytest.raises(ValueError) as e:
            scene._set_connection_plan_json(text)
        assert str(e.value) == "connection plan: " + message, text
        assert scene._connection_plan_json() == kept
    for ports, links, message in VALIDATION_REFUSALS:
        with pytest.raises(ValueError) as e:
            scene._set_connection_plan_json(plan_text(*ports, links=links))
        assert str(e.value) == message
        assert scene._connection_plan_json() == kept
    # The name is shown as a JSON string would write it.
    with pytest.raises(ValueError, match=r'^invalid or duplicate connection port: "a\\"b\\\\\\n"$'):
        scene._set_connection_plan_json(plan_text(port(name='a"b\\\n'), port(name='a"b\\\n')))
    for ports in ACCEPTED:
        scene._set_connection_plan_json(plan_text(*ports))


def test_the_plan_is_written_whole_and_reads_back():
    scene = zv.Scene()
    scene._set_connection_plan_json("{}")
    assert scene._connection_plan_json() == '{"ports":[],"links":[]}'
    scene._set_connection_plan_json(plan_text(port(medium="power", role="load", specs={"voltage_v": 24}, io=None),
                                              links=[{"name": "l", "source": "p", "target": "nowhere"}]))
    written = scene._connection_plan_json()
    plan = json.loads(written)
    assert list(plan["ports"][0]) == ["name", "target", "target_kind", "medium", "role", "required", "specs", "io",
                                      "terminal", "reference"]
    assert len(plan["ports"][0]["specs"]) == 14 and '"voltage_v":24.0,' in written
    assert plan["links"][0] == {"name": "l", "source": "p", "target": "nowhere", "cable": None, "reference": None}
    zv.connections.restore(scene, plan)
    assert scene._connection_plan_json() == written


# ---- the project schema -------------------------------------------------------------

PLAN_DEFS = ["ConnectionPlan", "Port", "Connection", "Specs", "IoRef", "Medium", "Role"]
PART_DEFS = ["PartEntry", "Part", "PartTargetKind", "CatalogRef", "PartAttr"]


def test_the_schema_describes_pinnings_and_the_plan():
    schema = json.loads(zv.project_schema())
    jsonschema.Draft202012Validator.check_schema(schema)
    defs = schema["$defs"]
    golden = json.loads((FIXTURES / "parts_and_plan_schema.json").read_text(encoding="utf-8"))
    assert {name: defs[name] for name in PART_DEFS + PLAN_DEFS} == golden
    assert "default" not in schema["properties"]["parts"] and "default" not in schema["properties"]["connection_plan"]
    assert schema["properties"]["parts"]["items"] == {"$ref": "#/$defs/PartEntry"}
    # One definition each, reached by reference from both users.
    text = zv.project_schema()
    assert text.count('"$ref": "#/$defs/PartTargetKind"') == 2

    validator = jsonschema.Draft202012Validator(schema)
    scene = zv.Scene()
    scene.add_box("b", [1, 1, 1], [0, 0, 0])
    scene.add_io_node("plc")
    scene.set_part("b", model="m", mass=2)
    scene._set_connection_plan_json(plan_text(port()))
    doc = json.loads(scene._project_json())
    assert not list(validator.iter_errors(doc))

    def fails(change):
        d = json.loads(json.dumps(doc))
        change(d)
        return bool(list(validator.iter_errors(d)))

    assert fails(lambda d: d["connection_plan"]["ports"][0].update(extra=1))
    assert not fails(lambda d: d["parts"][0]["part"].update(unknown=1))
    assert fails(lambda d: d["parts"][0]["part"].update(qty=-1))
    # A power port with role input passes the schema; validation refuses it.
    bad = lambda d: d["connection_plan"]["ports"][0].update(medium="power")  # noqa: E731
    assert not fails(bad)
    with pytest.raises(ValueError, match="^p: role does not match the port medium$"):
        scene._set_connection_plan_json(json.dumps({"ports": [port(medium="power")]}))


# ---- a cell saved, loaded in a fresh process and saved again --------------------------

def pinned_cell(meshes: bool = False) -> zv.Scene:
    """pybullet's iiwa with a two-tool stack, a fence group, a camera and a
    PLC, pinned, and a plan over every medium. Without `meshes` the arm's
    mesh elements are taken out, so the project is plain JSON text."""
    path = PB / "kuka_iiwa" / "model.urdf"
    iiwa = zv.Robot.from_urdf(path.as_posix()) if meshes else zv.Robot.from_urdf_string(
        re.sub(r"<(visual|collision)>.*?</\1>", "", path.read_text(), flags=re.S))
    tool = zv.Robot.from_urdf_string(
        '<robot name="t"><link name="a"><collision><geometry><box size="0.05 0.05 0.05"/></geometry></collision>'
        '</link></robot>')
    stacked = iiwa.attach_tool(tool, flange="lbr_iiwa_link_7", prefix="t1_").attach_tool(
        tool, flange="t1_a", prefix="t2_")
    scene = zv.Scene(stacked, name="r")
    for i in range(3):
        scene.add_box(f"fence/panel{i}", [1.0, 0.05, 1.0], [2.0, i - 1.0, 0.5])
    scene.add_camera("eye", position=(1, 1, 2), look_at=(0, 0, 0))
    scene.add_io_node("plc", kind="plc")
    scene.set_part("r/tool", kind="tool", manufacturer="Acme", model="G-1", description='quote " and \\')
    scene.set_part("r/tool2", kind="tool", model="G-2", attributes={"mass_kg": 0.4})
    scene.set_part("fence", kind="group", qty=12, category="structure.fence", mass_kg=45, finish="RAL 7035")
    scene.set_part("r/controller", kind="io_node", manufacturer="KUKA", model="KR C4", catalog="kuka/krc4@v2")
    scene.set_part("eye", kind="camera", catalog="cam-1", attributes={
        "class": 1, "model": "m", "a-b": "x\ny", "line\u2028sep": 2.5, "1st": "one"})
    scene.set_part("plc", kind="io_node", model="S7-1500", qty=2)
    plan = {"ports": [
        port(name="mains", target="fence", target_kind="group", medium="power", role="supply",
             specs={"voltage_v": 400, "capacity_a": 32}),
        port(name="robot power", target="r", target_kind="robot", medium="power", role="load", required=True,
             specs={"voltage_v": 400, "current_a": 16}),
        port(name="air", target="fence", target_kind="group", medium="pneumatic", role="supply",
             specs={"pressure_bar": 6, "capacity_l_min": 500, "flow_reference": "ANR"}),
        port(name="gripper air", target="r/tool", target_kind="tool", medium="pneumatic", role="load",
             specs={"pressure_min_bar": 4, "pressure_max_bar": 8, "flow_l_min": 40, "flow_reference": "ANR"}),
        port(name="part present", target="plc", target_kind="io_node", medium="signal", role="input",
             specs={"signal_type": "digital", "logic": "pnp", "voltage_v": 24},
             io={"point": "part_present", "direction": "input", "node": "plc", "aspect": "done"},
             terminal="X1:3", reference="E-12"),
        port(name="camera net", target="eye", target_kind="camera", medium="network", role="peer",
             specs={"protocol": "GigE Vision"}),
    ], "links": [
        {"name": "W1", "source": "mains", "target": "robot power", "cable": "5G4", "reference": "sheet 3"},
        {"name": "P1", "source": "air", "target": "gripper air", "cable": "PU 8x6"},
        {"name": "N1", "source": "camera net", "target": "plc"},
    ]}
    zv.connections.restore(scene, plan)
    return scene


def run_python(code: str, *args: str) -> str:
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


RESAVE = """
import sys, zorvane as zv
scene = zv.Scene.load_project(sys.argv[1])
scene.save_project(sys.argv[2])
"""


@pytest.mark.parametrize("suffix", [".json", ".zip"])
def test_a_pinned_cell_survives_a_save_and_a_load_in_a_fresh_process(tmp_path, suffix):
    scene = pinned_cell(meshes=suffix == ".zip")
    first, second = tmp_path / f"a{suffix}", tmp_path / f"b{suffix}"
    scene.save_project(first.as_posix())
    run_python(RESAVE, first.as_posix(), second.as_posix())
    if suffix == ".json":
        assert json.loads(first.read_text()) == json.loads(second.read_text())
        doc = json.loads(first.read_text())
        assert [p["target"] for p in doc["parts"]] == ["r/tool", "r/tool2", "fence", "r/controller", "eye", "plc"]
        assert doc["parts"][2]["part"] == {"category": "structure.fence", "qty": 12,
                                           "attributes": {"finish": "RAL 7035", "mass_kg": 45.0}}
        third = tmp_path / "c.json"
        run_python(RESAVE, second.as_posix(), third.as_posix())
        assert third.read_bytes() == second.read_bytes()
    loaded = zv.Scene.load_project(second.as_posix())
    assert loaded.parts() == scene.parts()
    assert loaded._connection_plan_json() == scene._connection_plan_json()


REBUILD = """
import json, sys
source = open(sys.argv[1], encoding="utf-8").read().replace("zv.studio(scene)", "")
namespace = {}
exec(compile(source, "generated.py", "exec"), namespace)
scene = namespace["scene"]
print(json.dumps([scene.parts(), scene._connection_plan_json()]))
"""


def test_the_generated_script_rebuilds_pinnings_and_plan(tmp_path):
    scene = pinned_cell()
    source = scene.generate_python()
    ast.parse(source)
    assert source.startswith('"""Generated by zorvane studio \u2014 rebuilds the saved project."""\n\nimport json\n')
    assert '\nscene.set_part("fence", kind="group", category="structure.fence", qty=12, finish="RAL 7035", ' \
           'mass_kg=45)\n' in source
    # Keys that are keywords, parameters, not identifiers: one dict.
    assert 'scene.set_part("eye", kind="camera", catalog="cam-1", attributes={"1st": "one", "a-b": "x\\ny", ' \
           '"class": 1, "line\\u2028sep": 2.5, "model": "m"})\n' in source
    assert '\nzv.connections.restore(scene, json.loads("{\\"ports\\":[{\\"name\\":\\"mains\\"' in source
    script = tmp_path / "cell.py"
    script.write_text(source, encoding="utf-8")
    parts, plan = json.loads(run_python(REBUILD, script.as_posix()))
    assert parts == scene.parts()
    assert plan == scene._connection_plan_json()


def test_hostile_names_and_keys_come_back_unchanged(tmp_path):
    scene = zv.Scene()
    names = ['qu"ote', "back\\slash", "new\nline", "sep\u2028arator"]
    for name in names:
        scene.add_box(name, [1, 1, 1], [0, 0, 0])
        scene.set_part(name, kind="obstacle", model=name, attributes={name: name, "class": 1.5, "model-x": "-"})
    assert 'import json' not in scene.generate_python()
    script = tmp_path / "cell.py"
    script.write_text(scene.generate_python(), encoding="utf-8")
    parts, _ = json.loads(run_python(REBUILD, script.as_posix()))
    assert parts == scene.parts()
    assert [p["target"] for p in parts] == names


# ---- pinnings that must not make a project unloadable -------------------------------

def test_a_non_finite_attribute_is_refused_wherever_it_comes_from():
    scene = zv.Scene()
    scene.add_box("b", [1, 1, 1], [0, 0, 0])
    for bad in (float("nan"), float("inf"), -float("inf")):
        with pytest.raises(ValueError, match="^part `b`: attribute `mass_kg` must be a finite number$"):
            scene.set_part("b", mass_kg=bad)
    assert scene.parts() == []
    # A camera whose catalog pinning is refused stays added, unpinned.
    with pytest.raises(ValueError, match="^part `eye`: attribute `w` must be a finite number$"):
        scene.add_camera("eye", position=(0, 0, 1), look_at=(0, 0, 0))
        scene.set_part("eye", w=float("nan"))
    assert "eye" in [c["name"] for c in json.loads(scene._project_json())["cameras"]]
    assert scene.parts() == []


def test_a_controller_pinning_goes_when_a_gait_takes_the_controller_row(tmp_path):
    scene = zv.Scene(zv.Robot.from_urdf((PB / "a1" / "a1.urdf").as_posix()), name="r1")
    scene.add_vehicle("kennel", [], [[4, 0], [5.0, 0]], {"home": 0, "far": 1}, drive="holonomic")
    scene.add_io_node("plc")
    scene.set_part("r1/controller", kind="io_node", model="C")
    scene.set_part("plc", kind="io_node", model="P")
    legs = {leg: (f"{leg}_toe", "point") for leg in ("FR", "FL", "RR", "RL")}
    stance = {f"{leg}_{j}": v for leg in legs for j, v in (("hip_joint", 0.0), ("upper_joint", 0.8),
                                                            ("lower_joint", -1.6))}
    scene.mount_robot("kennel", robot="r1", gait=zv.Gait(legs=legs, stance=stance, period=0.4, lift=0.05))
    assert [p["target"] for p in scene.parts()] == ["plc"]
    path = tmp_path / "walker.json"
    scene.save_project(path.as_posix())
    assert [p["target"] for p in zv.Scene.load_project(path.as_posix()).parts()] == ["plc"]


def test_project_text_refuses_deep_nesting_and_lone_surrogates(tmp_path):
    scene = zv.Scene()
    scene.add_box("b", [1, 1, 1], [0, 0, 0])
    scene.set_part("b", model="m")
    doc = json.loads(scene._project_json())
    path = tmp_path / "p.json"
    for value, start in (("[" * 100000 + "]" * 100000, "invalid project JSON: recursion limit exceeded"),
                         ('"\\ud800"', "invalid project JSON: lone leading surrogate in hex escape")):
        text = json.dumps(doc, indent=2).replace('"model": "m"', '"model": "m", "attributes": {"x": ' + value + "}")
        path.write_text(text)
        with pytest.raises(ValueError) as e:
            zv.Scene.load_project(path.as_posix())
        assert str(e.value).startswith(f"{path}: invalid project JSON: ") and " at line " in str(e.value)


def test_studio_frames_nesting_deep_or_holding_a_lone_surrogate_are_refused_and_the_server_goes_on(tmp_path):
    scene = zv.Scene()
    with studio_client(scene, tmp_path) as client:
        client.until("state")
        client.send('{"type":"add_obstacle","junk":' + "[" * 100000 + "]" * 100000 + "}")
        client.send('{"type":"remove_obstacle","name":"\\ud800"}')
        scene.add_box("after", [1, 1, 1], [0, 0, 0])
        client.next("obstacles")
    assert scene.obstacle_names == ["after"]
