"""Cell programs written in Python.

A program is a sequence of steps: entering a step fires its actions, and
the step completes when its transition condition holds. A branching step
(``select``) runs the steps of the first arm whose guard holds::

    seq = scene.sequence("cycle")
    seq.step("open", actions=[zv.seq.set_signal("gate", True)],
             transition=zv.seq.elapsed(0.5))
    sel = seq.select("route")
    arm = sel.when(zv.seq.signal("part_ok", True))
    arm.step("ramp", actions=[zv.seq.ramp({"joint_1": 0.5}, duration=1.0)],
             transition=zv.seq.done())
    sel.when(zv.seq.immediately())

Actions and conditions are plain records (dicts) of the studio protocol.
The builder hands each step to the scene as it is written, so the scene
always holds what has been written so far; asking the scene for a builder
of a program it holds continues that program.
"""

from __future__ import annotations

import json
import math
from collections.abc import Mapping
from numbers import Real

__all__ = [
    "SequenceBuilder", "Select", "Arm",
    # conditions
    "immediately", "done", "robot_done", "elapsed", "signal", "rising", "falling", "device_done",
    "all_of", "any_of",
    # actions
    "motion", "toolpath", "ramp", "policy", "attach", "detach", "track", "untrack", "set_signal",
    "crouch",
    # device commands
    "start", "stop", "set_speed", "move_to", "goto", "advance",
]


def _name(value, what):
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, got {type(value).__name__}")
    return value


def _opt_name(value, what):
    return None if value is None else _name(value, what)


def _number(value, what):
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{what} must be a number, got {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        # JSON has no spelling for NaN or the infinities.
        raise ValueError(f"{what} must be finite, got {value}")
    return value


def _flag(value, what):
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be a bool, got {type(value).__name__}")
    return value


def _condition(value):
    if not isinstance(value, dict) or value.get("type") not in _CONDITIONS:
        raise TypeError(f"expected a condition (zv.seq.elapsed(...), zv.seq.signal(...), ...), got {value!r}")
    return value


def _action(value):
    if not isinstance(value, dict) or value.get("type") not in _ACTIONS:
        raise TypeError(f"expected an action (zv.seq.ramp(...), zv.seq.set_signal(...), ...), got {value!r}")
    return value


# ---- conditions ----------------------------------------------------------------

_CONDITIONS = {"immediately", "done", "robot_done", "group_done", "elapsed", "signal", "rising", "falling",
               "device_done", "all", "any"}


def immediately():
    """Always true: fire the actions and move on."""
    return {"type": "immediately"}


def done():
    """Every motion or ramp this step started has finished."""
    return {"type": "done"}


def robot_done(robot, group=None):
    """The robot (or one arm of it) has no motion or ramp in flight."""
    robot = _name(robot, "robot")
    if group is None:
        return {"type": "robot_done", "robot": robot}
    return {"type": "group_done", "robot": robot, "group": _name(group, "group")}


def elapsed(seconds):
    """On-delay timer: `seconds` after the step was entered."""
    return {"type": "elapsed", "seconds": _number(seconds, "seconds")}


def signal(name, value):
    """The signal (or sensor) is at the level `value`."""
    return {"type": "signal", "name": _name(name, "name"), "value": _flag(value, "value")}


def rising(name):
    """Rising edge: on this scan, off the previous one."""
    return {"type": "rising", "name": _name(name, "name")}


def falling(name):
    """Falling edge: off this scan, on the previous one."""
    return {"type": "falling", "name": _name(name, "name")}


def device_done(device):
    """The device reached what it was commanded to (a vehicle carrying a
    walker: and the walker's last feet are down)."""
    return {"type": "device_done", "device": _name(device, "device")}


def all_of(*conditions):
    """Every condition holds (series contacts)."""
    return {"type": "all", "conditions": [_condition(c) for c in conditions]}


def any_of(*conditions):
    """At least one condition holds (parallel contacts)."""
    return {"type": "any", "conditions": [_condition(c) for c in conditions]}


# ---- actions -------------------------------------------------------------------

_ACTIONS = {"start_motion", "start_toolpath", "start_ramp", "policy", "attach", "detach", "track", "untrack",
            "set", "device", "crouch"}


def motion(name):
    """Starts the named motion of the cell."""
    return {"type": "start_motion", "motion": _name(name, "motion")}


def toolpath(name, robot=None):
    """Starts the named toolpath on the robot (the cell's only robot when None)."""
    return {"type": "start_toolpath", "robot": _opt_name(robot, "robot"), "toolpath": _name(name, "toolpath")}


def ramp(targets, duration, robot=None, check=False):
    """Blends the named joints to their targets ({joint: value}) over `duration` seconds."""
    if not isinstance(targets, Mapping):
        raise TypeError(f"targets must be a dict of joint name to value, got {type(targets).__name__}")
    record = {
        "type": "start_ramp",
        "robot": _opt_name(robot, "robot"),
        "targets": [{"joint": _name(j, "joint"), "value": _number(v, f"target of {j}")} for j, v in targets.items()],
        "duration": _number(duration, "duration"),
    }
    if _flag(check, "check"):
        record["check"] = True
    return record


def policy(name, hz, max_duration, robot=None, group=None):
    """Hands the robot (or one arm) to the named policy at `hz` for at most `max_duration` seconds."""
    record = {"type": "policy", "policy": _name(name, "policy"), "robot": _opt_name(robot, "robot")}
    if group is not None:
        record["group"] = _name(group, "group")
    record["hz"] = _number(hz, "hz")
    record["max_duration"] = _number(max_duration, "max_duration")
    return record


def attach(obj, link=None, touch_links=None, robot=None, group=None):
    """Grasps the object with the link (the arm's tip when None)."""
    if touch_links is not None:
        if isinstance(touch_links, str):
            raise TypeError("touch_links must be a list of link names, not a str")
        touch_links = [_name(n, "touch link") for n in touch_links]
    record = {"type": "attach", "robot": _opt_name(robot, "robot"), "object": _name(obj, "object"),
              "link": _opt_name(link, "link"), "touch_links": touch_links}
    if group is not None:
        record["group"] = _name(group, "group")
    return record


def detach(obj):
    """Lets go of the object."""
    return {"type": "detach", "object": _name(obj, "object")}


def track(obj, link=None, robot=None, group=None):
    """Latches the robot (or one arm) onto the moving object."""
    record = {"type": "track", "robot": _opt_name(robot, "robot"), "object": _name(obj, "object"),
              "link": _opt_name(link, "link")}
    if group is not None:
        record["group"] = _name(group, "group")
    return record


def untrack(robot=None, group=None):
    """Releases the robot's (or arm's) latch."""
    record = {"type": "untrack", "robot": _opt_name(robot, "robot")}
    if group is not None:
        record["group"] = _name(group, "group")
    return record


def set_signal(name, value):
    """Writes the internal signal."""
    return {"type": "set", "signal": _name(name, "signal"), "value": _flag(value, "value")}


def crouch(robot, depth, lean=0.0, duration=None):
    """Lowers a walker's body `depth` metres (and pitches it `lean` radians)."""
    record = {"type": "crouch", "robot": _opt_name(robot, "robot"), "depth": _number(depth, "depth")}
    lean = _number(lean, "lean")
    if lean != 0.0:
        record["lean"] = lean
    if duration is not None:
        record["duration"] = _number(duration, "duration")
    return record


# ---- device commands -----------------------------------------------------------

def _device(device, command):
    return {"type": "device", "device": _name(device, "device"), "command": command}


def start(device):
    """Starts a conveyor or a source."""
    return _device(device, {"type": "start"})


def stop(device):
    """Stops a conveyor or a source."""
    return _device(device, {"type": "stop"})


def set_speed(device, speed):
    """Sets a conveyor's belt speed (m/s, along its declared velocity; a
    negative speed runs it backwards) or a source's feed period (s)."""
    return _device(device, {"type": "set_speed", "speed": _number(speed, "speed")})


def move_to(device, target):
    """Moves an axis to a position (m), or an axis or lift to a named stop."""
    if isinstance(target, str):
        return _device(device, {"type": "move_to_stop", "stop": target})
    return _device(device, {"type": "move_to", "position": _number(target, "position")})


def goto(device, station):
    """Sends a vehicle to a station of its path."""
    return _device(device, {"type": "goto", "station": _name(station, "station")})


def advance(device, distance):
    """Indexes a conveyor forward by `distance` metres."""
    return _device(device, {"type": "advance", "distance": _number(distance, "distance")})


# ---- the builder ---------------------------------------------------------------

def _step_name(name):
    # A step is found again by its name (spans, interlocks, PLC steps): an
    # empty one names nothing.
    if not _name(name, "step name"):
        raise ValueError("a step needs a name")
    return name


def _step_record(name, actions, transition):
    if isinstance(actions, (dict, str)):
        raise TypeError("actions must be a list of actions")
    return {"name": _step_name(name), "actions": [_action(a) for a in actions],
            "transition": _condition(immediately() if transition is None else transition)}


class _Steps:
    """A list of steps that can be extended, where it sits in the program, and
    the builder to tell."""

    def __init__(self, builder, steps, path):
        self._builder = builder
        self._steps = steps
        self._path = path  # (step index, arm index) pairs from the top-level steps down

    def step(self, name, actions=(), transition=None):
        """Appends a step: its entry actions and the condition that completes it
        (`immediately()` when None)."""
        self._builder._append(self._path, self._steps, _step_record(name, actions, transition))
        return self

    def select(self, name):
        """Appends a branching step; add its arms with `when`."""
        record = {"name": _step_name(name), "actions": [], "transition": immediately(), "select": []}
        index = len(self._steps)
        self._builder._append(self._path, self._steps, record)
        return Select(self._builder, record, self._path, index)


class Select:
    """A branching step: the first arm whose guard holds runs its steps."""

    def __init__(self, builder, record, path, index):
        self._builder = builder
        self._record = record
        self._path = path
        self._index = index

    def when(self, condition):
        """Adds an arm guarded by `condition`; returns it to add its steps to."""
        arm = {"condition": _condition(condition), "steps": []}
        arms = self._record["select"]
        arms.append(arm)
        try:
            self._builder._put(self._path, self._index, self._record)
        except BaseException:
            arms.pop()
            raise
        return Arm(self._builder, arm["steps"], self._path + (self._index, len(arms) - 1))


class Arm(_Steps):
    """One arm of a branching step."""


_MAX_NESTING = 64


def _check_nesting(step):
    """Refuses a step whose conditions nest deeper than the scene reads, before
    anything serialises it (walked without recursion, so no depth of nesting
    can exhaust the interpreter's stack)."""
    pending = [(step, 0)]
    while pending:
        item, depth = pending.pop()
        if isinstance(item, dict) and "transition" in item:  # a step
            pending.append((item["transition"], 1))
            for arm in item.get("select", ()):
                pending.append((arm["condition"], 1))
                pending.extend((s, 0) for s in arm["steps"])
        elif isinstance(item, dict):  # a condition
            if depth > _MAX_NESTING:
                raise ValueError(f"conditions nest deeper than {_MAX_NESTING} levels")
            pending.extend((c, depth + 1) for c in item.get("conditions", ()))


class SequenceBuilder(_Steps):
    """Writes the program `name` of `scene` step by step; what `Scene.sequence`
    returns. It continues the program the scene already holds under that
    name; a new name is held, empty, from the start. Each change places just
    that step in the scene, and a refused step is not kept."""

    def __init__(self, scene, name):
        self._scene = scene
        self._name = _name(name, "name")
        stored = scene._sequence_json(self._name)
        super().__init__(self, [] if stored is None else json.loads(stored)["steps"], ())
        if stored is None:
            scene._upsert_sequence_json(self.to_json())

    @property
    def name(self):
        return self._name

    def to_json(self):
        """The sequence record the scene holds, as JSON text."""
        return json.dumps({"name": self._name, "steps": self._steps}, allow_nan=False)

    def _append(self, path, steps, record):
        steps.append(record)
        try:
            self._put(path, len(steps) - 1, record)
        except BaseException:
            steps.pop()
            raise

    def _put(self, path, index, record):
        _check_nesting(record)
        text = json.dumps(record, allow_nan=False)
        if not self._scene._put_sequence_step_json(self._name, list(path), index, text):
            # The scene's program changed under the builder: it takes the
            # builder's whole program again.
            self._scene._upsert_sequence_json(self.to_json())

    def __repr__(self):
        return f"SequenceBuilder({self._name!r}, {len(self._steps)} steps)"
