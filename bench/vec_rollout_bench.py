#!/usr/bin/env python3
"""Vectorised stepping of a 7-joint reach task from Python, beside MuJoCo's
batch stepping of the same arm in the same run.

zorvane: one `VecRollout` of N kinematic worlds of pybullet's KUKA iiwa, a
`joints` + `tcp_pose` observation spec, one scan tick per env-step; a numpy
P-controller on the joints computes the next N × 7 targets from the last
observations, and `step_all` commands, ticks and observes every world on the
process-wide pool. The same loop through a `tcp_delta` control
(`step_actions`: a setpoint and an IK per world and step) is timed too, and
`observe_all` alone gives the observation filling cost per world.

MuJoCo: the same URDF compiled by MuJoCo, position actuators on the seven
joints and the TCP pose as sensors, N simulations as N MjData
(`mujoco.batch.Batch`, `persistent=True`) on as many threads; the same
P-controller writes `ctrl` and reads `qpos` and the sensors every step.
Before timing, the two answer the same question: MuJoCo's TCP sensors at
the joints our worlds observe after a run give the TCP poses our worlds
observe (within 1e-9; asserted).

The goal of every world sways (a slow sine per joint, its phase set by
the world), so the arms keep moving for the whole run: with a fixed goal
they would stand still after about 170 steps, and most of a run would time
standing arms.

Both run once on every core the process may use and once in a child
pinned to one core (`--core`, default 0; one thread each): the one-core
figures are the cost per world-step without the other processes of a
shared machine in the way. Figures are env-steps per second summed over the
worlds (N × steps / wall time), for the whole loop and for the stepping
calls alone (our `step_all`; MuJoCo's `step` with the reads of the joints
and sensors): the P-controller's numpy work is the same for both and runs
on the caller's thread, so the loop's growth with the cores is bounded by
it. Never fails on a figure.

Usage: python3 bench/vec_rollout_bench.py [--worlds 256] [--steps 1000] [--core 0]
"""

from __future__ import annotations

import os

# numpy's BLAS threads would spin beside the pools being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pybullet_data  # noqa: E402

import zorvane as zv  # noqa: E402
from zorvane import seq  # noqa: E402

IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
START = np.array([0.1, 0.5, 0.0, -1.2, 0.0, 0.8, 0.0])
GOAL = np.array([0.6, 0.3, 0.2, -1.0, 0.3, 0.6, 0.1])
SPEC = '[{"kind":"joints","robot":"arm","velocities":false},{"kind":"tcp_pose","robot":"arm"}]'
CONTROL = '{"kind":"tcp_delta","max_step_m":0.01,"max_step_rad":0.05,"rotate":false,"frame":"world"}'
DT = 0.01


def goals(n: int):
    """goal(k): the N × 7 joint goals at step k, each world's swaying with
    its own phase."""
    phase = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)[:, None] + np.arange(7)[None, :]

    def goal(k: int) -> np.ndarray:
        return GOAL + 0.3 * np.sin(0.05 * k + phase)

    return goal


def cell(robot: zv.Robot, offset: float) -> zv.Scene:
    scene = zv.Scene()
    scene.add_robot(robot, name="arm")
    scene.set_joint_positions(list(START + offset))
    scene.sequence("hold").step("wait", transition=seq.elapsed(1e4))
    return scene


def best_rate(run, n: int, steps: int, runs: int) -> float:
    """The best env-steps per second of `runs` calls of run(steps)."""
    best = 0.0
    for _ in range(runs):
        t0 = time.perf_counter()
        run(steps)
        best = max(best, n * steps / (time.perf_counter() - t0))
    return best


def best_rates(run, n: int, steps: int, runs: int) -> tuple[float, float]:
    """The best env-steps per second of `runs` calls of run(steps), the
    whole loop and the stepping calls alone (run returns the seconds its
    stepping calls took)."""
    loop = calls = 0.0
    for _ in range(runs):
        t0 = time.perf_counter()
        inside = run(steps)
        loop = max(loop, n * steps / (time.perf_counter() - t0))
        calls = max(calls, n * steps / inside)
    return loop, calls


def zorvane_figures(n: int, steps: int, runs: int) -> dict[str, float]:
    # One variant of the cell per world, each starting a little apart.
    robot = zv.Robot.from_urdf(IIWA)
    scenes = [cell(robot, 0.001 * i) for i in range(n)]
    v = zv.VecRollout(scenes, ["hold"], SPEC, dt=DT, max_duration=1e4, control=CONTROL)
    obs = v.observe_all()
    goal = goals(n)
    step = 0

    def joints(count):
        nonlocal obs, step
        inside = 0.0
        for _ in range(count):
            q = obs[:, :7]
            command = (q + 0.2 * (goal(step) - q)).reshape(-1)
            t0 = time.perf_counter()
            obs, _ = v.step_all(1, command)
            inside += time.perf_counter() - t0
            step += 1
        return inside

    goal_xyz = np.array([0.5, 0.2, 0.6])

    def actions(count):
        nonlocal obs
        for _ in range(count):
            obs, _ = v.step_actions(1, (20.0 * (goal_xyz - obs[:, 7:10])).reshape(-1))

    out = dict(zip(("step_all", "step_all_call"), best_rates(joints, n, steps, runs)))
    v.reopen(list(range(n)), scenes)
    obs = v.observe_all()
    out["step_actions"] = best_rate(actions, n, max(steps // 4, 1), runs)
    out["observe_all"] = best_rate(lambda count: [v.observe_all() for _ in range(count)], n, steps, runs)
    return out


def mujoco_figures(n: int, steps: int, runs: int, threads: int):
    try:
        import mujoco  # noqa: F401
    except ImportError:
        return None
    # With contacts, and without: the arm's own link meshes touch in four
    # places at the start pose, which MuJoCo's solver then works on.
    return {"step": mujoco_rate(n, steps, runs, threads, contacts=True),
            "no_contacts": mujoco_rate(n, steps, runs, threads, contacts=False)}


def mujoco_model(contacts: bool = True):
    import mujoco

    spec = mujoco.MjSpec.from_file(str(IIWA))
    spec.option.timestep = DT
    # Stiff position servos at a 10 ms step need the implicit damping.
    spec.option.integrator = mujoco.mjtIntegrator.mjINT_IMPLICITFAST
    if not contacts:
        spec.option.disableflags |= mujoco.mjtDisableBit.mjDSBL_CONTACT
    for j in spec.joints:
        act = spec.add_actuator()
        act.target = j.name
        act.trntype = mujoco.mjtTrn.mjTRN_JOINT
        act.set_to_position(kp=300.0, kv=30.0)
    tcp = spec.body("lbr_iiwa_link_7").add_site(name="tcp")
    for kind in (mujoco.mjtSensor.mjSENS_FRAMEPOS, mujoco.mjtSensor.mjSENS_FRAMEQUAT):
        spec.add_sensor(type=kind, objtype=mujoco.mjtObj.mjOBJ_SITE, objname=tcp.name)
    return spec.compile()


def check_answers(n: int = 16, steps: int = 60) -> float:
    """Both sides answer the same question before either is timed: after
    `steps` swaying steps of our worlds, MuJoCo's TCP sensors at each
    world's observed joints give that world's observed TCP pose (position,
    and the quaternion up to its sign). Returns the largest difference."""
    import mujoco

    robot = zv.Robot.from_urdf(IIWA)
    v = zv.VecRollout([cell(robot, 0.001 * i) for i in range(n)], ["hold"], SPEC, dt=DT, max_duration=1e4)
    obs, goal = v.observe_all(), goals(n)
    for k in range(steps):
        q = obs[:, :7]
        obs, _ = v.step_all(1, (q + 0.2 * (goal(k) - q)).reshape(-1))
    model = mujoco_model()
    data = mujoco.MjData(model)
    worst = 0.0
    for row in obs:
        data.qpos[:7] = row[:7]
        mujoco.mj_forward(model, data)
        pos, wxyz = data.sensordata[:3], data.sensordata[3:7]
        ours = np.concatenate([row[13:14], row[10:13]])  # xyzw as wxyz
        worst = max(worst, float(np.abs(pos - row[7:10]).max()),
                    float(min(np.abs(wxyz - ours).max(), np.abs(wxyz + ours).max())))
    assert worst < 1e-9, f"the TCP poses differ by {worst:.3g}"
    return worst


def mujoco_rate(n: int, steps: int, runs: int, threads: int, contacts: bool) -> float:
    from mujoco import batch as mjbatch

    model = mujoco_model(contacts)
    b = mjbatch.Batch(model, nsim=n, nthread=threads, persistent=True)
    qpos, ctrl, sensors = b.bind("qpos"), b.bind("ctrl"), b.bind("sensordata")
    qpos[:] = START
    ctrl[:] = START
    goal = goals(n)
    step = 0

    def loop(count):
        nonlocal step
        inside = 0.0
        for _ in range(count):
            q = qpos[:, :7]
            ctrl[:] = q + 0.2 * (goal(step) - q)
            t0 = time.perf_counter()
            b.step()
            np.concatenate([qpos, sensors], axis=1)
            inside += time.perf_counter() - t0
            step += 1
        return inside

    return best_rates(loop, n, steps, runs)


def figures(n: int, steps: int, runs: int, threads: int) -> dict:
    return {"zorvane": zorvane_figures(n, steps, runs), "mujoco": mujoco_figures(n, steps, runs, threads)}


def table(title: str, f: dict, n: int, threads: int) -> None:
    ours, peer = f["zorvane"], f["mujoco"]
    print(title)
    print(f"  zorvane VecRollout.step_all (joint targets)     {ours['step_all']:12,.0f} env-steps/s"
          f"  ({threads / ours['step_all'] * 1e6:6.2f} µs per world-step and thread)")
    print(f"    the step_all calls alone                      {ours['step_all_call']:12,.0f} env-steps/s")
    print(f"  zorvane VecRollout.step_actions (tcp_delta, IK) {ours['step_actions']:12,.0f} env-steps/s")
    print(f"  zorvane VecRollout.observe_all                  {ours['observe_all']:12,.0f} rows/s"
          f"  ({threads / ours['observe_all'] * 1e6:6.2f} µs per world and thread)")
    if peer is None:
        print("  mujoco is not installed (pip install mujoco): the peer is not run")
    else:
        for key, label in (("step", "mujoco Batch.step (position servos)   "),
                           ("no_contacts", "mujoco Batch.step, contacts off       ")):
            loop, calls = peer[key]
            print(f"  {label}          {loop:12,.0f} env-steps/s  (ratio zorvane / mujoco {ours['step_all'] / loop:.2f})")
            print(f"    the step calls and reads alone                {calls:12,.0f} env-steps/s")


def scaling(every: dict, one: dict, threads: int) -> None:
    """How each figure grows from one core to every core."""
    ours, ours1 = every["zorvane"], one["zorvane"]
    print(f"from one core to {threads} threads:")
    print(f"  zorvane step_all loop {ours['step_all'] / ours1['step_all']:.2f}×, "
          f"the calls alone {ours['step_all_call'] / ours1['step_all_call']:.2f}×")
    if every["mujoco"] is not None and one["mujoco"] is not None:
        for key, label in (("step", "with contacts"), ("no_contacts", "contacts off")):
            (loop, calls), (loop1, calls1) = every["mujoco"][key], one["mujoco"][key]
            print(f"  mujoco {label}: loop {loop / loop1:.2f}×, the calls alone {calls / calls1:.2f}×")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--worlds", type=int, default=256)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--core", type=int, default=0, help="the core the one-core run is pinned to")
    ap.add_argument("--one-core", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    n, steps = args.worlds, args.steps
    if args.one_core:
        print(json.dumps(figures(n, steps, args.runs, 1)))
        return
    # The cores this process may run on (all of them unless it was started
    # under taskset); the pools use as many threads.
    threads = len(os.sched_getaffinity(0))
    print(f"{n} iiwa worlds, one tick (dt {DT}) per env-step, joints + tcp_pose observations; "
          f"load average {os.getloadavg()[0]:.1f}")
    try:
        import mujoco  # noqa: F401
    except ImportError:
        pass
    else:
        print(f"answers checked: MuJoCo's TCP at our observed joints is our TCP within {check_answers():.1e}")
    every = figures(n, steps, args.runs, threads)
    table(f"every core ({threads} threads):", every, n, threads)
    taskset = shutil.which("taskset")
    if not taskset:
        print("taskset not found: the one-core run is skipped")
        return
    out = subprocess.run([taskset, "-c", str(args.core), sys.executable, __file__, "--one-core", "--worlds", str(n),
                          "--steps", str(max(steps // 8, 1)), "--runs", str(args.runs)],
                         capture_output=True, text=True, check=True).stdout
    one = json.loads(out.splitlines()[-1])
    table(f"one core (taskset -c {args.core}, one thread):", one, n, 1)
    scaling(every, one, threads)


if __name__ == "__main__":
    main()
