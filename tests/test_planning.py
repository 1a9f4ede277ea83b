"""Planning from Python as users plan: pybullet's arms among boxes, planned
collision-free (by the project's own collision test and by pinocchio's
collision model of the same boxes), within their limits and ending on the
goal; plan_to_pose against pinocchio's forward kinematics; a dual-arm robot
planned one arm at a time; named motions authored, read, planned and baked;
the argument forms and texts; and timelines handing out and taking in
trajectories."""

from __future__ import annotations

import math
import pathlib
import re

import numpy as np
import pytest
from _build_tools import EXAMPLE_ROBOTS, import_data, missing_data
from _pin_tools import configuration

import zorvane as zv
from zorvane import seq

pin = pytest.importorskip("pinocchio")
hppfcl = pytest.importorskip("hppfcl")
pybullet_data = import_data("pybullet_data")

DATA = pathlib.Path(pybullet_data.getDataPath())
IIWA = DATA / "kuka_iiwa" / "model.urdf"
PANDA = DATA / "franka_panda" / "panda.urdf"
XARM = DATA / "xarm" / "xarm6_robot.urdf"


# ---- three arms among boxes ------------------------------------------------------
# Each cell is a narrow passage: the straight joint-space line from start to
# goal runs through a box, so the planner has to find its way around.

def wall_window() -> list:
    """A wall at x = 0.6 with a 0.36 m square window centred at z = 0.6."""
    return [("wall_low", [0.05, 2.0, 0.42], [0.6, 0.0, 0.21]),
            ("wall_high", [0.05, 2.0, 0.6], [0.6, 0.0, 1.08]),
            ("wall_left", [0.05, 0.82, 0.36], [0.6, 0.59, 0.6]),
            ("wall_right", [0.05, 0.82, 0.36], [0.6, -0.59, 0.6])]


def post() -> list:
    """A post in front of the arm under a roof."""
    return [("post", [0.12, 0.12, 1.0], [0.5, 0.0, 0.5]), ("roof", [0.8, 1.2, 0.04], [0.45, 0.0, 1.1])]


def shelves() -> list:
    """Three boards between two sides."""
    boards = [(f"board_{i}", [0.3, 0.8, 0.02], [0.5, 0.0, z]) for i, z in enumerate([0.2, 0.5, 0.8])]
    return boards + [("side_l", [0.3, 0.02, 0.8], [0.5, 0.41, 0.5]), ("side_r", [0.3, 0.02, 0.8], [0.5, -0.41, 0.5])]


CELLS = {
    # Folded back over the shoulder, then reaching through the window.
    "kuka_iiwa": (IIWA, wall_window, [-1.017, -0.566, 1.109, -1.29, -0.033, 0.567, 0.528],
                  [0.0, 1.085, 0.0, -0.376, 0.0, 0.11, 0.0]),
    # Hand down on one side of the post, then on the other.
    "franka_panda": (PANDA, post, [-0.361, 0.075, -0.294, -2.04, 0.025, 2.111, 0.119, 0.009],
                     [0.218, 0.103, 0.459, -2.013, -0.053, 2.104, 1.487, 0.003]),
    # From under the lowest board to between the upper two.
    "xarm6": (XARM, shelves, [0.0, 0.11, -1.024, -3.142, 0.657, 0.0],
              [-6.283, 1.018, -3.549, -3.142, -0.96, -6.283]),
}


def cell(name: str) -> tuple[zv.Scene, list, list, list]:
    urdf, boxes, start, goal = CELLS[name]
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(urdf), name="arm")
    for box, size, position in boxes():
        scene.add_box(box, size, position)
    scene.set_joint_positions(start)
    return scene, boxes(), start, goal


def colliding(scene: zv.Scene, q) -> bool:
    """The project's collision test at q, on a copy of the cell."""
    probe = scene._snapshot()
    probe.set_joint_positions(list(q))
    return probe.in_collision()


class PinCell:
    """pinocchio's model of the same arm, its collision meshes against
    hpp-fcl boxes of the same size and pose."""

    def __init__(self, urdf: pathlib.Path, boxes: list, package_dirs: tuple = ()) -> None:
        self.model = pin.buildModelFromUrdf(str(urdf))
        dirs = [str(urdf.parent), *map(str, package_dirs)]
        self.geom = pin.buildGeomFromUrdf(self.model, str(urdf), pin.GeometryType.COLLISION, package_dirs=dirs)
        links = len(self.geom.geometryObjects)
        for name, size, position in boxes:
            box = self.geom.addGeometryObject(
                pin.GeometryObject(name, 0, pin.SE3(np.eye(3), np.array(position)), hppfcl.Box(*size)))
            for k in range(links):
                self.geom.addCollisionPair(pin.CollisionPair(k, box))
        self.data, self.geom_data = self.model.createData(), self.geom.createData()

    def joint_values(self, names: list[str], q) -> dict:
        return dict(zip(names, q))

    def hits(self, names: list[str], q) -> bool:
        x = configuration(pin, self.model, self.joint_values(names, q))
        return pin.computeCollisions(self.model, self.data, self.geom, self.geom_data, x, True)

    def velocity_limits(self, names: list[str]) -> np.ndarray:
        """The declared limits, 1.0 where none is positive (the planner's rule)."""
        v = [self.model.velocityLimit[self.model.joints[self.model.getJointId(n)].idx_v] for n in names]
        return np.array([x if x > 0 else 1.0 for x in v])


@pytest.mark.parametrize("name", CELLS)
def test_arms_among_boxes_plan_collision_free_within_limits_to_the_goal(name: str) -> None:
    scene, boxes, start, goal = cell(name)
    oracle = PinCell(CELLS[name][0], boxes)
    names = scene.robot.joint_names
    assert not colliding(scene, start) and not colliding(scene, goal)
    # Both checkers see a box in the straight line's way.
    line = [np.array(start) + u * (np.array(goal) - start) for u in np.linspace(0, 1, 41)]
    assert any(colliding(scene, x) for x in line) and any(oracle.hits(names, x) for x in line)

    traj = scene.plan(goal)
    assert scene.joint_positions == start  # planning moved nothing
    times = np.append(np.arange(0.0, traj.duration, 1e-3), traj.duration)
    q = np.array([traj.sample(t) for t in times])
    for t, x in zip(times, q):
        assert not colliding(scene, x), t
        assert not oracle.hits(names, x), t
    assert q[-1].tolist() == goal and traj.positions[-1] == goal and traj.positions[0] == start
    (kind, path), = traj.segments
    assert kind == "joint" and path[0] == start and path[-1] == goal

    v_max = oracle.velocity_limits(names)
    velocity = np.diff(q, axis=0) / np.diff(times)[:, None]
    assert (np.abs(velocity) <= v_max * (1 + 1e-9)).all()
    # The timing bounds the acceleration between knot velocities by twice
    # the velocity limit; the cubic playback between knots overshoots that
    # bound (up to about 3.3x on these paths), which we state here.
    knot_v = np.array(traj.velocities)
    slope = np.abs(np.diff(knot_v, axis=0)) / np.diff(traj.times)[:, None]
    assert (slope <= 2 * v_max * 1.001).all()
    accel = np.abs(np.diff(velocity[:-1], axis=0)) / 1e-3
    assert (accel <= 2 * v_max * 3.5).all()


# ---- thin obstacles and grazes ------------------------------------------------
# Plans that, checked every 0.05 rad only, passed through a 5 mm plate or
# grazed a table. Each returned trajectory is played at every millisecond
# and checked by the project's own test and by coal on the URDF's meshes.

UR5 = EXAMPLE_ROBOTS / "ur_description" / "urdf" / "ur5_robot.urdf"


def panda_plate() -> tuple:
    """The stock Panda, hand down with its fingers one behind the other
    along the arm, swinging joint 1 by 0.3 rad across a 5 mm plate that
    only the fingers reach: its 0.05 rad points fall either side of it."""
    pose = [0.3, 0.0, -2.0, 0.0, 2.3, -0.785, 0.04]
    return (PANDA, [("plate", [0.3, 0.005, 0.09], [0.6, 0.0, 0.195])], [-0.175, *pose], [0.125, *pose])


def ur5_clutter() -> tuple:
    """example-robot-data's UR5 among a table, a bin, a fixture, a post and a
    shelf, between two free postures whose plan grazed the table."""
    boxes = [("table", [0.7, 1.2, 0.04], [0.6, 0.0, -0.02]), ("bin", [0.3, 0.4, 0.25], [0.55, 0.35, 0.125]),
             ("fixture", [0.2, 0.2, 0.3], [0.5, -0.4, 0.15]), ("post", [0.08, 0.08, 1.2], [-0.45, 0.45, 0.6]),
             ("shelf", [0.4, 0.6, 0.02], [-0.55, -0.2, 0.45])]
    start = [0.6551621585403691, 0.9227361978659552, 2.5846283656487428, -2.1978198178617814, -0.8080985048849114,
             -1.3532684458617685]
    goal = [-3.0361479090004853, -2.000855621891688, -0.661816822369, -0.6703485788190306, 0.7334233052353438,
            -0.29991824473395434]
    return UR5, boxes, start, goal


class CoalCell(PinCell):
    """PinCell with the mesh packages of example-robot-data and the Panda's
    second finger following the first, as its mimic joint does."""

    def __init__(self, urdf: pathlib.Path, boxes: list) -> None:
        super().__init__(urdf, boxes, package_dirs=(EXAMPLE_ROBOTS.parent.parent,))

    def joint_values(self, names: list[str], q) -> dict:
        value = super().joint_values(names, q)
        if "panda_finger_joint1" in value:
            value["panda_finger_joint2"] = value["panda_finger_joint1"]
        return value


def every_millisecond(traj) -> list:
    return [traj.sample(t) for t in np.append(np.arange(0.0, traj.duration, 1e-3), traj.duration)]


@pytest.mark.parametrize("make", [panda_plate, ur5_clutter], ids=["panda_plate", "ur5_clutter"])
def test_plans_keep_off_thin_plates_and_tables_at_every_millisecond(make) -> None:
    urdf, boxes, start, goal = make()
    if not urdf.is_file():
        missing_data("example-robot-data (UR5)")
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(urdf), name="arm")
    for box, size, position in boxes:
        scene.add_box(box, size, position)
    scene.set_joint_positions(start)
    oracle = CoalCell(urdf, boxes)
    names = scene.robot.joint_names
    assert not colliding(scene, start) and not colliding(scene, goal)
    assert not oracle.hits(names, start) and not oracle.hits(names, goal)

    plans = [scene.plan(goal)]
    if make is panda_plate:
        # The straight line is what used to come back: free at its 0.05 rad
        # points, through the plate between them.
        line = [np.array(start) + u * (np.array(goal) - start) for u in np.linspace(0, 1, 301)]
        assert not any(oracle.hits(names, x) for x in line[::50])
        assert any(colliding(scene, x) for x in line) and any(oracle.hits(names, x) for x in line)
        # The pose version and a named motion share the edge check.
        hand = scene.link_pose_at("panda_hand", goal)
        plans.append(scene.plan_to_pose(*hand, link="panda_hand", broadcast=False))
        scene.add_segment("swing", goal=goal)
        plans.append(scene.plan_motion("swing", broadcast=False))
    for traj in plans:
        assert traj.positions[0] == start
        for q in every_millisecond(traj):
            assert not colliding(scene, q), q
            assert not oracle.hits(names, q), q
    assert plans[0].positions[-1] == goal
    assert scene.joint_positions == start


def test_a_baked_motion_keeps_off_a_thin_plate_at_every_millisecond() -> None:
    # A named motion baked by a sequence step is planned by the bake, which
    # checks its joint moves as Scene.plan does.
    urdf, boxes, start, goal = panda_plate()
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(urdf), name="arm")
    for box, size, position in boxes:
        scene.add_box(box, size, position)
    scene.set_joint_positions(start)
    scene.add_segment("swing", goal=goal)
    scene.sequence("run").step("go", actions=[seq.motion("swing")], transition=seq.done())
    baked = scene.simulate_sequence("run")
    assert baked.sample(0.0) == start
    assert baked.sample(baked.duration) == pytest.approx(goal, abs=1e-9)
    for t in np.append(np.arange(0.0, baked.duration, 1e-3), baked.duration):
        q = baked.sample(t)
        assert not colliding(scene, q), (t, q)


REFUSED_AT = re.compile(r"`(\w+)` at (\S+) outside \[(\S+), (\S+)\]")


def test_an_invalid_start_or_goal_names_the_joints_past_their_limits_or_the_pairs_in_contact() -> None:
    # Both once read "(in collision or out of limits)". The joints named are
    # those pinocchio's URDF limits put outside, with those limits; the
    # pairs named are pairs coal finds in contact on the same meshes.
    scene, boxes, start, goal = cell("xarm6")
    oracle = PinCell(XARM, boxes)
    names = scene.robot.joint_names
    model = oracle.model
    for ends, q in [("goal", [5.0, 5.0, 5.0, -1.0, 5.0, 0.0]), ("goal", [0.0, 0.5, -1.0, 0.0, 0.5, 0.0]),
                    ("start", [0.0, 0.8, -0.8, 0.0, 0.3, 0.0])]:
        if ends == "start":
            scene.set_joint_positions(q)
        with pytest.raises(ValueError) as raised:
            scene.plan(goal if ends == "start" else q)
        text = str(raised.value)
        head = f"{ends} configuration is invalid ("
        assert text.startswith(head) and text.endswith(")"), text
        reason = text[len(head):-1]
        if reason.startswith("out of limits: "):
            named = {m[1]: tuple(map(float, m.groups()[1:])) for m in REFUSED_AT.finditer(reason)}
            outside = {}
            for name, value in zip(names, q):
                k = model.joints[model.getJointId(name)].idx_q
                lo, hi = model.lowerPositionLimit[k], model.upperPositionLimit[k]
                if not lo <= value <= hi:
                    outside[name] = (value, lo, hi)
            assert named == outside and len(named) == 3, text
        else:
            assert reason.startswith("in collision: "), text
            pairs = {tuple(p.split(" x ")) for p in reason[len("in collision: "):].split(", ")}
            x = configuration(pin, model, dict(zip(names, q)))
            pin.computeCollisions(model, oracle.data, oracle.geom, oracle.geom_data, x, False)
            touching = set()
            for k, pair in enumerate(oracle.geom.collisionPairs):
                if oracle.geom_data.collisionResults[k].isCollision():
                    a, b = (oracle.geom.geometryObjects[i] for i in (pair.first, pair.second))
                    touching.add((model.frames[a.parentFrame].name, b.name))
            assert pairs and pairs <= touching, (text, touching)
    assert scene.joint_positions == [0.0, 0.8, -0.8, 0.0, 0.3, 0.0]


UR10 = EXAMPLE_ROBOTS / "ur_description" / "urdf" / "ur10_robot.urdf"


def test_a_group_plan_refuses_a_goal_that_moves_joints_outside_the_group(tmp_path) -> None:
    # A three-joint wrist group once planned [0.5, -0.5, 0.5, 0.3, 0.3, 0.3]
    # to [0, 0, 0, 0.3, 0.3, 0.3]: the shoulder and elbow entries were
    # dropped without a word, by Scene.plan, by add_segment + plan_motion
    # and by the studio's requests alike.
    from _studio_client import served_studio

    if not UR10.is_file():
        missing_data("example-robot-data (UR10)")
    robot = zv.Robot.from_urdf(UR10).define_group("arm", "ee_link")
    robot = robot.define_group("wrist", "ee_link", ["wrist_1_joint", "wrist_2_joint", "wrist_3_joint"])
    scene = zv.Scene(robot, name="ur10")
    here = [0.2, -1.2, 1.4, -0.3, 0.4, 0.1]
    scene.set_joint_positions(here)
    asks = [0.5, -0.5, 0.5, 0.3, 0.3, 0.3]
    moves = ("goal moves joints outside group `wrist` (`shoulder_pan_joint` from 0.2 to 0.5, `shoulder_lift_joint` "
             "from -1.2 to -0.5, `elbow_joint` from 1.4 to 0.5): a plan of the group leaves them where they stand")
    # A named motion keeps what it is given (a bake plans the group from
    # wherever the robot then stands); planned from here, it is refused.
    scene.add_segment("reach", goal=asks, group="wrist")
    for call, text in [(lambda: scene.plan(asks, group="wrist"), moves),
                       (lambda: scene.plan_motion("reach"), "segment 0: " + moves)]:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == text
    assert scene.joint_positions == here

    # With the other entries where they stand (or left out), the wrist alone
    # moves, played every millisecond, and the plan ends on the goal.
    kept = here[:3] + asks[3:]
    scene.add_segment("tilt", goal=kept, group="wrist")
    scene.add_segment("tilt", goal=here)
    tilt = scene.plan_motion("tilt", broadcast=False)
    assert tilt.segments[0][1][-1] == kept and tilt.positions[-1] == here
    for traj in (scene.plan(kept, group="wrist"), scene.plan(asks[3:], group="wrist", broadcast=False), tilt):
        q = np.array(every_millisecond(traj))
        assert np.abs(q[:, :3] - here[:3]).max() < 1e-12
    assert scene.plan(kept, group="wrist").positions[-1] == kept
    # A pose solved with the wrist alone keeps the rest where it stands.
    model = pin.buildModelFromUrdf(str(UR10))
    data = model.createData()
    position, quaternion = scene.link_pose_at("ee_link", kept)
    reached = scene.plan_to_pose(position, quaternion, group="wrist").positions[-1]
    assert reached[:3] == here[:3]
    pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(robot.joint_names, reached))))
    assert np.linalg.norm(data.oMf[model.getFrameId("ee_link")].translation - position) < 1e-5

    # The studio's requests meet the same refusals, as their results.
    moved = ("segment 0: goal moves joints outside group `wrist` (`shoulder_pan_joint` from 0 to 0.2): a plan of the "
             "group leaves them where they stand")
    with served_studio(scene, tmp_path) as studio, studio.connect(handshake=True) as client:
        client.send({"type": "plan_request", "goal_positions": asks, "group": "wrist"})
        result = client.next("plan_result")
        assert (result["ok"], result["error"]) == (False, moves)
        client.send({"type": "add_segment", "motion": "bend", "group": "wrist",
                     "segment": {"kind": "cartesian_line", "goal_positions": asks, "constraints": []}})
        client.send({"type": "plan_motion", "motion": "bend"})
        result = client.next("motion_result")
        assert (result["ok"], result["error"]) == (False, "segment 0: " + moves)
        # Moved since "tilt" was written: its goal now moves the shoulder.
        scene.set_joint_positions([0.0, *here[1:]])
        client.send({"type": "plan_motion", "motion": "tilt"})
        result = client.next("motion_result")
        assert (result["ok"], result["error"]) == (False, moved)
    with pytest.raises(ValueError) as raised:
        scene.plan_motion("tilt", broadcast=False)
    assert str(raised.value) == moved

    # A bake plans the group from wherever its robot stands then (another
    # program may have moved the rest): the wrist reaches its goal, the
    # shoulder stays where the bake found it.
    scene.remove_segment("tilt", 1)
    scene.sequence("run").step("go", actions=[seq.motion("tilt")], transition=seq.done())
    baked = scene.simulate_sequence("run")
    assert baked.sample(baked.duration) == pytest.approx([0.0, *kept[1:]], abs=1e-9)


def test_a_plan_is_a_function_of_the_cell_and_the_seed() -> None:
    scene, _, start, goal = cell("xarm6")
    first = scene.plan(goal)
    assert scene.plan(goal).positions == first.positions
    assert scene.plan(goal, seed=0x0A3C5E71).positions == first.positions
    other = scene.plan(goal, seed=5, broadcast=False)
    assert other.positions != first.positions and other.positions[-1] == goal
    assert scene.joint_positions == start


def test_plan_to_pose_reaches_the_target_by_pinocchio() -> None:
    scene = zv.Scene()
    # A base turned and lifted: the target is brought into the base frame.
    base = pin.SE3(pin.Quaternion(math.cos(0.35), 0.0, 0.0, math.sin(0.35)).toRotationMatrix(), np.array([0.3, -0.2, 0.1]))
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="arm", base_position=base.translation.tolist(),
                    base_quaternion=[0.0, 0.0, math.sin(0.35), math.cos(0.35)])
    model = pin.buildModelFromUrdf(str(IIWA))
    data = model.createData()
    tip = model.getFrameId("lbr_iiwa_link_7")
    names = scene.robot.joint_names

    def reached(q) -> pin.SE3:
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(names, q))))
        return base * data.oMf[tip]

    target = base * pin.SE3(pin.Quaternion(0.0, 0.7071068, 0.0, 0.7071068).toRotationMatrix(), np.array([0.5, 0.1, 0.6]))
    xyzw = pin.Quaternion(target.rotation).coeffs().tolist()
    traj = scene.plan_to_pose(target.translation.tolist(), xyzw)
    end = reached(traj.positions[-1])
    assert np.linalg.norm(end.translation - target.translation) < 1e-5
    assert np.linalg.norm(pin.log3(end.rotation.T @ target.rotation)) < 1e-4

    # Without a quaternion only the position is matched; (0, 0, 0, 2) is the
    # identity once normalised.
    spot = [0.4, 0.3, 0.8]
    free = reached(scene.plan_to_pose(spot, broadcast=False).positions[-1])
    assert np.linalg.norm(free.translation - spot) < 1e-5
    upright = reached(scene.plan_to_pose(spot, [0.0, 0.0, 0.0, 2.0]).positions[-1])
    assert np.linalg.norm(upright.translation - spot) < 1e-5
    assert np.linalg.norm(pin.log3(upright.rotation)) < 1e-4

    before = scene.joint_positions
    with pytest.raises(ValueError, match=r"^IK did not converge \(pos_error=[0-9.]+, rot_error=0; "
                                         r"needs pos_error < 0\.00001\)$"):
        scene.plan_to_pose([3.0, 0.0, 0.5])
    assert scene.joint_positions == before


IK_MISS = re.compile(r"^IK did not converge \(pos_error=([0-9.]+), rot_error=([0-9.]+); "
                     r"needs pos_error < 0\.00001 and rot_error < 0\.0001\)$")


def test_an_ik_refusal_shows_the_errors_robot_ik_reaches_and_the_tolerances() -> None:
    # A Panda without obstacles and a pose its IK misses by micrometres: four
    # decimals would show both errors as 0.0000. The refusal's numbers read
    # back to exactly what Robot.ik reaches from the same seed.
    panda = zv.Robot.from_urdf(PANDA)
    scene = zv.Scene(panda, name="arm")
    position = [0.630633342393497, 0.23236083732560453, 0.5212764134309955]
    quaternion = [0.2516540827767349, -0.4544861383295447, -0.015909952397048937, -0.8543181176252919]
    reached = panda.ik(position, quaternion, seed=scene.joint_positions)
    assert not reached.converged and 1e-5 < reached.pos_error < 1e-4 and 0 < reached.rot_error < 1e-4
    with pytest.raises(ValueError) as refused:
        scene.plan_to_pose(position, quaternion, broadcast=False)
    shown = IK_MISS.match(str(refused.value))
    assert shown, str(refused.value)
    assert (float(shown[1]), float(shown[2])) == (reached.pos_error, reached.rot_error)


def test_a_dual_arm_robot_plans_one_arm_at_a_time() -> None:
    iiwa = zv.Robot.from_urdf(IIWA)
    dual = zv.Robot.dual_arm(iiwa, iiwa, left_position=[0.0, 0.5, 0.0], right_position=[0.0, -0.5, 0.0])
    scene = zv.Scene()
    scene.add_robot(dual, name="pair")
    rest = [0.1 * k for k in range(14)]
    scene.set_joint_positions(rest)
    right = [0.4, 0.5, 0.0, -1.0, 0.0, 0.6, 0.0]
    traj = scene.plan(right, group="right")
    left_at = [dual.joint_names.index(n) for n in dual.group("left").joints]
    right_at = [dual.joint_names.index(n) for n in dual.group("right").joints]
    for q in traj.positions:
        assert [q[i] for i in left_at] == [rest[i] for i in left_at]
    assert [traj.positions[-1][i] for i in right_at] == right
    assert len(traj.joint_names) == 14

    several = 'the robot has several arms (["left", "right"]); pass group='
    with pytest.raises(ValueError) as raised:
        scene.plan(right)
    assert str(raised.value) == several
    with pytest.raises(ValueError) as raised:
        scene.plan(right, group="arm")
    assert str(raised.value) == 'unknown group `arm`; groups: ["left", "right"]'
    # A link on neither arm (the body, where it stands): the pose is solved
    # with every joint free, then the plan cannot tell which arm is meant.
    with pytest.raises(ValueError) as raised:
        scene.plan_to_pose([0.0, 0.0, 0.0], link="body")
    assert str(raised.value) == several


def test_named_motions_are_authored_read_planned_and_baked() -> None:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(XARM), name="x")
    goals = [[0.5, 0.0, -0.3, 0.0, 0.3, 0.0], [0.5, 0.3, -0.6, 0.0, 0.3, 0.0], [-0.4, 0.2, -0.5, 0.0, 0.3, 0.0]]
    scene.add_segment("pick", goals[0])
    scene.add_segment("pick", goals[1], kind="cartesian_line", position_box=([-2, -2, -2], [2, 2, 2]))
    scene.add_segment("pick", goals[2], orientation_cone=((0, 0, 1), (0, 0, -1), math.pi))
    assert scene.motion_names == ["pick"]
    assert scene.motion_segments("pick") == list(zip(["joint", "cartesian_line", "joint"], goals))
    assert scene.motion_segments("place") == []

    traj = scene.plan_motion("pick")
    ends = traj.segment_ends
    assert len(ends) == 3 and ends == sorted(ends) and ends[0] > 0 and ends[-1] == traj.duration
    assert [kind for kind, _ in traj.segments] == ["joint", "cartesian_line", "joint"]
    # A line ends where the solver put the tip on the goal's; joint moves end
    # on their goals exactly.
    (_, first), (_, line), (_, last) = traj.segments
    assert first[-1] == goals[0] and line[0] == goals[0] and last[-1] == goals[2]
    assert line[-1] == pytest.approx(goals[1], abs=1e-4) and len(line) > 2
    assert traj.positions[-1] == goals[-1]
    assert scene.joint_positions == [0.0] * 6

    # Baked through a program step, the robot ends on the last goal.
    scene.sequence("run").step("go", actions=[seq.motion("pick")], transition=seq.done())
    baked = scene.simulate_sequence("run")
    assert baked.sample(baked.duration) == pytest.approx(goals[-1], abs=1e-9)

    # Without a goal the segment captures where the robot stands.
    scene.set_joint_positions(goals[1])
    scene.add_segment("pick")
    assert scene.motion_segments("pick")[-1] == ("joint", goals[1])
    scene.remove_segment("pick", 3)
    for call, text in [
        (lambda: scene.add_segment("pick", kind="cartesian"),
         'kind must be "joint" or "cartesian_line", got "cartesian"'),
        (lambda: scene.remove_segment("pick", 3), "segment 3 is out of range"),
        (lambda: scene.add_segment("pick", [0.0]), "segment 3 goal expects 6 joint values, got 1"),
        (lambda: scene.add_segment("pick", group="left"), "unknown group `left`"),
        (lambda: scene.plan_motion("place"), "unknown motion `place`"),
        # Kept with the cell (and its project file), numbers must be finite.
        (lambda: scene.add_segment("pick", [math.nan] * 6), "goal must hold finite numbers, got NaN"),
        (lambda: scene.add_segment("pick", position_box=([-math.inf, 0, 0], [1, 1, 1])),
         "position_box must hold finite numbers, got -inf"),
        (lambda: scene.clear_motion("place"), "unknown motion `place`"),
    ]:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == text
    assert len(scene.motion_segments("pick")) == 3

    scene.clear_motion("pick")
    assert scene.motion_names == ["pick"] and scene.motion_segments("pick") == []
    with pytest.raises(ValueError) as raised:
        scene.plan_motion("pick", broadcast=False)
    assert str(raised.value) == "motion `pick` has no segments"
    scene.remove_motion("pick")
    assert scene.motion_names == []


def test_arguments_are_read_in_order_with_their_texts() -> None:
    scene, _, start, goal = cell("xarm6")
    cases = [
        (lambda: scene.plan("abc"), TypeError, "argument 'goal': Can't extract `str` to `Vec`"),
        (lambda: scene.plan(goal, max_iters=None), TypeError, "argument 'max_iters': "),
        (lambda: scene.plan(goal, broadcast=None), TypeError, "argument 'broadcast': "),
        (lambda: scene.plan(goal, seed=-1), OverflowError, ""),
        (lambda: scene.plan([0.0] * 3), ValueError, "expected 6 joint values, got 3"),
        (lambda: scene.plan(goal, robot="b"), ValueError, "unknown robot `b` (robots: arm)"),
        (lambda: scene.plan(goal, max_iters=1), ValueError, "no plan found within 1 iterations"),
        (lambda: scene.plan([5.0] * 6), ValueError,
         "goal configuration is invalid (out of limits: `joint2` at 5 outside [-2.059, 2.0944], `joint3` at 5 "
         "outside [-3.927, 0.19198], `joint5` at 5 outside [-1.69297, 3.14159265359])"),
        (lambda: scene.plan_to_pose([0.5, 0.0]), ValueError, "expected a sequence of length 3 (got 2)"),
        (lambda: scene.plan_to_pose([0.5, 0.0, 0.5], [0, 0, 1]), ValueError, "expected a sequence of length 4 (got 3)"),
        (lambda: scene.plan_to_pose([0.5, 0.0, 0.5], link="hand"), ValueError, "unknown link `hand`"),
        (lambda: scene.plan_motion("m", broadcast=None), TypeError, "argument 'broadcast': "),
        (lambda: scene.add_segment("m", position_box=([0, 0], [1, 1, 1])), ValueError,
         "expected a sequence of length 3 (got 2)"),
        (lambda: scene.add_segment("m", orientation_cone=[(0, 0, 1), (0, 0, 1), 0.1]), TypeError,
         "argument 'orientation_cone': "),
        (lambda: scene.remove_segment("m", -1), OverflowError, ""),
        (lambda: zv.Scene().plan([0.0]), ValueError, "scene has no robot; add one with add_robot"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as raised:
            call()
        assert str(raised.value).startswith(text) and (text.endswith(": ") or not text or str(raised.value) == text)
    # The planner failing at once is still no change to the cell.
    assert scene.joint_positions == start and scene.motion_names == []


# A turntable joint without stops and a bend beside it, both at 0.5 rad/s.
SPIN_BEND = """<robot name="spin_bend"><link name="base"/><link name="table"/><link name="arm"/>
  <joint name="spin" type="continuous"><parent link="base"/><child link="table"/><axis xyz="0 0 1"/>
    <limit effort="5" velocity="0.5"/></joint>
  <joint name="bend" type="revolute"><parent link="table"/><child link="arm"/><origin xyz="0 0 0.1"/>
    <axis xyz="0 1 0"/><limit lower="-2" upper="2" effort="5" velocity="0.5"/></joint></robot>"""


def test_a_continuous_joint_is_timed_by_its_limit_and_plans_from_any_angle(tmp_path) -> None:
    # The continuous joint's <limit> was once dropped: planned at the 1 rad/s
    # default, and refused as a start or goal beyond ±pi.
    robot = zv.Robot.from_urdf_string(SPIN_BEND)
    assert robot.joint_limits == [None, (-2.0, 2.0)]
    scene = zv.Scene(robot, name="spin_bend")
    # Its twin: the same turntable as a revolute joint with wide stops.
    twin_urdf = SPIN_BEND.replace('type="continuous"', 'type="revolute"').replace(
        '<limit effort="5"', '<limit lower="-20" upper="20" effort="5"')
    twin = zv.Scene(zv.Robot.from_urdf_string(twin_urdf))
    for start, goal in [([0.0, 0.0], [1.0, 1.0]), ([4.0, 0.0], [5.0, 1.0]), ([4.0, -1.0], [-4.0, 1.0]),
                        ([-9.0, 0.0], [9.0, 0.0])]:
        scene.set_joint_positions(start)
        twin.set_joint_positions(start)
        traj, same = scene.plan(goal), twin.plan(goal)
        assert traj.positions[0] == start and traj.positions[-1] == goal
        # Timed at the joint's own 0.5 rad/s, exactly as the revolute twin.
        assert (np.abs(traj.velocities) <= 0.5).all() and np.abs(traj.velocities)[:, 0].max() == pytest.approx(0.5)
        assert (traj.times, traj.positions, traj.velocities) == (same.times, same.positions, same.velocities)
        # The literal joint difference, not the short way round.
        q = np.array([traj.sample(t) for t in np.linspace(0.0, traj.duration, 400)])
        assert (np.diff(q[:, 0]) * np.sign(goal[0] - start[0]) >= -1e-12).all()
    # A goal more turns away than a plan runs is refused as out of limits.
    with pytest.raises(ValueError) as raised:
        scene.plan([1000.0, 0.0])
    assert str(raised.value) == ("goal configuration is invalid (out of limits: `spin` at 1000 is more than 64 turns "
                                 "from -9, where the plan starts)")
    # The effort and speed drive the joint when the robot is dynamic, as
    # usd-core reads the simulation stage.
    Usd = pytest.importorskip("pxr.Usd")
    scene.set_robot_physics()
    assert scene.export_usd(tmp_path / "sim.usda", physics=True) == []
    stage = Usd.Stage.Open(str(tmp_path / "sim.usda"))
    spin = next(p for p in stage.Traverse() if p.GetName() == "spin")
    assert spin.GetAttribute("drive:angular:physics:maxForce").Get() == 5.0
    assert spin.GetAttribute("physxJoint:maxJointVelocity").Get() == pytest.approx(math.degrees(0.5), rel=1e-6)
    assert not spin.GetAttribute("physics:lowerLimit").HasAuthoredValue()


# ---- timelines and trajectories --------------------------------------------------

def test_timelines_hand_out_and_take_in_trajectories() -> None:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(XARM), name="x")
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="k", base_position=[1.5, 0.0, 0.0])
    traj = scene.plan([0.6, 0.2, -0.4, 0.0, 0.5, 0.0], robot="x")

    timeline = scene.timeline_from_trajectory(traj, robot="x", label="reach")
    assert timeline.duration == traj.duration and timeline.sequences == []
    assert timeline.moves(robot="x") == [("reach", 0.0, traj.duration)]
    for t in np.linspace(-0.1, traj.duration + 0.1, 17):
        assert timeline.sample(t, robot="x") == traj.sample(t)
        assert timeline.sample(t, robot="k") == [0.0] * 7
    scene.show_timeline(timeline)

    back = timeline.robot_trajectory(robot="x")
    assert (back.times, back.positions, back.velocities, back.joint_names) == (
        traj.times, traj.positions, traj.velocities, traj.joint_names)
    assert back.segments == [] and back.segment_ends == [] and back.feed_report is None
    with pytest.raises(ValueError) as raised:
        timeline.trajectory
    assert str(raised.value) == "the timeline has 2 robots; pass robot=<name> (one of: `x`, `k`)"
    with pytest.raises(ValueError) as raised:
        scene.timeline_from_trajectory(traj, robot="k")
    assert str(raised.value) == "expected 7 joint positions, got 6"

    # A baked cycle: every step ends a segment, whichever robot it moved.
    wave = scene.sequence("wave")
    wave.step("out", actions=[seq.ramp({"joint1": 0.5}, 0.3, robot="x")], transition=seq.done())
    wave.step("in", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.5}, 0.2, robot="k")], transition=seq.done())
    baked = scene.simulate_sequence("wave")
    xtrack = baked.robot_trajectory(robot="x")
    assert xtrack.segment_ends == [end for _, _, end in baked.step_spans]
    group = scene.robot_of("k").groups[0]
    ktrack = baked.robot_trajectory(robot="k", group=group)
    joints = scene.robot_of("k").group(group).joints
    assert ktrack.joint_names == joints
    full = baked.robot_trajectory(robot="k")
    order = [full.joint_names.index(n) for n in joints]
    assert ktrack.positions == [[q[i] for i in order] for q in full.positions]
    assert ktrack.velocities == [[v[i] for i in order] for v in full.velocities]


def test_grasp_close_squeezes_half_a_millimetre_unless_told() -> None:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(PANDA), name="panda")
    scene.set_joint_positions([0.0, -0.3, 0.0, -2.2, 0.0, 2.0, 0.8, 0.04])
    (left, _), (right, _) = scene.link_pose("panda_leftfinger"), scene.link_pose("panda_rightfinger")
    _, hand = scene.link_pose("panda_hand")
    scene.add_box("part", [0.03, 0.03, 0.03], [(a + b) / 2 for a, b in zip(left, right)], hand)
    default = scene.grasp_close("part")
    assert list(default) == ["panda_finger_joint1"]
    assert default == scene.grasp_close("part", clearance=-0.0005) == scene.grasp_close("part", clearance=None)
    assert default["panda_finger_joint1"] < scene.grasp_close("part", clearance=0.0)["panda_finger_joint1"]
    for name, clearance, text in [("ghost", None, "unknown obstacle `ghost`"),
                                  ("part", math.nan, "clearance must be a finite number, got NaN"),
                                  ("part", math.inf, "clearance must be a finite number, got inf")]:
        with pytest.raises(ValueError) as raised:
            scene.grasp_close(name, clearance=clearance)
        assert str(raised.value) == text


def test_clearance_compares_with_clearances_and_numbers() -> None:
    scene, _, start, goal = cell("xarm6")
    clearance = scene.timeline_from_trajectory(scene.plan(goal)).min_clearance()
    d = clearance.distance
    assert d > 0
    assert clearance == d and clearance == clearance and not clearance != clearance
    assert clearance < d + 1 and clearance <= d and clearance > 0 and clearance >= d and clearance != 1
    assert (clearance > np.float64(d)) is False and clearance < 1
    for other, kind, text in [(float("nan"), ValueError, "cannot compare a NaN clearance"),
                              (None, TypeError, ""), ("0.1", TypeError, "")]:
        with pytest.raises(kind) as raised:
            clearance == other  # noqa: B015
        assert str(raised.value).startswith(text)
    with pytest.raises(TypeError):
        hash(clearance)
