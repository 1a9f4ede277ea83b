"""Learning agents in the cell: policies that programs hand robots to, and
the vectorised environment over `VecRollout`."""

from __future__ import annotations

import json

__all__ = ["Policy", "VecEnv"]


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


class VecEnv:
    """N worlds of one cell stepped together through one control: a thin
    layer over `VecRollout` for learning loops.

    `scenes` are the cell's variants (one world each), `spec` the observation
    spec and `control` the control spec (records or their JSON text); `k` scan
    ticks pass per step. Other keywords go to `VecRollout`.
    """

    def __init__(self, scenes, sequences, spec, control, k=1, **kw):
        from zorvane._core import VecRollout

        self.scenes = list(scenes)
        self.k = int(k)
        self.rollout = VecRollout(self.scenes, list(sequences), _json_text(spec, "spec"),
                                  control=_json_text(control, "control"), **kw)
        self.num_envs = len(self.rollout)
        self.obs_dim = self.rollout.obs_dim
        self.action_dim = self.rollout.action_dim

    def reset(self, indices=None, scenes=None):
        """Reopens the worlds at `indices` (all by default) from `scenes` (the
        construction's by default) and returns every world's observation."""
        if indices is None:
            indices = list(range(self.num_envs))
        indices = list(indices)
        if scenes is None:
            scenes = [self.scenes[i] for i in indices]
        self.rollout.reopen(indices, list(scenes))
        return self.rollout.observe_all()

    def step(self, actions):
        """One action row per world; returns the `(N, obs_dim)` observations and
        the per-world reports `(t, finished, error, collisions, contacts,
        ik_failed)`."""
        import numpy as np

        flat = np.ascontiguousarray(actions, dtype=np.float64).reshape(-1)
        return self.rollout.step_actions(self.k, flat)
