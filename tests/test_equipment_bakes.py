"""Cell equipment baked from Python: a source feeding boxes onto a belt that
runs them through a beam and a zone sensor into a sink. The baked sensor
lanes are replayed beside pybullet at sampled ticks: its rayTest along the
beam and its box overlap test against the zone, with the boxes placed where
the timeline says they stand."""

from __future__ import annotations

import warnings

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


# ---- belt speed commands -------------------------------------------------------

BELT_SPEED = 0.3
# Start-up slip of a part dropped on a belt at speed v, sliding at friction
# 0.5 until it rides: v² / (2 μ g).
START_SLIP = BELT_SPEED**2 / (2 * 0.5 * 9.81)


def speed_cell(physics: bool, commands) -> zv.Scene:
    """A part on a belt declared along +x; each command holds for 1 s."""
    scene = zv.Scene()
    scene.add_box("deck", [8.0, 1.0, 0.1], [0.0, 0.0, 0.05])
    scene.add_box("part", [0.1, 0.1, 0.1], [0.0, 0.0, 0.15])
    if physics:
        scene.set_physics("part", dynamic=True, mass=1.0)
    scene.add_conveyor("belt", [0.0, 0.0, 0.2], [8.0, 1.0, 0.2], [BELT_SPEED, 0.0, 0.0])
    p = scene.sequence("p")
    for j, command in enumerate(commands):
        p.step(f"s{j}", actions=[command], transition=seq.elapsed(1.0))
    return scene


SPEEDS = [-0.3, 0.3, -0.3, 0.0, 0.3]


def test_set_speed_runs_the_belt_along_its_declared_direction():
    """Each set_speed is a speed along the declared direction, whatever the
    commands before it did: a reversed belt runs forward again, and one
    commanded to 0 starts again, kinematically, under physics and live."""
    commands = [seq.set_speed("belt", s) for s in SPEEDS]
    kinematic = speed_cell(False, commands).simulate_sequence("p")
    x = [kinematic.object_pose("part", t)[0][0] for t in range(len(SPEEDS) + 1)]
    assert np.diff(x) == pytest.approx(SPEEDS, abs=1e-9)

    live = speed_cell(False, commands).open_rollout("p")
    live_x = [live.object_pose("part")[0][0]]
    for _ in SPEEDS:
        while live.t < len(live_x) - 1e-9:
            live.tick()
        live_x.append(live.object_pose("part")[0][0])
    assert live_x == pytest.approx(x, abs=1e-9)
    live.finish(publish=False)

    # Under physics the part slides until it rides: the first second loses
    # the start-up slip, a reversal (−v to +v at μg, 2v/μg s) brakes and
    # speeds up again without getting anywhere, and the stop slides the
    # slip on.
    physical = speed_cell(True, commands).simulate_sequence("p", physics=True)
    moved = np.diff([physical.object_pose("part", t)[0][0] for t in range(len(SPEEDS) + 1)])
    reversal = 2 * BELT_SPEED / (0.5 * 9.81)
    assert moved[0] == pytest.approx(-(BELT_SPEED - START_SLIP), abs=0.5e-3)
    assert moved[1:3] == pytest.approx([BELT_SPEED * (1 - reversal), -BELT_SPEED * (1 - reversal)], abs=1e-3)
    assert moved[3] == pytest.approx(-START_SLIP, abs=0.5e-3)
    assert moved[4] == pytest.approx(BELT_SPEED - START_SLIP, abs=0.5e-3)


def test_an_advance_on_a_belt_commanded_to_speed_zero_is_refused():
    scene = speed_cell(False, [seq.stop("belt"), seq.set_speed("belt", 0.0), seq.advance("belt", 0.2)])
    with pytest.raises(ValueError) as err:
        scene.simulate_sequence("p")
    assert "conveyor `belt` has zero speed; a fixed advance needs a velocity to run at" in str(err.value)


# ---- what a belt carries ---------------------------------------------------------

FIXTURE_BELT = 0.25


def fixture_belt_cell() -> zv.Scene:
    """A belt over a bed whose origin lies below the belt's zone; a pallet, a
    static box with its origin in the zone, and a 1 kg part resting on it."""
    scene = zv.Scene()
    scene.add_box("bed", [6.0, 0.6, 0.2], [2.0, 0.0, 0.4])
    scene.add_box("pallet", [0.4, 0.4, 0.1], [0.0, 0.0, 0.55])
    scene.add_box("part", [0.1, 0.1, 0.1], [0.0, 0.0, 0.65])
    scene.set_physics("part", dynamic=True, mass=1.0, friction=0.5)
    scene.add_conveyor("belt", [2.0, 0.0, 0.6], [6.0, 0.8, 0.2], [FIXTURE_BELT, 0.0, 0.0])
    scene.sequence("p").step("run", transition=seq.elapsed(4.0))
    return scene


def test_a_part_on_a_box_the_belt_carries_rides_at_the_belt_speed():
    """The belt carries the pallet (its origin lies in the zone), and the
    part on it rides with the pallet, kinematically and under physics: never
    faster than the belt. Under physics the part loses only its start-up
    slip v² / (2 μ g) as the pallet sets off beneath it."""
    kinematic = fixture_belt_cell().simulate_sequence("p")
    assert kinematic.object_pose("pallet", 4.0)[0][0] == pytest.approx(1.0, abs=1e-9)
    assert kinematic.object_pose("part", 4.0)[0][0] == pytest.approx(1.0, abs=1e-9)

    physical = fixture_belt_cell().simulate_sequence("p", physics=True)
    xs = np.array([physical.object_pose("part", t)[0][0] for t in np.arange(0.0, 4.0001, 0.05)])
    assert np.max(np.diff(xs)) <= FIXTURE_BELT * 0.05 + 1e-4
    slip = FIXTURE_BELT**2 / (2 * 0.5 * 9.81)
    assert xs[-1] == pytest.approx(FIXTURE_BELT * 4.0 - slip, abs=1e-3)


# ---- a vehicle's tray under physics --------------------------------------------

TRAY = ([0.0, 0.0, 0.3], [0.6, 0.4, 0.2])  # tray position on the cart, full size


def tray_cell(speed: float, mu: float, route, lift: bool = False, drop: float = 0.0, wait: float = 0.0) -> zv.Scene:
    """A 0.6 × 0.4 × 0.2 m cart with a 1 kg part on its deck (inside its
    tray), `drop` m above it, that drives the stations of `route` (2 m
    apart) after `wait` s, resting 0.5 s at each; with a lift, the cart then
    rides it 1 m up."""
    scene = zv.Scene()
    scene.add_box("cart", [0.6, 0.4, 0.2], [0.0, 0.0, 0.1])
    scene.add_box("part", [0.1, 0.1, 0.1], [0.0, 0.0, 0.25 + drop])
    scene.set_physics("part", dynamic=True, mass=1.0, friction=mu)
    scene.set_physics("cart", friction=mu)
    scene.add_vehicle("cart", ["cart"], [[0, 0, 0], [2, 0, 0]], {"a": 0, "b": 1}, speed=speed,
                      tray_position=TRAY[0], tray_size=TRAY[1])
    program = scene.sequence("p")
    if wait:
        program.step("wait", transition=seq.elapsed(wait))
    for j, station in enumerate(route):
        program.step(f"to_{j}", actions=[seq.goto("cart", station)], transition=seq.device_done("cart"))
        program.step(f"at_{j}", transition=seq.elapsed(0.5))
    if lift:
        scene.add_box("lift/car", [1.2, 1.2, 0.05], [2.0, 0.0, -0.027])
        scene.add_lift("lift", ["lift/car"], [2.0, 0.0, 0.5], [1.2, 1.2, 1.0], {"low": 0.0, "high": 1.0})
        program.step("up", actions=[seq.move_to("lift", "high")], transition=seq.device_done("lift"))
        program.step("top", transition=seq.elapsed(0.5))
    return scene


@pytest.mark.parametrize("speed, mu, route, lift", [
    (0.5, 0.5, ["b", "a"], False),
    (2.0, 0.3, ["b", "a", "b"], False),
    (2.0, 0.3, ["b"], True),
], ids=["0.5 m/s round trip", "2 m/s, mu 0.3, there and back twice", "2 m/s, then a lift"])
def test_a_part_resting_in_a_tray_arrives_where_the_kinematic_bake_puts_it(speed, mu, route, lift):
    """The vehicle changes speed at once; a part resting in its tray when it
    sets off rides with the tray, under physics as kinematically, and stands
    where the kinematic bake puts it at every station (the engine settles it
    into its contact by a millimetre)."""
    kinematic = tray_cell(speed, mu, route, lift).simulate_sequence("p")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        physical = tray_cell(speed, mu, route, lift).simulate_sequence("p", physics=True)
    assert physical.tray_slips() == []
    stops = [f"at_{j}" for j in range(len(route))] + (["top"] if lift else [])
    for stop in stops:
        k, p = kinematic.step_span(stop), physical.step_span(stop)
        assert p.start == pytest.approx(k.start, abs=1e-9)
        want = np.array(kinematic.object_pose("part", k.end)[0])
        got = np.array(physical.object_pose("part", p.end)[0])
        assert np.linalg.norm(got - want) <= 5e-3, (stop, got, want)
    assert kinematic.object_pose("part", kinematic.step_span("at_0").end)[0][0] == pytest.approx(2.0, abs=1e-9)


def test_a_part_still_falling_into_the_tray_as_the_vehicle_sets_off_is_reported_when_it_leaves():
    """A part dropped into the tray is still falling when the cart sets off
    at 2 m/s: the tray does not hold it, friction (mu 0.3) cannot bring it to
    the cart's speed within the tray's 0.6 m, and it leaves over the back.
    The bake warns and lists the slip; a part that stays in, at 0.5 m/s and
    mu 0.5, is not reported."""
    with pytest.warns(UserWarning) as caught:
        baked = tray_cell(2.0, 0.3, ["b"], drop=0.3, wait=0.2).simulate_sequence("p", physics=True)
    slips = baked.tray_slips()
    assert len(slips) == 1
    slip = slips[0]
    assert (slip["object"], slip["vehicle"]) == ("part", "cart")
    # It left over the back edge, 0.3 m behind the tray's middle, before the
    # cart arrived.
    assert slip["slip_m"] > 0.25 and 0.2 < slip["time"] < baked.step_span("to_0").end
    assert baked.object_pose("part", slip["time"])[0][0] < baked.object_pose("cart", slip["time"])[0][0] - 0.3
    assert [str(w.message) for w in caught] == [
        f"`part` left the tray of vehicle `cart` at t = {slip['time']:.3f}s, {slip['slip_m']:.3f} m from where the "
        "tray would have held it: it was still moving in the tray when the vehicle set off"]

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stays = tray_cell(0.5, 0.5, ["b"], drop=0.3, wait=0.2).simulate_sequence("p", physics=True)
    assert stays.tray_slips() == []


def test_a_stack_taller_than_the_tray_box_is_refused_naming_the_box():
    """Three parts stacked on the cart's deck: the top one's origin stands
    above the 0.2 m tray box, so the tray carries the two below it and the
    bake is refused, saying the box does not hold the stack; a box tall
    enough for the stack carries all three."""
    def stacked(tray_height: float) -> zv.Scene:
        scene = zv.Scene()
        scene.add_box("cart", [0.6, 0.4, 0.2], [0.0, 0.0, 0.1])
        for k, name in enumerate(["bottom", "middle", "top"]):
            scene.add_box(name, [0.1, 0.1, 0.1], [0.0, 0.0, 0.25 + 0.1 * k])
        scene.add_vehicle("cart", ["cart"], [[0, 0, 0], [2, 0, 0]], {"a": 0, "b": 1},
                          tray_position=[0.0, 0.0, 0.2 + tray_height / 2], tray_size=[0.6, 0.4, tray_height])
        scene.sequence("p").step("go", actions=[seq.goto("cart", "b")], transition=seq.device_done("cart"))
        return scene

    with pytest.raises(ValueError) as refused:
        stacked(0.2).simulate_sequence("p")
    assert str(refused.value) == (
        "vehicle `cart`: `top` is stacked on `middle` above the tray box at t = 0.010s; the tray carries only what "
        "has its origin inside the box, so it does not hold the stack — make tray_size tall enough for the whole "
        "stack")
    carried = stacked(0.3).simulate_sequence("p")
    assert [carried.object_pose(name, carried.duration)[0][0] for name in ("bottom", "middle", "top")] == \
        pytest.approx([2.0] * 3, abs=1e-9)


def test_an_axis_move_outside_its_range_names_the_step_the_axis_and_the_sequence():
    scene = zv.Scene()
    scene.add_box("door", [0.1, 1.0, 1.0], [0.0, 0.0, 0.5])
    scene.add_linear_axis("gate", ["door"], [0.0, 0.0, 1.0], 0.5, (0.0, 1.0))
    program = scene.sequence("p")
    program.step("wait", transition=seq.elapsed(0.1))
    program.step("open", actions=[seq.move_to("gate", 1.5)], transition=seq.device_done("gate"))
    with pytest.raises(ValueError) as refused:
        scene.simulate_sequence("p")
    assert str(refused.value) == \
        "step 1: axis `gate` cannot move_to(1.5) in step `open` of sequence `p`: outside the axis range [0, 1]"
