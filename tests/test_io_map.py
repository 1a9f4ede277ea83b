"""Wiring a cell from Python, as a control engineer does: controller boxes
with their channels, bindings and declarations on a cell of two pybullet
arms, read back exactly as the project file keeps them (a hand-written
golden file, Python's json for the key order, jsonschema against the
project schema's own definitions); every refusal with its exact text,
changing nothing; and the records' readers on both paths through the
record test tool."""

from __future__ import annotations

import json
import pathlib

import pytest
from _build_tools import find_tool
from _two_arms import IIWA, two_arms

import zorvane as zv

GOLDEN = pathlib.Path(__file__).parent / "fixtures" / "io_map_two_arms.json"
CLI = find_tool("zorvane_scene", "wire_json_cli")


def two_arm_cell() -> zv.Scene:
    scene = two_arms()
    scene.add_io_node("PLC1", channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0"), programs=["line"],
                      model="CPU 1512SP")
    scene.add_io_node("RIO1", kind="remote_io", uplink=("PLC1", "PROFINET"), channels=zv.io.di8(base="%IX10.6"),
                      place="cabinet")
    scene.add_io_node("rc_iiwa", kind="robot_controller", robots=["iiwa"], channels=zv.io.ur_standard())
    scene.add_io_node("rc_xarm", kind="robot_controller", robots=["xarm"], channels=zv.io.ur_standard(),
                      programs=["xarm_main"])
    scene.add_io_node("safety_plc", kind="safety_plc", uplink="PLC1",
                      channels=[{"id": "SDI0", "kind": "SafeDI", "voltage": 24, "logic": "PNP"},
                                {"id": "SDI1", "kind": "safedi", "electrical": {"voltage": 24.0}, "port": None}])
    scene.bind_input("part_seen", "RIO1", "DI0", tag="B1", field="-B1", contact="NO", voltage=24, logic="pnp")
    scene.bind_input("iiwa.start", "rc_iiwa", "DI0")
    scene.bind_output("iiwa.done", "rc_iiwa", "DO0", invert=True, note="low while busy")
    scene.bind_input("estop_a", "safety_plc", "SDI0", safety=True, contact="nc")
    scene.bind_input("estop_b", "safety_plc", "SDI1", safety=True, contact="nc")
    scene.declare_io("estop_a", role="input", kind="safe_di", safety=True, pair="estop_b")
    scene.declare_io("estop_b", role="INPUT", kind="SAFE_DI", safety=True, pair="estop_a", note="second channel")
    return scene


@pytest.fixture(scope="module")
def cell() -> zv.Scene:
    return two_arm_cell()


def test_the_cell_reads_back_as_the_golden_file(cell):
    m = cell.io_map()
    assert m.to_json() == GOLDEN.read_text(encoding="utf-8")
    assert repr(m) == "IoMap(5 nodes, 5 bindings, 2 decls)"
    assert m.nodes == ["PLC1", "RIO1", "rc_iiwa", "rc_xarm", "safety_plc"]
    assert m.decls == ["estop_a", "estop_b"]
    assert m.bindings == [("part_seen", "input", "RIO1", "DI0"), ("iiwa.start", "input", "rc_iiwa", "DI0"),
                          ("iiwa.done", "output", "rc_iiwa", "DO0"), ("estop_a", "input", "safety_plc", "SDI0"),
                          ("estop_b", "input", "safety_plc", "SDI1")]


def test_key_order_is_the_tables_order(cell):
    doc = json.loads(cell.io_map().to_json(), object_pairs_hook=lambda pairs: pairs)
    top = dict(doc)
    assert [k for k, _ in doc] == ["nodes", "bindings", "decls"]
    nodes = [dict(n) for n in top["nodes"]]
    assert [k for k, _ in top["nodes"][0]] == ["name", "kind", "programs", "channels", "model"]
    assert [k for k, _ in top["nodes"][1]] == ["name", "kind", "uplink", "channels", "place"]
    assert [k for k, _ in nodes[2]["kind"]] == ["kind", "robots"]
    assert [k for k, _ in nodes[4]["channels"][0]] == ["id", "kind", "electrical"]
    assert [k for k, _ in dict(nodes[4]["channels"][0])["electrical"]] == ["voltage", "logic"]
    binding = top["bindings"][0]
    assert [k for k, _ in binding] == ["point", "node", "channel", "tag", "field", "contact", "device"]
    assert [k for k, _ in dict(binding)["point"]] == ["name", "direction"]
    assert [k for k, _ in top["bindings"][2]] == ["point", "node", "channel", "invert", "note"]
    assert [k for k, _ in top["decls"][1]] == ["name", "role", "kind", "safety", "pair", "note"]


def test_jsonschema_takes_the_map_and_refuses_a_bare_node_kind(cell):
    jsonschema = pytest.importorskip("jsonschema")
    schema = json.loads(zv.project_schema())
    root = {"$schema": schema["$schema"], "$defs": schema["$defs"], "$ref": "#/$defs/IoMap"}
    validator = jsonschema.Draft202012Validator(root)
    doc = json.loads(cell.io_map().to_json())
    validator.validate(doc)
    doc["nodes"][0]["kind"] = "plc"
    assert not validator.is_valid(doc)
    assert schema["properties"]["io"]["default"] == {}
    defs = schema["$defs"]
    assert defs["IoChannel"]["properties"]["port"]["description"] == (
        "The vendor's standard-I/O number, when the channel is one \u2014 what\n"
        "the URScript lowering writes (`set_standard_digital_out(port, \u2026)`).")
    assert defs["IoChannel"]["properties"]["address"]["description"] == (
        "PLC address as the controller spells it (`\"%IX0.2\"`, `\"X02\"`) \u2014\n"
        "a string; dialects live in the Python templates.")
    assert defs["Electrical"]["properties"]["logic"]["description"] == (
        "The sensor output type a channel accepts / a device provides. Not\n"
        "\"sink\"/\"source\": those words swap meaning between vendors.")
    assert defs["IoNode"]["properties"]["programs"]["description"] == (
        "Sequences this node executes (`Plc` / `RobotController` only).\n"
        "Programs listed nowhere are placed implicitly (one robot driven \u2192\n"
        "that robot's controller, none or several \u2192 `<cell>`).")
    assert [a.get("description") for a in defs["IoNodeKind"]["oneOf"]] == [
        None, None, None, "A robot controller, possibly driving several arms (a two-arm\nstation on one cabinet).",
        "Anything else \u2014 documentation only, cannot host programs or take\nbindings."]
    assert defs["ChannelKind"]["enum"] == ["di", "do", "ai", "ao", "safe_di", "safe_do", "word"]
    assert [a["const"] for a in defs["Aspect"]["oneOf"]] == [
        "index", "dispatch", "station", "position", "speed", "start", "done", "program"]
    assert defs["IoDecl"]["required"] == ["name"]
    assert defs["IoBinding"]["required"] == ["point", "node", "channel"]


def test_the_project_keeps_the_map(cell, tmp_path):
    path = tmp_path / "cell.zorvane"
    cell.save_project(str(path))
    doc = json.loads(cell._project_json())
    assert doc["io"] == json.loads(cell.io_map().to_json())
    again = zv.Scene.load_project(str(path))
    assert again.io_map().to_json() == cell.io_map().to_json()


def test_an_empty_map_is_an_empty_object():
    scene = zv.Scene()
    assert scene.io_map().to_json() == "{}"
    assert repr(scene.io_map()) == "IoMap(0 nodes, 0 bindings, 0 decls)"
    assert json.loads(scene._project_json())["io"] == {}


# ---- refusals ------------------------------------------------------------------

REFUSALS = [
    # (method, args, kwargs, exception, message)
    ("add_io_node", ("N",), {"channels": [3]}, ValueError,
     "channels= is a list of dicts (see zv.io.di8 / zv.io.ur_standard)"),
    ("add_io_node", ("N",), {"channels": [{"kind": "di"}]}, ValueError, 'channel dict needs an "id"'),
    ("add_io_node", ("N",), {"channels": [{"id": "DI2"}]}, ValueError, 'channel "DI2" needs a "kind"'),
    ("add_io_node", ("N",), {"channels": [{"id": 'a"b', "kind": "dx"}]}, ValueError,
     'channel "a\\"b": unknown kind "dx" (di, do, ai, ao, safe_di, safe_do, word)'),
    ("add_io_node", ("N",), {"channels": [{"id": "A", "kind": "di", "electrical": {"logic": "sink"}}]}, ValueError,
     'channel "A": unknown logic "sink" (pnp, npn)'),
    ("add_io_node", ("N",), {"channels": [{"id": "A", "kind": "di", "logic": "x"}]}, ValueError,
     'channel "A": unknown logic "x" (pnp, npn)'),
    ("add_io_node", ("N", "PLC"), {}, ValueError,
     'unknown I/O node kind "PLC" (plc, safety_plc, remote_io, robot_controller, other)'),
    ("add_io_node", ("N", "robot_controller"), {}, ValueError,
     "a robot_controller node needs robots=[...] \u2014 the arms it drives"),
    ("add_io_node", ("N", "robot_controller"), {"robots": []}, ValueError,
     "a robot_controller node needs robots=[...] \u2014 the arms it drives"),
    ("add_io_node", ("N",), {"robots": ["iiwa"]}, ValueError, 'robots= only applies to kind="robot_controller"'),
    ("add_io_node", ("N",), {"uplink": ("PLC1",)}, ValueError, "uplink= is a node name or a (node, bus) pair"),
    ("add_io_node", ("N",), {"uplink": ["PLC1", "bus"]}, ValueError, "uplink= is a node name or a (node, bus) pair"),
    ("add_io_node", ("N",), {"uplink": 3}, ValueError, "uplink= is a node name or a (node, bus) pair"),
    ("add_io_node", ("N",), {"robots": "iiwa"}, TypeError, "argument 'robots': Can't extract `str` to `Vec`"),
    ("add_io_node", ("N",), {"programs": "line"}, TypeError, "argument 'programs': Can't extract `str` to `Vec`"),
    ("add_io_node", ("N",), {"channels": "DI0"}, TypeError, "argument 'channels': Can't extract `str` to `Vec`"),
    ("add_io_node", ("",), {}, ValueError, "an I/O node needs a name"),
    ("add_io_node", ("N", "robot_controller"), {"robots": ["iiwa", "ur5"]}, ValueError, "unknown robot `ur5`"),
    ("add_io_node", ("N",), {"uplink": "N"}, ValueError, "node `N` cannot uplink to itself"),
    ("add_io_node", ("N",), {"uplink": "plc1"}, ValueError, "unknown I/O node `plc1`"),
    ("add_io_node", ("N",), {"channels": [{"id": "A", "kind": "di"}, {"id": "A", "kind": "do"}]}, ValueError,
     "node `N` lists channel `A` twice"),
    ("add_io_node", ("N",), {"channels": [{"id": "A", "kind": "ai", "voltage": float("nan")}]}, ValueError,
     "voltage must be a finite number, got NaN"),
    ("remove_io_node", ("plc1",), {}, ValueError, "unknown I/O node `plc1`"),
    ("bind_input", ("a", "PLC1", "DI0"), {"contact": "open"}, ValueError, 'unknown contact "open" (no, nc)'),
    ("bind_output", ("a", "PLC1", "DO0"), {"logic": "sink"}, ValueError, 'unknown logic "sink" (pnp, npn)'),
    ("bind_input", ("a", "plc1", "DI0"), {}, ValueError, "unknown I/O node `plc1`"),
    ("bind_input", ("a", "PLC1", "DI9"), {}, ValueError, "unknown channel `DI9` on I/O node `PLC1`"),
    ("bind_input", ("a", "PLC1", "DI0"), {"voltage": float("inf")}, ValueError,
     "voltage must be a finite number, got inf"),
    ("bind_input", ("a", "PLC1", "DI0"), {"invert": 1}, TypeError, None),
    ("unbind_input", ("iiwa.done",), {}, ValueError, "no binding for `iiwa.done`"),
    ("unbind_output", ("part_seen",), {}, ValueError, "no binding for `part_seen`"),
    ("declare_io", ("x",), {"role": "relay"}, ValueError, 'unknown role "relay" (input, output, internal, exclude)'),
    ("declare_io", ("x",), {"kind": "bit"}, ValueError,
     'unknown channel kind "bit" (di, do, ai, ao, safe_di, safe_do, word)'),
    ("undeclare_io", ("Estop_a",), {}, ValueError, "no I/O declaration for `Estop_a`"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,message", REFUSALS,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_refusals_carry_their_texts_and_change_nothing(cell, method, args, kwargs, exc, message):
    before = cell.io_map().to_json()
    with pytest.raises(exc) as err:
        getattr(cell, method)(*args, **kwargs)
    if message is not None:
        assert str(err.value) == message
    assert cell.io_map().to_json() == before


def test_conversion_errors_inside_a_channel_are_the_interpreters():
    scene = zv.Scene()
    with pytest.raises(OverflowError):
        scene.add_io_node("N", channels=[{"id": "A", "kind": "di", "port": -1}])
    with pytest.raises(TypeError):
        scene.add_io_node("N", channels=[{"id": 7, "kind": "di"}])
    # The second channel fails: not even the first is stored.
    with pytest.raises(ValueError):
        scene.add_io_node("N", channels=[{"id": "A", "kind": "di"}, {"id": "B", "kind": "?"}])
    assert scene.io_map().nodes == []


# ---- what each method stores -------------------------------------------------------

def test_nodes_as_the_arguments_make_them():
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_io_node("A")
    scene.add_io_node("B", kind="other")
    scene.add_io_node("C", kind="other", label="", robots=[])
    scene.add_io_node("D", kind="plc", robots=[], uplink="A", label="ignored",
                      channels=[{"id": "X", "kind": "Word", "electrical": {"voltage": 24}, "voltage": 12},
                                {"id": "Y", "kind": "ao", "electrical": "24 V", "logic": "NPN"},
                                {"id": "Z", "kind": "do", "port": None, "extra": 1}])
    scene.add_io_node("A", kind="safety_plc")  # replaced where it stands
    doc = json.loads(scene.io_map().to_json())
    assert [n["name"] for n in doc["nodes"]] == ["A", "B", "C", "D"]
    assert doc["nodes"][0] == {"name": "A", "kind": {"kind": "safety_plc"}}
    assert doc["nodes"][1]["kind"] == {"kind": "other", "label": "other"}
    assert doc["nodes"][2]["kind"] == {"kind": "other", "label": ""}
    assert doc["nodes"][3] == {
        "name": "D", "kind": {"kind": "plc"}, "uplink": {"parent": "A"},
        "channels": [{"id": "X", "kind": "word", "electrical": {"voltage": 12.0}},
                     {"id": "Y", "kind": "ao", "electrical": {"logic": "npn"}},
                     {"id": "Z", "kind": "do"}]}


def test_bindings_unbinding_and_declarations():
    scene = zv.Scene()
    scene.add_io_node("P1", channels=zv.io.di8() + zv.io.do8())
    scene.add_io_node("P2", channels=zv.io.di8())
    scene.bind_input("far.done", "P1", "DI0")
    scene.bind_output("far.done", "P1", "DO0", logic="npn")
    scene.bind_input("far.done", "P2", "DI1")
    scene.bind_input("far.done", "P1", "DI2", voltage=24)  # same point and node: replaced in place
    doc = json.loads(scene.io_map().to_json())
    assert doc["bindings"] == [
        {"point": {"name": "far", "aspect": "done", "direction": "input"}, "node": "P1", "channel": "DI2",
         "device": {"voltage": 24.0}},
        {"point": {"name": "far", "aspect": "done", "direction": "output"}, "node": "P1", "channel": "DO0",
         "device": {"logic": "npn"}},
        {"point": {"name": "far", "aspect": "done", "direction": "input"}, "node": "P2", "channel": "DI1"}]
    assert scene.unbind_output("far.done") == 1
    assert scene.unbind_input("far.done", node="P2") == 1
    scene.bind_input("far.done", "P2", "DI1")
    assert scene.unbind_input("far.done") == 2
    with pytest.raises(ValueError, match="^no binding for `far.done`$"):
        scene.unbind_input("far.done")

    scene.declare_io("lamp", role="OUTPUT", kind="DO")
    scene.declare_io("x")
    scene.declare_io("lamp", kind="safedo", safety=True)
    doc = json.loads(scene.io_map().to_json())
    assert doc["decls"] == [{"name": "lamp", "kind": "safe_do", "safety": True}, {"name": "x"}]
    scene.undeclare_io("lamp")
    assert scene.io_map().decls == ["x"]
    # A copy: later edits do not reach it.
    copy = scene.io_map()
    scene.remove_io_node("P1")
    assert copy.nodes == ["P1", "P2"] and scene.io_map().nodes == ["P2"]


def test_channel_templates():
    assert zv.io.di8(base="%IX0.6")[:3] == [{"id": "DI0", "kind": "di", "address": "%IX0.6"},
                                          {"id": "DI1", "kind": "di", "address": "%IX0.7"},
                                          {"id": "DI2", "kind": "di", "address": "%IX1.0"}]
    assert zv.io.do8()[7] == {"id": "DO7", "kind": "do"}
    ur = zv.io.ur_standard()
    assert [c["id"] for c in ur] == [f"DI{i}" for i in range(8)] + [f"DO{i}" for i in range(8)]
    assert [c["port"] for c in ur] == list(range(8)) * 2


# ---- the records' readers through the record test tool -------------------------------

@pytest.mark.skipif(CLI is None, reason="wire_json_cli not built")
@pytest.mark.parametrize("type_name,doc,text,tree", [
    ("IoNode", '{"name":"a","kind":"plc"}',
     'invalid type: string "plc", expected internally tagged enum IoNodeKind', None),
    ("IoNodeKind", '{"kind":5}', "invalid type: integer `5`, expected variant identifier",
     "invalid value: integer `5`, expected variant index 0 <= i < 5"),
    ("IoChannel", '["DI2"]', "invalid length 1, expected struct IoChannel with 5 elements", None),
    ("IoChannel", '{"id":"c","kind":{"safe_do":1}}', "invalid type: integer `1`, expected unit", None),
    ("IoChannel", '{"id":"c","kind":"di","port":3.0}', "invalid type: floating point `3.0`, expected u32", None),
    ("IoChannel", '{"id":"c","kind":"di","port":-1}', "invalid value: integer `-1`, expected u32", None),
    ("IoBinding", '{"point":{"name":"a","direction":"input"}}', "missing field `node`", None),
    ("IoPointId", '{"aspect":"done"}', "missing field `name`", None),
    ("IoDecl", "[]", "invalid length 0, expected struct IoDecl with 6 elements", None),
])
def test_readers_on_both_paths(type_name, doc, text, tree):
    import subprocess

    def read(path):
        out = subprocess.run([CLI, "write", type_name, "compact", path], input=doc, capture_output=True, text=True)
        return out.stdout

    assert read("text").startswith("error: " + text + " at line 1 column ")
    expected_tree = text if tree is None else tree
    assert read("tree") == "error: " + expected_tree


def test_large_maps_load_in_linear_time_and_an_uplink_cycle_is_refused(tmp_path):
    # One node of 100,000 channels and a chain of 100,000 uplinks: checked
    # through hashed sets and a name index, this loads at once (comparing
    # every pair took minutes).
    n = 100_000
    wide = {"name": "wide", "kind": {"kind": "plc"}, "channels": [{"id": f"C{i}", "kind": "di"} for i in range(n)]}
    chain = [{"name": f"N{i}", "kind": {"kind": "remote_io"}, "uplink": {"parent": f"N{i - 1}" if i else "wide"}}
             for i in range(n)]
    document = json.loads(zv.Scene()._project_json())
    document["io"] = {"nodes": [wide, *chain]}
    path = tmp_path / "big.zorvane"
    path.write_text(json.dumps(document))
    loaded = zv.Scene.load_project(str(path))
    assert len(json.loads(loaded.io_map().to_json())["nodes"]) == n + 1
    # Two nodes that uplink to each other, in a document and by an edit.
    document["io"] = {"nodes": [wide, {"name": "A", "kind": {"kind": "remote_io"}, "uplink": {"parent": "B"}},
                                {"name": "B", "kind": {"kind": "remote_io"}, "uplink": {"parent": "A"}}]}
    path.write_text(json.dumps(document))
    with pytest.raises(ValueError) as err:
        zv.Scene.load_project(str(path))
    assert str(err.value).endswith("uplink cycle: `A` → `B` → `A`")
    scene = zv.Scene()
    scene.add_io_node("A", kind="plc")
    scene.add_io_node("B", kind="remote_io", uplink="A")
    with pytest.raises(ValueError) as err:
        scene.add_io_node("A", kind="plc", uplink="B")
    assert str(err.value) == "uplink cycle: `B` → `A` → `B`"
    assert [node["name"] for node in json.loads(scene.io_map().to_json())["nodes"]] == ["A", "B"]
