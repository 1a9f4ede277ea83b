"""Learning agents in the cell: policies that programs hand robots to, and
the vectorised environment over `VecRollout`.

Both speak two specs, given as JSON text or as the lists and dicts it
holds:

- an observation spec: a list of channels {"kind": ..., fields} packed, in
  order, into one float64 row per world. The kinds are joints,
  gravity_torque, tcp_pose, link_pose, object_pose, object_vel, relative,
  contacts, signal, clearance, collision, lidar, depth, segmentation,
  point_cloud and rgb; `help(zorvane.LiveRollout.set_observation)` lists
  each one's fields, units and width.
- a control spec: one record {"kind": ..., fields} that maps an action row
  to a robot's joints: joint_delta, joint_target, tcp_delta or torque.
  Every action component is clipped to [-1, 1]; joint_target maps -1 to
  the low end of its range and +1 to the high end.
  `help(zorvane.LiveRollout.set_control)` lists each one's fields, units
  and scaling.

The guide (docs/guide.md, "Learning specs") has an example of every kind.
"""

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

    `act(inputs)` is called at the step's rate with a dict of "t" (the
    clock, s), "step" (the call's count from 0), "obs" (the row packed
    from `channels`), "q" (the robot's joints, rad or m), "tcp" (its TCP
    pose: [x, y, z], [qx, qy, qz, qw]), "collisions" and "contacts", all
    as the world stands at "t"; it returns the action, which the ticks
    after "t" carry out, or None when it is done. Without `control` the
    action is a joint target for every joint of the robot; with it, one
    row for the control. `channels` is the observation spec (a list of
    channel records, or its JSON text; see
    `help(zorvane.LiveRollout.set_observation)`), `control` an optional
    control spec (a record or its JSON text; see
    `help(zorvane.LiveRollout.set_control)`).

    Example:
        import pathlib, pybullet_data, zorvane as zv
        from zorvane import rl, seq
        urdf = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
        scene = zv.Scene(zv.Robot.from_urdf(urdf), name="arm")
        scene.sequence("learn").step("reach", actions=[seq.policy("reach", 10.0, 1.0)],
                                     transition=seq.done())
        # Joints 1 and 3 to the 3/4 and 1/4 points of their ranges: 0.5 and -1.5 rad.
        policy = rl.Policy(lambda inputs: [0.5, -0.5],
                           channels=[{"kind": "tcp_pose", "robot": "arm"}],
                           control={"kind": "joint_target", "indices": [1, 3],
                                    "limits": [[-1.0, 1.0], [-2.0, 0.0]]})
        timeline = scene.simulate_sequence("learn", policies={"reach": policy})
        print(timeline.sample(timeline.duration, "arm"))  # [0, 0.5, 0, -1.5, 0, 0, 0]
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

    `scenes` are the cell's variants (one world each) and `sequences` the
    programs each world runs; `spec` is the observation spec and `control`
    the control spec (records or their JSON text; see
    `help(zorvane.LiveRollout.set_observation)` and `set_control`), bound to
    the driven robot (`robot=`, by default the only one); `k` scan ticks
    pass per step. `obs_dim` and `action_dim` are the row widths. Other
    keywords go to `VecRollout`.

    Example:
        import pathlib, numpy as np, pybullet_data, zorvane as zv
        from zorvane import rl, seq
        urdf = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
        scene = zv.Scene(zv.Robot.from_urdf(urdf), name="arm")
        scene.sequence("idle").step("wait", transition=seq.elapsed(5.0))
        env = rl.VecEnv([scene, scene], ["idle"],
                        spec=[{"kind": "joints", "robot": "arm", "velocities": False}],
                        control={"kind": "joint_delta", "indices": [0, 1], "max_step": 0.05}, k=5)
        obs = env.reset()                            # shape (2, 7)
        obs, reports = env.step(np.ones((2, 2)))     # joints 0 and 1 step 0.05 rad
        t, finished, error, collisions, contacts, ik_failed = reports[0]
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
