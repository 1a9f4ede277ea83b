"""A scene keeps its collision queries' set-up from one call to the next.
After every kind of edit, its answers must be those of a scene built fresh
by the same edits (one that never queried before)."""

from __future__ import annotations

import math
import pathlib

import pytest

from _build_tools import import_data

import zorvane as zv

pybullet_data = import_data("pybullet_data")
PB = pathlib.Path(pybullet_data.getDataPath())


@pytest.fixture(autouse=True)
def cache(tmp_path_factory, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path_factory.getbasetemp() / "cache"))


XARM = PB / "xarm" / "xarm6_robot.urdf"
TURN = [0, 0, math.sin(0.4), math.cos(0.4)]

# Each edit after the ones before it; the boxes sit where the arms reach, so
# the answers change along the way.
EDITS = [
    ("add a box in reach", lambda s: s.add_box("post", [0.1, 0.1, 0.6], [0.3, 0.0, 0.3])),
    ("add a far sphere", lambda s: s.add_sphere("ball", 0.05, [2.0, 2.0, 0.5])),
    ("move the box away", lambda s: s.set_obstacle_pose("post", [0.3, 0.6, 0.3], TURN)),
    ("move the box back", lambda s: s.set_obstacle_pose("post", [0.3, 0.0, 0.3])),
    ("disable the box", lambda s: s.set_obstacle_enabled("post", False)),
    ("enable the box", lambda s: s.set_obstacle_enabled("post", True)),
    ("allow a link on the box", lambda s: [s.allow_link_obstacle_contact(l, "post") for l in ("link3", "link4")]),
    ("withdraw one allowance", lambda s: s.disallow_link_obstacle_contact("link4", "post")),
    ("move the joints", lambda s: s.set_joint_positions([0.5, -0.3, -0.4, 0.0, 0.6, 0.0])),
    ("move the base", lambda s: s.set_robot_base_pose([0.0, -0.5, 0.0], TURN)),
    ("add a second arm", lambda s: s.add_robot(zv.Robot.from_urdf(XARM), base_position=[0.5, 0, 0])),
    ("fold the arms together", lambda s: s.set_robot_base_pose([0.3, 0, 0], [0, 0, 1, 0], robot="xarm6_2")),
    ("excuse an arm pair", lambda s: s.allow_inter_robot_collision("xarm6", "link_base", "xarm6_2", "link_base")),
    ("add a part at the flange", lambda s: s.add_box("part", [0.05, 0.05, 0.05], s.link_pose("link6", robot="xarm6")[0])),
    ("carry the part", lambda s: s.attach("part", touch_links=["link6"], robot="xarm6")),
    ("allow the part in the box", lambda s: s.allow_object_obstacle_contact("part", "post")),
    ("withdraw the part's allowance", lambda s: s.disallow_object_obstacle_contact("part", "post")),
    ("turn the arm with the part", lambda s: s.set_joint_positions([0.9, -0.3, -0.4, 0.0, 0.6, 0.0], robot="xarm6")),
    ("carry the part past the box", lambda s: s.set_robot_base_pose([0.0, -0.2, 0.0], robot="xarm6")),
    ("set the part down", lambda s: s.detach("part")),
    ("remove the box", lambda s: s.remove_obstacle("post")),
    ("add scenery from a file", lambda s: s.load_urdf(PB / "kuka_iiwa" / "model.urdf", prefix="cell/",
                                                      position=[0.3, 0.4, 0])),
    ("rename an arm", lambda s: s.rename_robot("xarm6_2", "right")),
]


def answers(scene):
    return scene.in_collision(), tuple(sorted(scene.check_collisions())), scene.min_obstacle_distance()


def test_every_edit_then_a_query_answers_as_a_fresh_scene():
    arm = zv.Robot.from_urdf(XARM)
    kept = zv.Scene(arm)
    seen = {answers(kept)}
    for k, (name, edit) in enumerate(EDITS):
        edit(kept)
        fresh = zv.Scene(arm)
        for _, e in EDITS[: k + 1]:
            e(fresh)
        expected = answers(fresh)
        assert answers(kept) == expected, name
        assert answers(kept) == expected, name  # and again, from the kept set-up
        seen.add(expected)
    # The edits really changed what the queries answer.
    assert len(seen) > 5
