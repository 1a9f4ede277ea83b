"""Ropes over a baked cycle: the declaration, the pass's refusals, a rope
hanging between two pins against the catenary, a Panda that picks a
cable's end off a table by its hand signal, one that carries a cable by its
grasp target whatever else the cable carries, and ropes lifted by the mesh
links of four real arms or draped over an STL obstacle."""

import functools
import json
import math
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import jsonschema
import numpy as np
import pybullet_data
import pytest
from scipy.optimize import brentq

import zorvane as zv
from _build_tools import EXAMPLE_ROBOTS, missing_data

DATA = Path(pybullet_data.getDataPath())


def still_cycle(duration):
    scene = zv.Scene()
    scene.sequence("wait").step("w", actions=[], transition=zv.seq.elapsed(duration))
    return scene, scene.simulate_sequence("wait", max_duration=duration + 10)


def decl(**kw):
    d = {"name": "cable", "points": [[0, 0, 1], [1, 0, 1]]}
    d.update(kw)
    return json.dumps(d)


# ---- a rope between two pins ----------------------------------------------------------

SPAN, LENGTH, HEIGHT = 1.0, 1.2, 1.0


def catenary_a():
    return brentq(lambda a: 2 * a * math.sinh(SPAN / (2 * a)) - LENGTH, 0.05, 10.0)


def parabola_points(n=60):
    # A sagging parabola of the rope's length: a start away from the answer.
    def points(sag):
        x = np.linspace(-SPAN / 2, SPAN / 2, n + 1)
        return np.stack([x, np.zeros_like(x), HEIGHT - sag * (1 - (2 * x / SPAN) ** 2)], axis=1)

    sag = brentq(lambda s: np.linalg.norm(np.diff(points(s), axis=0), axis=1).sum() - LENGTH, 1e-3, 1.0)
    return points(sag)


@pytest.fixture(scope="module")
def hanging():
    scene, tl = still_cycle(3.0)
    pts = parabola_points()
    # Sixty segments of about 2 cm, each one particle spacing.
    roped = zv.rope.animate(scene, tl, "cable", pts.tolist(), spacing_m=0.03,
                            pins=[zv.rope.pin("Start", pts[0]), zv.rope.pin("End", pts[-1])])
    return tl, roped, zv.rope.track(roped, "cable")


def test_a_pinned_rope_hangs_as_a_catenary(hanging):
    tl, roped, track = hanging
    assert roped.ropes == ["cable"] and tl.ropes == []
    times = np.array(track["times"])
    assert times[0] == 0 and times[-1] == tl.duration and np.all(np.diff(times) > 0)
    a = catenary_a()
    last = np.array(track["points"][-1])
    expected = HEIGHT + a * (np.cosh(last[:, 0] / a) - np.cosh(SPAN / (2 * a)))
    assert np.max(np.abs(last[:, 2] - expected)) < 5e-3
    assert np.allclose(last[[0, -1]], [[-SPAN / 2, 0, HEIGHT], [SPAN / 2, 0, HEIGHT]], atol=1e-12)
    assert track["held"] == [[]] * len(times) and track["events"] == [] and track["connectors"] == []


def our_springs(points):
    """The particle masses and an axial spring's stiffness and damping as our
    engine sets them for this rope (default density 0.1 kg/m; a segment of
    length s rings at 500 Hz · 0.02 m / s, damping ratio 1): k = m_r (2π
    f)², c = 2 ζ √(k m_r), m_r the reduced mass of the two particles. The
    peers take the median spring: along this rope the segments differ by
    half, the springs by as much."""
    seg = np.linalg.norm(np.diff(points, axis=0), axis=1)
    mass = 0.1 * (np.r_[0, seg] + np.r_[seg, 0]) / 2
    reduced = 1 / (1 / mass[:-1] + 1 / mass[1:])
    k = reduced * (2 * np.pi * 500.0 * 0.02 / seg) ** 2
    return mass, float(np.median(k)), float(np.median(2 * np.sqrt(k * reduced)))


def pybullet_sag(tmp_path, points):
    # pybullet's mass-spring soft body: a strip one cell wide along the same
    # rest shape, its four end vertices anchored to the world. A cell has
    # three lengthwise springs where our rope has one: each gets a third.
    import pybullet as p
    mass, k, c = our_springs(points)
    obj = tmp_path / "strip.obj"
    n = len(points)
    lines = [f"v {x} {y} {z}" for dy in (-0.005, 0.005) for x, y, z in points + np.array([0, dy, 0])]
    lines += [f"f {i + 1} {i + 2} {n + i + 2}\nf {i + 1} {n + i + 2} {n + i + 1}" for i in range(n - 1)]
    obj.write_text("\n".join(lines) + "\n")
    client = p.connect(p.DIRECT)
    try:
        p.resetSimulation(p.RESET_USE_DEFORMABLE_WORLD, physicsClientId=client)
        p.setGravity(0, 0, -9.81, physicsClientId=client)
        p.setTimeStep(2e-4, physicsClientId=client)
        body = p.loadSoftBody(str(obj), mass=float(mass.sum()), useNeoHookean=0, useBendingSprings=0, useMassSpring=1,
                              springElasticStiffness=k / 3, springDampingStiffness=c / 3, useSelfCollision=0,
                              frictionCoeff=0.5, useFaceContact=0, physicsClientId=client)
        for i in (0, n - 1, n, 2 * n - 1):
            p.createSoftBodyAnchor(body, i, -1, -1, physicsClientId=client)
        for _ in range(15000):
            p.stepSimulation(physicsClientId=client)
        _, vertices = p.getMeshData(body, -1, flags=p.MESH_DATA_SIMULATION_MESH, physicsClientId=client)
    finally:
        p.disconnect(client)
    return HEIGHT - min(v[2] for v in vertices)


def mujoco_sag(points):
    # MuJoCo's one-dimensional flex through the same points: our masses on
    # its vertices, our spring on its edges, our linear damping (1/s) on
    # its vertices' slide joints; explicit springs want a fine step.
    import mujoco
    mass, k, c = our_springs(points)
    n = len(points)
    xml = f"""<mujoco><option timestep="5e-5" integrator="Euler"/><worldbody>
<flexcomp name="rope" type="direct" dim="1" radius="0.001" mass="{float(mass.sum())!r}"
 point="{' '.join(repr(float(v)) for v in points.ravel())}" element="{' '.join(f'{i} {i + 1}' for i in range(n - 1))}">
<edge stiffness="{k!r}" damping="{c!r}"/><contact contype="0" conaffinity="0" selfcollide="none"/>
<pin id="0 {n - 1}"/></flexcomp></worldbody></mujoco>"""
    model = mujoco.MjModel.from_xml_string(xml)
    model.body_mass[1:] = mass[1:-1]
    model.dof_damping[:] = np.repeat(mass[1:-1], 3) * 1.0
    data = mujoco.MjData(model)
    mujoco.mj_step(model, data, round(3.0 / 5e-5))
    return HEIGHT - data.flexvert_xpos[:, 2].min()


def test_the_sag_matches_pybullet_mujoco_and_the_catenary(hanging, tmp_path):
    _, _, track = hanging
    ours = HEIGHT - min(z for _, _, z in track["points"][-1])
    a = catenary_a()
    catenary = a * (math.cosh(SPAN / (2 * a)) - 1)
    for peer in (pybullet_sag(tmp_path, parabola_points()), mujoco_sag(parabola_points())):
        for x, y in ((ours, catenary), (ours, peer), (peer, catenary)):
            assert abs(x - y) < 0.05 * y


# The rope's axial stiffness, EA = ρ (2π · 500 Hz · 0.02 m)² / 2, whatever the
# spacing: a rope hung from one end stretches ρ g L / (2 EA) on average.
EA_PER_DENSITY = (2 * np.pi * 500.0 * 0.02) ** 2 / 2


@pytest.mark.parametrize("length, spacings", [(1.0, [0.04, 0.02, 0.008]), (3.0, [0.06, 0.015])])
def test_a_hanging_rope_stretches_as_its_material_does_at_every_spacing(length, spacings):
    # A rope hung straight down from a pin. With springs of one frequency a
    # 1 m rope stretched 0.24 % at 20 mm and 17.6 % at 2.5 mm, a 3 m one
    # 0.70 % to 45 %: the stiffness fell with the square of the spacing.
    # Laid out unstretched, it rings along its length for a while: the
    # stretch is taken over its last second.
    scene, tl = still_cycle(3.0)
    expected = 9.81 * length / (2 * EA_PER_DENSITY)
    stretches = []
    for spacing in spacings:
        top = [0, 0, length + 1]
        track = zv.rope.track(zv.rope.animate(scene, tl, "cable", [top, [0, 0, 1]], spacing_m=spacing,
                                              pins=[zv.rope.pin("Start", top)]), "cable")
        late = np.array(track["points"])[np.array(track["times"]) >= 2.0]
        stretches.append(np.linalg.norm(np.diff(late, axis=1), axis=2).sum(axis=1).mean() / length - 1)
    assert np.allclose(stretches, expected, rtol=0.1), (stretches, expected)


def test_the_track_json_follows_its_schema_in_key_order(hanging):
    _, roped, _ = hanging
    text = roped._rope_track_json("cable")
    track = json.loads(text)
    keys = ["name", "segments", "radius_m", "times", "points", "held", "events", "connectors", "coupling",
            "coordinate_system", "solver", "warnings"]
    assert list(track) == keys
    assert (track["coupling"], track["coordinate_system"]) == ("baked_one_way_no_source_reaction", "right-handed Z-up SI")
    assert re.fullmatch(r"tarvex \d+\.\d+", track["solver"])
    jsonschema.validate(track, TRACK_SCHEMA)
    with pytest.raises(ValueError, match="^no rope track `other`$"):
        roped._rope_track_json("other")


def test_running_again_replaces_the_track_of_that_name(hanging):
    tl, roped, _ = hanging
    scene, _ = still_cycle(0.1)
    again = scene._animate_rope_json(roped, decl(points=[[0, 0, 1], [0.5, 0, 1]]))
    other = scene._animate_rope_json(again, decl(name="b", points=[[0, 0, 1], [0.5, 0, 1]]))
    assert (roped.ropes, again.ropes, other.ropes) == (["cable"], ["cable"], ["cable", "b"])
    assert len(zv.rope.track(again, "cable")["segments"]) == 25  # 0.5 m at 0.02 m
    assert len(zv.rope.track(roped, "cable")["segments"]) == 60


# ---- the declaration and the pass's refusals ----------------------------------------------

@pytest.mark.parametrize("text, message", [
    # The declaration's form, named by the rope and the argument (the text
    # is written by the Python layer: a line and column of it would mean
    # nothing to the caller).
    ('{"name": "c"}', "rope `c`: missing field `points`"),
    (decl(colour=1), r"rope `cable`: unknown field `colour`, expected one of `name`, `points`, `step_s`, `spacing_m`, "
                     r"`radius_m`, `density_kg_m`, `grippers`, `collision_links`, `obstacles`, `pins`, `connectors`"),
    ('{"name": "c", "name": "d", "points": []}', "rope `d`: duplicate field `name`"),
    ('{"name": "c", "points": [[0, 0, NaN], [1, 0, 0]]}', "rope: expected value at line 1 column 33"),
    (decl(pins=[0]), r"rope `cable`: `pins\[0\]`: invalid type: integer `0`, expected a tuple of size 2"),
    (decl(pins=[["Named", [0, 0, 1]]]), r"rope `cable`: `pins\[0\]\[0\]`: invalid type: unit variant, expected newtype "
                                        r"variant"),
    (decl(pins=[[{"Middle": 1}, [0, 0, 1]]]), r"rope `cable`: `pins\[0\]\[0\]`: unknown variant `Middle`, expected one "
                                               r"of `Start`, `End`, `Named`, `ArcLength`"),
    (decl(grippers=[{"robot": "r", "link": "l", "signal": "s"}]), r"rope `cable`: `grippers\[0\]`: missing field `location`"),
    (decl(connectors=[{"name": "p", "location": "End", "shape": {"Ball": "x"}, "pose": [[0, 0, 1], [0, 0, 0, 1]],
                       "mass_kg": 1}]), r'rope `cable`: `connectors\[0\]\.shape`: invalid type: string "x", expected f64'),
    # The rope model's rules and the places on the rope, in the
    # declaration's words: the rope, the argument, the bound.
    (decl(name=" "), "`name` must not be blank"),
    (decl(points=[[0, 0, 1]]), "rope `cable`: `points` needs at least two points, got 1"),
    (decl(points=[[0, 0, 1], [0, 0, 1]]), r"rope `cable`: points\[0\] and points\[1\] are the same point"),
    (decl(spacing_m=0), "rope `cable`: `spacing_m` must be finite and positive, got 0"),
    (decl(spacing_m=1e-7), r"rope `cable`: a rope 1 m long sampled every `spacing_m` = 0.0000001 m or closer takes more "
                           r"than 65536 particles; raise `spacing_m`"),
    (decl(density_kg_m=1e300), "rope `cable`: `density_kg_m` must be finite in single precision, got 1e300"),
    (decl(radius_m=2), "rope `cable`: `radius_m` = 2 m is more than the rope's length, 1 m"),
    (decl(points=[[0, 0, 1], [3e6, 0, 1]], spacing_m=100),
     "rope `cable`: `points` make a rope 3000000 m long; the rope world holds ropes up to 100000 m"),
    (decl(pins=[["Start", [1e10, 0, 1]]]), r"rope `cable`: pins\[0\] holds particle 0 10000000000 m from its place at "
                                           r"rest; a pin may hold its particle at most the rope's length, 1 m, from there"),
    (decl(pins=[[{"Named": "middle"}, [0, 0, 1]]]), r"rope `cable`: pins\[0\] names the location `middle`, which the "
                                                   r"rope does not have \(a declared rope names none\)"),
    (decl(pins=[["Start", [0, 0, 1]], ["Start", [0, 0, 1]]]),
     r"rope replay input: pins\[0\] and pins\[1\] both take particle 0 of rope `cable` at 0 s; a particle takes one "
     r"pin, connector or grip at a time"),
    (decl(connectors=[{"name": "plug", "location": "End", "shape": {"Ball": 0.02}, "pose": [[1e5, 0, 1], [0, 0, 0, 1]],
                       "mass_kg": 1}]),
     r"rope `cable`: connectors\[0\] \(`plug`\) sits 99999 m from its particle 50's place at rest; a connector may "
     r"sit at most the rope's length, 1 m, from it"),
    (decl(step_s=1e-7), "rope replay input: replay exceeds 10000000 nominal steps"),
    (decl(step_s=0), "rope `cable`: `step_s` must be finite and positive, got 0"),
    (decl(step_s=-0.01), "rope `cable`: `step_s` must be finite and positive, got -0.01"),
    (decl(points=[[0, 0, 1], [1e-9, 0, 1], [1, 0, 1]]),
     r"rope `cable`: its shortest segment, 0.000000001 m, needs \d+ substeps a step of `step_s` = 0.004166666666666667 "
     r"s to hold the rope's stiffness, more than the 1000000 the engine takes: raise `spacing_m`, lower `step_s` or "
     r"move the points apart"),
    (decl(obstacles=["nope"]), "rope replay input: unknown obstacle nope"),
    (decl(grippers=[{"robot": "r", "link": "l", "signal": "s", "location": "Start"}]), "rope replay input: unknown robot r"),
    (decl(connectors=[{"name": "plug", "location": "End", "shape": {"Capsule": [[0, 0, 0], [0, 0, 0.1], 0.01]},
                       "pose": [[1, 0, 1], [0, 0, 0, 1]], "mass_kg": 0.01}]),
     "rope replay input: dynamic connector display supports only exact sphere/cuboid"),
    (decl(connectors=[{"name": "plug", "location": "End", "shape": {"Ball": 0.02},
                       "pose": {"position": [1, 0, 1], "quaternion": [0, 0, 0, 1]}, "mass_kg": -1}]),
     r"rope `cable`: connectors\[0\] \(`plug`\): `mass_kg` must be positive and finite in single precision, got -1"),
    (decl(connectors=[{"name": "", "location": "End", "shape": {"Ball": 0.02},
                       "pose": {"position": [1, 0, 1], "quaternion": [0, 0, 0, 1]}, "mass_kg": 1}]),
     r"rope `cable`: connectors\[0\]: `name` must not be empty"),
    (decl(connectors=[{"name": "plug", "location": "End", "shape": {"Ball": 0.02},
                       "pose": {"position": [1, 0, 1], "quaternion": [0, 0, 0, 1]}, "mass_kg": 1}] * 2),
     r"rope `cable`: connectors\[1\] \(`plug`\): connectors\[0\] has that name already"),
    (decl(connectors=[{"name": "plug", "location": "End", "shape": {"Ball": 0.02},
                       "pose": {"position": [1, 0, 1], "quaternion": [0, 0, 0, 2]}, "mass_kg": 1}]),
     "rope replay input: pose must be finite with a unit quaternion"),
    # Tracks reach the studio and the exports in single precision.
    (decl(points=[[0, 0, 1], [1, 0, 1e300]]), r"points\[1\]: coordinates must be finite in single precision"),
    (decl(pins=[["Start", [0, -3.5e38, 1]]]), r"pins\[0\]: coordinates must be finite in single precision"),
    (decl(connectors=[{"name": "plug", "location": "End", "shape": {"Ball": 0.02},
                       "pose": [[1e39, 0, 1], [0, 0, 0, 1]], "mass_kg": 1}]),
     r"connectors\[0\].pose: coordinates must be finite in single precision"),
    (decl(pins=[[{"ArcLength": {"arc_length_m": 0.51, "tolerance_m": 0.001}}, [0, 0, 1]]]),
     r"rope `cable`: pins\[0\] is 0.51 m along the rope; the nearest particle, at 0.5 m, is farther than its "
     r"tolerance of 0.001 m"),
])
def test_refusals(text, message):
    scene, tl = still_cycle(3.0)
    with pytest.raises(ValueError, match=f"^{message}$"):
        scene._animate_rope_json(tl, text)
    assert tl.ropes == []


def test_argument_types_and_a_huge_centreline():
    scene, tl = still_cycle(0.5)
    with pytest.raises(TypeError):
        scene._animate_rope_json("not a timeline", decl())
    with pytest.raises(TypeError):
        scene._animate_rope_json(tl, 3)
    points = [[i * 1e-6, 0, 1] for i in range(1_000_000)]
    with pytest.raises(ValueError, match=r"takes more than 65536 particles; raise `spacing_m`$"):
        scene._animate_rope_json(tl, decl(points=points))
    # A 1 m rope at 0.25 m is five particles; the defaults step 1/240 s.
    track = zv.rope.track(scene._animate_rope_json(tl, decl(spacing_m=0.25)), "cable")
    assert len(track["points"][0]) == 5 and track["times"][1] == 1 / 240
    assert track["radius_m"] == 0.005


@pytest.mark.parametrize("declaration, message", [
    (dict(spacing_m=math.nan), "`spacing_m` must be finite, got NaN"),
    (dict(step_s=math.inf), "`step_s` must be finite, got inf"),
    (dict(points=[[0, 0, 1], [1, 0, -math.inf]]), r"`points\[1\]` must be finite, got -inf"),
    (dict(pins=[zv.rope.pin(zv.rope.arc_length(math.nan, 0.01), [0, 0, 1])]), r"`pins\[0\]` must be finite, got NaN"),
    (dict(connectors=[zv.rope.connector("plug", "End", zv.rope.ball(0.01), [1, 0, 1], quaternion=[0, 0, math.nan, 1])]),
     r"`connectors\[0\]\.pose` must be finite, got NaN"),
])
def test_a_number_json_cannot_carry_is_refused_by_its_argument(declaration, message):
    # NaN and infinity have no JSON form: the declaration's reader would
    # name a column of text the caller never wrote.
    scene, tl = still_cycle(0.1)
    declaration = dict(declaration)
    points = declaration.pop("points", [[0, 0, 1], [1, 0, 1]])
    with pytest.raises(ValueError, match=f"^rope `cable`: {message}$"):
        zv.rope.animate(scene, tl, "cable", points, **declaration)


# ---- a Panda picking a cable's end off a table ------------------------------------------------

TABLE_TOP, RADIUS = 0.05, 0.005
REACH = {"panda_joint2": 0.55, "panda_joint4": -2.0, "panda_joint6": 2.5, "panda_joint7": 0.8}
LIFT = {"panda_joint2": 0.1, "panda_joint4": -1.8, "panda_joint6": 1.9, "panda_joint7": 0.8}
CABLE = [[0.6, 0.0, TABLE_TOP + RADIUS], [0.6, 0.3, TABLE_TOP + RADIUS], [0.35, 0.3, TABLE_TOP + RADIUS]]


def panda_pick(table_mesh=None):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(DATA / "franka_panda" / "panda.urdf"), name="panda")
    if table_mesh:
        scene.add_mesh("table", str(table_mesh), [0.55, 0, TABLE_TOP - 0.02])
    else:
        scene.add_box("table", [0.6, 0.8, 0.04], [0.55, 0, TABLE_TOP - 0.02])
    scene.define_signal("grip")
    prog = scene.sequence("pick")
    prog.step("reach", actions=[zv.seq.ramp(REACH, duration=1.0)], transition=zv.seq.done())
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.2))
    prog.step("lift", actions=[zv.seq.ramp(LIFT, duration=1.0)], transition=zv.seq.done())
    prog.step("open", actions=[zv.seq.set_signal("grip", False)], transition=zv.seq.elapsed(0.3))
    return scene, scene.simulate_sequence("pick")


def roped_pick(scene, tl):
    ball = zv.rope.connector("plug", zv.rope.arc_length(0.3, 1e-6), zv.rope.ball(0.015),
                             [0.6, 0.3, TABLE_TOP + 0.016], mass_kg=0.02)
    return zv.rope.animate(scene, tl, "cable", CABLE, radius_m=RADIUS,
                           grippers=[zv.rope.grip("panda", "panda_hand", "grip", "Start")],
                           obstacles=["table"], pins=[zv.rope.pin("End", CABLE[-1])], connectors=[ball])


@functools.cache
def panda_kinematics():
    import pinocchio as pin
    model = pin.buildModelFromUrdf(str(DATA / "franka_panda" / "panda.urdf"))
    return model, model.createData()


def hand_world(tl, t, frame="panda_hand"):
    import pinocchio as pin
    model, data = panda_kinematics()
    q = np.zeros(model.nq)
    q[:7] = np.array(tl.sample(t))[:7]  # the fingers come after the hand
    pin.forwardKinematics(model, data, q)
    pin.updateFramePlacements(model, data)
    return data.oMf[model.getFrameId(frame)]


@pytest.fixture(scope="module")
def pick():
    scene, tl = panda_pick()
    return scene, tl, roped_pick(scene, tl)


def test_the_hand_signal_grips_and_releases_the_cable(pick):
    scene, tl, roped = pick
    assert roped.ropes == ["cable"] and tl.ropes == []
    track = zv.rope.track(roped, "cable")
    times = np.array(track["times"])
    assert times[0] == 0 and times[-1] == tl.duration and np.all(np.diff(times) > 0)
    edges = dict(tl.signals)["grip"]
    assert [t for t, _ in edges] == [0.0, 1.0, 2.2] or len(edges) == 3

    def level(t):
        return [v for when, v in edges if when <= t][-1]

    assert all((held == [0]) == level(t) and held in ([], [0]) for t, held in zip(times, track["held"]))
    assert [(e["source_time_s"], e["closed"], e["particle"]) for e in track["events"]] == [
        (t, v, 0) for t, v in edges]
    assert all(e["applied_time_s"] == e["source_time_s"] for e in track["events"])
    assert [e["local_anchor_m"] is None for e in track["events"]] == [not v for _, v in edges]
    assert {e["body"] for e in track["events"]} == {"panda/panda_hand"}
    # The hand's fingers close on the cable's end: no word of a far grip.
    assert track["warnings"] == []

    # The anchor is the particle in the hand's frame when the grip closed:
    # the hand there is pinocchio's to the last bits.
    close = track["events"][1]
    k = track["times"].index(close["source_time_s"])
    hand = hand_world(tl, close["source_time_s"])
    world = hand.rotation @ np.array(close["local_anchor_m"]) + hand.translation
    assert np.allclose(world, track["points"][k][0], rtol=0, atol=1e-12)
    # While held, the cable's end rides on the hand's frame at its anchor,
    # to the last bits, while the hand lifts it 0.3 m.
    ridden = []
    for t, pts, held in zip(times, track["points"], track["held"]):
        if held:
            hand = hand_world(tl, t)
            assert np.linalg.norm(hand.rotation @ np.array(close["local_anchor_m"]) + hand.translation - pts[0]) < 1e-12, t
            ridden.append(pts[0])
    assert np.linalg.norm(np.subtract(ridden[-1], ridden[0])) > 0.3
    lifted = np.array(track["points"][times.searchsorted(2.15)])
    assert lifted[0][2] > TABLE_TOP + 0.2


def table_check(track):
    for pts in track["points"]:
        p = np.array(pts)
        over = (p[:, 0] > 0.25) & (p[:, 0] < 0.85) & (np.abs(p[:, 1]) < 0.4)
        assert np.all(p[over, 2] >= TABLE_TOP - RADIUS)


def test_the_cable_rests_on_the_table_and_carries_its_plug(pick):
    _, tl, roped = pick
    track = zv.rope.track(roped, "cable")
    table_check(track)
    (plug,) = track["connectors"]
    assert (plug["name"], plug["shape"], plug["dimensions_m"], plug["mass_kg"]) == ("plug", "sphere", [0.015], 0.02)
    assert len(plug["poses"]) == len(track["times"])
    end = np.array(track["points"][-1])
    assert np.allclose(end[-1], CABLE[-1], atol=1e-12)  # the pin holds
    # The plug stays on its particle.
    k = track["segments"][-1][1] * 0 + int(round(0.3 / 0.02))
    for pose, pts in zip(plug["poses"], track["points"]):
        assert np.linalg.norm(np.array(pose["position"]) - pts[k]) < 0.03


def test_a_mesh_table_holds_the_cable_too(tmp_path):
    import trimesh
    mesh = trimesh.creation.box(extents=[0.6, 0.8, 0.04])
    mesh.export(tmp_path / "table.stl")
    scene, tl = panda_pick(tmp_path / "table.stl")
    table_check(zv.rope.track(roped_pick(scene, tl), "cable"))


def test_a_failing_pass_changes_nothing(pick):
    scene, tl, roped = pick
    with pytest.raises(ValueError, match="^rope replay input: unknown signal nope$"):
        scene._animate_rope_json(tl, decl(grippers=[{"robot": "panda", "link": "panda_hand", "signal": "nope",
                                                      "location": "Start"}]))
    with pytest.raises(ValueError, match="^rope replay input: unknown link panda/claw$"):
        scene._animate_rope_json(tl, decl(collision_links=[{"robot": "panda", "link": "claw"}]))
    assert tl.ropes == [] and roped.ropes == ["cable"]


# ---- ropes over mesh links and mesh obstacles --------------------------------------------------

def winding_numbers(triangles, points):
    """Generalised winding numbers of points about a closed triangle mesh
    (van Oosterom and Strackee's solid angles): about 1 inside, 0 outside."""
    t = triangles[None] - points[:, None, None, :]
    a, b, c = t[..., 0, :], t[..., 1, :], t[..., 2, :]
    la, lb, lc = (np.linalg.norm(v, axis=-1) for v in (a, b, c))
    dot = lambda u, v: np.einsum("...i,...i", u, v)  # noqa: E731
    den = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb
    return 2 * np.arctan2(dot(a, np.cross(b, c)), den).sum(axis=1) / (4 * np.pi)


class ArmMeshes:
    """An arm's collision meshes as the URDF gives them, posed by pinocchio:
    the second opinion on where its links are."""

    def __init__(self, urdf):
        import pinocchio as pin
        import trimesh
        dirs = [str(d) for d in [urdf.parent, *urdf.parents][:6]]
        self.model, self.geometry = pin.buildModelsFromUrdf(str(urdf), package_dirs=dirs,
                                                            geometry_types=pin.COLLISION)
        self.data, self.placed = self.model.createData(), pin.GeometryData(self.geometry)
        self.meshes = []
        for g in self.geometry.geometryObjects:
            kind = type(g.geometry).__name__
            if kind == "Box":
                mesh = trimesh.creation.box(extents=2 * np.asarray(g.geometry.halfSide))
            elif kind == "Cylinder":
                mesh = trimesh.creation.cylinder(radius=g.geometry.radius, height=2 * g.geometry.halfLength, sections=64)
            elif kind == "Sphere":
                mesh = trimesh.creation.icosphere(4, radius=g.geometry.radius)
            else:
                mesh = trimesh.load(g.meshPath, force="mesh")
                mesh.apply_scale(np.asarray(g.meshScale))
            self.meshes.append(mesh)

    def posed(self, q):
        """(mesh, rotation, translation) of every collision mesh at joints q."""
        import pinocchio as pin
        full = np.zeros(self.model.nq)
        full[:len(q)] = np.asarray(q)[:self.model.nq]
        pin.forwardKinematics(self.model, self.data, full)
        pin.updateGeometryPlacements(self.model, self.data, self.geometry, self.placed)
        return [(m, M.rotation, M.translation) for m, M in zip(self.meshes, self.placed.oMg)]

    def section(self, q, x):
        """Points of the links' outlines in the plane at this x."""
        import trimesh
        cuts = [trimesh.intersections.mesh_plane(trimesh.Trimesh(m.vertices @ R.T + p, m.faces, process=False),
                                                 [1, 0, 0], [x, 0, 0]) for m, R, p in self.posed(q)]
        return np.concatenate([c.reshape(-1, 3) for c in cuts])

    def depth(self, q, points):
        """How deep the deepest of the points lies inside a link's mesh (0
        when none is inside)."""
        import trimesh
        worst = 0.0
        for mesh, R, p in self.posed(q):
            local = (points - p) @ R
            lo, hi = mesh.bounds
            near = local[np.all((local > lo - 0.01) & (local < hi + 0.01), axis=1)]
            inside = near[winding_numbers(mesh.triangles, near) > 0.5] if len(near) else near
            if len(inside):
                worst = max(worst, trimesh.proximity.closest_point_naive(mesh, inside)[1].max())
        return worst


def arm_urdf(name):
    if name in ("iiwa", "panda"):
        return DATA / {"iiwa": "kuka_iiwa/model.urdf", "panda": "franka_panda/panda.urdf"}[name]
    urdf = EXAMPLE_ROBOTS / "ur_description" / "urdf" / f"{name}_robot.urdf"
    if not urdf.is_file():
        missing_data("example-robot-data")
    return urdf


# Each arm with its upper arm or forearm held flat, then raised; the rope
# is laid across that link this far out from the shoulder.
ARMS = [
    ("iiwa", {"lbr_iiwa_joint_2": 1.5}, {"lbr_iiwa_joint_2": 1.2}, 0.55),
    ("panda", {"panda_joint2": 1.5, "panda_joint4": -0.1}, {"panda_joint2": 1.2}, 0.5),
    ("ur5", {"shoulder_lift_joint": -0.05}, {"shoulder_lift_joint": -0.35}, 0.3),
    ("ur10", {"shoulder_lift_joint": -0.05}, {"shoulder_lift_joint": -0.35}, 0.45),
]


@pytest.mark.parametrize("arm, flat, raised, reach", ARMS, ids=[a[0] for a in ARMS])
def test_a_rope_rides_on_the_mesh_links_of_a_real_arm(arm, flat, raised, reach):
    urdf = arm_urdf(arm)
    robot = zv.Robot.from_urdf(str(urdf))
    scene = zv.Scene()
    scene.add_robot(robot, name="arm")
    q0 = [flat.get(j, 0.0) for j in robot.joint_names]
    scene.set_joint_positions(q0)
    prog = scene.sequence("lift")
    prog.step("settle", actions=[], transition=zv.seq.elapsed(0.6))
    prog.step("raise", actions=[zv.seq.ramp(raised, duration=0.8)], transition=zv.seq.done())
    tl = scene.simulate_sequence("lift")  # 0.6 + 0.8 s: the cycle ends a hair after the last knot, at 1.4
    # Where the flat link is, from the URDF's meshes: the rope goes across
    # it, centred on it, 5 cm over its top.
    meshes = ArmMeshes(urdf)
    v = meshes.section(q0, reach)
    middle, top = (v[:, 1].min() + v[:, 1].max()) / 2, v[:, 2].max()
    links = [zv.rope.link("arm", name) for name in robot.link_names]
    roped = zv.rope.animate(scene, tl, "cable", [[reach, middle - 0.25, top + 0.05], [reach, middle + 0.25, top + 0.05]],
                            radius_m=RADIUS, collision_links=links)
    track = zv.rope.track(roped, "cable")
    times, points = np.array(track["times"]), np.array(track["points"])
    assert np.all(np.isfinite(points))
    # It lands on the link and rests there, its highest particles a
    # radius over the top (less the sag of a 2 cm segment across it; the
    # link's proxies are hulls a little over the mesh), then rises with it.
    settled = points[times.searchsorted(0.6), :, 2].max()
    assert top + RADIUS - 2e-3 < settled < top + 0.02
    assert points[-1, :, 2].max() - settled > 0.06  # the link rises 9 to 16 cm there
    # No particle inside a link's mesh at any tenth sample.
    for i in range(0, len(times), 10):
        assert meshes.depth(tl.sample(times[i]), points[i]) == 0, times[i]


def test_a_rope_drapes_over_an_stl_obstacle(tmp_path):
    import trimesh
    trimesh.creation.icosphere(subdivisions=3, radius=0.15).export(tmp_path / "ball.stl")
    scene = zv.Scene()
    scene.add_mesh("ball", str(tmp_path / "ball.stl"), [0, 0, 0.5])
    scene.sequence("wait").step("w", actions=[], transition=zv.seq.elapsed(1.0))
    tl = scene.simulate_sequence("wait")
    roped = zv.rope.animate(scene, tl, "cable", [[-0.3, 0, 0.7], [0.3, 0, 0.7]], radius_m=RADIUS, obstacles=["ball"])
    points = np.array(zv.rope.track(roped, "cable")["points"])
    # Every particle stays outside the sphere by its radius (the icosphere's
    # facets lie at most 2 mm inside the sphere), and the middle one rests
    # on its top.
    assert np.linalg.norm(points - [0, 0, 0.5], axis=2).min() > 0.15 + RADIUS - 3e-3
    assert abs(points[-1, len(points[0]) // 2, 2] - (0.65 + RADIUS)) < 3e-3


def test_a_rope_drapes_over_a_mesh_whose_decomposition_holds_slivers():
    # Solo's body (example-robot-data) decomposes into hulls among which are
    # slivers a few of their grid steps thick: their faces stray from flat
    # by much of that thickness, and the rope world refused the body.
    import trimesh
    body = EXAMPLE_ROBOTS / "solo_description" / "meshes" / "obj" / "with_foot" / "solo_body.obj"
    if not body.is_file():
        missing_data("example-robot-data")
    mesh = trimesh.load(body, force="mesh")
    scene = zv.Scene()
    scene.add_mesh("body", str(body), [0, 0, 0.5])
    scene.sequence("wait").step("w", actions=[], transition=zv.seq.elapsed(0.5))
    tl = scene.simulate_sequence("wait")
    top = 0.5 + mesh.bounds[1][2]
    roped = zv.rope.animate(scene, tl, "cable", [[0.1, -0.2, top + 0.01], [0.1, 0.2, top + 0.01]], radius_m=RADIUS,
                            obstacles=["body"])
    points = np.array(zv.rope.track(roped, "cable")["points"]) - [0, 0, 0.5]
    # No particle in the body, at every fourth sample (the rope falls 1 cm).
    lo, hi = mesh.bounds
    for p in points[::4]:
        near = p[np.all((p > lo) & (p < hi), axis=1)]
        assert len(near) == 0 or winding_numbers(mesh.triangles, near).max() < 0.5
    assert points[-1, len(points[0]) // 2, 2] > mesh.bounds[1][2] - 0.01  # it rests on top


DETERMINISM = """
import hashlib, sys
import zorvane as zv


def drape(stl):
    scene = zv.Scene()
    scene.add_mesh("ball", stl, [0, 0, 0.5])
    scene.sequence("wait").step("w", actions=[], transition=zv.seq.elapsed(0.4))
    tl = scene.simulate_sequence("wait")
    roped = zv.rope.animate(scene, tl, "cable", [[-0.25, 0, 0.62], [0.25, 0, 0.62]], obstacles=["ball"],
                            pins=[zv.rope.pin("Start", [-0.25, 0, 0.62])],
                            connectors=[zv.rope.connector("plug", "End", zv.rope.ball(0.01), [0.25, 0, 0.62])])
    return hashlib.sha256(roped._rope_track_json("cable").encode()).hexdigest()


if __name__ == "__main__":
    print(drape(sys.argv[1]))
"""


def test_rope_tracks_are_bit_identical_across_runs_and_processes(tmp_path):
    # A pinned rope carrying a plug drapes over an STL hull, in a robot-free
    # cell whose 0.4 s cycle the obstacle's clock must end on exactly. The
    # hull's support search starts where its last one ended, which must not
    # show in the track.
    import trimesh
    stl = str(tmp_path / "ball.stl")
    trimesh.creation.icosphere(subdivisions=2, radius=0.1).export(stl)
    other = subprocess.run([sys.executable, "-c", DETERMINISM, stl], capture_output=True, text=True, check=True)
    here = {"__name__": "drape"}
    exec(DETERMINISM, here)
    assert here["drape"](stl) == here["drape"](stl) == other.stdout.strip()


def segments_through_box(points, lo, hi):
    """Which segments between consecutive points meet the box [lo, hi]
    (the segment clipped by each pair of slabs, Liang and Barsky)."""
    a, d = points[:-1], np.diff(points, axis=0)
    t0, t1 = np.zeros(len(a)), np.ones(len(a))
    for k in range(3):
        with np.errstate(divide="ignore", invalid="ignore"):
            ta, tb = (lo[k] - a[:, k]) / d[:, k], (hi[k] - a[:, k]) / d[:, k]
        inside = (a[:, k] >= lo[k]) & (a[:, k] <= hi[k])
        flat = d[:, k] == 0
        t0 = np.maximum(t0, np.where(flat, np.where(inside, -np.inf, np.inf), np.minimum(ta, tb)))
        t1 = np.minimum(t1, np.where(flat, np.where(inside, np.inf, -np.inf), np.maximum(ta, tb)))
    return t0 <= t1


PLATE = np.array([0.6, 0.4, 0.005])


@pytest.mark.parametrize("plate, step", [("box", 1 / 240), ("box", 1 / 120), ("stl", 1 / 240)])
def test_a_rope_dropped_on_a_thin_plate_never_threads_it(plate, step, tmp_path):
    # A 1 m rope at 20 mm spacing falls 2 m onto a plate 5 mm thick: the
    # plate and the particles' diameter (15 mm) fit between two particles,
    # and the rope used to end threaded through the plate near its edges.
    scene = zv.Scene()
    centre = [0, 0, 0.5 - PLATE[2] / 2]
    if plate == "box":
        scene.add_box("plate", PLATE.tolist(), centre)
    else:
        import trimesh
        trimesh.creation.box(extents=PLATE).export(tmp_path / "plate.stl")
        scene.add_mesh("plate", str(tmp_path / "plate.stl"), centre)
    scene.sequence("wait").step("w", actions=[], transition=zv.seq.elapsed(2.0))
    tl = scene.simulate_sequence("wait")
    roped = zv.rope.animate(scene, tl, "cable", [[-0.5, 0.05, 2.5], [0.5, 0.05, 2.5]], radius_m=RADIUS,
                            step_s=step, obstacles=["plate"])
    points = np.array(zv.rope.track(roped, "cable")["points"])
    lo, hi = np.array(centre) - PLATE / 2, np.array(centre) + PLATE / 2
    assert not any(segments_through_box(p, lo, hi).any() for p in points)
    # It comes to lie on the plate (at 1/120 s its ends whip round the
    # edges and fold back on top).
    last = points[-1]
    assert np.all(last[np.abs(last[:, 0]) < 0.29, 2] > 0.5 + RADIUS - 5e-4)


# ---- a Panda carrying a cable by its grasp target -----------------------------------------

# Joint positions (panda_joint1 to 7) that put panda_grasptarget, pointing
# down, 7 mm over the cable's start, 0.3 m over it, 0.3 m over the table's
# middle and 7 mm over that.
OVER_START = [0.2637, 0.6522, 0.0775, -2.0437, -0.1084, 2.6921, 1.2084]
LIFTED = [0.1565, 0.1375, 0.2, -1.9661, -0.0316, 2.1007, 1.1561]
CARRIED = [-0.0976, 0.7515, -0.0597, -1.0207, 0.0416, 1.7712, 0.6359]
LOWERED = [-0.1129, 1.0998, -0.0295, -1.1559, 0.0339, 2.2552, 0.6377]
LAID = [[0.55, 0.2, 0.005], [0.55, -0.4, 0.005], [0.85, -0.4, 0.005]]  # 0.9 m on the table's top, z = 0


def panda_over_table(first_steps):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(DATA / "franka_panda" / "panda.urdf"), name="panda")
    scene.add_box("table", [0.6, 0.9, 0.04], [0.6, -0.1, -0.02])
    scene.define_signal("grip")
    scene.set_joint_positions(OVER_START + [0.02])
    prog = scene.sequence("carry")
    for name, actions, seconds in first_steps:
        prog.step(name, actions=actions, transition=zv.seq.elapsed(seconds))
    for name, q in (("lift", LIFTED), ("carry", CARRIED), ("lower", LOWERED)):
        prog.step(name, actions=[zv.seq.ramp({f"panda_joint{i + 1}": v for i, v in enumerate(q)}, duration=0.8)],
                  transition=zv.seq.done())
    prog.step("open", actions=[zv.seq.set_signal("grip", False)], transition=zv.seq.elapsed(0.3))
    return scene, scene.simulate_sequence("carry")


@pytest.fixture(scope="module")
def carry():
    # Settle 0.3 s, close `grip` for 0.2 s, lift, carry, lower, open at 2.9 s.
    return panda_over_table([("settle", [], 0.3), ("close", [zv.seq.set_signal("grip", True)], 0.2)])


def carried(scene, tl, **declaration):
    roped = zv.rope.animate(scene, tl, "cable", LAID, radius_m=0.005,
                            grippers=[zv.rope.grip("panda", "panda_grasptarget", "grip", "Start")], **declaration)
    return zv.rope.track(roped, "cable")


def plug(position):
    return zv.rope.connector("plug", zv.rope.arc_length(0.3, 0.011), zv.rope.ball(0.012), position, mass_kg=0.01)


END_PIN = zv.rope.pin("End", LAID[-1])
AFLOAT = plug([0.55, -0.1, 0.05])  # 45 mm over its particle: a light ball held far off its centre
SUNK = plug([0.55, -0.1, 0.005])   # centred on its particle, 7 mm into the table


@pytest.mark.parametrize("on_table, declaration", [
    (True, dict(obstacles=["table"], pins=[END_PIN], connectors=[AFLOAT])),
    (False, dict(pins=[END_PIN], connectors=[AFLOAT])),
    (True, dict(obstacles=["table"], connectors=[AFLOAT])),
    (True, dict(obstacles=["table"], pins=[END_PIN])),
    (False, dict()),
    (True, dict(obstacles=["table"], pins=[END_PIN], connectors=[SUNK])),
], ids=["table pin plug", "pin plug", "table plug", "table pin", "bare", "table pin sunk-plug"])
def test_a_gripped_particle_follows_its_gripper_whatever_the_rope_carries(carry, on_table, declaration):
    scene, tl = carry
    track = carried(scene, tl, **declaration)
    times, points = np.array(track["times"]), np.array(track["points"])
    assert np.all(np.isfinite(points)) and np.abs(points).max() < 2.0  # nothing thrown out of the cell
    (closes, _), (opens, _) = dict(tl.signals)["grip"][1:]
    closed = [e for e in track["events"] if e["closed"]]
    assert [(e["source_time_s"], e["particle"]) for e in closed] == [(closes, 0)]
    assert track["held"] == [[0] if closes <= t < opens else [] for t in times]
    anchor = np.array(closed[0]["local_anchor_m"])
    if on_table:
        # The cable lay still until the grasp: its start is 7 mm under the target.
        assert np.linalg.norm(anchor - [0, 0, 0.007]) < 2e-3
    # Without the table the cable falls while the gripper waits above it
    # and is taken where it is, 0.4 m below; either way the particle rides
    # on the anchor, here against pinocchio's pose of the grasp target.
    ridden = []
    for t, pts in zip(times, points):
        if closes <= t < opens:
            target = hand_world(tl, t, "panda_grasptarget")
            assert np.linalg.norm(target.rotation @ anchor + target.translation - pts[0]) < 2e-3, t
            ridden.append(pts[0][2])
    assert max(ridden) - ridden[0] > 0.28  # lifted with the gripper
    # The grasp target is a frame without shapes: a particle taken 0.4 m
    # below it is worth a word, one 7 mm below it is not.
    far = np.linalg.norm(anchor)
    assert far > 0.3 or on_table
    assert track["warnings"] == ([] if on_table else [
        f"grip `grip` of panda/panda_grasptarget closes at {closes} s on particle 0, which lies {far:.3f} m from the "
        "link's origin (it carries no shapes); the grip holds the particle at that offset until it opens"])


@pytest.mark.parametrize("declaration, holder", [
    (dict(connectors=[zv.rope.connector("plug", "Start", zv.rope.ball(0.01), LAID[0])]), r"connectors\[0\] \(`plug`\)"),
    (dict(pins=[zv.rope.pin("Start", LAID[0])]), r"pins\[0\]"),
])
def test_a_grip_on_a_particle_already_held_is_refused_in_words(carry, declaration, holder):
    scene, tl = carry
    closes = dict(tl.signals)["grip"][1][0]
    with pytest.raises(ValueError, match=rf"^rope replay input: grippers\[0\] \(panda/panda_grasptarget on `grip`\) takes "
                                         rf"particle 0 of rope `cable` at {closes} s, which {holder} holds; a particle takes "
                                         rf"one pin, connector or grip at a time$"):
        carried(scene, tl, **declaration)


def test_a_signal_raised_in_the_first_step_closes_at_time_zero():
    # The bake writes the lane (0, low), (0, high), ...: changes at one
    # instant merge and the last level wins.
    scene, tl = panda_over_table([("close", [zv.seq.set_signal("grip", True)], 0.5)])
    lane = dict(tl.signals)["grip"]
    assert lane[:2] == [(0.0, False), (0.0, True)] and len(lane) == 3
    assert zv.rope.track(zv.rope.animate(scene, tl, "idle", LAID), "idle")["events"] == []
    track = carried(scene, tl, obstacles=["table"])
    assert [(e["source_time_s"], e["closed"]) for e in track["events"]] == [(0.0, True), (lane[2][0], False)]
    assert track["held"][0] == [0]
    assert np.linalg.norm(np.array(track["events"][0]["local_anchor_m"]) - [0, 0, 0.007]) < 2e-3


def test_a_rope_rides_a_block_the_arm_lifts_in_a_cycle_cut_short():
    # A rope lies across a block hung under the Panda's hand; the hand lifts
    # it, and the cycle ends 0.6 s into the 1 s lift, so the arm's track
    # runs on past the cycle's end. The block rides on the hand: where it is
    # comes from pinocchio's hand pose and the block's offset at rest.
    import pinocchio as pin
    block = 0.08
    model, data = panda_kinematics()
    q = np.zeros(model.nq)
    q[:7] = OVER_START
    pin.forwardKinematics(model, data, q)
    pin.updateFramePlacements(model, data)
    centre = data.oMf[model.getFrameId("panda_grasptarget")].translation - [0, 0, block / 2 + 0.005]
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(DATA / "franka_panda" / "panda.urdf"), name="panda")
    scene.set_joint_positions(OVER_START + [0.02])
    scene.add_box("block", [block] * 3, centre.tolist())
    scene.attach("block", link="panda_hand")
    prog = scene.sequence("lift")
    prog.step("settle", actions=[], transition=zv.seq.elapsed(0.3))
    prog.step("lift", actions=[zv.seq.ramp({f"panda_joint{i + 1}": v for i, v in enumerate(LIFTED)}, duration=1.0)],
              transition=zv.seq.elapsed(0.6))
    tl = scene.simulate_sequence("lift")
    assert tl.robot_trajectory("panda").duration > tl.duration + 0.3
    top = centre[2] + block / 2
    roped = zv.rope.animate(scene, tl, "cable", [[centre[0] - 0.25, centre[1], top + 0.006],
                                                 [centre[0] + 0.25, centre[1], top + 0.006]], obstacles=["block"])
    track = zv.rope.track(roped, "cable")
    times, points = np.array(track["times"]), np.array(track["points"])
    assert times[-1] == tl.duration

    def hand(t):
        h = hand_world(tl, t)
        return pin.SE3(h.rotation.copy(), h.translation.copy())

    carried = hand(0.0).inverse() * pin.SE3(np.eye(3), centre)
    for t, p in zip(times, points):
        X = hand(t) * carried
        local = (p - X.translation) @ X.rotation
        assert np.all(np.max(np.abs(local), axis=1) >= block / 2), t  # no particle inside the block
    middle = points[:, points.shape[1] // 2, 2]
    assert middle[-1] - middle[0] > 0.15  # lifted with it


def long_stepping():
    # A 2 m cable over a minute of cycle takes tens of seconds of steps.
    scene, tl = still_cycle(60.0)
    return scene, tl, dict(points=[[0, 0, 1], [2, 0, 1]], pins=[zv.rope.pin("Start", [0, 0, 1])])


def long_preparing():
    # Ten million grid times, and a Panda link's 300,000 poses: a second or
    # more of preparation before the first step.
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(DATA / "franka_panda" / "panda.urdf"), name="panda")
    scene.sequence("wait").step("w", actions=[], transition=zv.seq.elapsed(10_000.0))
    tl = scene.simulate_sequence("wait", max_duration=10_010.0)
    return scene, tl, dict(points=[[0, 0, 1], [0.5, 0, 1]], spacing_m=0.25, step_s=1e-3,
                           collision_links=[zv.rope.link("panda", "panda_link0")])


def long_carrying():
    # A block the Panda holds over a 60,000 s cycle: its pose at 1.8 million
    # sample times, seconds of preparation before the first step.
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(DATA / "franka_panda" / "panda.urdf"), name="panda")
    scene.add_box("block", [0.05, 0.05, 0.05], [0.1, 0, 0.9])
    scene.attach("block", link="panda_hand")
    scene.sequence("wait").step("w", actions=[], transition=zv.seq.elapsed(60_000.0))
    tl = scene.simulate_sequence("wait", max_duration=60_010.0)
    return scene, tl, dict(points=[[0, 0, 1], [0.5, 0, 1]], spacing_m=0.25, step_s=0.01, obstacles=["block"])


@pytest.mark.parametrize("cell, delay", [(long_stepping, 0.5), (long_preparing, 0.3), (long_carrying, 0.3)],
                         ids=["stepping", "preparing", "carrying"])
def test_ctrl_c_stops_a_long_pass_promptly_and_changes_nothing(cell, delay):
    scene, tl, declaration = cell()
    # The signal comes from another process, as a terminal's Ctrl-C does.
    killer = subprocess.Popen([sys.executable, "-c", f"import os, signal, sys, time; time.sleep({delay}); "
                               f"print(time.monotonic(), flush=True); os.kill({os.getpid()}, signal.SIGINT)"],
                              stdout=subprocess.PIPE, text=True)
    try:
        with pytest.raises(KeyboardInterrupt):
            zv.rope.animate(scene, tl, "cable", **declaration)
        caught = time.monotonic()
    finally:
        sent, _ = killer.communicate()
    assert caught - float(sent) < 0.5
    assert tl.ropes == []


def test_a_replay_too_long_to_record_is_refused_before_anything_is_prepared():
    # 3 m at 2 mm is 1,501 particles; an hour at 1/240 s is 864,001 grid
    # times. The obstacle the preparation would look up is not even sought.
    scene, tl = still_cycle(3600.0)
    with pytest.raises(ValueError, match=r"^rope replay input: the replay would store at least 1296865501 particle "
                                         r"samples \(1501 particles at 864001 times; at most 100000000\): raise the "
                                         r"step or the spacing$"):
        zv.rope.animate(scene, tl, "cable", [[0, 0, 1], [3, 0, 1]], spacing_m=0.002, obstacles=["nowhere"])


TRACK_SCHEMA = {
    "type": "object",
    "additionalProperties": False,
    "required": ["name", "segments", "radius_m", "times", "points", "held", "events", "connectors", "coupling",
                 "coordinate_system", "solver", "warnings"],
    "properties": {
        "name": {"type": "string"},
        "segments": {"type": "array", "items": {"type": "array", "items": {"type": "integer", "minimum": 0},
                                                "minItems": 2, "maxItems": 2}},
        "radius_m": {"type": "number", "exclusiveMinimum": 0},
        "times": {"type": "array", "items": {"type": "number", "minimum": 0}},
        "points": {"type": "array", "items": {"type": "array", "items": {
            "type": "array", "items": {"type": "number"}, "minItems": 3, "maxItems": 3}}},
        "held": {"type": "array", "items": {"type": "array", "items": {"type": "integer", "minimum": 0}}},
        "events": {"type": "array", "items": {
            "type": "object", "additionalProperties": False,
            "required": ["signal", "body", "closed", "source_time_s", "applied_time_s", "particle", "local_anchor_m"],
            "properties": {
                "signal": {"type": "string"}, "body": {"type": "string"}, "closed": {"type": "boolean"},
                "source_time_s": {"type": "number"}, "applied_time_s": {"type": "number"},
                "particle": {"type": "integer", "minimum": 0},
                "local_anchor_m": {"oneOf": [{"type": "null"}, {"type": "array", "items": {"type": "number"},
                                                                 "minItems": 3, "maxItems": 3}]}}}},
        "connectors": {"type": "array", "items": {
            "type": "object", "additionalProperties": False,
            "required": ["name", "shape", "dimensions_m", "mass_kg", "poses"],
            "properties": {
                "name": {"type": "string"}, "shape": {"enum": ["sphere", "cuboid"]},
                "dimensions_m": {"type": "array", "items": {"type": "number"}, "minItems": 1, "maxItems": 3},
                "mass_kg": {"type": "number", "exclusiveMinimum": 0},
                "poses": {"type": "array", "items": {
                    "type": "object", "required": ["position", "quaternion"],
                    "properties": {"position": {"type": "array", "minItems": 3, "maxItems": 3},
                                   "quaternion": {"type": "array", "minItems": 4, "maxItems": 4}}}}}}},
        "coupling": {"const": "baked_one_way_no_source_reaction"},
        "coordinate_system": {"const": "right-handed Z-up SI"},
        "solver": {"type": "string"},
        "warnings": {"type": "array", "items": {"type": "string"}},
    },
}


def test_the_pick_track_validates_in_key_order(pick):
    _, _, roped = pick
    track = json.loads(roped._rope_track_json("cable"))
    jsonschema.validate(track, TRACK_SCHEMA)
    assert list(track["events"][0]) == ["signal", "body", "closed", "source_time_s", "applied_time_s", "particle",
                                        "local_anchor_m"]
    assert list(track["connectors"][0]) == ["name", "shape", "dimensions_m", "mass_kg", "poses"]


# ---- a cable held in the hand, the hand among its colliders -------------------------------

# Each arm, the link that holds the cable, where on it (in its frame), the
# links the cable collides with, a posture and a fast move from it.
HOLDS = [
    ("iiwa", "lbr_iiwa_link_7", [0, 0, 0], ["lbr_iiwa_link_7", "lbr_iiwa_link_6"],
     [0, 0.6, 0, -1.2, 0, 0.9, 0], {"lbr_iiwa_joint_1": 1.0, "lbr_iiwa_joint_2": 0.9}),
    ("panda", "panda_hand", [0, 0, 0.06], ["panda_hand", "panda_leftfinger", "panda_rightfinger"],
     [0, 0.3, 0, -2.0, 0, 2.3, 0.8, 0.02], {"panda_joint1": 1.0, "panda_joint2": 0.6}),
    ("ur5", "wrist_3_link", [0, 0, 0], ["wrist_3_link", "wrist_2_link"],
     [0, -1.2, 1.6, -1.9, -1.57, 0], {"shoulder_pan_joint": 1.0, "shoulder_lift_joint": -0.9}),
]


@pytest.mark.parametrize("arm, holder, offset, colliders, posture, move", HOLDS, ids=[h[0] for h in HOLDS])
def test_a_cable_held_in_the_hand_hangs_rides_its_anchor_and_falls_when_released(arm, holder, offset, colliders,
                                                                                 posture, move):
    # The cable's start lies on or inside the holding link, which the rope
    # collides with: that link used to push the held particle's neighbours
    # out against their springs until the rope was 12,452 % long and 50 m
    # away (iiwa), 6,496 % (Panda), with no warning. And between two of the
    # studio's 1/30 s samples the held particle rode a chord of the hand's
    # path, 4.69 mm off its anchor at the start of the iiwa's move.
    import pinocchio as pin
    urdf = arm_urdf(arm)
    robot = zv.Robot.from_urdf(str(urdf))
    scene = zv.Scene()
    scene.add_robot(robot, name="arm")
    scene.set_joint_positions(posture)
    scene.define_signal("grip")
    prog = scene.sequence("hold")
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.2))
    prog.step("move", actions=[zv.seq.ramp(move, duration=0.6)], transition=zv.seq.done())
    prog.step("open", actions=[zv.seq.set_signal("grip", False)], transition=zv.seq.elapsed(0.4))
    tl = scene.simulate_sequence("hold")
    model = pin.buildModelFromUrdf(str(urdf))
    data = model.createData()

    def link(t):
        q = np.zeros(model.nq)
        q[:len(robot.joint_names)] = tl.sample(t)
        pin.forwardKinematics(model, data, q)
        pin.updateFramePlacements(model, data)
        return data.oMf[model.getFrameId(holder)]

    start = link(0).act(np.array(offset, dtype=float))
    roped = zv.rope.animate(scene, tl, "cable", [start.tolist(), (start - [0, 0, 0.5]).tolist()], radius_m=RADIUS,
                            collision_links=[zv.rope.link("arm", name) for name in colliders],
                            grippers=[zv.rope.grip("arm", holder, "grip", "Start")])
    track = zv.rope.track(roped, "cable")
    times, points = np.array(track["times"]), np.array(track["points"])
    length = np.linalg.norm(np.diff(points, axis=1), axis=2).sum(axis=1)
    assert length.max() < 0.5 * 1.02  # it hangs: a few per mille, jerked by the move
    (close,) = [e for e in track["events"] if e["closed"]]
    opens = dict(tl.signals)["grip"][-1][0]
    anchor = np.array(close["local_anchor_m"])
    assert np.allclose(anchor, offset, atol=1e-9)
    # On its anchor in the link's frame at every sample of the track,
    # pinocchio's pose of the link against ours.
    held = [k for k, t in enumerate(times) if t < opens]
    assert len(held) > 100 and all(track["held"][k] == [0] for k in held)
    off = [np.linalg.norm(link(times[k]).act(anchor) - points[k, 0]) for k in held]
    assert max(off) < 1e-4, (max(off), times[held[int(np.argmax(off))]])
    # Let go inside the link, it falls out of it rather than being shot out.
    after = times >= opens
    assert length[after].max() < 0.5 * 1.02
    assert points[-1, 0, 2] < points[after][0, 0, 2] - 0.3


def test_a_rope_pulled_past_its_bound_fails_naming_the_rope_and_the_time():
    # Pins 1.8 m apart on a 1 m rope tear it at the first step.
    scene, tl = still_cycle(1.0)
    with pytest.raises(ValueError, match=r"^rope `cable` stretched \d+\.\d % between particles \d+ and \d+ at t = "
                                         r"0\.004166666666666667 s, past the 50 % a rope may stretch: it is torn by "
                                         r"its holds or thrown by a contact; the pass stops$"):
        zv.rope.animate(scene, tl, "cable", [[0, 0, 1], [1, 0, 1]],
                        pins=[zv.rope.pin("Start", [0, 0, 1]), zv.rope.pin("End", [1.8, 0, 1])])
    assert tl.ropes == []
