"""Robot moves in bakes from Python, as users meet them: a checked ramp
into a fixture refused with how far along the line it meets the cell, two
arms ramped into each other stopping the bake with the robots' collision
text."""

from __future__ import annotations

import pathlib
import re

import pytest
from _build_tools import import_data

import zorvane as zv
from zorvane import seq

pybullet_data = import_data("pybullet_data")
IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"


def test_a_checked_ramp_into_a_fixture_names_how_far_it_got():
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    # The arm stands straight up; a block beside its elbow height stops a
    # 1 rad lean of the second joint toward +x.
    scene.add_box("fixture", [0.2, 0.4, 0.2], [0.55, 0.0, 0.75])
    scene.sequence("cycle").step("lean", actions=[seq.ramp({"lbr_iiwa_joint_2": 1.0}, 1.0, check=True)],
                                 transition=seq.done())
    with pytest.raises(ValueError) as raised:
        scene.simulate_sequence("cycle")
    text = str(raised.value)
    found = re.fullmatch(r"step 0 \(`lean`\): the ramp meets the cell (\d+)% of the way: (.*)", text)
    assert found, text
    # 1 rad at the default resolution of 0.05 is 20 intervals: the percentage
    # is a multiple of 5 short of the end, and a link meets the fixture.
    assert int(found.group(1)) % 5 == 0 and 0 < int(found.group(1)) < 100
    assert re.search(r"lbr_iiwa_link_\d x fixture", found.group(2)), text
    # Unchecked, the same ramp bakes.
    scene.remove_sequence("cycle")
    scene.sequence("cycle").step("lean", actions=[seq.ramp({"lbr_iiwa_joint_2": 1.0}, 1.0)], transition=seq.done())
    assert scene.simulate_sequence("cycle").duration == pytest.approx(1.0)


def test_two_arms_ramped_into_each_other_stop_the_bake():
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="left")
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="right", base_position=[0.9, 0.0, 0.0])
    # Each leans 1.2 rad toward the other: they meet well before the end.
    scene.sequence("cycle").step(
        "lean",
        actions=[seq.ramp({"lbr_iiwa_joint_2": 1.2}, 2.0, robot="left"),
                 seq.ramp({"lbr_iiwa_joint_2": -1.2}, 2.0, robot="right")],
        transition=seq.done())
    with pytest.raises(ValueError) as raised:
        scene.simulate_sequence("cycle")
    text = str(raised.value)
    found = re.fullmatch(r"robots `left` and `right` collide at t = (\d+\.\d{3})s \((\S+) × (\S+)\); add an "
                         r"interlock \(zone sensor / robot_done\) so one waits for the other", text)
    assert found, text
    assert 0 < float(found.group(1)) < 2.0
    assert found.group(2).startswith("lbr_iiwa_link_") and found.group(3).startswith("lbr_iiwa_link_")

