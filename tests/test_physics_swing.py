"""Unpowered joints without damping under physics bakes: the swing keeps its energy.

A robot declared with `set_robot_physics()` and baked with
`zv.Physics(world=True, powered=False, passive_damping=0.0)` swings freely.
Each joint's armature (0.1 kg m^2 by default) adds inertia to the link it
turns, lengthening the swing, and takes no energy out of it.

A one-joint pendulum, a 1 kg ball on a massless arm 0.5 m long let go at 60
degrees, swings with the period of the closed form, T = 4 sqrt(I / (m g l))
K(sin(theta0 / 2)) with I = m l^2 + the ball's own inertia + the armature, and
reaches 60 degrees at every turn. example-robot-data's double pendulum keeps
the energy pinocchio finds for it (its links carrying the rotors) within 1 %
over 10 s.

The armature is a link's inertia about all three of its axes, not a rotor
on its joint's axis alone, so the joints above the link feel it too: pybullet's
iiwa let go at rest falls for 0.1 s as pinocchio's does with 0.1 kg m^2
added to each link's inertia (a rotor on each joint's axis leaves the wrist
tens of mrad elsewhere), and with armature 0 as pinocchio's URDF model.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from _build_tools import EXAMPLE_ROBOTS, import_data, missing_data

import zorvane as zv

pin = pytest.importorskip("pinocchio")
special = pytest.importorskip("scipy.special")

G = 9.81
MASS, LENGTH, RADIUS = 1.0, 0.5, 0.02
OWN = 0.4 * MASS * RADIUS**2  # the ball's own inertia, kg m^2
START = math.radians(60)
SECONDS = 10.0
TICK = 0.01
UNPOWERED = zv.Physics(world=True, powered=False, passive_damping=0.0, ground=-10.0)

PENDULUM = f"""<?xml version="1.0"?>
<robot name="pendulum">
  <link name="pivot">
    <collision><geometry><box size="0.05 0.05 0.05"/></geometry></collision>
  </link>
  <link name="ball">
    <inertial><origin xyz="0 0 -{LENGTH}"/><mass value="{MASS}"/>
      <inertia ixx="{OWN}" iyy="{OWN}" izz="{OWN}" ixy="0" ixz="0" iyz="0"/></inertial>
    <collision><origin xyz="0 0 -{LENGTH}"/><geometry><sphere radius="{RADIUS}"/></geometry></collision>
  </link>
  <joint name="hinge" type="revolute">
    <parent link="pivot"/><child link="ball"/><origin xyz="0 0 1"/><axis xyz="0 1 0"/>
    <limit lower="-3" upper="3" effort="50" velocity="10"/>
  </joint>
</robot>
"""


def peaks(track: np.ndarray) -> list[tuple[float, float]]:
    """(time, angle) of each maximum of a track sampled every TICK, from the
    parabola through the sample at the top and its two neighbours."""
    out = []
    for i in range(1, len(track) - 1):
        a, b, c = track[i - 1 : i + 2]
        if b >= a and b > c:
            shift = 0.5 * (a - c) / (a - 2 * b + c)
            out.append(((i + shift) * TICK, b - 0.25 * (a - c) * shift))
    return out


# (armature declared (None: the default 0.1) in kg m^2, largest energy change).
# Without a rotor the bare point mass turns fastest, and the engine's steps
# of 2.5 ms lose about 2 % of its swing in 10 s (16 substeps lose none).
ARMATURES = [(None, 0.01), (0.5, 0.01), (0.0, 0.03)]


@pytest.mark.parametrize("armature,drift", ARMATURES, ids=["default armature", "armature 0.5", "no armature"])
def test_an_undamped_pendulum_swings_as_the_closed_form(armature, drift):
    scene = zv.Scene(zv.Robot.from_urdf_string(PENDULUM), name="pendulum")
    scene.set_joint_positions([START])
    scene.set_robot_physics(**({} if armature is None else {"armature": armature}))
    baked = scene.simulate_physics(SECONDS, physics=UNPOWERED)
    track = np.array([baked.sample(t)[0] for t in np.arange(0.0, SECONDS + TICK / 2, TICK)])

    inertia = MASS * LENGTH**2 + OWN + (0.1 if armature is None else armature)
    period = 4 * math.sqrt(inertia / (MASS * G * LENGTH)) * special.ellipk(math.sin(START / 2) ** 2)
    tops = peaks(track)
    assert len(tops) == math.floor(SECONDS / period)
    times = [t for t, _ in tops]
    assert np.diff(times).mean() == pytest.approx(period, rel=0.01)
    # Energy above the bottom of the swing goes as 1 - cos of its top.
    for t, top in tops:
        assert 1 - math.cos(top) == pytest.approx(1 - math.cos(START), rel=drift), f"the swing at {t:.2f} s"


def test_a_real_double_pendulum_keeps_the_energy_pinocchio_gives_it():
    urdf = EXAMPLE_ROBOTS / "double_pendulum_description" / "urdf" / "double_pendulum_continuous.urdf"
    if not urdf.is_file():
        missing_data("example-robot-data (double pendulum)")
    scene = zv.Scene(zv.Robot.from_urdf(urdf), name="pendulum")
    scene.set_joint_positions([2.0, 0.5])
    scene.set_robot_physics(max_force=10.0)  # the file states no effort limits
    baked = scene.simulate_physics(SECONDS, physics=UNPOWERED)
    q = np.array([baked.sample(t) for t in np.arange(0.0, SECONDS + TICK / 2, TICK)])

    # pinocchio's model of the file with the default rotor (0.1 kg m^2) on
    # each link, as the engine's links carry it; continuous joints take
    # (cos, sin) of their angle.
    model = pin.buildModelFromUrdf(str(urdf))
    for j in range(1, model.njoints):
        body = model.inertias[j]
        model.inertias[j] = pin.Inertia(body.mass, body.lever, body.inertia + 0.1 * np.eye(3))
    data = model.createData()

    def config(angles):
        return np.array([f(a) for a in angles for f in (math.cos, math.sin)])

    bottom = pin.computePotentialEnergy(model, data, config([math.pi, 0.0]))
    swing = []
    for i in range(1, len(q) - 1):
        v = (q[i + 1] - q[i - 1]) / (2 * TICK)
        x = config(q[i])
        swing.append(pin.computeKineticEnergy(model, data, x, v) + pin.computePotentialEnergy(model, data, x) - bottom)
    swing = np.array(swing)
    assert np.abs(swing / swing[0] - 1).max() < 0.01


def pinocchio_fall(model, start: np.ndarray, seconds: float, h: float = 1e-4) -> np.ndarray:
    """The joints of an unpowered, undamped arm let go at rest, after
    `seconds` of pinocchio's forward dynamics (semi-implicit Euler)."""
    data = model.createData()
    q, v = start.copy(), np.zeros(model.nv)
    for _ in range(round(seconds / h)):
        v = v + h * pin.aba(model, data, q, v, np.zeros(model.nv))
        q = q + h * v
    return q


# (armature declared, what pinocchio's model carries: on each link's
# inertia about all three axes, and on each joint's own axis).
IIWA_CASES = [(None, 0.1, 0.0), (0.0, 0.0, 0.0)]


@pytest.mark.parametrize("armature,on_links,on_joints", IIWA_CASES, ids=["default armature", "no armature"])
def test_the_armature_weighs_on_the_link_about_all_its_axes(armature, on_links, on_joints):
    urdf = f"{import_data('pybullet_data').getDataPath()}/kuka_iiwa/model.urdf"
    start = np.array([0.3, 0.6, -0.4, -1.2, 0.5, 0.8, 0.2])
    seconds = 0.1
    scene = zv.Scene(zv.Robot.from_urdf(urdf), name="iiwa")
    scene.set_joint_positions(start.tolist())
    scene.set_robot_physics(**({} if armature is None else {"armature": armature}))
    ours = np.array(scene.simulate_physics(seconds, physics=UNPOWERED).sample(seconds))

    def fall(links: float, joints: float) -> np.ndarray:
        model = pin.buildModelFromUrdf(urdf)
        for j in range(1, model.njoints):
            body = model.inertias[j]
            model.inertias[j] = pin.Inertia(body.mass, body.lever, body.inertia + links * np.eye(3))
        model.armature[:] = joints
        return pinocchio_fall(model, start, seconds)

    peer = fall(on_links, on_joints)
    assert np.abs(ours - peer).max() < 0.03 * np.abs(peer - start).max()
    if on_links:
        # The same armature on the joints' axes only moves the wrist elsewhere.
        rotor = fall(0.0, on_links)
        assert np.abs(ours - rotor).max() > 0.03
