"""Cloth over a baked cycle as scripts use it: declarations kept on the
scene and run after every bake, rest landmarks, one pass over a baked
timeline, the ClothTrack it yields, and a Panda that picks a sheet off a
table, checked against pinocchio's kinematics and trimesh, on one lane and
on four."""

import functools
import math
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pinocchio as pin
import pybullet_data
import pytest
import trimesh

import zorvane as zv
from _studio_client import studio_client

DATA = Path(pybullet_data.getDataPath())
PANDA = DATA / "franka_panda" / "panda.urdf"
THICKNESS, BAND = 0.000318, 0.001


def still_cycle(duration, scene=None):
    scene = scene or zv.Scene()
    scene.sequence("wait").step("w", actions=[], transition=zv.seq.elapsed(duration))
    return scene, scene.simulate_sequence("wait")


def small(name="sheet", **kw):
    """A 0.2 m square at 0.05 m spacing (25 vertices) lying at the origin."""
    decl = dict(name=name, kind="sheet", size=(0.2, 0.2), spacing=0.05, position=(0, 0, 0))
    decl.update(kw)
    return decl


# A robot with one prismatic joint along z: a lift whose hand carries a
# gripper, or a stand whose top carries a box.
LIFT_URDF = """<robot name="{name}"><link name="base"/>
  <joint name="{joint}" type="prismatic"><parent link="base"/><child link="{tip}"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" effort="10" velocity="2"/></joint><link name="{tip}"/></robot>"""


def lift_scene(at=(0, 0)):
    """A scene with a lift at `at` (x, y) whose hand `z` starts at a lying
    sheet's height, and a `grip` signal."""
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf_string(LIFT_URDF.format(name="lift", joint="z", tip="hand")), name="lift",
                    base_position=[*at, THICKNESS / 2 + BAND])
    scene.define_signal("grip")
    return scene


# ---- declarations and methods --------------------------------------------------------------

def test_declared_passes_are_named_once_and_run_after_every_bake():
    scene = zv.Scene()
    zv.cloth.add(scene, **small("towel"))
    zv.cloth.add(scene, **small("sheet"))
    zv.cloth.add(scene, **small("towel", step=0.05))
    assert zv.cloth.names(scene) == ["sheet", "towel"]

    with pytest.raises(ValueError, match="^unknown robot `ghost`$"):
        zv.cloth.add(scene, **small("rag"), grippers=[zv.cloth.gripper("grip", robot="ghost")])
    assert zv.cloth.names(scene) == ["sheet", "towel"]

    _, tl = still_cycle(0.2, scene)
    assert tl.cloths == ["sheet", "towel"]
    towel = tl.cloth("towel")
    assert towel.times[0] == 0 and towel.times[-1] == pytest.approx(0.2)
    assert zv.cloth.remove(scene, "sheet") is True
    assert zv.cloth.remove(scene, "sheet") is False
    assert scene.simulate_sequence("wait").cloths == ["towel"]

    # A declaration every bake refuses fails the bake, naming the cloth.
    zv.cloth.add(scene, **small("towel", size=(-1, 1)))
    with pytest.raises(ValueError, match=r"^cloth `towel`: cloth: a sheet needs a positive size and spacing$"):
        scene.simulate_sequence("wait")


def test_rest_landmarks():
    scene = zv.Scene()
    marks = zv.cloth.landmarks(scene, "sheet", size=(0.6, 0.4), position=(0, 0, 0.8))
    assert [n for n, _ in marks] == ["center", "corner_ne", "corner_nw", "corner_se", "corner_sw", "edge_e",
                                     "edge_n", "edge_s", "edge_w"]
    at = dict(marks)
    z = 0.8 + THICKNESS / 2 + BAND
    for name, xy in [("center", (0, 0)), ("corner_nw", (-0.3, 0.2)), ("corner_se", (0.3, -0.2)),
                     ("edge_n", (0, 0.2)), ("edge_e", (0.3, 0))]:
        assert at[name] == pytest.approx([*xy, z], abs=1e-12), name
    turned = dict(zv.cloth.landmarks(scene, "sheet", size=(0.6, 0.4), position=(0, 0, 0.8), yaw=math.pi / 2))
    assert turned["corner_nw"][:2] == pytest.approx([-0.2, -0.3], abs=1e-12)
    shirt = dict(zv.cloth.landmarks(scene, "shirt", "tshirt", position=(0, 0, 0), layers="single"))
    assert "neck_back" not in shirt and len(shirt) == 11
    with pytest.raises(ValueError, match="^unknown frame `nowhere`$"):
        zv.cloth.landmarks(scene, "sheet", size=(0.6, 0.4), on="nowhere")
    with pytest.raises(ValueError, match="^cloth: a sheet needs a positive size and spacing$"):
        zv.cloth.landmarks(scene, "sheet", size=(0.6, 0.4), spacing=0, position=(0, 0, 0))


def test_animate_returns_a_new_timeline_and_declares_nothing():
    scene, tl = still_cycle(0.3)
    a = zv.cloth.animate(scene, tl, **small())
    b = zv.cloth.animate(scene, a, **small(step=0.15))
    assert tl.cloths == [] and a.cloths == ["sheet"] and b.cloths == ["sheet"]
    assert zv.cloth.names(scene) == []
    with pytest.raises(ValueError, match=r'^this timeline has no cloth `towel` \(cloths: \["sheet"\]\)$'):
        a.cloth("towel")
    with pytest.raises(TypeError):
        scene._animate_cloth_json(object(), "{}")


def test_a_cloth_that_cannot_step_stops_and_says_where():
    scene, tl = still_cycle(0.3)
    track = zv.cloth.animate(scene, tl, **small(density=1e200)).cloth("sheet")
    assert track.failure[0] == 0.0 and track.failure[1].startswith("Core(")
    assert repr(track) == 'ClothTrack(name="sheet", vertices=25, samples=1, stopped at 0.00 s)'
    assert track.positions(0.3) == track.positions(0)


def test_a_grip_change_inside_a_step_is_named():
    # 1.15 s at a 0.1 s step: 12 steps of 0.0958 s, so the opening at
    # 1.1 s waits for the last one's end, and the cloth is let go at the
    # cycle's last sample.
    scene = lift_scene()
    prog = scene.sequence("up")
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.1))
    prog.step("raise", actions=[zv.seq.ramp({"z": 0.1}, duration=1.0)], transition=zv.seq.done())
    prog.step("open", actions=[zv.seq.set_signal("grip", False)], transition=zv.seq.elapsed(0.05))
    tl = scene.simulate_sequence("up")
    track = zv.cloth.animate(scene, tl, **small(), grippers=[zv.cloth.gripper("grip", radius=0.01)]).cloth("sheet")
    assert track.warnings == ["gripper 0 opens at 1.100 s, inside the step from 1.054 to 1.150 s: the cloth sees it "
                              "at the step's end"]
    assert track.held(track.times[-2]) == [12] and track.held(tl.duration) == []

    # A pulse shorter than a step, closed at 0.05 s and open again at
    # 0.07 s, inside the first step of 0.0925 s: the step ends see the grip
    # open, so nothing is ever held, and the warnings say so.
    prog = scene.sequence("pulse")
    prog.step("wait", actions=[], transition=zv.seq.elapsed(0.05))
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.02))
    prog.step("open", actions=[zv.seq.set_signal("grip", False)], transition=zv.seq.elapsed(0.3))
    tl = scene.simulate_sequence("pulse")
    track = zv.cloth.animate(scene, tl, **small(), grippers=[zv.cloth.gripper("grip", radius=0.01)]).cloth("sheet")
    assert track.warnings == ["gripper 0 closes at 0.050 s and opens at 0.070 s, inside the step from 0.000 to "
                              "0.092 s: the cloth never sees them"]
    assert all(track.held(t) == [] for t in track.times)


def test_animate_resolves_against_the_cell_the_cycle_was_baked_from():
    arm = zv.Robot.from_urdf(PANDA)
    scene = zv.Scene()
    scene.add_robot(arm, name="a")
    scene.add_robot(arm, name="b", base_position=[2, 0, 0])
    _, tl = still_cycle(0.1, scene)
    later = zv.Scene()
    later.add_robot(arm, name="a")
    with pytest.raises(ValueError,
                       match=r"^the scene has 2 robots; say which one carries the gripper on `g` \(robot=\)$"):
        zv.cloth.animate(later, tl, **small(), grippers=[zv.cloth.gripper("g")])


@pytest.mark.parametrize("change, message, at_add", [
    # A keyword, or a key of a gripper, named in the caller's words: no place
    # in a text the caller never wrote.
    (dict(colour="red"), "^cloth: unknown field `colour`, expected one of `name`, .*`max_iterations`$", True),
    (dict(size="big"), r'^cloth: `size`: invalid type: string "big", expected an array of length 2$', True),
    (dict(grippers=[{"signal": "grip", "radios": 0.1}]),
     r"^cloth: `grippers\[0\]`: unknown field `radios`, expected one of `signal`, .*`pad`$", True),
    (dict(name=""), "^a cloth needs a name$", True),
    # NaN and infinity have no JSON form: refused by the argument holding them.
    (dict(size=(float("nan"), 1)), r"^cloth `sheet`: `size\[0\]` must be finite, got NaN$", True),
    (dict(step=float("inf")), r"^cloth `sheet`: `step` must be finite, got inf$", True),
    (dict(grippers=[zv.cloth.gripper("grip", pad=zv.cloth.pad((0.02, 0.02, -float("inf"))))]),
     r"^cloth `sheet`: `grippers\[0\]\.pad` must be finite, got -inf$", True),
    (dict(grippers=[zv.cloth.gripper("grip", robot="ghost")]), "^unknown robot `ghost`$", True),
    (dict(position=(0, 0, 1e300)), "^`position`: coordinates must be finite in single precision$", True),
    (dict(step=1e-12), r"^the cloth pass needs 100000000000 steps \(at most 10000000\); raise `step`$", False),
    (dict(grippers=[zv.cloth.gripper("grip", radius=0)]), "^gripper 0: the grasp radius must be positive$", False),
    (dict(grippers=[zv.cloth.gripper("Grip")]), "^gripper 0: the cycle has no signal `Grip`$", False),
    (dict(max_iterations=2), "implicit solver parameter", False),
    # At 5 cm a vertex lies 0.035355 m from the nearest triangle it is not
    # part of; contacts reaching farther press the flat cloth on itself.
    (dict(thickness=0.036), r"^cloth: `thickness` \(0.036 m\) \+ `band` \(0.001 m\) = 0.037 m is more than the "
     r"0.035355 m from a vertex to the nearest triangle it is not part of at `spacing` 0.05 m: the cloth would press "
     r"on itself lying flat; lower them or raise `spacing`$", True),
    (dict(band=0.04), r"^cloth: `thickness` \(0.000318 m\) \+ `band` \(0.04 m\) = 0.040318 m is more than", True),
    (dict(band=0), r"^cloth: `thickness` \(0.000318 m\) and `band` \(0 m\) must both be positive$", True),
    (dict(name="x" * 10_000_000, spacing=1e-5), "^cloth: a cloth of 400040001 vertices is beyond the limit", False),
])
def test_refusals_change_nothing(change, message, at_add):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(PANDA), name="panda")
    scene.define_signal("grip")
    _, tl = still_cycle(0.1, scene)
    zv.cloth.add(scene, **small("kept"))
    baked = scene.simulate_sequence("wait")
    before = (zv.cloth.names(scene), tl.cloths, baked.cloths)
    decl = small(**change)
    with pytest.raises(ValueError, match=message):
        zv.cloth.animate(scene, tl, **decl)
    if at_add:
        with pytest.raises(ValueError, match=message):
            zv.cloth.add(scene, **decl)
    assert (zv.cloth.names(scene), tl.cloths, baked.cloths) == before


# ---- what the cloth meets ---------------------------------------------------------------------

def test_a_sheet_lying_through_a_ball_is_warned_of_it():
    # The floor under the sheet and the grippers' pads are all it meets: a
    # sheet laid at a ball's centre lies flat through it, and a ball just
    # under its floor is not touched.
    scene = zv.Scene()
    scene.add_sphere("ball", 0.05, [0, 0, 0])
    scene.add_sphere("under", 0.05, [0.5, 0, -0.05])
    _, tl = still_cycle(0.2, scene)
    track = zv.cloth.animate(scene, tl, **small()).cloth("sheet")
    assert track.warnings == ["the cloth passes through obstacle `ball` at 0.00 s (1 of 25 vertices more than 2 mm "
                              "inside it): cloth meets only its floor and the grippers' pads"]
    assert zv.cloth.animate(scene, tl, **small(position=(0.5, 0, 0))).cloth("sheet").warnings == []


def test_a_sheet_an_iiwa_lets_go_over_a_box_falls_through_it_and_the_track_says_so():
    # The iiwa takes a sheet's middle off the floor with a stick on its
    # flange, carries it over a 0.2 x 0.2 x 0.12 m box and lets go: the
    # sheet falls through the box onto its floor, with no word of it.
    iiwa = stick_iiwa()
    scene = zv.Scene()
    scene.add_robot(iiwa, name="iiwa")
    scene.add_box("box", [0.2, 0.2, 0.12], [0.5, 0.3, 0.06])
    scene.define_signal("grip")
    sheet = np.array([0.5, -0.2, 0.0])

    def solve(p):
        assert scene.set_tcp_target(list(p), [1, 0, 0, 0], robot="iiwa").converged
        return dict(zip(iiwa.joint_names, scene.joint_positions_of("iiwa")))

    above, take, up, over = (solve(p) for p in (sheet + [0, 0, 0.15], sheet + [0, 0, 0.01], sheet + [0, 0, 0.35],
                                                 [0.5, 0.3, 0.35]))
    scene.set_joint_positions(list(above.values()))
    prog = scene.sequence("carry")
    prog.step("down", actions=[zv.seq.ramp(take, duration=0.5)], transition=zv.seq.done())
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.2))
    prog.step("up", actions=[zv.seq.ramp(up, duration=0.6)], transition=zv.seq.done())
    prog.step("over", actions=[zv.seq.ramp(over, duration=0.8)], transition=zv.seq.done())
    prog.step("open", actions=[zv.seq.set_signal("grip", False)], transition=zv.seq.elapsed(1.0))
    tl = scene.simulate_sequence("carry")
    track = zv.cloth.animate(scene, tl, "sheet", size=(0.3, 0.3), spacing=0.02, position=tuple(sheet),
                             grippers=[zv.cloth.gripper("grip", link="tip")]).cloth("sheet")
    assert track.failure is None
    # On its floor at the end, half of it inside the box.
    x = np.array(track.positions(tl.duration))
    assert x[:, 2].max() < 0.12 and np.all((x > [0.4, 0.2, 0]) & (x < [0.6, 0.4, 0.12]), axis=1).sum() > 100
    (through,) = [w for w in track.warnings if "passes through" in w]
    found = re.fullmatch(r"the cloth passes through obstacle `box` at (\d+\.\d\d) s \((\d+) of 256 vertices more "
                         r"than 2 mm inside it\): cloth meets only its floor and the grippers' pads", through)
    assert found, through
    opens = dict(tl.signals)["grip"][-1][0]
    assert opens < float(found[1]) < tl.duration and int(found[2]) > 0


# ---- ClothTrack ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def lifted_cycle():
    """A sheet whose centre a lift's hand carries up 0.1 m over a second:
    the bake and the timeline the cloth pass made of it."""
    lift = zv.Robot.from_urdf_string("""<robot name="lift"><link name="base"/>
      <joint name="z" type="prismatic"><parent link="base"/><child link="hand"/><axis xyz="0 0 1"/>
        <limit lower="0" upper="1" effort="10" velocity="1"/></joint><link name="hand"/></robot>""")
    scene = zv.Scene()
    scene.add_robot(lift, name="lift", base_position=[0, 0, THICKNESS / 2 + BAND])
    scene.define_signal("grip")
    prog = scene.sequence("up")
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.1))
    prog.step("raise", actions=[zv.seq.ramp({"z": 0.1}, duration=1.0)], transition=zv.seq.done())
    tl = scene.simulate_sequence("up")
    return tl, zv.cloth.animate(scene, tl, **small(), step=0.25, grippers=[zv.cloth.gripper("grip", radius=0.01)])


@pytest.fixture(scope="module")
def lifted(lifted_cycle):
    tl, animated = lifted_cycle
    return tl, animated.cloth("sheet")


def test_the_track_blends_holds_and_names_its_landmarks(lifted):
    tl, track = lifted
    assert repr(track) == f'ClothTrack(name="sheet", vertices=25, samples={len(track.times)})'
    assert track.failure is None and track.warnings == []
    assert list(track.landmarks) == sorted(track.landmarks) and track.landmarks["center"] == 12
    assert len(track.triangles) == 32 and all(len(t) == 3 for t in track.triangles)
    times = track.times
    assert times[0] == 0 and times[-1] == pytest.approx(tl.duration)
    # Between two samples the blend; on one, that sample; beyond, the ends.
    a, b = np.array(track.positions(times[1])), np.array(track.positions(times[2]))
    mid = np.array(track.positions((times[1] + times[2]) / 2))
    assert mid == pytest.approx((a + b) / 2, abs=1e-6)
    assert track.positions(-1) == track.positions(0) and track.positions(99) == track.positions(times[-1])
    assert track.position("center", times[-1])[2] == pytest.approx(THICKNESS / 2 + BAND + 0.1, abs=1e-6)
    # The held set is the sample's in force, not blended.
    assert track.held(-1) == track.held(0) == [12] and track.held(times[-1]) == [12]
    with pytest.raises(ValueError, match=r'^cloth `sheet` has no landmark `Centre` \(landmarks: \["center", '):
        track.position("Centre", 0)
    with pytest.raises(TypeError):
        track.positions("soon")



def test_a_cycle_exports_its_cloth_as_a_moving_mesh(lifted_cycle, tmp_path):
    """The cloth reaches the USD stage as a mesh whose points follow the
    track over the window: its start and end blended, the stored samples
    between them at their own times."""
    from pxr import Usd, UsdGeom

    _, animated = lifted_cycle
    track = animated.cloth("sheet")
    for start, end in [(None, None), (0.3, 0.9)]:
        path = tmp_path / f"cycle_{start}.usda"
        animated.export_usd(str(path), fps=10.0, start=start, end=end)
        stage = Usd.Stage.Open(str(path))
        mesh = UsdGeom.Mesh(stage.GetPrimAtPath("/World/Cloths/sheet"))
        assert mesh, [str(p.GetPath()) for p in stage.Traverse()]
        assert list(mesh.GetFaceVertexIndicesAttr().Get()) == [i for t in track.triangles for i in t]
        t0, t1 = start or 0.0, end or animated.duration
        inside = [t for t in track.times if t0 + 1e-9 < t < t1 - 1e-9]
        codes = mesh.GetPointsAttr().GetTimeSamples()
        assert codes == pytest.approx([0.0] + [(t - t0) * 10 for t in inside] + [(t1 - t0) * 10])
        for code, t in [(codes[0], t0), (codes[-1], t1)] + [(c, t) for c, t in zip(codes[1:-1], inside)]:
            assert np.array(mesh.GetPointsAttr().Get(code)) == pytest.approx(np.array(track.positions(t)), abs=1e-7)
        assert tuple(mesh.GetDisplayColorAttr().Get()[0]) == pytest.approx((0.58, 0.45, 0.32))


# ---- a Panda picks a sheet off a table ---------------------------------------------------------

TABLE_TOP = 0.05
REACH = {"panda_joint2": 0.55, "panda_joint4": -2.0, "panda_joint6": 2.5, "panda_joint7": 0.8}
LIFT = {"panda_joint2": 0.1, "panda_joint4": -1.8, "panda_joint6": 1.9, "panda_joint7": 0.8}
SHEET = dict(size=(0.6, 0.4), spacing=0.04, on="table_top")
GRIP = zv.cloth.gripper("grip", link="panda_grasptarget")


def panda_cell(settle=0.3):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(PANDA), name="panda")
    scene.add_box("table", [0.8, 0.8, 0.04], [0.55, 0, TABLE_TOP - 0.02])
    scene.add_frame("table_top", [0.55, 0, TABLE_TOP])
    scene.define_signal("grip")
    prog = scene.sequence("pick")
    prog.step("reach", actions=[zv.seq.ramp(REACH, duration=1.0)], transition=zv.seq.done())
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.2))
    prog.step("lift", actions=[zv.seq.ramp(LIFT, duration=1.0)], transition=zv.seq.done())
    prog.step("open", actions=[zv.seq.set_signal("grip", False)], transition=zv.seq.elapsed(settle))
    return scene


@functools.cache
def pin_model(urdf):
    model = pin.buildModelFromUrdf(str(urdf))
    return model, model.createData()


def frame_at(tl, t, frame="panda_grasptarget", robot="panda", urdf=PANDA, base=((0, 0, 0), np.eye(3)),
             tip=(0, 0, 0)):
    """The world placement of the point `tip` of the frame (and the frame's
    axes) by pinocchio, the arm's joints sampled from the timeline (a
    Panda's fingers stay at 0)."""
    model, data = pin_model(urdf)
    q = np.zeros(model.nq)
    joints = np.array(tl.robot_trajectory(robot=robot).sample(t))
    n = min(len(joints), 7)
    q[:n] = joints[:n]
    pin.framesForwardKinematics(model, data, q)
    X = data.oMf[model.getFrameId(frame)]
    at, turn = np.array(base[0]), np.array(base[1])
    return at + turn @ (X.translation + X.rotation @ np.array(tip)), turn @ X.rotation


@pytest.fixture(scope="module")
def pick():
    scene = panda_cell()
    zv.cloth.add(scene, "sheet", **SHEET, grippers=[GRIP])
    tl = scene.simulate_sequence("pick")
    return scene, tl, tl.cloth("sheet")


def test_the_grasp_takes_what_lies_within_reach_and_carries_it_rigidly(pick):
    scene, tl, track = pick
    close = dict(tl.signals)["grip"][1][0]
    times = np.array(track.times)
    at = times[times >= close - 1e-12][0]
    held = track.held(at)
    hand, _ = frame_at(tl, at)
    before = np.array(track.positions(times[times < at][-1]))
    assert held == np.flatnonzero(np.linalg.norm(before - hand, axis=1) <= 0.04).tolist()
    assert held
    # Every held vertex keeps its place in the grasp frame at every sample.
    local = None
    for t in times:
        if track.held(t) != held:
            continue
        p, R = frame_at(tl, t)
        here = (np.array(track.positions(t))[held] - p) @ R
        local = here if local is None else local
        assert here == pytest.approx(local, abs=1e-5), t
    # Released at the end: nothing held, the sheet still on the table.
    assert track.held(tl.duration) == []
    assert min(p[2] for t in times for p in track.positions(t)) >= TABLE_TOP - THICKNESS / 2


def test_every_sample_is_a_sound_surface(pick):
    scene, _, track = pick
    faces = np.array(track.triangles)
    rest = trimesh.Trimesh(np.array(track.positions(0)), faces, process=False)
    assert rest.is_winding_consistent
    for t in track.times:
        mesh = trimesh.Trimesh(np.array(track.positions(t)), faces, process=False)
        assert mesh.is_winding_consistent, t
        ratio = mesh.area_faces / rest.area_faces
        assert ratio.min() >= 0.5 and ratio.max() <= 2.0, t
    marks = dict(zv.cloth.landmarks(scene, "sheet", **SHEET))
    assert set(marks) == set(track.landmarks)
    for name, p in marks.items():
        assert track.position(name, 0) == pytest.approx(p, abs=1e-6), name


def test_one_lane_and_four_give_the_same_track(pick):
    scene, tl, track = pick
    one = zv.cloth.animate(scene, tl, "sheet", **SHEET, grippers=[GRIP], workers=1).cloth("sheet")
    assert one.times == track.times
    assert all(one.positions(t) == track.positions(t) and one.held(t) == track.held(t) for t in track.times)
    assert one.warnings == track.warnings and one.failure == track.failure
    # A step the solver cannot take whole is split, or the cloth stops there;
    # either way the track says so.
    assert all(w.startswith("the step to ") and w.endswith(" parts") for w in one.warnings)



# ---- sheets let fall run their whole cycle --------------------------------------------------

def crossing_triangles(points, triangles):
    """Pairs of triangles that share no vertex and touch or cross, by coal."""
    import coal

    x = np.asarray(points, dtype=float)
    t = np.asarray(triangles)
    corners = x[t]
    lo, hi = corners.min(axis=1), corners.max(axis=1)
    shapes = [coal.TriangleP(*c) for c in corners]
    at = coal.Transform3s()
    found = []
    for i in range(len(t)):
        near = np.flatnonzero(np.all((lo[i + 1:] <= hi[i]) & (hi[i + 1:] >= lo[i]), axis=1)) + i + 1
        for j in near:
            if set(t[i]) & set(t[j]):
                continue
            if coal.collide(shapes[i], at, shapes[j], at, coal.CollisionRequest(), coal.CollisionResult()):
                found.append((i, int(j)))
    return found


def picked_and_dropped():
    """The Panda picks the sheet off the table, lifts it and lets it fall
    back."""
    scene = panda_cell(settle=1.3)
    tl = scene.simulate_sequence("pick")
    track = zv.cloth.animate(scene, tl, "sheet", **SHEET, grippers=[GRIP]).cloth("sheet")
    return track, TABLE_TOP, lambda t: None


def let_go_over_a_box(box, stand_at, lift, rise, lower, hold, settle, lift_at=(0, 0), radius=None, **sheet):
    """A sheet hung by its centre from a lift's hand at `lift_at`, raised
    by `lift` (height, seconds); a box of full size `box` rises from under
    the floor in `rise` s to stand at `stand_at`, the hand comes down by
    `lower` (height, seconds), holds `hold` s and lets go, and the cycle
    ends `settle` s later. The track, the floor's height and the box's
    bounds at a time."""
    scene = lift_scene(lift_at)
    scene.add_robot(zv.Robot.from_urdf_string(LIFT_URDF.format(name="stand", joint="h", tip="top")), name="stand",
                    base_position=[*stand_at, 0])
    scene.set_joint_positions([-box[2] - 0.02], robot="stand")
    scene.define_signal("never")  # the box's: it never grips
    prog = scene.sequence("drop")
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.1))
    prog.step("lift", actions=[zv.seq.ramp({"z": lift[0]}, duration=lift[1], robot="lift")], transition=zv.seq.done())
    prog.step("box", actions=[zv.seq.ramp({"h": box[2]}, duration=rise, robot="stand")], transition=zv.seq.done())
    prog.step("lower", actions=[zv.seq.ramp({"z": lower[0]}, duration=lower[1], robot="lift")],
              transition=zv.seq.done())
    if hold:
        prog.step("hold", actions=[], transition=zv.seq.elapsed(hold))
    prog.step("open", actions=[zv.seq.set_signal("grip", False)], transition=zv.seq.elapsed(settle))
    tl = scene.simulate_sequence("drop")
    grippers = [zv.cloth.gripper("grip", robot="lift", link="hand", radius=radius),
                zv.cloth.gripper("never", robot="stand", link="top", pad=zv.cloth.pad(box, offset=(0, 0, -box[2] / 2)))]
    track = zv.cloth.animate(scene, tl, "sheet", position=(0, 0, 0), grippers=grippers, **sheet).cloth("sheet")
    centre = np.array([*stand_at, 0.0])
    half = np.array([box[0] / 2, box[1] / 2, 0.0])

    def bounds(t):
        top = tl.robot_trajectory(robot="stand").sample(t)[0]
        return centre - half + [0, 0, top - box[2]], centre + half + [0, 0, top]

    return track, 0.0, bounds


def hung_over_a_box():
    """A 0.4 m sheet at 4 cm hung by its centre; a 0.3 x 0.3 x 0.1 m box
    rises to stand 5 cm off the sheet's axis, the hand comes down to 12 cm
    plus the sheet's half diagonal above the box and lets go."""
    return let_go_over_a_box((0.3, 0.3, 0.1), (0.05, 0), lift=(0.7, 1.0), rise=0.5,
                             lower=(0.1 + 0.12 + 0.28 - THICKNESS / 2 - BAND, 0.6), hold=0.3, settle=1.5,
                             size=(0.4, 0.4), spacing=0.04)


def lowered_onto_a_box():
    """A 0.25 m sheet at 4 cm lowered onto a box that rises off its axis and
    let go, at 0.05 s steps: a fold closes within the step to 1.35 s, and
    the straight line between its samples, along which the track blends
    them, passes through the cloth (the figures are a random search's, kept
    exact)."""
    return let_go_over_a_box((0.2466294924521799, 0.3311217800015353, 0.1229288599136581),
                             (-0.07164125591179268, 0.026662294895250252), lift_at=(0.0, 0.02166215445210755),
                             lift=(0.2657451576766421, 0.8770388794161526), rise=0.4,
                             lower=(0.3492080283813835, 0.7375719716655187), hold=0, settle=1.1728705794279528,
                             radius=0.024, size=(0.25092017779031545, 0.21662154452107552), spacing=0.04, step=0.05,
                             workers=1)


@pytest.mark.parametrize("cell", [picked_and_dropped, hung_over_a_box, lowered_onto_a_box])
def test_a_sheet_let_fall_runs_to_its_end_clean(cell):
    """A sheet falling and folding over itself: parts of it turn far within
    one step. The pass runs its whole cycle; at every sample no vertex lies
    in the floor or the box, and there and halfway between every two
    samples, where the track blends them, no two triangles cross."""
    track, floor, box = cell()
    assert track.failure is None, track.failure
    assert all(w.startswith(("the step to ", "gripper 0 opens at ")) for w in track.warnings), track.warnings
    times = track.times
    for t in times:
        x = np.array(track.positions(t))
        assert x[:, 2].min() > floor, t
        if box(t) is not None:
            lo, hi = box(t)
            assert not np.all((x > lo) & (x < hi), axis=1).any(), t
    for t in sorted(times + [(a + b) / 2 for a, b in zip(times, times[1:])]):
        assert crossing_triangles(track.positions(t), track.triangles) == [], t


def test_ctrl_c_stops_a_long_cloth_step_promptly():
    # A 0.48 m sheet at 1 cm (2,401 vertices) whose centre a lift yanks
    # 0.5 m up within the cycle's only step: that step, its Newton
    # iterations and its retries in halves run for about ten seconds. The
    # signal comes from another process, as a terminal's Ctrl-C does.
    scene = lift_scene()
    prog = scene.sequence("yank")
    prog.step("close", actions=[zv.seq.set_signal("grip", True)], transition=zv.seq.elapsed(0.0))
    prog.step("up", actions=[zv.seq.ramp({"z": 0.5}, duration=0.1)], transition=zv.seq.done())
    tl = scene.simulate_sequence("yank")
    killer = subprocess.Popen([sys.executable, "-c", "import os, signal, sys, time; time.sleep(1.0); "
                               f"print(time.monotonic(), flush=True); os.kill({os.getpid()}, signal.SIGINT)"],
                              stdout=subprocess.PIPE, text=True)
    try:
        with pytest.raises(KeyboardInterrupt):
            zv.cloth.animate(scene, tl, "sheet", size=(0.48, 0.48), spacing=0.01, position=(0, 0, 0),
                             grippers=[zv.cloth.gripper("grip", robot="lift", link="hand")])
        caught = time.monotonic()
    finally:
        sent, _ = killer.communicate()
    assert caught - float(sent) < 0.5
    assert tl.cloths == []


# ---- a Panda hands the sheet to an iiwa -----------------------------------------------------

IIWA = DATA / "kuka_iiwa" / "model.urdf"
IIWA_AT = ([0.45, 0.75, 0.0], [0, 0, -math.sqrt(0.5), math.sqrt(0.5)])  # across the table's side, facing -y
# A stick 0.12 m long on the iiwa's flange face (0.045 m beyond link 7's
# origin); the cloth is grasped at its tip.
STICK_TIP = (0, 0, 0.045 + 0.12)
HAND_OVER = np.array([0.45, 0.0, 0.62])  # where the Panda holds the sheet up


def stick_iiwa():
    stick = zv.Robot.from_urdf_string("""<robot name="stick">
      <link name="stick"><collision><origin xyz="0 0 0.06"/>
        <geometry><cylinder radius="0.012" length="0.12"/></geometry></collision></link>
      <joint name="tip_joint" type="fixed"><parent link="stick"/><child link="tip"/><origin xyz="0 0 0.12"/></joint>
      <link name="tip"/></robot>""")
    return zv.Robot.from_urdf(IIWA).attach_tool(stick, flange="lbr_iiwa_link_7", offset_position=[0, 0, 0.045],
                                                  tcp="tip")


def hand_over_cell():
    """The Panda picks the sheet's middle off the table and holds it up; the
    iiwa brings its stick from below to 0.04 m under the Panda's fingers,
    closes, the Panda opens and the iiwa carries the sheet off. Every ramp
    is checked against the cell, the other arm included, so the arms never
    touch; the Panda's own overlapping meshes are the only pairs excused."""
    panda = zv.Robot.from_urdf(PANDA).allow_collisions(
        [("panda_link5", "panda_link7"), ("panda_link5", "panda_hand"), ("panda_leftfinger", "panda_rightfinger")])
    iiwa = stick_iiwa()
    scene = zv.Scene()
    scene.add_robot(panda, name="panda")
    scene.add_robot(iiwa, name="iiwa", base_position=IIWA_AT[0], base_quaternion=IIWA_AT[1])
    scene.add_box("table", [0.8, 0.8, 0.04], [0.55, 0, TABLE_TOP - 0.02])
    scene.add_frame("table_top", [0.55, 0, TABLE_TOP])
    scene.define_signal("panda_grip")
    scene.define_signal("iiwa_grip")

    def solve(robot, model, position, quaternion):
        assert scene.set_tcp_target(list(position), quaternion, robot=robot,
                                    link="panda_grasptarget" if robot == "panda" else None).converged
        return dict(zip(model.joint_names, scene.joint_positions_of(robot)))

    down, up = [1, 0, 0, 0], [0, 0, 0, 1]
    hold = solve("panda", panda, HAND_OVER, down)
    below = solve("iiwa", iiwa, HAND_OVER + [0, 0.15, -0.2], up)
    take = solve("iiwa", iiwa, HAND_OVER - [0, 0, 0.04], up)
    away = solve("iiwa", iiwa, HAND_OVER + [0, 0.25, -0.15], up)
    scene.set_joint_positions([0.0] * len(panda.joint_names), robot="panda")
    scene.set_joint_positions([0.0] * len(iiwa.joint_names), robot="iiwa")

    def ramp(robot, q, duration):
        return zv.seq.ramp(q, duration=duration, robot=robot, check=True)

    prog = scene.sequence("hand_over")
    prog.step("reach", actions=[ramp("panda", REACH, 1.0)], transition=zv.seq.done())
    prog.step("pick", actions=[zv.seq.set_signal("panda_grip", True)], transition=zv.seq.elapsed(0.2))
    prog.step("hold up", actions=[ramp("panda", hold, 1.5)], transition=zv.seq.done())
    prog.step("come under", actions=[ramp("iiwa", below, 1.0)], transition=zv.seq.done())
    prog.step("approach", actions=[ramp("iiwa", take, 0.5)], transition=zv.seq.done())
    prog.step("take", actions=[zv.seq.set_signal("iiwa_grip", True)], transition=zv.seq.elapsed(0.2))
    prog.step("give", actions=[zv.seq.set_signal("panda_grip", False)], transition=zv.seq.elapsed(0.2))
    prog.step("carry off", actions=[ramp("iiwa", away, 1.0)], transition=zv.seq.done())
    return scene


def test_a_panda_hands_the_held_patch_to_an_iiwa_at_its_close():
    scene = hand_over_cell()
    zv.cloth.add(scene, "sheet", **SHEET, grippers=[
        zv.cloth.gripper("panda_grip", robot="panda", link="panda_grasptarget"),
        zv.cloth.gripper("iiwa_grip", robot="iiwa", radius=0.04)])
    tl = scene.simulate_sequence("hand_over")
    track = tl.cloth("sheet")
    assert track.failure is None
    assert all(w.startswith("the step to ") for w in track.warnings), track.warnings
    signals = dict(tl.signals)
    picked, gave = [t for t, on in signals["panda_grip"] if t > 0]
    ((took, _),) = [(t, on) for t, on in signals["iiwa_grip"] if on]
    assert picked < took < gave

    def panda_hand(t):
        return frame_at(tl, t)

    def iiwa_stick(t):
        return frame_at(tl, t, frame="lbr_iiwa_link_7", robot="iiwa", urdf=IIWA,
                        base=(IIWA_AT[0], pin.Quaternion(*IIWA_AT[1][3:], *IIWA_AT[1][:3]).toRotationMatrix()),
                        tip=STICK_TIP)

    times = np.array(track.times)
    # The grid's times carry rounding: the sample of an event is the first
    # at or after it.
    picked, took = (times[times >= t - 1e-12][0] for t in (picked, took))
    patch = track.held(picked)
    assert patch
    # The Panda's opening drops nothing: the patch changed hands when the
    # iiwa closed, and it is held to the end.
    assert all(track.held(t) == patch for t in times[times >= picked])
    # Before the close it rides the Panda's hand, from the close on the
    # iiwa's stick, at every sample, while the iiwa carries it off.
    for hand, span in [(panda_hand, times[(times >= picked) & (times < took)]), (iiwa_stick, times[times >= took])]:
        local = None
        for t in span:
            p, R = hand(t)
            here = (np.array(track.positions(t))[patch] - p) @ R
            local = here if local is None else local
            assert here == pytest.approx(local, abs=1e-5), (hand.__name__, t)
    assert np.linalg.norm(iiwa_stick(tl.duration)[0] - iiwa_stick(took)[0]) > 0.2
    # The stick closed within its radius of the patch.
    near = np.linalg.norm(np.array(track.positions(took))[patch] - iiwa_stick(took)[0], axis=1)
    assert near.min() <= 0.04


def sent_matches(cloth, track):
    assert list(cloth) == ["name", "triangles", "times", "points", "held", "landmarks"]
    assert cloth["times"] == track.times and cloth["landmarks"] == track.landmarks
    # Single precision, written in its shortest form.
    sent = np.array(cloth["points"][-1], dtype=np.float32)
    assert np.array_equal(sent, np.array(track.positions(track.times[-1]), dtype=np.float32))
    assert cloth["held"] == [track.held(t) for t in track.times]


def test_a_listening_studio_is_sent_the_cloth_with_the_bake(tmp_path):
    scene = panda_cell()
    zv.cloth.add(scene, "sheet", **SHEET, grippers=[GRIP])
    with studio_client(scene, tmp_path) as studio:
        studio.next("state")
        tl = scene.simulate_sequence("pick")
        m = studio.next("sequence_result", timeout=60)
    (cloth,) = m["timeline"]["cloths"]
    sent_matches(cloth, tl.cloth("sheet"))


def test_a_studio_stream_sends_the_cloth_whole_once_the_cycle_is_over(tmp_path):
    """The cloth runs over the finished cycle, so the stream's windows carry
    none of it; the result after the last window carries the whole track,
    from 0 on, as a bake from Python makes it."""
    scene = panda_cell()
    zv.cloth.add(scene, "sheet", **SHEET, grippers=[GRIP])
    with studio_client(scene, tmp_path) as studio:
        studio.next("state")
        studio.send({"type": "start_bake", "names": ["pick"], "stream": 4})
        windows = []
        while not (windows and windows[-1]["done"]):
            windows.append(studio.next("bake_chunk", timeout=60))
        m = studio.next("sequence_result", timeout=60)
    assert len(windows) > 1 and windows[-1]["from"] > 0
    assert not any("cloths" in w["timeline"] for w in windows)
    assert m["ok"] and "stream" not in m
    (cloth,) = m["timeline"]["cloths"]
    assert cloth["times"][0] == 0
    sent_matches(cloth, scene.simulate_sequence("pick").cloth("sheet"))
