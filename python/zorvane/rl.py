"""Learning agents in the cell: policies that programs hand robots to, and
the vectorised environment over `VecRollout`."""

from __future__ import annotations

import json

__all__ = ["Policy"]


def _json_text(value, what):
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{what} must be JSON text or a JSON-ready value: {e}") from None


class Policy:
    """A controller a program's `policy` step hands a robot to.

    `act(inputs)` is called at the step's rate with a dict of "t", "step",
    "obs" (the row packed from `channels`), "q", "tcp", "collisions" and
    "contacts"; it returns the action (a sequence of floats: the robot's
    joints, or one row for `control`) or None when it is done. `channels` is
    the observation spec (a list of channel records, or its JSON text);
    `control` an optional control spec (a record or its JSON text).
    """

    def __init__(self, act, channels, control=None):
        if not callable(act):
            raise TypeError("act must be callable")
        self.act = act
        self.channels = _json_text(channels, "channels")
        self.control = None if control is None else _json_text(control, "control")

    def __call__(self, inputs):
        return self.act(inputs)

    def __repr__(self):
        return f"Policy(channels={self.channels!r}, control={self.control!r})"
