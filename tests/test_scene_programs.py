"""The cell's programs, internal signals and scenarios authored from
Python: what the scene stores and lists back, the order it keeps, and every
refusal with its exception type and exact text (nothing stored after one)."""

from __future__ import annotations

import json
import sys
import types

import pytest

import zorvane as zv


def wait_for(signal: str, name: str = "cycle") -> str:
    step = {"name": "wait", "actions": [], "transition": {"type": "signal", "name": signal, "value": True}}
    return json.dumps({"name": name, "steps": [step]})


@pytest.fixture
def scene():
    return zv.Scene()


def test_signals_keep_their_declaration_order_and_levels(scene):
    scene.define_signal("go")
    scene.define_signal("part_ready", initial=True)
    scene.define_signal("go", True)  # a new level, same place
    assert scene.signals == [("go", True), ("part_ready", True)]
    scene.remove_signal("go")
    assert scene.signals == [("part_ready", True)]
    with pytest.raises(ValueError, match=r"^unknown signal `go`$"):
        scene.remove_signal("go")
    with pytest.raises(TypeError, match=r"^argument 'initial': "):
        scene.define_signal("x", 1)
    assert scene.signals == [("part_ready", True)]


def test_sequences_are_stored_replaced_and_removed_by_name(scene):
    scene._upsert_sequence_json(wait_for("go"))
    scene._upsert_sequence_json(wait_for("go", "feeder"))
    scene._upsert_sequence_json(wait_for("stop"))  # replaces `cycle` in place
    assert scene.sequence_names == ["cycle", "feeder"]
    scene.remove_sequence("cycle")
    assert scene.sequence_names == ["feeder"]
    with pytest.raises(ValueError, match=r"^unknown sequence `cycle`$"):
        scene.remove_sequence("cycle")
    for bad in ["not json", '{"name": "x"}', wait_for("go") + " trailing"]:
        with pytest.raises(ValueError, match=r"^invalid sequence JSON: "):
            scene._upsert_sequence_json(bad)
    assert scene.sequence_names == ["feeder"]


def test_sequence_hands_the_scene_and_name_to_the_python_builder(scene, monkeypatch):
    calls = []
    module = types.ModuleType("zorvane.seq")
    module.SequenceBuilder = lambda *args: calls.append(args) or "builder"
    monkeypatch.setitem(sys.modules, "zorvane.seq", module)
    assert scene.sequence("cycle") == "builder"
    assert calls == [(scene, "cycle")]
    assert scene.sequence_names == []
    # Errors of the import pass unchanged.
    monkeypatch.setitem(sys.modules, "zorvane.seq", None)
    with pytest.raises(ImportError):
        scene.sequence("cycle")


def test_scenarios_keep_their_authoring_order(scene):
    scene.add_scenario("jam", signals={"go": False}, faults=[{"target": "go", "kind": "stuck", "value": True}])
    scene.add_scenario(
        "moved",
        obstacles={"crate": ([1, 2, 0], [0, 0, 0, 2]), "bin": (0.5, 0, 0)},
        joints={"arm": (0.1, 0.2)},
        faults=[{"target": "plc", "kind": "node_down", "note": "ignored"}, {"target": "door", "kind": "open"}],
    )
    scene.add_scenario("jam")  # replaced where it stood
    assert scene.scenario_names == ["jam", "moved"]
    scene.remove_scenario("jam")
    assert scene.scenario_names == ["moved"]
    with pytest.raises(ValueError, match=r"^unknown scenario `jam`$"):
        scene.remove_scenario("jam")


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"name": "baseline"}, ValueError, "`baseline` is the reserved name of the unmodified scene"),
        ({"faults": [("go", "stuck")]}, ValueError, "faults are zv.io.stuck(name, value) / zv.io.open(name) entries"),
        ({"faults": [{"kind": "open"}]}, ValueError, "a fault needs a `target`"),
        ({"faults": [{"target": "go"}]}, ValueError, "a fault needs a `kind`"),
        ({"faults": [{"target": "go", "kind": "stuck"}]}, ValueError, "a stuck fault needs a `value`"),
        ({"faults": [{"target": "go", "kind": 'Stu"ck'}]}, ValueError,
         'unknown fault kind "Stu\\"ck" (stuck, open, node_down)'),
        ({"faults": [{"target": 3, "kind": "open"}]}, TypeError,
         "argument 'faults': 'int' object cannot be converted to 'str'"),
        ({"faults": [{"target": "go", "kind": "stuck", "value": 1}]}, TypeError,
         "argument 'faults': 'int' object cannot be converted to 'bool'"),
        ({"faults": "go"}, TypeError, "argument 'faults': "),
        ({"signals": [("go", True)]}, TypeError, "argument 'signals': 'list' object cannot be converted to 'dict'"),
        ({"signals": {"go": 1}}, TypeError, "argument 'signals': "),
        ({"obstacles": {"crate": "here"}}, TypeError, "argument 'obstacles': expected a (position, quaternion) pair"),
        ({"obstacles": {"crate": ([0, 0, 0], [0, 0, 1])}}, TypeError, "argument 'obstacles': "),
        ({"joints": {"arm": "0.1"}}, TypeError, "argument 'joints': "),
    ],
)
def test_a_refused_scenario_stores_nothing(scene, kwargs, error, text):
    kwargs = {"name": "rush", **kwargs}
    with pytest.raises(error) as raised:
        scene.add_scenario(**kwargs)
    assert str(raised.value).startswith(text)
    assert scene.scenario_names == []
