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
        ({"obstacles": {"crate": ([0, float("nan"), 0], [0, 0, 0, 1])}}, ValueError,
         'obstacles["crate"] position must be finite, got [0, NaN, 0]'),
        ({"obstacles": {"crate": (0, 0, float("-inf"))}}, ValueError,
         'obstacles["crate"] position must be finite, got [0, 0, -inf]'),
        ({"joints": {"arm": (0.1, float("inf"))}}, ValueError, 'joints["arm"] must be finite, got [0.1, inf]'),
    ],
)
def test_a_refused_scenario_stores_nothing(scene, kwargs, error, text):
    kwargs = {"name": "rush", **kwargs}
    with pytest.raises(error) as raised:
        scene.add_scenario(**kwargs)
    assert str(raised.value).startswith(text)
    assert scene.scenario_names == []


# ---- the program builder ------------------------------------------------------------

def steps_of(scene, name="cycle"):
    """The stored program's step names, arms included, read back from the scene."""
    out = []

    def walk(steps):
        for s in steps:
            out.append(s["name"])
            for arm in s.get("select", []):
                walk(arm["steps"])

    walk(json.loads(zv.seq.SequenceBuilder(scene, name).to_json())["steps"])
    return out


def test_a_builder_continues_the_stored_program(scene):
    first = scene.sequence("cycle")
    first.step("a", transition=zv.seq.elapsed(1.0))
    first.select("route").when(zv.seq.immediately()).step("inner")
    scene._upsert_sequence_json(wait_for("go", "feeder"))
    again = scene.sequence("cycle")  # fetched again: nothing is wiped
    again.step("b")
    assert steps_of(scene) == ["a", "route", "inner", "b"]
    assert json.loads(again.to_json()) == json.loads(scene.sequence("cycle").to_json())
    scene.sequence("feeder").step("then")
    assert steps_of(scene, "feeder") == ["wait", "then"]
    # A program replaced under a builder takes the builder's whole program.
    scene._upsert_sequence_json(wait_for("stop"))
    again.step("c")
    assert steps_of(scene) == ["a", "route", "inner", "b", "c"]


class CountingScene:
    """A scene that counts the program text handed to it."""

    def __init__(self, scene):
        self._scene = scene
        self.sent = 0

    def __getattr__(self, name):
        method = getattr(self._scene, name)

        def counted(*args):
            self.sent += sum(len(a) for a in args if isinstance(a, str))
            return method(*args)
        return counted


def test_each_step_hands_over_only_itself(scene):
    counting = CountingScene(scene)
    builder = zv.seq.SequenceBuilder(counting, "cycle")
    arm = builder.select("route").when(zv.seq.signal("go", True))
    for i in range(300):
        builder.step(f"s{i}", actions=[zv.seq.set_signal("go", True)], transition=zv.seq.elapsed(0.5))
        arm.step(f"a{i}")
    # Resubmitting the program after every step would send ~150 times the
    # program's text; placing each step sends about the program once.
    assert counting.sent < 3 * len(builder.to_json())
    assert len(steps_of(scene)) == 601


def nested(depth):
    condition = zv.seq.immediately()
    for _ in range(depth - 1):
        condition = zv.seq.all_of(condition)
    return condition


@pytest.mark.parametrize(
    "bad, error, text, kept",
    [
        (lambda b: b.step("deep", transition=nested(65)), ValueError, "conditions nest deeper than 64 levels", []),
        (lambda b: b.step("deeper", transition=nested(100_000)), ValueError,
         "conditions nest deeper than 64 levels", []),
        # The branching step stays; the arm refused is not added to it.
        (lambda b: b.select("s").when(nested(65)), ValueError, "conditions nest deeper than 64 levels", ["s"]),
        (lambda b: b.step("\ud800"), ValueError, "invalid step JSON: ", []),
        (lambda b: b.step("x", actions=[{"type": "nope"}]), TypeError, "expected an action", []),
    ],
)
def test_a_refused_step_is_not_kept_and_the_builder_goes_on(scene, bad, error, text, kept):
    builder = scene.sequence("cycle")
    builder.step("a")
    with pytest.raises(error) as raised:
        bad(builder)
    assert str(raised.value).startswith(text)
    builder.step("b", transition=nested(40))
    assert steps_of(scene) == ["a", *kept, "b"]
