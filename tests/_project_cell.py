"""A cell that exercises every part of the project file, built as a user
would: robots from URDF text of plain shapes (a welded tool, a dual-arm
robot, pybullet's A1 and racecar with their visuals stripped, so no mesh
file is named), obstacles with display and physics settings and an
attachment, frames, a line of devices, sensors, signals, programs, a
scenario and the physics declarations; and the bake record two processes
compare bit for bit."""

from __future__ import annotations

import json
import pathlib
import re

from _build_tools import import_data

import zorvane as zv
from zorvane import seq

PB = pathlib.Path(import_data("pybullet_data").getDataPath())

ARM = """<robot name="arm">
  <link name="base_link"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <link name="upper"><collision><origin xyz="0 0 0.15"/><geometry><box size="0.05 0.05 0.3"/></geometry></collision></link>
  <link name="fore"><collision><origin xyz="0.1 0 0"/><geometry><cylinder radius="0.02" length="0.2"/></geometry></collision></link>
  <link name="flange"/>
  <joint name="shoulder" type="revolute"><parent link="base_link"/><child link="upper"/><origin xyz="0 0 0.05"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="2" effort="40"/></joint>
  <joint name="elbow" type="revolute"><parent link="upper"/><child link="fore"/><origin xyz="0 0 0.3"/>
    <axis xyz="0 1 0"/><limit lower="-2" upper="2" velocity="2" effort="20"/></joint>
  <joint name="wrist" type="fixed"><parent link="fore"/><child link="flange"/><origin xyz="0.2 0 0"/></joint>
</robot>"""

GRIPPER = """<robot name="gripper">
  <link name="palm"><collision><geometry><box size="0.04 0.08 0.02"/></geometry></collision></link>
  <link name="finger"><collision><origin xyz="0 0 0.02"/><geometry><box size="0.01 0.01 0.04"/></geometry></collision></link>
  <joint name="drive" type="prismatic"><parent link="palm"/><child link="finger"/>
    <axis xyz="0 1 0"/><limit lower="0" upper="0.03" velocity="0.2" effort="30"/></joint>
</robot>"""

LEGS = ("FR", "FL", "RR", "RL")
STANCE = {f"{leg}_{joint}": value for leg in LEGS
          for joint, value in (("hip_joint", 0.0), ("upper_joint", 0.8), ("lower_joint", -1.6))}
WHEELS = {f"{side}_{end}_wheel_joint": 0.05 for end in ("rear", "front") for side in ("left", "right")}


def plain_shapes(path: pathlib.Path) -> str:
    """A URDF of pybullet's data with its visual meshes taken out: what
    collides is boxes, cylinders and spheres already."""
    return re.sub(r"<visual>.*?</visual>", "", path.read_text(), flags=re.S)


def add_line(scene: zv.Scene) -> None:
    """A source that feeds the part (a box already in the scene) onto a
    belt, a beam that sees it, a sink at the belt's end that takes it back,
    and an AGV that shuttles between two stations."""
    scene.add_source("feed", ["part"], park=[-1.0, -1.0, 0.05], position=[0.0, 0.0, 0.55])
    scene.add_conveyor("belt", [1.0, 0.0, 0.55], [2.0, 0.4, 0.2], [0.5, 0.0, 0.0])
    scene.add_sink("drain", [1.9, 0.0, 0.55], [0.1, 0.4, 0.2], "feed")
    scene.add_beam_sensor("beam", [1.0, -0.3, 0.55], [1.0, 0.3, 0.55], watch=["part"])
    scene.add_box("agv/deck", [0.6, 0.4, 0.3], [0.0, 3.0, 0.15])
    scene.add_vehicle("agv", ["agv/deck"], [[0, 3], [2, 3], [2, 5]], {"dock": 0, "far": 2}, speed=0.5)


def add_programs(scene: zv.Scene):
    """The signals and the two programs both cells run: the line feeding
    until the beam sees a part, and the robots swinging then reaching.
    Returns the robots' builder for more steps."""
    scene.define_signal("part_seen")
    scene.define_signal("go", initial=True)

    line = scene.sequence("line")
    line.step("feed", actions=[seq.start("feed")], transition=seq.rising("beam"))
    line.step("seen", actions=[seq.set_signal("part_seen", True)], transition=seq.elapsed(0.3))
    robots = scene.sequence("robots")
    robots.step("swing", actions=[seq.motion("swing")], transition=seq.robot_done("welder"))
    robots.step("reach", actions=[seq.ramp({"shoulder": 1.0, "elbow": 0.5}, 1.0, robot="welder"),
                                  seq.ramp({"left_shoulder": -0.5}, 0.8, robot="twin")],
                transition=seq.all_of(seq.robot_done("welder"), seq.robot_done("twin")))
    return robots


def add_motions_and_scenario(scene: zv.Scene) -> None:
    """The welder's named motion `swing` and the scenario `late`."""
    scene.add_segment("swing", goal=[-0.5, 0.3, 0.02], robot="welder")
    scene.add_segment("swing", goal=[0.2, -0.2, 0.0], robot="welder", position_box=([-2, -3, -1], [2, 0, 2]))
    scene.add_scenario("late", signals={"go": False}, obstacles={"table": [0.6, -1.5, 0.11]})


def build() -> zv.Scene:
    arm = zv.Robot.from_urdf_string(ARM)
    tooled = arm.attach_tool(zv.Robot.from_urdf_string(GRIPPER), flange="flange", prefix="g_",
                             offset_position=(0, 0, 0.01))
    twin = zv.Robot.dual_arm(arm, arm, left_position=(0, 0.3, 0), right_position=(0, -0.3, 0))
    scene = zv.Scene(tooled, name="welder", base_position=[0, -1.5, 0])
    scene.add_robot(twin, name="twin", base_position=[0, 1.5, 0], base_quaternion=[0, 0, 0.3826834, 0.9238795])
    scene.add_robot(zv.Robot.from_urdf_string(plain_shapes(PB / "a1" / "a1.urdf")), name="dog")
    scene.add_robot(zv.Robot.from_urdf_string(plain_shapes(PB / "racecar" / "racecar.urdf")), name="rover")
    scene.set_joint_positions([0.3, -0.4, 0.01], robot="welder")

    scene.add_box("table", [1.0, 0.6, 0.05], [0.6, -1.5, 0.1], color=[0.6, 0.5, 0.3])
    scene.set_obstacle_material("table", 0.1, 0.7, opacity=0.9, finish="wood")
    scene.set_obstacle_legend("table", "film (µm)", [((0.0, 0.0, 1.0), "10"), ((1.0, 0.0, 0.0), "40")])
    scene.add_box("part", [0.1, 0.1, 0.1], [-1.0, -1.0, 0.05])
    scene.set_physics("part", dynamic=True, mass=0.4, friction=0.7)
    scene.add_sphere("peg", 0.02, [0.5, -1.5, 0.6])
    scene.attach("peg", robot="welder")
    scene.allow_object_obstacle_contact("peg", "table", window=((0.6, -1.5, 0.3), (0, 0, 2), 0.01, 0.2))
    scene.allow_link_obstacle_contact("g_finger", "table", robot="welder")
    scene.add_cylinder("post", 0.05, 1.0, [2.0, 2.0, 0.5], quaternion=[0, 0, 0.7071068, 0.7071068])
    scene.set_obstacle_visible("post", False)
    scene.add_box("stair", [0.4, 0.4, 0.05], [8.0, 8.0, 0.025])
    scene.set_obstacle_walkable("stair")
    scene.add_frame("pick", [0.5, -1.5, 0.35], [0, 0, 0.7071068, 0.7071068])

    add_line(scene)
    scene.add_vehicle("kennel", [], [[4, 0], [5.0, 0], [5.0, 0.6]], {"home": 0, "far": 2}, drive="holonomic")
    scene.mount_robot("kennel", robot="dog", gait=zv.Gait(
        legs={leg: (f"{leg}_toe", "point") for leg in LEGS}, stance=STANCE, period=0.4, lift=0.05, foot_radius=0.02))
    scene.add_vehicle("garage", [], [[0, -4], [1.0, -4], [1.0, -3.4]], {"home": 0, "far": 2}, drive="holonomic")
    scene.mount_robot("garage", robot="rover", wheels=zv.Wheels(
        WHEELS, steer={"left_front_wheel_joint": "left_steering_hinge_joint",
                       "right_front_wheel_joint": "right_steering_hinge_joint"}))

    scene.set_link_material("g_finger", friction=1.2, restitution=0.0, robot="welder")
    scene.set_gripper_drive(joints=["g_drive"], max_force=20.0, robot="welder")
    scene.set_robot_physics(robot="twin", damping=3.0, floating=False)
    robots = add_programs(scene)
    robots.step("shuttle", actions=[seq.goto("agv", "far"), seq.goto("kennel", "far"), seq.goto("garage", "far")],
                transition=seq.all_of(seq.device_done("agv"), seq.device_done("kennel"), seq.device_done("garage")))
    add_motions_and_scenario(scene)
    return scene


PROGRAMS = ["line", "robots"]


def walks(timeline, robot: str) -> bool:
    try:
        timeline.footfalls(robot=robot)
    except ValueError:
        return False
    return True


def tracked(timeline, name: str) -> bool:
    try:
        timeline.object_pose(name, 0.0)
    except ValueError:
        return False
    return True


def bake_record(scene: zv.Scene, scenario: str | None = None, programs: list[str] = PROGRAMS) -> str:
    """Everything a bake answers, sampled at every tick: spans, signal
    lanes, every robot's joints and base, every obstacle's pose and
    visibility, every footfall. Floats go through JSON, which keeps their
    bits."""
    timeline = scene.simulate_sequences(programs, scenario=scenario)
    ticks = round(timeline.duration / 0.01)
    times = [k * 0.01 for k in range(ticks + 1)]
    record = {
        "duration": timeline.duration,
        "spans": timeline.step_spans,
        "signals": timeline.signals,
        "robots": {r: [[timeline.sample(t, robot=r), timeline.base_pose(t, robot=r)] for t in times]
                   for r in timeline.robots},
        "objects": {o: [[timeline.object_pose(o, t), timeline.object_visible(o, t)] for t in times]
                    for o in scene.obstacle_names if tracked(timeline, o)},
        "footfalls": {r: timeline.footfalls(robot=r) for r in timeline.robots if walks(timeline, r)},
    }
    return json.dumps(record)
