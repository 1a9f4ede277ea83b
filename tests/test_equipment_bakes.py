"""Cell equipment baked from Python: a source feeding boxes onto a belt that
runs them through a beam and a zone sensor into a sink. The baked sensor
lanes are replayed beside pybullet at sampled ticks: its rayTest along the
beam and its box overlap test against the zone, with the boxes placed where
the timeline says they stand."""

from __future__ import annotations

import numpy as np
import pytest

import zorvane as zv
from zorvane import seq

BOXES = [f"b{j}" for j in range(3)]
HALF = 0.05  # the boxes' half size, m
BEAM_X = 1.0013
ZONE = ([2.2513, 0.0, 0.56], [0.1, 0.4, 0.1])  # centre, full size


def line_cell() -> zv.Scene:
    scene = zv.Scene()
    for j, name in enumerate(BOXES):
        scene.add_box(name, [2 * HALF] * 3, [-2.0 + 0.2 * j, 0.0, 0.05])
    scene.add_source("feed", BOXES, [-2.0, 0.0, 0.05], [0.0, 0.0, 0.55], pitch=[0.2, 0.0, 0.0], interval=1.5)
    scene.add_conveyor("belt", [1.5, 0.0, 0.55], [3.1, 0.4, 0.2], [0.25, 0.0, 0.0])
    scene.add_sink("drain", [2.6013, 0.0, 0.55], [0.1, 0.4, 0.2], "feed")
    scene.add_beam_sensor("beam", [BEAM_X, -0.3, 0.55], [BEAM_X, 0.3, 0.55], watch=BOXES)
    scene.add_zone_sensor("at_end", ZONE[0], ZONE[1], watch=BOXES)
    line = scene.sequence("line")
    line.step("run", actions=[seq.start("feed")], transition=seq.elapsed(20.0))
    return scene


@pytest.fixture(scope="module")
def baked():
    return line_cell().simulate_sequence("line")


def test_the_line_bakes_and_repeats(baked):
    again = line_cell().simulate_sequence("line")
    assert baked.signal("beam").rising_edges() == again.signal("beam").rising_edges()
    # A box fed at 0.01 s reaches the beam's near edge (x + 0.05 past
    # 1.0013 − 0.005) after 379 ticks of 2.5 mm.
    assert baked.signal("beam").rising_edges()[0] == pytest.approx(3.80, abs=1e-9)
    # The first box, fed at tick 1 and carried from tick 2, stands in the
    # sink's zone (x ≥ 2.5513) at the start of tick 1023: the sink returns it
    # and the source, its magazine empty and retrying every tick, feeds it
    # again in the same tick; the beam sees it 3.79 s later.
    edges = baked.signal("beam").rising_edges()
    assert edges[:3] == pytest.approx([3.80, 5.30, 6.80], abs=1e-9)
    assert edges[3] == pytest.approx(10.23 + 3.79, abs=1e-9)


def test_sensor_lanes_agree_with_pybullet(baked):
    pybullet = pytest.importorskip("pybullet")
    client = pybullet.connect(pybullet.DIRECT)
    try:
        shape = pybullet.createCollisionShape(pybullet.GEOM_BOX, halfExtents=[HALF] * 3, physicsClientId=client)
        bodies = {name: pybullet.createMultiBody(0, shape, basePosition=[0, 0, -10], physicsClientId=client)
                  for name in BOXES}
        zone_shape = pybullet.createCollisionShape(pybullet.GEOM_BOX, halfExtents=(np.array(ZONE[1]) / 2).tolist(),
                                                   physicsClientId=client)
        zone = pybullet.createMultiBody(0, zone_shape, basePosition=ZONE[0], physicsClientId=client)
        checked = 0
        for tick in range(1, 2000, 7):
            t = tick * 0.01
            xs = []
            for name, body in bodies.items():
                position, quaternion = baked.object_pose(name, t)
                if not baked.object_visible(name, t):
                    position = [0.0, 0.0, -10.0]
                pybullet.resetBasePositionAndOrientation(body, position, quaternion, physicsClientId=client)
                xs.append(position[0])
            # The beam has a 5 mm radius, a ray none: ticks where a box face
            # lies within the radius of the beam's line are left out.
            if any(abs(abs(x - BEAM_X) - HALF) <= 0.006 for x in xs):
                continue
            pybullet.performCollisionDetection(physicsClientId=client)
            hits = pybullet.rayTestBatch([[BEAM_X, -0.3, 0.55]], [[BEAM_X, 0.3, 0.55]], physicsClientId=client)
            hit = hits[0][0] in bodies.values()
            overlap = any(len(pybullet.getClosestPoints(zone, body, 0.0, physicsClientId=client)) > 0
                          for body in bodies.values())
            assert baked.signal("beam").value_at(t) == hit, t
            if not any(abs(abs(x - ZONE[0][0]) - HALF - ZONE[1][0] / 2) <= 1e-3 for x in xs):
                assert baked.signal("at_end").value_at(t) == overlap, t
            checked += 1
        assert checked > 100
    finally:
        pybullet.disconnect(client)
