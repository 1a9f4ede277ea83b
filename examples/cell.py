"""The main job: builds what the system can build so far and prints it."""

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
