"""The program records held against second opinions: Python's json agrees
byte for byte with every writer on random branching programs (read from
text, from a parsed value, and through the sequence model and back), and
the jsonschema package accepts the schema as draft 2020-12, validates every
written program, and refuses exactly the nulls and missing members the
reader refuses."""

import json
import random

import pytest
from _build_tools import find_tool, skip_reason
from test_json_records import rand_float, rand_text, run, sorted_keys, write

jsonschema = pytest.importorskip("jsonschema")

CLI = find_tool("zorvane_scene", "wire_json_cli")
pytestmark = pytest.mark.skipif(CLI is None, reason=skip_reason("wire_json_cli"))


def reads(doc) -> bool:
    code, _ = run("write", "SequenceMsg", "compact", "text", doc=json.dumps(doc))
    return code == 0


# ---- random programs in the writers' own form ---------------------------------------

COMMANDS = ["start", "stop", "set_speed", "move_to", "goto", "advance", "move_to_stop"]


def maybe(rng, value):
    return value if rng.random() < 0.5 else None


def rand_condition(rng, depth):
    tags = ["immediately", "done", "robot_done", "group_done", "elapsed", "signal", "rising", "falling",
            "device_done"] + (["all", "any"] if depth > 0 else [])
    tag = rng.choice(tags)
    c = {"type": tag}
    if tag in ("robot_done", "group_done"):
        c["robot"] = rand_text(rng)
    if tag == "group_done":
        c["group"] = rand_text(rng)
    if tag == "elapsed":
        c["seconds"] = rand_float(rng)
    if tag in ("signal", "rising", "falling"):
        c["name"] = rand_text(rng)
    if tag == "signal":
        c["value"] = rng.random() < 0.5
    if tag == "device_done":
        c["device"] = rand_text(rng)
    if tag in ("all", "any"):
        c["conditions"] = [rand_condition(rng, depth - 1) for _ in range(rng.randint(0, 3))]
    return c


def rand_command(rng):
    tag = rng.choice(COMMANDS)
    field = {"set_speed": "speed", "move_to": "position", "advance": "distance"}.get(tag)
    c = {"type": tag}
    if field:
        c[field] = rand_float(rng)
    if tag == "goto":
        c["station"] = rand_text(rng)
    if tag == "move_to_stop":
        c["stop"] = rand_text(rng)
    return c


def rand_action(rng):
    """One action with the writer's omissions: `robot`, `link` and
    `touch_links` always (null when absent), `group` and a crouch's
    `duration` only when present, `check` only when true, `lean` only when
    not zero."""
    tag = rng.choice(["start_motion", "start_toolpath", "start_ramp", "policy", "attach", "detach", "track",
                      "untrack", "set", "device", "crouch"])
    a = {"type": tag}
    name = lambda: rand_text(rng)  # noqa: E731
    group = maybe(rng, name())
    if tag == "start_motion":
        a["motion"] = name()
    elif tag == "start_toolpath":
        a.update(robot=maybe(rng, name()), toolpath=name())
    elif tag == "start_ramp":
        a.update(robot=maybe(rng, name()),
                 targets=[{"joint": name(), "value": rand_float(rng)} for _ in range(rng.randint(0, 3))],
                 duration=rand_float(rng))
        if rng.random() < 0.5:
            a["check"] = True
    elif tag == "policy":
        a.update(policy=name(), robot=maybe(rng, name()))
        if group is not None:
            a["group"] = group
        a.update(hz=rand_float(rng), max_duration=rand_float(rng))
    elif tag == "attach":
        a.update(robot=maybe(rng, name()), object=name(), link=maybe(rng, name()),
                 touch_links=rng.choice([None, [], [name() for _ in range(rng.randint(1, 3))]]))
        if group is not None:
            a["group"] = group
    elif tag == "detach":
        a["object"] = name()
    elif tag == "track":
        a.update(robot=maybe(rng, name()), object=name(), link=maybe(rng, name()))
        if group is not None:
            a["group"] = group
    elif tag == "untrack":
        a["robot"] = maybe(rng, name())
        if group is not None:
            a["group"] = group
    elif tag == "set":
        a.update(signal=name(), value=rng.random() < 0.5)
    elif tag == "device":
        a.update(device=name(), command=rand_command(rng))
    else:
        a.update(robot=maybe(rng, name()), depth=rand_float(rng))
        if rng.random() < 0.5:
            a["lean"] = rand_float(rng)
        if rng.random() < 0.5:
            a["duration"] = rand_float(rng)
    return a


def rand_step(rng, depth):
    s = {"name": rand_text(rng), "actions": [rand_action(rng) for _ in range(rng.randint(0, 3))],
         "transition": rand_condition(rng, 3)}
    if depth > 0 and rng.random() < 0.4:
        s["select"] = [{"condition": rand_condition(rng, 2),
                        "steps": [rand_step(rng, depth - 1) for _ in range(rng.randint(0, 2))]}
                       for _ in range(rng.randint(1, 3))]
    return s


def rand_sequence(rng):
    return {"name": rand_text(rng), "steps": [rand_step(rng, 3) for _ in range(rng.randint(0, 4))]}


@pytest.fixture(scope="module")
def programs():
    rng = random.Random(20240615)
    return [rand_sequence(rng) for _ in range(80)]


@pytest.fixture(scope="module")
def lists_validator():
    s = json.loads(run("schema", "ProgramLists")[1])
    jsonschema.Draft202012Validator.check_schema(s)
    return jsonschema.Draft202012Validator(s)


# ---- tests ---------------------------------------------------------------------------


def test_every_writer_agrees_with_python_json_on_both_paths_and_through_the_model(programs):
    doc = json.dumps(programs, ensure_ascii=False)
    compact = json.dumps(programs, ensure_ascii=False, separators=(",", ":"))
    for path in ("text", "tree", "model"):
        assert write("SequenceList", doc, "compact", path) == compact, path
        assert write("SequenceList", doc, "pretty", path) == json.dumps(programs, ensure_ascii=False, indent=2)
        assert write("SequenceList", doc, "value", path) == json.dumps(
            sorted_keys(programs), ensure_ascii=False, separators=(",", ":"))


def test_written_programs_validate_against_the_schema(programs, lists_validator):
    rng = random.Random(5)
    signals = [{"name": rand_text(rng), "initial": rng.random() < 0.5} for _ in range(5)]
    doc = json.dumps({"sequences": programs, "signals": signals})
    for mode in ("compact", "pretty", "value"):
        lists_validator.validate(json.loads(write("ProgramLists", doc, mode)))
    lists_validator.validate({})


def _one_step(step):
    return {"name": "s", "steps": [step]}


def _step(transition=None, actions=(), **extra):
    step = {"name": "a", "actions": list(actions), "transition": transition or {"type": "done"}}
    step.update(extra)
    return step


def _with_action(action):
    return _one_step(_step(actions=[action]))


def _with_condition(condition):
    return _one_step(_step(transition=condition))


RAMP = {"type": "start_ramp", "targets": [], "duration": 1}
POLICY = {"type": "policy", "policy": "p", "hz": 10, "max_duration": 2}
ATTACH = {"type": "attach", "object": "o"}
TRACK = {"type": "track", "object": "o"}
CROUCH = {"type": "crouch", "depth": 0.1}

# (what, document, whether the reader and the schema accept it)
CASES = [
    ("step without select", _one_step(_step()), True),
    ("step with an empty select", _one_step(_step(select=[])), True),
    ("select null", _one_step(_step(select=None)), False),
    ("step without actions", _one_step({"name": "a", "transition": {"type": "done"}}), False),
    ("step without transition", _one_step({"name": "a", "actions": []}), False),
    ("transition null", _one_step(_step() | {"transition": None}), False),
    ("actions null", _one_step(_step() | {"actions": None}), False),
    ("sequence name null", {"name": None, "steps": []}, False),
    ("sequence without steps", {"name": "s"}, False),
    ("arm without steps", _one_step(_step(select=[{"condition": {"type": "done"}}])), False),
    ("motion with a robot", _with_action({"type": "start_motion", "motion": "m", "robot": "r"}), True),
    ("motion null", _with_action({"type": "start_motion", "motion": None}), False),
    ("toolpath robot null", _with_action({"type": "start_toolpath", "robot": None, "toolpath": "t"}), True),
    ("ramp robot null", _with_action(RAMP | {"robot": None}), True),
    ("ramp check null", _with_action(RAMP | {"check": None}), False),
    ("ramp targets null", _with_action(RAMP | {"targets": None}), False),
    ("ramp without duration", _with_action({"type": "start_ramp", "targets": []}), False),
    ("ramp target value null", _with_action(RAMP | {"targets": [{"joint": "j", "value": None}]}), False),
    ("policy robot and group null", _with_action(POLICY | {"robot": None, "group": None}), True),
    ("policy without hz", _with_action({"type": "policy", "policy": "p", "max_duration": 2}), False),
    ("policy hz null", _with_action(POLICY | {"hz": None}), False),
    ("attach optionals null", _with_action(ATTACH | {"robot": None, "link": None, "touch_links": None,
                                                      "group": None}), True),
    ("attach touch_links empty", _with_action(ATTACH | {"touch_links": []}), True),
    ("attach touch_links holding null", _with_action(ATTACH | {"touch_links": [None]}), False),
    ("attach object null", _with_action(ATTACH | {"object": None}), False),
    ("track optionals null", _with_action(TRACK | {"robot": None, "link": None, "group": None}), True),
    ("untrack alone", _with_action({"type": "untrack"}), True),
    ("untrack group null", _with_action({"type": "untrack", "robot": None, "group": None}), True),
    ("detach without object", _with_action({"type": "detach"}), False),
    ("set value null", _with_action({"type": "set", "signal": "s", "value": None}), False),
    ("device command null", _with_action({"type": "device", "device": "d", "command": None}), False),
    ("device command speed null", _with_action({"type": "device", "device": "d",
                                                "command": {"type": "set_speed", "speed": None}}), False),
    ("device start with a stray key", _with_action({"type": "device", "device": "d",
                                                    "command": {"type": "start", "speed": 1}}), True),
    ("crouch duration and robot null", _with_action(CROUCH | {"duration": None, "robot": None}), True),
    ("crouch lean null", _with_action(CROUCH | {"lean": None}), False),
    ("crouch without depth", _with_action({"type": "crouch"}), False),
    ("unknown action tag", _with_action({"type": "Start_Motion", "motion": "m"}), False),
    ("elapsed seconds null", _with_condition({"type": "elapsed", "seconds": None}), False),
    ("signal value null", _with_condition({"type": "signal", "name": "s", "value": None}), False),
    ("group_done without group", _with_condition({"type": "group_done", "robot": "r"}), False),
    ("all conditions null", _with_condition({"type": "all", "conditions": None}), False),
    ("all empty", _with_condition({"type": "all", "conditions": []}), True),
    ("done with a stray key", _with_condition({"type": "done", "robot": "r"}), True),
    ("condition without type", _with_condition({"robot": "r"}), False),
]


@pytest.mark.parametrize("what,doc,accepted", CASES, ids=[c[0] for c in CASES])
def test_schema_and_reader_agree_on_nulls_and_missing_members(what, doc, accepted, lists_validator):
    assert lists_validator.is_valid({"sequences": [doc]}) == accepted
    assert reads(doc) == accepted


def test_signals_and_the_array_form():
    validator = jsonschema.Draft202012Validator(json.loads(run("schema", "SignalDefMsg")[1]))
    assert validator.is_valid({"name": "busy", "initial": False})
    assert not validator.is_valid({"name": "busy"})
    assert not validator.is_valid({"name": "busy", "initial": None})
    # The readers take the array form; every definition describes objects.
    assert write("SignalDefMsg", '["busy",true]') == '{"name":"busy","initial":true}'
    assert not validator.is_valid(["busy", True])
    sequence = jsonschema.Draft202012Validator(json.loads(run("schema", "SequenceMsg")[1]))
    array_form = ["s", [["a", [["detach", "o"]], ["done"]]]]
    assert reads(array_form)
    assert not sequence.is_valid(array_form)


def test_the_eight_definitions():
    s = json.loads(run("schema", "ProgramLists")[1])
    defs = s["$defs"]
    assert sorted(defs) == ["ActionMsg", "ConditionMsg", "DeviceCommandMsg", "RampTargetMsg", "SelectArmMsg",
                            "SequenceMsg", "SignalDefMsg", "StepMsg"]
    for name in ("sequences", "signals"):
        assert s["properties"][name]["default"] == []
    assert "required" not in s
    actions = {v["properties"]["type"]["const"]: v for v in defs["ActionMsg"]["oneOf"]}
    assert list(actions) == ["start_motion", "start_toolpath", "start_ramp", "policy", "attach", "detach", "track",
                             "untrack", "set", "device", "crouch"]
    assert actions["policy"]["required"] == ["type", "policy", "hz", "max_duration"]
    assert actions["start_ramp"]["required"] == ["type", "targets", "duration"]
    assert actions["crouch"]["required"] == ["type", "depth"]
    assert actions["untrack"]["required"] == ["type"]
    assert "robot" not in actions["start_motion"]["properties"]
    assert actions["start_ramp"]["properties"]["check"] == {"type": "boolean"}
    conditions = [v["properties"]["type"]["const"] for v in defs["ConditionMsg"]["oneOf"]]
    assert conditions == ["immediately", "done", "robot_done", "group_done", "elapsed", "signal", "rising",
                          "falling", "device_done", "all", "any"]
    commands = defs["DeviceCommandMsg"]["oneOf"]
    assert [v["properties"]["type"]["const"] for v in commands] == COMMANDS
    assert [v.get("description") is not None for v in commands] == [False] * 4 + [True] * 3
    assert "description" not in defs["ConditionMsg"] and "description" not in defs["StepMsg"]
    assert defs["StepMsg"]["properties"]["select"] == {
        "description": defs["StepMsg"]["properties"]["select"]["description"],
        "type": "array", "items": {"$ref": "#/$defs/SelectArmMsg"}}
    assert defs["SelectArmMsg"]["required"] == ["condition", "steps"]
