"""The two pybullet arms many cell tests build on: the KUKA iiwa at the
origin and the xArm 6 1.2 m along x, each under its own name."""

from __future__ import annotations

import pathlib

from _build_tools import import_data

import zorvane as zv

DATA = pathlib.Path(import_data("pybullet_data").getDataPath())
IIWA = DATA / "kuka_iiwa" / "model.urdf"
XARM = DATA / "xarm" / "xarm6_robot.urdf"


def two_arms() -> zv.Scene:
    """A scene holding `iiwa` at the origin and `xarm` at (1.2, 0, 0)."""
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_robot(zv.Robot.from_urdf(XARM), name="xarm", base_position=[1.2, 0.0, 0.0])
    return scene
