"""The main job: builds what the system can build so far and prints it: a
robot model and an IK answer, then a small cell around an xArm 6 whose
program is baked into a timeline."""

import pathlib

import zorvane as zv

# pybullet's KUKA LBR iiwa description (BSD licence, kept in the file), copied
# without its meshes: kinematics needs none.
IIWA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "model" / "kuka_iiwa" / "model.urdf"

print(f"zorvane {zv.__version__}")
print("module attributes:", ", ".join(n for n in dir(zv._core) if not n.startswith("__") or n == "__version__"))

robot = zv.Robot.from_urdf(IIWA)
print(robot)
for name, limits in zip(robot.joint_names, robot.joint_limits):
    print(f"  joint {name}: {limits}")
for name in robot.groups:
    print(f"  {robot.group(name)!r}")

# The flange 0.6 m up, 0.5 m out, pointing straight down.
answer = robot.ik([0.5, 0.2, 0.6], [0.0, 1.0, 0.0, 0.0])
print(answer)
print("  q =", [round(v, 4) for v in answer.q])
if not answer.converged:
    raise SystemExit("IK did not converge")

# ---- a small cell ----------------------------------------------------------
# pybullet's xArm 6 (installed with the test extras that scripts/setup adds):
# its STL meshes collide as convex decompositions, computed on the first
# run and then read from the cache under ~/.cache/zorvane.
import pybullet_data  # noqa: E402

XARM = pathlib.Path(pybullet_data.getDataPath()) / "xarm" / "xarm6_robot.urdf"

cell = zv.Scene(zv.Robot.from_urdf(XARM), name="arm")
cell.add_box("table", [1.2, 0.8, 0.04], [0.3, 0.0, -0.021], color=[0.55, 0.4, 0.25])
cell.set_obstacle_material("table", finish="wood")
cell.set_obstacle_walkable("table")
for side in (-1, 1):
    cell.add_box("fence", [1.2, 0.03, 1.0], [0.3, 0.45 * side, 0.5], color=[0.9, 0.8, 0.1])
cell.add_cylinder("fixture", 0.05, 0.15, [0.45, 0.2, 0.075])
cell.add_frame("place", [0.35, -0.15, 0.25], [1.0, 0.0, 0.0, 0.0])
print(cell)
print("  obstacles:", ", ".join(cell.obstacle_names))

# The flange over the place frame, pointing down.
reach = cell.set_tcp_target(*cell.frame("place"))
print("  tcp target:", reach)
print("  flange at", [round(v, 4) for v in cell.link_pose("link6")[0]])
print("  clearance to the obstacles:", round(cell.min_obstacle_distance(), 4), "m")
print("  collisions:", cell.check_collisions() or "none")

# Lowered onto the fixture, the flange collides with it.
cell.set_tcp_target([0.45, 0.2, 0.12], [1.0, 0.0, 0.0, 0.0])
print("  lowered onto the fixture:", cell.check_collisions())
if not reach.converged or not cell.in_collision():
    raise SystemExit("the cell did not behave as built")

# ---- a program, baked ------------------------------------------------------
# Back over the place frame, then a short cycle: raise a signal, swing the
# first two joints out and back with timed ramps, drop the signal.
cell.set_tcp_target(*cell.frame("place"))
home = cell.joint_positions_of("arm")
cell.define_signal("busy")
cycle = cell.sequence("cycle")
cycle.step("start", actions=[zv.seq.set_signal("busy", True)], transition=zv.seq.elapsed(0.25))
cycle.step("swing", actions=[zv.seq.ramp({"joint1": home[0] + 0.6, "joint2": home[1] - 0.2}, duration=1.0)],
           transition=zv.seq.done())
cycle.step("back", actions=[zv.seq.ramp({"joint1": home[0], "joint2": home[1]}, duration=0.8)],
           transition=zv.seq.done())
cycle.step("stop", actions=[zv.seq.set_signal("busy", False)], transition=zv.seq.immediately())

timeline = cell.simulate_sequence("cycle")
print(f"baked `cycle`: {timeline.duration:.3f} s, robots {timeline.robots}")
for name, start, end in timeline.step_spans:
    print(f"  {timeline.step_span(name)!r}")
print(" ", timeline.signal("busy"), "high", timeline.signal("busy").high_spans())
print(f"  utilization of the arm: {timeline.utilization():.3f}")
print("  joints at 0.75 s:", [round(v, 4) for v in timeline.sample(0.75)])
print("  tightest approach:", timeline.min_clearance())
if timeline.duration <= 0 or cell.simulate_sequence("cycle").signals != timeline.signals:
    raise SystemExit("the bake is not repeatable")
